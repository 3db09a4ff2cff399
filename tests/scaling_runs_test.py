#!/usr/bin/env python3
"""The study's runs: what each program is started with, and how what it writes is checked: a
broken report, a failed run, a run whose values differ from the first of its count, the
reference sort's output, the binding of the pinning runs, and the distributed program's report
read from the file that --output names."""
import itertools
import os
import re
import shutil
import signal
import tempfile
import unittest

from scaling_test import (EXECUTABLE, GOOD_HEAD, GOOD_REST, HAVE_GNUPLOT, MPI_EXECUTABLE, MPIRUN,
                          NEW_COLUMNS, OLD_COLUMNS, PHASE_LINE, PNG_SIGNATURE, ChartChecks,
                          chart_script, fake_program, panels, read_csv, study,
                          two_cpus, write_program)
from scaling_study import StudyError
from scaling_study.reports import ReportChecker, largest_team

OPENING = b"\n" + b"=" * 46 + b"\n"


def report(values, thread_count=1, count=None):
    """bucket_sort's report of these values, as bytes."""
    count = len(values) if count is None else count
    return (OPENING + b"".join(b"Sorted 0 : %d\n" % value for value in values)
            + b"Time : 0.000100 seconds\n"
            + f"Numbers : {count} \nProcesses : {thread_count} \n".encode())


def reference_output(values, count=None):
    count = len(values) if count is None else count
    return (b"".join(b"Sorted 0 : %d\n" % value for value in values)
            + f"reference_sort: std::sort of {count} values, 0.000200 processor seconds, "
              "0.000300000 wall seconds, of which sort 0.000100000 wall seconds\n".encode())


class CheckedReports(unittest.TestCase):
    def test_a_whole_report_gives_its_time(self):
        checker = ReportChecker()
        self.assertEqual(checker.report(report([1, 2, 2, 5]), 4, 1), 0.0001)
        self.assertEqual(checker.report(report([], thread_count=3), 0, 3), 0.0001)
        self.assertEqual(checker.reference(reference_output([1, 2, 2, 5]), 4),
                         (0.0002, 0.0003, 0.0001))

    def test_each_fault_is_named(self):
        cases = {
            "no opening": (report([1, 2])[1:], "does not open with an empty line"),
            "descending": (report([2, 1]), "'Sorted' line 2 holds 1, after 2"),
            "short": (report([1], count=2), "expected 2 'Sorted' lines, found 1"),
            "no value": (report([1, 2]).replace(b": 2\n", b": 2x\n"), "line 2 holds no value"),
            "no Time line": (report([1, 2]).replace(b"Time", b"Tim"), "expected the Time line"),
            "long": (report([1, 2, 3], count=2), "expected the Time line, found b'Sorted 0 : 3'"),
            "other thread count": (report([1, 2], thread_count=9),
                                   "expected 'Processes : 1 \\n', found b'Processes : 9 '"),
            "more after it": (report([1, 2]) + b"\n", "goes on after the Processes line"),
        }
        for name, (data, fault) in cases.items():
            with self.subTest(name):
                with self.assertRaises(StudyError) as raised:
                    ReportChecker().report(data, 2, 1)
                self.assertIn(fault, str(raised.exception))

    def test_a_later_report_must_hold_the_first_reports_values(self):
        checker = ReportChecker()
        checker.report(report([1, 2, 2, 5]), 4, 1)
        # The same values pass by their digest, from bucket_sort and the reference sort alike.
        checker.report(report([1, 2, 2, 5], thread_count=7), 4, 7)
        checker.reference(reference_output([1, 2, 2, 5]), 4)
        for data, fault in ((report([1, 2, 3, 5]), "ascend but differ from those of the first "
                                                   "run of 4 values"),
                            (report([1, 5, 2, 2]), "'Sorted' line 3 holds 2, after 5")):
            with self.subTest(fault), self.assertRaises(StudyError) as raised:
                checker.report(data, 4, 1)
            self.assertIn(fault, str(raised.exception))

    def test_the_reference_sorts_closing_line(self):
        cases = {
            "other count": (reference_output([1, 2], count=3), "closing line for 2 values"),
            "no closing line": (reference_output([1, 2]).rsplit(b"reference_sort", 1)[0],
                                "closing line for 2 values, found b''"),
            "unsorted": (reference_output([2, 1]), "'Sorted' line 2 holds 1, after 2"),
        }
        for name, (data, fault) in cases.items():
            with self.subTest(name), self.assertRaises(StudyError) as raised:
                ReportChecker().reference(data, 2)
            self.assertIn(fault, str(raised.exception))


class LargestTeam(unittest.TestCase):
    """The study takes the team's bound from the program's --help, which the build's one source
    gives the program; a program that does not say has none."""

    def test_is_the_builds_bound_and_none_for_a_program_that_does_not_say(self):
        self.assertEqual(largest_team(EXECUTABLE), int(os.environ["BUCKET_SORT_LARGEST_TEAM"]))
        with tempfile.TemporaryDirectory() as folder:
            silent = fake_program(folder, "echo 'usage: fake'")
            self.assertIsNone(largest_team(silent))


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class BrokenRuns(unittest.TestCase):
    def test_a_broken_report_stops_the_study_naming_the_run(self):
        cases = {
            "failed": ("echo 'bucket_sort: out of luck' >&2; exit 3",
                       "exit status 3: bucket_sort: out of luck"),
            "killed": ("kill -KILL $$", f"killed by {signal.SIGKILL.name}"),
            "unsorted": (GOOD_HEAD + r"; printf 'Sorted 0 : 2\nSorted 0 : 1\n'", "after 2"),
            "short": (GOOD_HEAD + r"; printf 'Sorted 0 : 0\nTime : 0.000001 seconds\n'",
                      "expected 2 'Sorted' lines, found 1"),
            "wrong_processes": (GOOD_HEAD + r"; printf 'Sorted 0 : 0\nSorted 0 : 1\n"
                                r"Time : 0.000001 seconds\nNumbers : 2 \nProcesses : 9 \n'",
                                "expected 'Processes : 1 \\n'"),
            "no_phase_times": (GOOD_HEAD + "; " + GOOD_REST, "exit status 0, but no phase times "
                                                              "in "),
            "other_phase_times": (GOOD_HEAD + "; " + GOOD_REST + "; "
                                  + PHASE_LINE.format(processor="0").replace("values 2",
                                                                             "values 3"),
                                  "expected one line of phase times for 2 values and 1 thread, "
                                  "found 'values 3 threads 1 "),
        }
        for name, (body, problem) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                result = study("--counts", "2", "--threads", "1", "--repeats", "1",
                               "--studies", "program", "--out", out,
                               "--executable", fake_program(out, body))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr.splitlines()[-1],
                                 r"^scaling: run 1 of \d+ \(2 values, 1 thread, repeat 1\): ")
                self.assertIn(problem, result.stderr.splitlines()[-1])
                self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))

    def test_a_second_run_with_other_values_stops_the_study(self):
        # The first run sorts 0 and 1, the second 0 and 2: in order, but not the count's values.
        body = ('n=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((n + 1)) > "$0.runs"; '
                + GOOD_HEAD + "; " + GOOD_REST.replace(r"Sorted 0 : 1\n", r"Sorted 0 : %s\n")
                .replace("Processes : 1 \\n'", "Processes : 1 \\n' $((n + 1))") + "; "
                + PHASE_LINE.format(processor="0"))
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "2", "--threads", "1", "--repeats", "2",
                           "--studies", "program", "--out", out,
                           "--executable", fake_program(out, body))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"scaling: run \d+ of \d+ \(2 values, 1 thread, "
                                        r"repeat 2\): its 2 'Sorted' lines ascend but differ "
                                        r"from those of the first run of 2 values")

    def test_a_broken_reference_sort_stops_the_study(self):
        good = r"printf 'Sorted 0 : 0\nSorted 0 : 1\n'"
        closing = ("printf 'reference_sort: std::sort of %d values, 0.000002 processor seconds, "
                   "0.000003000 wall seconds, of which sort 0.000001000 wall seconds\\n' {count}")
        cases = {
            "an argument": ('[ $# = 0 ] || exit 2; ' + good + "; " + closing.format(count=2),
                            None),
            "no closing line": (good, "expected reference_sort's closing line for 2 values"),
            "another count": (good + "; " + closing.format(count=3),
                              "expected reference_sort's closing line for 2 values"),
            "failed": ("echo 'reference_sort: no memory' >&2; exit 1",
                       "exit status 1: reference_sort: no memory"),
        }
        for name, (body, problem) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                result = study("--counts", "2", "--threads", "1", "--repeats", "1",
                               "--studies", "program", "--out", out, "--executable", EXECUTABLE,
                               "--reference", write_program(out, "fake_reference", body))
                if problem is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("scaling: run 2 of 2 (2 values, reference_sort, repeat 1): "
                              + problem, result.stderr)


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class RunSettings(unittest.TestCase):
    """What each run is started with: its thread count, its team's limit, its binding and the
    processors it may run on."""

    def test_each_run_gets_its_team_binding_and_processors(self):
        # The stand-in logs what it was given, then writes a whole report of its count.
        log = ('printf "%s %s %s %s %s\\n" "$1" "${OMP_THREAD_LIMIT:--}" "${OMP_PROC_BIND:--}" '
               '"${OMP_PLACES:--}" "$(env -u OMP_THREAD_LIMIT nproc)" >> "$0.log"')
        report_body = (
            "awk -v t=\"$1\" -v file=\"$BUCKET_SORT_PHASE_TIMES\" 'BEGIN {\n"
            "  printf \"\\n==============================================\\n\"\n"
            "  printf \"Sorted 0 : 0\\nSorted 0 : 1\\nTime : 0.000001 seconds\\n\"\n"
            "  printf \"Numbers : 2 \\nProcesses : %d \\n\", t\n"
            "  printf \"values 2 threads %d generation 0 0 distribution 0 0 sort 0.00001 0 "
            "report 0 0\\n\", t >> file }'")
        cpus = two_cpus()
        given = len(cpus)
        with tempfile.TemporaryDirectory() as out:
            program = fake_program(out, log + "\n" + report_body)
            env = dict(os.environ, OMP_PROC_BIND="master", OMP_PLACES="threads")
            result = study("--counts", "2", "--threads", "1,4", "--fixed-threads", "5",
                           "--team", "1,4", "--values-per-bucket", "1", "--weak-threads", "3",
                           "--repeats", "1", "--out", out, "--executable", program,
                           cpus=cpus, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(program + ".log", encoding="utf-8") as file:
                started = [line.split() for line in file]
        bound = {"close": ["close", "cores"], "spread": ["spread", "cores"],
                 "none": ["false", "-"]}
        # The user's binding reaches the runs of the studies; each pinning run has its own, on
        # all of the study's processors. The study asks the program's --help for its largest team.
        self.assertCountEqual(started, [
            ["--help", "-", "master", "threads", str(given)],
            ["1", "-", "master", "threads", str(given)],
            ["4", "-", "master", "threads", str(given)],
            ["5", "1", "master", "threads", "1"],
            ["5", "4", "master", "threads", str(min(4, given))],
            *[["5", team, *bound[binding], str(given)]
              for team, binding in itertools.product(["1", "4"], bound)],
            ["3", "-", "master", "threads", str(given)]])


class DistributedRuns(unittest.TestCase):
    """The distributed program's runs, through stand-ins for mpirun and the program: the report
    must come from the file that --output names, whatever mpirun says of the job."""

    REPORT = (r"printf '\n%s\nSorted 0 : 0\nSorted 0 : 1\nTime : 0.000001 seconds\n"
              r"Numbers : 2 \nProcesses : 1 \n' '=============================================='")

    @unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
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
                program = write_program(out, "fake_bucket_sort_mpi", body)
                mpirun = write_program(
                    out, "fake_mpirun", f'while [ "$1" != "{program}" ]; do shift; done; '
                                        'exec "$@"', prologue="")
                result = study("--counts", "2", "--threads", "1", "--repeats", "1",
                               "--studies", "program", "--processes", "1", "--out", out,
                               "--executable", EXECUTABLE,
                               "--mpi-executable", program, "--mpirun", mpirun)
                if problem is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertRegex(result.stdout, "2 values, 1 process: bucket_sort_mpi ")
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr, r"scaling: run 2 of \d+ \(2 values, 1 thread, "
                                     r"repeat 1, bucket_sort_mpi on 1 process\): "
                                     + re.escape(problem))
                    self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))
                self.assertFalse([entry for entry in os.listdir(out) if entry.startswith(".")])

    def test_names_the_missing_distributed_program(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_mpi_program")
            result = study("--processes", "2", "--executable", EXECUTABLE, "--mpi-executable",
                           missing, "--out", out)
            self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"scaling: cannot run {missing}: no such executable", result.stderr)


class WithProcesses(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(HAVE_GNUPLOT and MPI_EXECUTABLE and shutil.which(MPIRUN),
                         "needs gnuplot, mpirun and bucket_sort_mpi")
    def test_runs_both_programs_at_equal_thread_counts(self):
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "200", "--threads", "1,3", "--repeats", "1",
                           "--studies", "program", "--processes", "1,2", "--out", out,
                           "--executable", EXECUTABLE, "--mpi-executable", MPI_EXECUTABLE,
                           "--mpirun", MPIRUN)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stderr, r"run 6 of [67]: 200 values, 3 threads, repeat 1, "
                                            r"bucket_sort_mpi on 2 processes")
            header, *rows = read_csv(out)
            self.assertEqual(header, OLD_COLUMNS + ["processes"] + NEW_COLUMNS)
            self.assert_new_columns_parse(header, rows)
            self.assertCountEqual([(row[1], row[5]) for row in rows if row[6] == "program"],
                                  itertools.product(["1", "3"], ["", "1", "2"]))
            with open(os.path.join(out, "scaling.png"), "rb") as chart:
                self.assertTrue(chart.read().startswith(PNG_SIGNATURE))
            script = chart_script(out)
            self.assert_thread_axis_spans(script, [1, 3])
            self.assert_one_time_axis(script)
            self.assertIn("one run of each point", script)
            self.assertIn(r"bucket\_sort\_mpi: around mpirun", panels(script)["wall"])
            # The reports written with --output are gone once read back.
            self.assertCountEqual(os.listdir(out), ["scaling.csv", "scaling.png", "scaling.gp"])
        summary = result.stdout.splitlines()
        jobs = [line for line in summary if line.startswith("200 values, bucket_sort_mpi on ")]
        self.assertEqual(len(jobs), 2, result.stdout)
        for processes, line in zip(["1 process", "2 processes"], jobs):
            self.assertRegex(line, rf"^200 values, bucket_sort_mpi on {processes}: [0-9.]+x at "
                                   r"[13] threads? against bucket_sort_mpi on 1 process at 1 "
                                   r"thread \([0-9.e-]+ s around mpirun\) \(1 run a point\)$")
        against = [line for line in summary if re.match(r"200 values, \d process", line)]
        self.assertEqual(len(against), 2, result.stdout)
        for processes, line in zip(["1 process", "2 processes"], against):
            verdict = re.fullmatch(
                rf"200 values, {processes}: bucket_sort_mpi (slower than|faster than|as fast as) "
                r"bucket_sort, its wall-clock time ([0-9.]+)x bucket_sort's at equal thread "
                r"counts \(the median; from [0-9.]+x at [13] threads? to [0-9.]+x at [13] "
                r"threads?\)", line)
            self.assertIsNotNone(verdict, line)
            ratio = float(verdict.group(2))
            self.assertEqual(verdict.group(1), "as fast as" if ratio == 1 else
                             "slower than" if ratio > 1 else "faster than")


if __name__ == "__main__":
    unittest.main()
