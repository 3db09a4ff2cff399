#!/usr/bin/env python3
"""Runs scripts/scaling as a user would: on a tiny grid, and against broken programs."""
import csv
import itertools
import os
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


def study(*arguments):
    return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True,
                          check=False)


class TinyGrid(unittest.TestCase):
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

            summary = result.stdout.splitlines()
            self.assertEqual(len(summary), len(counts))
            for count, line in zip(counts, summary):
                self.assertRegex(line, rf"^{count} values: best wall-clock speedup [0-9.]+x over "
                                       r"1 thread, at [123] threads?$")


class WithProcesses(unittest.TestCase):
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
        summary = result.stdout.splitlines()
        self.assertEqual(len(summary), 3, result.stdout)
        for processes, line in zip(["1 process", "2 processes"], summary[1:]):
            self.assertRegex(line, rf"^200 values, {processes}: wall-clock [0-9.]+x bucket_sort's "
                                   r"at equal thread counts \(from [0-9.]+x at [13] threads? to "
                                   r"[0-9.]+x at [13] threads?\)$")

    def test_names_the_missing_distributed_program(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_mpi_program")
            result = study("--processes", "2", "--executable", EXECUTABLE, "--mpi-executable",
                           missing, "--out", out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"scaling: cannot run {missing}: no such executable", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))


class DefaultExecutable(unittest.TestCase):
    """Without --executable the study finds the program from where the script lies, whatever the
    working folder: installed, beside it in bin/; in a source tree, in build/ beside scripts/."""

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_finds_the_program_where_it_is_laid_out(self):
        layouts = {
            "installed": (os.path.join("bin", "bucket_sort-scaling"),
                          os.path.join("bin", "bucket_sort")),
            "source tree": (os.path.join("scripts", "scaling"),
                            os.path.join("build", "bucket_sort")),
        }
        for name, (script, program) in layouts.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path in (script, program):
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                shutil.copy(SCRIPT, os.path.join(root, script))
                os.symlink(os.path.abspath(EXECUTABLE), os.path.join(root, program))
                elsewhere = os.path.join(root, "elsewhere")
                os.mkdir(elsewhere)
                result = subprocess.run(
                    [sys.executable, os.path.join(root, script), "--counts", "30",
                     "--threads", "1,3", "--repeats", "1", "--out", "study"],
                    cwd=elsewhere, capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"{os.path.basename(script)}: run 2 of 2", result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(elsewhere, "study", "scaling.csv")))

    def test_names_the_program_it_looked_for_when_there_is_none(self):
        with tempfile.TemporaryDirectory() as root:
            script = os.path.join(root, "bin", "bucket_sort-scaling")
            os.mkdir(os.path.dirname(script))
            shutil.copy(SCRIPT, script)
            result = subprocess.run([sys.executable, script], cwd=root, capture_output=True,
                                    text=True, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("bucket_sort-scaling: cannot run ", result.stderr)
        self.assertIn(os.path.join("build", "bucket_sort"), result.stderr)


class BrokenRuns(unittest.TestCase):
    def fake_program(self, folder, body):
        """A stand-in for the program: a shell script that ignores its input and runs body."""
        path = os.path.join(folder, "fake_bucket_sort")
        with open(path, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\ncat > /dev/null\n" + body + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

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
                               "--executable", self.fake_program(out, body))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("scaling: run 1 of 1 (2 values, 1 thread, repeat 1): ",
                              result.stderr)
                self.assertIn(problem, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))


if __name__ == "__main__":
    unittest.main()
