#!/usr/bin/env python3
"""The study's charts, read from the gnuplot scripts that drew them: the time axis, the
machine's boundaries marked on the thread axis and named in the heading, the fixed study's
bound, the reference sort's line and the weak study's ideal flat line, drawn from stand-ins of
known times."""
import os
import re
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from scaling_test import (HAVE_GNUPLOT, PHASE_LINE, ChartChecks, blocks,  # noqa: E402
                          chart_script, drawn_times, fake_program, model_program, panels,
                          reference_program, study, two_cpus, write_program)

# A machine of two sockets of 4 cores with two hardware threads each, as lscpu -p gives it: the
# study's own processors are the two threads of core 0, the others fill the rest.
TWO_SOCKETS = """\
CPU(s):              16
Thread(s) per core:  2
Core(s) per socket:  4
Socket(s):           2
NUMA node(s):        2
Model name:          Test CPU
L2 cache:            256K
"""


def fake_lscpu(folder, given):
    """A stand-in for lscpu on PATH that gives TWO_SOCKETS, with given among its processors."""
    others = [cpu for cpu in range(len(given) + 16) if cpu not in given][:16 - len(given)]
    table = "".join(f"{cpu},0,0,0\n" for cpu in given) + "".join(
        f"{cpu},{(index + len(given)) // 2},{(index + len(given)) // 8},"
        f"{(index + len(given)) // 8}\n" for index, cpu in enumerate(others))
    bin_folder = os.path.join(folder, "bin")
    os.mkdir(bin_folder)
    write_program(bin_folder, "lscpu", f"""if [ "$1" = -p=CPU,CORE,SOCKET,NODE ]; then
printf '# CPU,Core,Socket,Node\\n{table}'; else printf '%s' '{TWO_SOCKETS}'; fi""", prologue="")
    return dict(os.environ, PATH=bin_folder + os.pathsep + os.environ.get("PATH", ""))


def heading(script):
    return re.search(r"^set multiplot title (.*)$", script, flags=re.M).group(1)


def marks(script):
    """The thread counts that the script marks with a vertical line."""
    return [int(x) for x in re.findall(r"^set arrow \d+ from (\d+), graph 0", script, flags=re.M)]


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class TimeAxis(ChartChecks, unittest.TestCase):
    def test_holds_a_time_a_rounding_error_below_a_power_of_ten(self):
        # Two repeats whose processor times, 0.00005 and 0.00015 s, have the median
        # 9.999999999999999e-05: its logarithm rounds to -4, whose power of ten is above it.
        body = "\n".join([
            'n=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((n + 1)) > "$0.runs"',
            "[ $((n % 2)) = 0 ] && t=0.000050 || t=0.000150",
            r"printf '\n%s\n' '=============================================='",
            r"printf 'Sorted 0 : 0\nSorted 0 : 1\nTime : %s seconds\n"
            r"Numbers : 2 \nProcesses : 1 \n' $t",
            PHASE_LINE.format(processor="$t"),
        ])
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "2", "--threads", "1", "--repeats", "2",
                           "--studies", "program", "--out", out,
                           "--executable", fake_program(out, body))
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out)
            self.assertIn(9.999999999999999e-05, drawn_times(script))
            self.assert_one_time_axis(script)


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class MachineOnTheCharts(unittest.TestCase):
    def test_marks_each_boundary_and_names_the_machine_and_the_studys_share(self):
        cpus = two_cpus()
        given = len(cpus)
        threads = "threads" if given > 1 else "thread"
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "20", "--threads", "1,2,4,8,16,32", "--fixed-threads", "3",
                           "--team", "1,2", "--values-per-bucket", "5", "--weak-threads", "2,4",
                           "--repeats", "1", "--out", out, "--executable", model_program(out),
                           cpus=cpus, env=fake_lscpu(out, cpus))
            self.assertEqual(result.returncode, 0, result.stderr)
            scripts = {name: chart_script(out, name)
                       for name in ("scaling", "scaling-fixed", "scaling-weak")}
        phrase = (f"Test CPU: 8 cores, 2 hardware threads a core, 2 sockets, 2 NUMA nodes; L2 256 "
                 f"KiB; the study given {given} of the 16 hardware threads on 1 of the 8 cores")
        self.assertIn(f"machine: {phrase}\n", result.stdout)
        for name, script in scripts.items():
            with self.subTest(name):
                self.assertIn(phrase, heading(script))
        # Each boundary within the thread axis: the study's processors, a socket's cores, the
        # machine's cores and its hardware threads.
        self.assertEqual(marks(scripts["scaling"]), [given, 4, 8, 16])
        for title in (f"{given}: the study''s {given} hardware {threads} (its affinity)",
                      "4: a socket''s 4 cores", "8: the machine''s 8 cores",
                      "16: the machine''s 16 hardware threads"):
            self.assertIn(f"title '{title}'", scripts["scaling"])
        self.assertEqual(marks(scripts["scaling-fixed"]), [given] if given == 2 else [])
        # The fixed study's team can outnumber the study's cores: its heading says so.
        self.assertIn(f"the team kept to p threads (OMP\\_THREAD\\_LIMIT) on min(p, {given}) of "
                      "the study''s cores", heading(scripts["scaling-fixed"]))
        self.assertNotIn("p threads on p cores", scripts["scaling-fixed"])


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class IdealAndReferenceLines(unittest.TestCase):
    def test_the_fixed_studys_ideal_is_what_its_buckets_allow(self):
        # 8 buckets: on 3 cores the busiest sorts 3 of them, so at most 8/3 of one core.
        cpus = sorted(os.sched_getaffinity(0))[:3]
        allowed = {1: [1, 1, 1, 1, 1], 2: [1, 2, 2, 2, 2], 3: [1, 2, 8 / 3, 8 / 3, 8 / 3]}
        teams = [1, 2, 3, 4, 8]
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "20", "--studies", "fixed", "--fixed-threads", "9",
                           "--team", ",".join(map(str, teams)), "--repeats", "1", "--out", out,
                           "--executable", model_program(out), cpus=cpus)
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out, "scaling-fixed")
        bound = {int(line.split()[0]): tuple(map(float, line.split()[1:]))
                 for line in blocks(script, "fixed_bound")["fixed_bound"]}
        for team, speedup in zip(teams, allowed[len(cpus)]):
            with self.subTest(team=team):
                self.assertAlmostEqual(bound[team][0], speedup)
                self.assertAlmostEqual(bound[team][1], speedup / min(team, len(cpus)))
        self.assertIn("$fixed_bound using 1:2 with steps", panels(script)["speedup"])
        self.assertIn("$fixed_bound using 1:3 with steps", panels(script)["efficiency"])

    def test_draws_the_reference_sort_and_the_weak_studys_flat_line(self):
        per_value = 1e-5
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "20,60", "--threads", "1,3", "--fixed-threads", "3",
                           "--team", "1,2", "--values-per-bucket", "10", "--weak-threads", "2,3,5",
                           "--repeats", "1", "--out", out, "--executable", model_program(out),
                           "--reference", reference_program(out, per_value), cpus=two_cpus())
            self.assertEqual(result.returncode, 0, result.stderr)
            scripts = {name: chart_script(out, name)
                       for name in ("scaling", "scaling-fixed", "scaling-weak")}
        # A horizontal line at the reference's time of each count, on both time panels.
        for name, study_name in (("scaling", "program"), ("scaling-fixed", "fixed")):
            for count in (20, 60):
                with self.subTest(name, count=count):
                    lines = blocks(scripts[name], f"{study_name}_reference_c{count}")
                    for line in lines[f"{study_name}_reference_c{count}"]:
                        for seconds in map(float, line.split()[1:]):
                            self.assertAlmostEqual(seconds / (per_value * count), 1)
                    for panel in ("wall", "processor"):
                        self.assertIn(f"${study_name}_reference_c{count} using",
                                      panels(scripts[name])[panel])
        # In the weak study the reference sorts each thread count's values, 10 a bucket.
        weak = scripts["scaling-weak"]
        lines = blocks(weak, "weak_reference_c10")["weak_reference_c10"]
        self.assertEqual([int(line.split()[0]) for line in lines], [2, 3, 5])
        for line, x in zip(lines, (2, 3, 5)):
            self.assertAlmostEqual(float(line.split()[1]) / (per_value * 10 * (x - 1)), 1)
        # The ideal flat line lies at the base's time, two threads.
        base = float(blocks(weak, "weak_p0_c10")["weak_p0_c10"][0].split()[1])
        self.assertRegex(panels(weak)["wall"], rf"\s{re.escape(repr(base))} with lines dt 2")


if __name__ == "__main__":
    unittest.main()
