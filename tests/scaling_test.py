#!/usr/bin/env python3
"""Runs scripts/scaling as a user would: on a tiny grid, and against broken programs."""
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

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "scaling")
EXECUTABLE = os.environ.get("BUCKET_SORT_EXECUTABLE", os.path.join("build", "bucket_sort"))
MPI_EXECUTABLE = os.environ.get("BUCKET_SORT_MPI_EXECUTABLE", "")
MPIRUN = os.environ.get("MPIEXEC_EXECUTABLE", "mpirun")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def project_version():
    """The version that the project's CMakeLists.txt gives, which every program prints."""
    with open(os.path.join(os.path.dirname(SCRIPT), "..", "CMakeLists.txt"),
              encoding="utf-8") as file:
        return re.search(r"project\(\w+ VERSION (\S+)", file.read()).group(1)


def study(*arguments):
    return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True,
                          check=False)


def chart_script(out):
    """The gnuplot script that drew out/scaling.png."""
    with open(os.path.join(out, "scaling.gp"), encoding="utf-8") as file:
        return file.read()


def thread_ticks(script):
    """{thread count: its label} of the chart's thread axis, "" where a tick has none."""
    ticks = re.search(r"^set xtics \((.*)\)$", script, flags=re.M).group(1)
    return {int(position): label for label, position in re.findall(r'"(\d*)" (\d+)', ticks)}


def drawn_times(script):
    """Every time that the script's data blocks hold, of both panels: the lines "threads
    processor_seconds wall_seconds" between "<< EOD" and "EOD"."""
    blocks = re.findall(r"<< EOD\n(.*?)\nEOD\n", script, flags=re.S)
    return [float(seconds) for block in blocks for line in block.splitlines()
            for seconds in line.split()[1:]]


class ChartChecks:
    """What the chart's script says of its axes, for the grid it was drawn from."""

    def assert_one_time_axis(self, script):
        """Both panels share one y range, set before the first plot, that holds every time drawn,
        and no wider than a decade beyond them."""
        times = drawn_times(script)
        self.assertTrue(times, "no data in the chart's script")
        ranges = re.findall(r"^set yrange \[(\S+):(\S+)\]$", script, flags=re.M)
        self.assertEqual(len(ranges), 1, "each panel should not have a y range of its own")
        self.assertLess(script.index("set yrange"), script.index("\nplot "))
        low, high = map(float, ranges[0])
        self.assertTrue(min(times) / 10 < low <= min(times), (low, min(times)))
        self.assertTrue(max(times) <= high < max(times) * 10, (high, max(times)))

    def assert_thread_axis_spans(self, script, thread_counts):
        """The thread axis stops near the first and last thread count, not a decade away."""
        low, high = map(float, re.search(r"^set xrange \[(\S+):(\S+)\]$", script,
                                         flags=re.M).groups())
        self.assertTrue(min(thread_counts) / 1.5 <= low < min(thread_counts), low)
        self.assertTrue(max(thread_counts) < high <= max(thread_counts) * 1.5, high)
        self.assertEqual(set(thread_ticks(script)), set(thread_counts))


class TinyGrid(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_writes_one_row_per_run_a_chart_and_a_summary(self):
        counts, thread_counts, repeats = [50, 400], [1, 2, 3], 2
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "50,400", "--threads", "1,2,3", "--repeats", "2",
                           "--out", out, "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("run 12 of 12", result.stderr)

            with open(os.path.join(out, "scaling.csv"), newline="", encoding="utf-8") as file:
                rows = list(csv.reader(file))
            self.assertEqual(rows[0], ["count", "threads", "repeat", "processor_seconds",
                                       "wall_seconds"])
            self.assertCountEqual(
                [(int(row[0]), int(row[1]), int(row[2])) for row in rows[1:]],
                itertools.product(counts, thread_counts, range(1, repeats + 1)))
            for row in rows[1:]:
                self.assertGreaterEqual(float(row[3]), 0.0)
                self.assertGreater(float(row[4]), 0.0)
                self.assertLess(float(row[4]), 60.0)

            with open(os.path.join(out, "scaling.png"), "rb") as chart:
                image = chart.read()
            self.assertTrue(image.startswith(PNG_SIGNATURE))
            self.assertGreater(len(image), 10_000)
            script = chart_script(out)
            self.assertEqual(thread_ticks(script), {1: "1", 2: "2", 3: "3"})
            self.assert_thread_axis_spans(script, thread_counts)
            self.assert_one_time_axis(script)
            self.assertIn("(median of 2 runs of each point)", script)

            summary = result.stdout.splitlines()
            self.assertEqual(len(summary), len(counts))
            for count, line in zip(counts, summary):
                self.assertRegex(line, rf"^{count} values: best wall-clock speedup [0-9.]+x over "
                                       r"1 thread, at [123] threads?$")

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_a_dense_grid_has_a_tick_at_every_thread_count(self):
        thread_counts = list(range(1, 41)) + [100, 120, 128]
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "20", "--threads", ",".join(map(str, thread_counts)),
                           "--repeats", "1", "--out", out, "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out)
        self.assert_thread_axis_spans(script, thread_counts)
        ticks = thread_ticks(script)
        self.assertTrue(all(label in ("", str(position)) for position, label in ticks.items()))
        self.assertEqual(ticks[1], "1")
        self.assertIn("(one run of each point)", script)
        self.assertNotIn("median", script)


class WithProcesses(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot") and MPI_EXECUTABLE and shutil.which(MPIRUN),
                         "needs gnuplot, mpirun and bucket_sort_mpi")
    def test_runs_both_programs_at_equal_thread_counts(self):
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "200", "--threads", "1,3", "--repeats", "1",
                           "--processes", "1,2", "--out", out, "--executable", EXECUTABLE,
                           "--mpi-executable", MPI_EXECUTABLE, "--mpirun", MPIRUN)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("run 6 of 6: 200 values, 3 threads, repeat 1, bucket_sort_mpi on "
                          "2 processes", result.stderr)
            with open(os.path.join(out, "scaling.csv"), newline="", encoding="utf-8") as file:
                rows = list(csv.reader(file))
            self.assertEqual(rows[0][-1], "processes")
            self.assertCountEqual([(row[1], row[5]) for row in rows[1:]],
                                  itertools.product(["1", "3"], ["", "1", "2"]))
            with open(os.path.join(out, "scaling.png"), "rb") as chart:
                self.assertTrue(chart.read().startswith(PNG_SIGNATURE))
            script = chart_script(out)
            self.assert_thread_axis_spans(script, [1, 3])
            self.assert_one_time_axis(script)
            self.assertIn("(one run of each point)", script)
            # The reports written with --output are gone once read back.
            self.assertCountEqual(os.listdir(out), ["scaling.csv", "scaling.png", "scaling.gp"])
        summary = result.stdout.splitlines()
        self.assertEqual(len(summary), 3, result.stdout)
        for processes, line in zip(["1 process", "2 processes"], summary[1:]):
            verdict = re.fullmatch(
                rf"200 values, {processes}: bucket_sort_mpi (slower than|faster than|as fast as) "
                r"bucket_sort, its wall-clock time ([0-9.]+)x bucket_sort's at equal thread "
                r"counts \(the median; from [0-9.]+x at [13] threads? to [0-9.]+x at [13] "
                r"threads?\)", line)
            self.assertIsNotNone(verdict, line)
            ratio = float(verdict.group(2))
            self.assertEqual(verdict.group(1), "as fast as" if ratio == 1 else
                             "slower than" if ratio > 1 else "faster than")

    def test_names_the_missing_distributed_program(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_mpi_program")
            result = study("--processes", "2", "--executable", EXECUTABLE, "--mpi-executable",
                           missing, "--out", out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"scaling: cannot run {missing}: no such executable", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))


class DistributedRuns(unittest.TestCase):
    """The distributed program's runs, through stand-ins for mpirun and the program: the report
    must come from the file that --output names, whatever mpirun says of the job."""

    REPORT = (r"printf '\n%s\nSorted 0 : 0\nSorted 0 : 1\nTime : 0.000001 seconds\n"
              r"Numbers : 2 \nProcesses : 1 \n' '=============================================='")

    def stand_in(self, folder, name, body):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_the_report_is_read_from_the_output_file(self):
        # The stand-in program is started as `PROGRAM --output FILE THREAD_COUNT`.
        cases = {
            "written to the file": (f'[ "$1" = --output ] || exit 9; {self.REPORT} > "$2"', None),
            "lost, with status 0": ("", "exit status 0, but no report in "),
            "on standard output": (self.REPORT, "standard output is not empty with --output"),
            "broken in the file": (r'printf "\n" > "$2"',
                                   "the report does not open with an empty line"),
        }
        for name, (body, problem) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                program = self.stand_in(out, "fake_bucket_sort_mpi", "cat > /dev/null; " + body)
                mpirun = self.stand_in(
                    out, "fake_mpirun", f'while [ "$1" != "{program}" ]; do shift; done; exec "$@"')
                result = study("--counts", "2", "--threads", "1", "--repeats", "1",
                               "--processes", "1", "--out", out, "--executable", EXECUTABLE,
                               "--mpi-executable", program, "--mpirun", mpirun)
                if problem is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertRegex(result.stdout, "2 values, 1 process: bucket_sort_mpi ")
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("scaling: run 2 of 2 (2 values, 1 thread, repeat 1, "
                                  "bucket_sort_mpi on 1 process): " + problem, result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))
                self.assertFalse([entry for entry in os.listdir(out) if entry.startswith(".")])


class DefaultExecutable(unittest.TestCase):
    """Without --executable the study finds the program from where the script lies, whatever the
    working folder: installed, beside it in bin/; in a source tree, in build/ beside scripts/."""

    LAYOUTS = {
        "installed": (os.path.join("bin", "bucket_sort-scaling"),
                      os.path.join("bin", "bucket_sort")),
        "source tree": (os.path.join("scripts", "scaling"), os.path.join("build", "bucket_sort")),
    }

    def laid_out(self, root, script, program):
        """Runs the study copied to root/script with the program at root/program, from a folder
        of its own; returns (the run, that folder)."""
        for path in (script, program):
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        shutil.copy(SCRIPT, os.path.join(root, script))
        os.symlink(os.path.abspath(EXECUTABLE), os.path.join(root, program))
        elsewhere = os.path.join(root, "elsewhere")
        os.mkdir(elsewhere)
        return lambda *arguments: subprocess.run(
            [sys.executable, os.path.join(root, script), *arguments], cwd=elsewhere,
            capture_output=True, text=True, check=False), elsewhere

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_finds_the_program_where_it_is_laid_out(self):
        for name, (script, program) in self.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                run, elsewhere = self.laid_out(root, script, program)
                result = run("--counts", "30", "--threads", "1,3", "--repeats", "1",
                             "--out", "study")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"{os.path.basename(script)}: run 2 of 2", result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(elsewhere, "study", "scaling.csv")))

    def test_version_is_the_programs_under_the_studys_name(self):
        for name, (script, program) in self.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                run, elsewhere = self.laid_out(root, script, program)
                result = run("--version")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{os.path.basename(script)} {project_version()}\n", ""))
                self.assertEqual(os.listdir(elsewhere), [])

    def test_names_the_program_it_looked_for_when_there_is_none(self):
        for arguments in ([], ["--version"]):
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as root:
                script = os.path.join(root, "bin", "bucket_sort-scaling")
                os.mkdir(os.path.dirname(script))
                shutil.copy(SCRIPT, script)
                result = subprocess.run([sys.executable, script, *arguments], cwd=root,
                                        capture_output=True, text=True, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertIn("bucket_sort-scaling: cannot run ", result.stderr)
                self.assertIn(os.path.join("build", "bucket_sort"), result.stderr)


def fake_program(folder, body):
    """A stand-in for the program: a shell script that ignores its input and runs body."""
    path = os.path.join(folder, "fake_bucket_sort")
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\ncat > /dev/null\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class TimeAxis(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_holds_a_time_a_rounding_error_below_a_power_of_ten(self):
        # Two repeats whose processor times, 0.00005 and 0.00015 s, have the median
        # 9.999999999999999e-05: its logarithm rounds to -4, whose power of ten is above it.
        body = "\n".join([
            'n=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((n + 1)) > "$0.runs"',
            "[ $((n % 2)) = 0 ] && t=0.000050 || t=0.000150",
            r"printf '\n%s\n' '=============================================='",
            r"printf 'Sorted 0 : 0\nSorted 0 : 1\nTime : %s seconds\n"
            r"Numbers : 2 \nProcesses : 1 \n' $t",
        ])
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "2", "--threads", "1", "--repeats", "2", "--out", out,
                           "--executable", fake_program(out, body))
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out)
            self.assertIn(9.999999999999999e-05, drawn_times(script))
            self.assert_one_time_axis(script)


class BrokenRuns(unittest.TestCase):
    def test_a_missing_executable_stops_before_any_run(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_such_program")
            result = study("--executable", missing, "--out", out)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertIn(f"scaling: cannot run {missing}", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_a_broken_report_stops_the_study_naming_the_run(self):
        good_head = r"printf '\n%s\n' '=============================================='"
        cases = {
            "failed": ("echo 'bucket_sort: out of luck' >&2; exit 3", "exit status 3"),
            "unsorted": (good_head + r"; printf 'Sorted 0 : 2\nSorted 0 : 1\n'", "after 2"),
            "short": (good_head + r"; printf 'Sorted 0 : 0\nTime : 0.000001 seconds\n'",
                      "expected 2 'Sorted' lines, found 1"),
            "wrong_processes": (good_head + r"; printf 'Sorted 0 : 0\nSorted 0 : 1\n"
                                r"Time : 0.000001 seconds\nNumbers : 2 \nProcesses : 9 \n'",
                                "expected 'Processes : 1 \\n'"),
        }
        for name, (body, problem) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                result = study("--counts", "2", "--threads", "1", "--repeats", "1", "--out", out,
                               "--executable", fake_program(out, body))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("scaling: run 1 of 1 (2 values, 1 thread, repeat 1): ",
                              result.stderr)
                self.assertIn(problem, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))


if __name__ == "__main__":
    unittest.main()
