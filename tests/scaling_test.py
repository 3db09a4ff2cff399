#!/usr/bin/env python3
"""Runs scripts/scaling as a user would: on a tiny grid, from where it is laid out, and against
what a user can get wrong (a full or closed output, a folder it cannot make). The other
scaling_*_test.py files test its rooms, and take their helpers from here."""
import csv
import itertools
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
SCRIPT = os.path.join(SCRIPTS, "scaling")
# The study's package and the module that it imports, from its own folder or from
# share/bucket-sort where installed.
STUDY_PACKAGE = os.path.join(SCRIPTS, "scaling_study")
STUDY_MODULE = os.path.join(SCRIPTS, "bucket_sort_runs.py")
EXECUTABLE = os.environ.get("BUCKET_SORT_EXECUTABLE", os.path.join("build", "bucket_sort"))
REFERENCE = os.environ.get("REFERENCE_SORT_EXECUTABLE",
                           os.path.join(os.path.dirname(EXECUTABLE), "bench", "reference_sort"))
MPI_EXECUTABLE = os.environ.get("BUCKET_SORT_MPI_EXECUTABLE", "")
MPIRUN = os.environ.get("MPIEXEC_EXECUTABLE", "mpirun")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
HAVE_GNUPLOT = shutil.which("gnuplot") is not None
HAVE_REFERENCE = os.access(REFERENCE, os.X_OK)

sys.path.insert(0, SCRIPTS)
sys.dont_write_bytecode = True


def project_version():
    """The version that the project's CMakeLists.txt gives, which every program prints."""
    with open(os.path.join(SCRIPTS, "..", "CMakeLists.txt"), encoding="utf-8") as file:
        return re.search(r"project\(\w+ VERSION (\S+)", file.read()).group(1)


def study(*arguments, cpus=None, env=None, stdout=subprocess.PIPE):
    """Runs the study with arguments, on the processors cpus where given, in env where given,
    its standard output to stdout."""
    return subprocess.run([sys.executable, SCRIPT, *arguments], stdout=stdout,
                          stderr=subprocess.PIPE, text=True,
                          preexec_fn=cpus and (lambda: os.sched_setaffinity(0, cpus)),
                          env=env, check=False)


def two_cpus():
    """Two of this process's processors (one where it has one), so that a stand-in's times and
    the study's marks are the same on every machine."""
    return sorted(os.sched_getaffinity(0))[:2]


def chart_script(out, name="scaling"):
    """The gnuplot script that drew out/NAME.png."""
    with open(os.path.join(out, f"{name}.gp"), encoding="utf-8") as file:
        return file.read()


def thread_ticks(script):
    """{thread count: its label} of the chart's thread axis in its first row, "" where a tick has
    none."""
    ticks = re.search(r"^set xtics \((.*)\)$", script, flags=re.M).group(1)
    return {int(position): label for label, position in re.findall(r'"(\d*)" (\d+)', ticks)}


def panels(script):
    """{panel name: its lines} of the chart's script, each panel from its "# panel:" line on."""
    parts = re.split(r"^# panel: (.*)$", script, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def blocks(script, name):
    """The lines of each data block of the script whose name matches the pattern name."""
    return {found: body.splitlines() for found, body in re.findall(
        rf"^\$({name}) << EOD\n(.*?)\nEOD\n", script, flags=re.S | re.M)}


def drawn_times(script):
    """Every time that the script's data blocks hold for both time panels: of the measured
    points, the lines "x wall low high processor low high ..."; of the model, "x seconds"; of
    the reference sort, "x wall processor"."""
    measured = [float(seconds) for lines in blocks(script, r"[a-z]+_p\d+_c\d+").values()
                for line in lines for seconds in line.split()[1:7]]
    model = [float(line.split()[1]) for lines in blocks(script, r"[a-z]+_model_[a-z]+_c\d+")
             .values() for line in lines]
    reference = [float(seconds) for lines in blocks(script, r"[a-z]+_reference_c\d+").values()
                 for line in lines for seconds in line.split()[1:3]]
    return measured + model + reference


def read_csv(out):
    with open(os.path.join(out, "scaling.csv"), newline="", encoding="utf-8") as file:
        return list(csv.reader(file))


def csv_rows(out):
    """The CSV's rows as {column: value}."""
    header, *rows = read_csv(out)
    return [dict(zip(header, row)) for row in rows]


def write_program(folder, name, body, prologue="cat > /dev/null\n"):
    """A stand-in for a program: a shell script that runs body, after reading its input away."""
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n" + prologue + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def fake_program(folder, body):
    return write_program(folder, "fake_bucket_sort", body)


# The report of a stand-in's run of 2 values and 1 thread, and its phase times with {processor}
# as the sort's processor time.
GOOD_HEAD = r"printf '\n%s\n' '=============================================='"
GOOD_REST = (r"printf 'Sorted 0 : 0\nSorted 0 : 1\nTime : 0.000001 seconds\n"
             r"Numbers : 2 \nProcesses : 1 \n'")
PHASE_LINE = ("printf 'values 2 threads 1 generation 0.000001 0.000001 distribution 0 0 "
              "sort 0.000010 %s report 0 0\\n' {processor} >> \"$BUCKET_SORT_PHASE_TIMES\"")

# A stand-in whose times follow the cost model with known coefficients: seconds a move, a value
# and a thread. It reads the count, the thread count, the team's limit and its cores as the
# program would, writes a report of count values with the model's processor time on its Time
# line, and the model's wall-clock time as its sort's phase time. The noise scales both by up to
# 1 +- the noise, a fixed pseudo-random factor for each run, and a run whose team is bound close
# or spread (OMP_PROC_BIND) by that binding's factor; each is a keyword of model_program.
MODEL_PROGRAM = r"""read n
t=$1
runs=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((runs + 1)) > "$0.runs"
awk -v n="$n" -v t="$t" -v limit="${OMP_THREAD_LIMIT:-$t}" \
    -v cores="$(env -u OMP_THREAD_LIMIT nproc)" -v run="$runs" \
    -v file="$BUCKET_SORT_PHASE_TIMES" -v bind="${OMP_PROC_BIND:-}" 'BEGIN {
  moves = n * n / (4 * (t > 1 ? t - 1 : 1))
  team = t; if (limit < team) team = limit;
  sorting = 1
  if (t >= 2) {
    sorting = t - 1; if (limit < sorting) sorting = limit; if (cores < sorting) sorting = cores
  }
  factor = 1 + {noise} * sin(run * 12.9898 + n * 78.233)
  if (bind == "close") factor *= {close}
  if (bind == "spread") factor *= {spread}
  processor = ({move} * moves + {value} * n + {thread} * team) * factor
  wall = ({move} * moves / sorting + {value} * n + {thread} * team) * factor
  printf "\n==============================================\n"
  for (i = 0; i < n; i++) printf "Sorted 0 : %d\n", i
  printf "Time : %.6f seconds\nNumbers : %d \nProcesses : %d \n", processor, n, t
  printf "values %d threads %d generation 0.000001 0.000001 distribution 0 0 ", n, t >> file
  printf "sort %.9f %.6f report 0 0\n", wall, processor >> file
}'"""

# The stand-in's coefficients: times of 0.01 to 0.3 s, where the Time line's microseconds round
# off less than 1e-4 of them.
KNOWN = {"move": 2e-5, "value": 1e-3, "thread": 2e-3}


def model_program(folder, noise=0.0, close=1.0, spread=1.0, **coefficients):
    """The stand-in of MODEL_PROGRAM in folder, with these factors and coefficients (KNOWN's
    where not given)."""
    numbers = dict(KNOWN, noise=noise, close=close, spread=spread, **coefficients)
    body = MODEL_PROGRAM
    for name, number in numbers.items():
        body = body.replace("{" + name + "}", repr(number))
    return write_program(folder, "model_bucket_sort", body, prologue="")


# A stand-in for reference_sort that sorts what MODEL_PROGRAM does, the values 0 ... n - 1, in
# {per_value} seconds a value, of which half the sort's.
REFERENCE_PROGRAM = r"""read n
awk -v n="$n" 'BEGIN {
  for (i = 0; i < n; i++) printf "Sorted 0 : %d\n", i
  printf "reference_sort: std::sort of %d values, %.6f processor seconds, %.9f wall seconds, ", \
    n, {per_value} * n, {per_value} * n
  printf "of which sort %.9f wall seconds\n", {per_value} * n / 2
}'"""


def reference_program(folder, per_value):
    return write_program(folder, "model_reference_sort",
                         REFERENCE_PROGRAM.replace("{per_value}", repr(per_value)), prologue="")


OLD_COLUMNS = ["count", "threads", "repeat", "processor_seconds", "wall_seconds"]
PHASE_COLUMNS = [f"{phase}_{clock}_seconds" for phase in ("generation", "distribution", "sort",
                                                           "report") for clock in ("wall",
                                                                                   "processor")]
NEW_COLUMNS = (["study", "team_limit", "cores", "span_wall_seconds"] + PHASE_COLUMNS
               + ["binding", "karp_flatt_serial_fraction"])


class ChartChecks:
    """What the chart's script says of its axes, for the grid it was drawn from, and what the
    CSV's rows hold."""

    def assert_one_time_axis(self, script):
        """Both time panels share one y range that holds every time drawn, and no wider than a
        decade beyond them."""
        times = drawn_times(script)
        self.assertTrue(times, "no data in the chart's script")
        by_panel = panels(script)
        ranges = {re.search(r"^set yrange \[(\S+):(\S+)\]$", by_panel[name], flags=re.M).groups()
                  for name in ("wall", "processor")}
        self.assertEqual(len(ranges), 1, "the time panels should share one y range")
        low, high = map(float, ranges.pop())
        self.assertTrue(min(times) / 10 < low <= min(times), (low, min(times)))
        self.assertTrue(max(times) <= high < max(times) * 10, (high, max(times)))

    def assert_thread_axis_spans(self, script, thread_counts):
        """The thread axis stops near the first and last thread count, not a decade away."""
        low, high = map(float, re.search(r"^set xrange \[(\S+):(\S+)\]$", script,
                                         flags=re.M).groups())
        self.assertTrue(min(thread_counts) / 1.5 <= low < min(thread_counts), low)
        self.assertTrue(max(thread_counts) < high <= max(thread_counts) * 1.5, high)
        self.assertEqual(set(thread_ticks(script)), set(thread_counts))

    def assert_new_columns_parse(self, header, rows):
        """The new columns follow the old ones, and each row's values parse as what they are."""
        self.assertEqual(header[:5], OLD_COLUMNS)
        self.assertEqual(header[-len(NEW_COLUMNS):], NEW_COLUMNS)
        for row in rows:
            values = dict(zip(header, row))
            study_name = values["study"]
            self.assertIn(study_name, ("program", "fixed", "weak", "pinning", "reference"))
            self.assertEqual(values["team_limit"] != "", study_name in ("fixed", "pinning"), row)
            self.assertEqual(values["binding"] != "", study_name == "pinning", row)
            self.assertEqual(values["threads"] == "", study_name == "reference", row)
            self.assertGreaterEqual(int(values["cores"]), 1)
            phases = [values[column] for column in PHASE_COLUMNS]
            if values.get("processes") or study_name == "reference":
                # The reference sort gives the sort's wall-clock time alone.
                self.assertEqual([column for column, value in zip(PHASE_COLUMNS, phases)
                                  if value], [] if values.get("processes")
                                 else ["sort_wall_seconds"], row)
                continue
            phases = [float(value) for value in phases]
            self.assertTrue(all(seconds >= 0 for seconds in phases), row)
            # The span is the distribution, the sort and the report, inside the whole run.
            self.assertAlmostEqual(float(values["span_wall_seconds"]),
                                   phases[2] + phases[4] + phases[6], places=6)
            self.assertLessEqual(float(values["span_wall_seconds"]),
                                 float(values["wall_seconds"]))


# The summary of the tiny grid, line by line: each line's pattern, for counts 50 and 400.
NUMBER = r"[0-9.e+-]+"
SUMMARY = [
    r"machine: .*(cores|processors).*",
    *[rf"{count} values, the program as it is: {NUMBER} s at (\d+ threads?, ({NUMBER}x faster "
      rf"than|as fast as|{NUMBER}x slower than) the serial run, 1 thread \({NUMBER} s\), where its "
      rf"buckets make {NUMBER}x fewer element moves: a gain of the algorithm and the threads "
      r"together, not a parallel speed-up|the serial run, 1 thread, the fastest: no thread count "
      r"of the grid ran faster) \(2 runs a point\)" for count in (50, 400)],
    *[rf"{count} values, (parallel speed-up at 2 buckets \(3 threads\): a team of 2 on [12] "
      rf"cores?( \(all [^)]*\))? ran ({NUMBER}x faster than|as fast as) the same run on a "
      rf"team of 1 \({NUMBER} s\), efficiency {NUMBER}, where 2 buckets allow 2x|no parallel "
      rf"speed-up at 2 buckets \(3 threads\): no team ran faster than the same run on a team "
      rf"of 1 \({NUMBER} s\)) \(2 runs a point\)" for count in (50, 400)],
    *[rf"{count} values, Karp-Flatt serial fraction at 2 buckets \(3 threads\), e = \(1/S - 1/p\) "
      rf"/ \(1 - 1/p\): {NUMBER} at p = 2" for count in (50, 400)],
    *[rf"weak scaling, {per_bucket} values a bucket \({NUMBER} s at 2 threads\): efficiency "
      rf"T\(2\) / T\(T\) of 1.00 at 2, {NUMBER} at 3 threads \(2 runs a point\)"
      for per_bucket in (20, 40)],
    *[rf"{count} values against reference_sort, std::sort on one core \({NUMBER} s, its sort "
      rf"alone {NUMBER} s\): the program as it is at its best \(\d threads?, {NUMBER} s\) .* it; "
      rf"the fixed bucket count at its best \(a team of \d, {NUMBER} s\) .* it"
      for count in (50, 400)],
    *[rf"weak scaling, {per_bucket} values a bucket: bucket_sort's speed-up over reference_sort "
      rf"of the same values {NUMBER}x at 2, {NUMBER}x at 3 threads" for per_bucket in (20, 40)],
    r"binding of the team's threads at 2 buckets, 400 values, every run given .*, wall-clock "
    r"medians:",
    r"team +none +close +spread",
    *[rf" +{team} +{NUMBER} s +{NUMBER} s +{NUMBER} s" for team in (1, 2)],
    r"binding: OMP_PROC_BIND=close and spread, with OMP_PLACES=cores, (make no difference here: .*|"
    r"differ from none beyond the runs' spread: .*)",
    r"cost model, wall-clock time, .*",
    r"cost model, processor time: .*",
]


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class TinyGrid(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(HAVE_REFERENCE, f"no reference sort at {REFERENCE}")
    def test_writes_one_row_per_run_three_charts_and_a_summary(self):
        counts, thread_counts, teams, per_bucket, weak, repeats = \
            [50, 400], [1, 2, 3], [1, 2], [20, 40], [2, 3], 2
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "50,400", "--threads", "1,2,3", "--fixed-threads", "3",
                           "--team", "1,2", "--values-per-bucket", "20,40", "--weak-threads",
                           "2,3", "--repeats", "2", "--out", out, "--executable", EXECUTABLE,
                           "--reference", REFERENCE, cpus=two_cpus())
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("run 50 of 50", result.stderr)

            header, *rows = read_csv(out)
            self.assertEqual(header, OLD_COLUMNS + NEW_COLUMNS)
            self.assert_new_columns_parse(header, rows)
            weak_counts = [size * (thread_count - 1) for size in per_bucket
                           for thread_count in weak]
            self.assertCountEqual(
                [(row[5], int(row[0]), row[1], row[6], row[-2], int(row[2])) for row in rows],
                [("program", count, str(thread_count), "", "", repeat) for count, thread_count,
                 repeat in itertools.product(counts, thread_counts, range(1, repeats + 1))]
                + [("fixed", count, "3", str(team), "", repeat) for count, team, repeat
                   in itertools.product(counts, teams, range(1, repeats + 1))]
                + [("pinning", 400, "3", str(team), binding, repeat) for team, binding, repeat
                   in itertools.product(teams, ("none", "close", "spread"), range(1, repeats + 1))]
                + [("weak", size * (thread_count - 1), str(thread_count), "", "", repeat)
                   for size, thread_count, repeat
                   in itertools.product(per_bucket, weak, range(1, repeats + 1))]
                + [("reference", count, "", "", "", repeat)
                   for count, repeat in itertools.product(dict.fromkeys(counts + weak_counts),
                                                          range(1, repeats + 1))])
            for row in rows:
                self.assertGreaterEqual(float(row[3]), 0.0)
                self.assertGreater(float(row[4]), 0.0)
                self.assertLess(float(row[4]), 60.0)

            expected_panels = {
                "scaling": {"gain", "gain per core"} | {f"phases {count}" for count in counts},
                "scaling-fixed": {"speedup", "efficiency", "pinning", "karp-flatt"}
                                 | {f"phases {count}" for count in counts},
                "scaling-weak": {"efficiency", "reference gain"}
                                | {f"phases {size}" for size in per_bucket}}
            for name, axis in (("scaling", thread_counts), ("scaling-fixed", teams),
                               ("scaling-weak", weak)):
                with open(os.path.join(out, f"{name}.png"), "rb") as chart:
                    image = chart.read()
                self.assertTrue(image.startswith(PNG_SIGNATURE))
                self.assertGreater(len(image), 10_000)
                script = chart_script(out, name)
                self.assertEqual(thread_ticks(script), {x: str(x) for x in axis})
                self.assert_thread_axis_spans(script, axis)
                self.assert_one_time_axis(script)
                self.assertIn("median of 2 runs, bars: their range", script)
                self.assertEqual(set(panels(script)), {"wall", "processor"}
                                 | expected_panels[name])
                self.assertIn("reference\\_sort: std::sort on one core", script)
            self.assertIn("gain over the serial run, 1 thread", chart_script(out))
            self.assertIn("over the same run on a team of 1", chart_script(out, "scaling-fixed"))

        summary = result.stdout.splitlines()
        self.assertEqual(len(summary), len(SUMMARY), result.stdout)
        for line, pattern in zip(summary, SUMMARY):
            self.assertRegex(line, f"^{pattern}$")

    def test_a_dense_grid_has_a_tick_at_every_thread_count(self):
        thread_counts = list(range(1, 41)) + [100, 120, 128]
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "20", "--threads", ",".join(map(str, thread_counts)),
                           "--studies", "program", "--repeats", "1", "--out", out,
                           "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out)
        self.assert_thread_axis_spans(script, thread_counts)
        ticks = thread_ticks(script)
        self.assertTrue(all(label in ("", str(position)) for position, label in ticks.items()))
        self.assertEqual(ticks[1], "1")
        self.assertIn("one run of each point", script)
        self.assertNotIn("median", script)

    def test_names_the_base_case_of_a_grid_without_one_thread(self):
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "30", "--threads", "2,3", "--fixed-threads", "5",
                           "--team", "2,4", "--studies", "program,fixed", "--repeats", "1",
                           "--out", out, "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("gain over 2 threads, the grid''s fewest",
                          panels(chart_script(out))["gain"])
            self.assertIn("over the same run on a team of 2",
                          panels(chart_script(out, "scaling-fixed"))["speedup"])
        self.assertRegex(result.stdout, r"\n30 values, the program as it is: .*2 threads, the "
                                        r"grid's fewest")
        self.assertRegex(result.stdout, r"\n30 values, (parallel|no parallel) speed-up at 4 "
                                        r"buckets \(5 threads\): .*the same run on a team of 2 \(")


def copy_study(root, script, module_folder):
    """Copies the study to root/script, and its package and the module it imports into
    root/module_folder."""
    for folder in (os.path.dirname(script), module_folder):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    shutil.copy(SCRIPT, os.path.join(root, script))
    shutil.copy(STUDY_MODULE, os.path.join(root, module_folder))
    shutil.copytree(STUDY_PACKAGE, os.path.join(root, module_folder, "scaling_study"),
                    ignore=shutil.ignore_patterns("__pycache__"))


class DefaultExecutable(unittest.TestCase):
    """Without --executable the study finds the program from where the script lies, whatever the
    working folder: installed, beside it in bin/; in a source tree, in build/ beside scripts/.
    Each layout has the study's package where that layout keeps it, and writes no bytecode."""

    LAYOUTS = {
        "installed": (os.path.join("bin", "bucket_sort-scaling"),
                      os.path.join("share", "bucket-sort"), os.path.join("bin", "bucket_sort")),
        "source tree": (os.path.join("scripts", "scaling"), "scripts",
                        os.path.join("build", "bucket_sort")),
    }

    def laid_out(self, root, script, module_folder, program):
        """Runs the study copied to root/script, its package in root/module_folder, with the
        program at root/program, from a folder of its own; returns (the run, that folder)."""
        copy_study(root, script, module_folder)
        os.makedirs(os.path.join(root, os.path.dirname(program)), exist_ok=True)
        os.symlink(os.path.abspath(EXECUTABLE), os.path.join(root, program))
        elsewhere = os.path.join(root, "elsewhere")
        os.mkdir(elsewhere)
        return lambda *arguments: subprocess.run(
            [sys.executable, os.path.join(root, script), *arguments], cwd=elsewhere,
            capture_output=True, text=True, check=False), elsewhere

    @unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
    def test_finds_the_program_where_it_is_laid_out(self):
        for name, (script, module_folder, program) in self.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                run, elsewhere = self.laid_out(root, script, module_folder, program)
                result = run("--counts", "30", "--threads", "1,3", "--repeats", "1",
                             "--studies", "program", "--out", "study")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"{os.path.basename(script)}: run 2 of 2", result.stderr)
                self.assertIn("no reference_sort beside", result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(elsewhere, "study", "scaling.csv")))
                cached = [folder for folder, _, _ in os.walk(root) if "__pycache__" in folder]
                self.assertEqual(cached, [])

    def test_version_is_the_programs_under_the_studys_name(self):
        for name, (script, module_folder, program) in self.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                run, elsewhere = self.laid_out(root, script, module_folder, program)
                result = run("--version")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{os.path.basename(script)} {project_version()}\n", ""))
                self.assertEqual(os.listdir(elsewhere), [])

    def test_names_the_program_it_looked_for_when_there_is_none(self):
        for arguments in ([], ["--version"]):
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as root:
                script, module_folder, _ = self.LAYOUTS["installed"]
                copy_study(root, script, module_folder)
                script = os.path.join(root, script)
                result = subprocess.run([sys.executable, script, *arguments], cwd=root,
                                        capture_output=True, text=True, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertIn("bucket_sort-scaling: cannot run ", result.stderr)
                self.assertIn(os.path.join("build", "bucket_sort"), result.stderr)


class OneLineErrors(unittest.TestCase):
    """Whatever goes wrong, the study says so in one line that begins with its name, with a
    status that is not 0, and never with a traceback."""

    def assert_one_line(self, result, *said):
        self.assertNotEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertTrue(lines, "nothing on standard error")
        self.assertNotIn("Traceback", result.stderr)
        self.assertRegex(lines[-1], r"^scaling: ")
        for phrase in said:
            self.assertIn(phrase, lines[-1])

    def test_a_full_or_closed_standard_output(self):
        tiny = ["--counts", "20", "--threads", "1,2", "--studies", "program", "--repeats", "1",
                "--executable", EXECUTABLE]
        cases = {
            "--version": (["--executable", EXECUTABLE, "--version"], False),
            "--help": (["--help"], False),
            "-h": (["-h"], False),
            "a whole study": (tiny, True),
        }
        for name, (arguments, needs_gnuplot) in cases.items():
            if needs_gnuplot and not HAVE_GNUPLOT:
                continue
            for output, said in (("full", "No space left on device"), ("closed", "closed")):
                with self.subTest(name, output=output), tempfile.TemporaryDirectory() as out:
                    if output == "full":
                        with open("/dev/full", "w", encoding="utf-8") as full:
                            result = study(*arguments, "--out", out, stdout=full)
                    else:
                        result = subprocess.run(
                            ["sh", "-c", 'exec "$@" >&-', "sh", sys.executable, SCRIPT,
                             *arguments, "--out", out], stderr=subprocess.PIPE, text=True,
                            check=False)
                    self.assert_one_line(result, "cannot write to standard output", said)

    def test_an_output_folder_that_cannot_be_made(self):
        with tempfile.TemporaryDirectory() as folder:
            plain_file = os.path.join(folder, "plain")
            open(plain_file, "w", encoding="utf-8").close()
            result = study("--counts", "20", "--threads", "1", "--repeats", "1",
                           "--executable", EXECUTABLE, "--out", os.path.join(plain_file, "x"))
        if HAVE_GNUPLOT:
            self.assert_one_line(result, "cannot make the output folder", "Not a directory")
        self.assertEqual(result.stdout, "")

    def test_a_missing_executable_stops_before_any_run(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_such_program")
            result = study("--executable", missing, "--out", out)
            self.assertEqual(os.listdir(out), [])
        self.assert_one_line(result, f"cannot run {missing}")
        self.assertEqual(result.stdout, "")

    @unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
    def test_a_missing_reference_named_by_the_option(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_reference")
            result = study("--counts", "20", "--threads", "1", "--repeats", "1", "--out", out,
                           "--executable", EXECUTABLE, "--reference", missing)
            self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))
        self.assert_one_line(result, f"cannot run {missing}: no such executable")


class Timeline(unittest.TestCase):
    @unittest.skipUnless(HAVE_GNUPLOT, "the timeline needs gnuplot")
    def test_draws_one_run_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as out:
            result = study("--timeline", "3", "100", "--out", out, "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("timeline-3-100.png", result.stderr)
            written = set(os.listdir(out))
            self.assertIn("timeline-3-100.png", written)
            self.assertFalse({"scaling.csv", "scaling.png"} & written, written)
            self.assertNotIn("run 1 of", result.stderr)

    def test_a_negative_count_is_a_usage_error(self):
        result = study("--timeline", "3", "-5", "--executable", EXECUTABLE)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--timeline", result.stderr.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
