#!/usr/bin/env python3
"""The study's timeline of one run: a trace read and checked, the figures it gives, the rows it is
drawn in, and the chart drawn from stand-ins and from the program itself."""
import contextlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
sys.path.insert(0, SCRIPTS)
sys.dont_write_bytecode = True
from scaling_study import StudyError, gnuplot, timeline, timeline_chart  # noqa: E402
from scaling_study import trace as trace_file  # noqa: E402

EXECUTABLE = os.environ.get("BUCKET_SORT_EXECUTABLE", os.path.join("build", "bucket_sort"))
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# A run of 20 values at 4 threads, by hand: 3 buckets of 10, 6 and 4 values (25, 9 and 4 moves)
# on threads 0 to 2, thread 3 without one; thread 0's bucket is the slowest and the last to end.
FIXTURE = """\
timeline of bucket_sort: values 20 threads 4 team 4 workers 2 processors 2
phase generation 0.000000000 0.000100000
phase distribution 0.000100000 0.000300000
phase sort 0.000300000 0.001300000
phase report 0.001300000 0.001500000
generation 0 thread 0 cpu 0 start 0.000010000 end 0.000090000
generation 1 thread 1 cpu 1 start 0.000020000 end 0.000080000
distribution 0 thread 0 cpu 0 start 0.000110000 end 0.000150000
distribution 1 thread 1 cpu 1 start 0.000110000 end 0.000140000
distribution 0 thread 0 cpu 0 start 0.000160000 end 0.000280000
distribution 1 thread 1 cpu 1 start 0.000160000 end 0.000250000
bucket 0 thread 0 cpu 0 values 10 start 0.000400000 end 0.001200000
bucket 1 thread 1 cpu 1 values 6 start 0.000400000 end 0.000700000
bucket 2 thread 2 cpu 0 values 4 start 0.000500000 end 0.000600000
report 0 thread 0 cpu 0 values 12 start 0.001310000 end 0.001400000
report 1 thread 1 cpu 1 values 8 start 0.001320000 end 0.001390000
"""

# The same values at 1 thread: no team, no buckets, the report one chunk.
SERIAL = """\
timeline of bucket_sort: values 20 threads 1 team 0 workers 1 processors 2
phase generation 0.000000000 0.000100000
phase distribution 0.000100000 0.000100000
phase sort 0.000100000 0.000900000
phase report 0.000900000 0.001000000
report 0 thread 0 cpu 1 values 20 start 0.000910000 end 0.000990000
"""


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    return path


def changed(old, new, count=1):
    """The fixture with old replaced by new, which must be there."""
    assert old in FIXTURE, old
    return FIXTURE.replace(old, new, count)


def team_trace(team, cpus):
    """A trace of a team of `team` threads, each with one bucket of 2 values but the last, which
    has none; thread t ends on processor t % cpus, the threads of a processor one after another
    but for threads 0 and cpus, which overlap."""
    lines = [f"timeline of bucket_sort: values {2 * (team - 1)} threads {team} team {team} "
             f"workers 1 processors {cpus}",
             "phase generation 0.000000000 0.000001000", "phase distribution 0.000001000 "
             "0.000002000", "phase sort 0.000002000 1.000000000",
             "phase report 1.000000000 1.000001000"]
    for thread in range(team - 1):
        start = 0.0102 if thread == cpus else 0.01 * (thread + 1)
        lines.append(f"bucket {thread} thread {thread} cpu {thread % cpus} values 2 "
                     f"start {start:.9f} end {start + 0.005:.9f}")
    lines.append(f"report 0 thread 0 cpu 0 values {2 * (team - 1)} start 1.000000000 "
                 "end 1.000001000")
    return "\n".join(lines) + "\n"


class ReadTrace(unittest.TestCase):
    def read(self, text):
        with tempfile.TemporaryDirectory() as folder:
            return trace_file.read_timeline(write(folder, "timeline.txt", text))

    def test_reads_the_heading_phases_and_spans(self):
        trace = self.read(FIXTURE)
        self.assertEqual((trace.count, trace.thread_count, trace.team, trace.workers,
                          trace.processors), (20, 4, 4, 2, 2))
        self.assertEqual(list(trace.phases), ["generation", "distribution", "sort", "report"])
        self.assertEqual(trace.phases["sort"], (0.0003, 0.0013))
        self.assertEqual([len(trace.of_kind(kind)) for kind in
                          ("generation", "distribution", "bucket", "report")], [2, 4, 3, 2])
        bucket = trace.of_kind("bucket")[2]
        self.assertEqual((bucket.number, bucket.thread, bucket.cpu, bucket.values, bucket.start,
                          bucket.end), (2, 2, 0, 4, 0.0005, 0.0006))

    def test_names_the_first_line_that_breaks_the_format(self):
        heading, *_ = FIXTURE.splitlines()
        phase_lines = FIXTURE.splitlines()[1:5]
        cases = {
            "empty": ("", "line 1: expected 'timeline of bucket_sort: values N threads T"),
            "another heading": (changed(" processors 2", ""), "line 1: expected 'timeline of "),
            "phases out of order": (changed(phase_lines[1] + "\n" + phase_lines[2],
                                            phase_lines[2] + "\n" + phase_lines[1]),
                                    "line 3: expected the phase distribution, found 'phase sort"),
            "a phase missing": (changed(phase_lines[3] + "\n", ""),
                                "line 5: expected the phase report, found 'generation 0 "),
            "cut short": (heading + "\n" + "\n".join(phase_lines[:2]) + "\n",
                          "line 4: expected the phase sort, found its end"),
            "a phase twice": (changed(phase_lines[3], phase_lines[3] + "\n" + phase_lines[3]),
                              "line 6: expected no more phases, found 'phase report"),
            "groups out of order": (changed("report 1 thread 1", "generation 1 thread 1"),
                                    "line 16: expected a line of report, found 'generation 1"),
            "an unknown line": (FIXTURE + "idle 0 thread 3\n",
                                "line 17: expected a line of report, found 'idle 0 thread 3'"),
            "six decimals": (changed("start 0.000400000", "start 0.000400"),
                             "line 12: expected 'bucket N thread T cpu C values V start START "
                             "end END', found 'bucket 0 "),
            "no values": (changed(" values 6", ""), "line 13: expected 'bucket N thread T"),
            "a part with values": (changed("generation 1 thread 1 cpu 1",
                                           "generation 1 thread 1 cpu 1 values 3"),
                                   "line 7: expected 'generation N thread T cpu C start START "
                                   "end END'"),
            "an end before its start": (changed("end 0.000700000", "end 0.000300000"),
                                        "line 13: expected a start no later than the end"),
            "a bucket twice": (changed("bucket 2 thread 2", "bucket 1 thread 2"),
                               "bucket 1 appears twice"),
            "a gap among the buckets": (changed("bucket 1 thread 1 cpu 1 values 6 start "
                                                "0.000400000 end 0.000700000\n", "").replace(
                                                    "values 10", "values 16"),
                                        "bucket 1 is missing"),
            "a bucket beyond the buckets": (changed("bucket 2 thread 2", "bucket 3 thread 2"),
                                            "a bucket beyond the 3 of 4 threads and a team "
                                            "of 4"),
            "a thread beyond the team": (changed("bucket 2 thread 2", "bucket 2 thread 4"),
                                         "a bucket on a thread beyond the team of 4"),
            "values lost in the buckets": (changed("values 4", "values 3"),
                                           "the buckets do not hold the 20 values"),
            "values lost in the report": (changed("values 8", "values 7"),
                                          "the report's chunks do not hold the 20 values"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                with self.assertRaises(StudyError) as caught:
                    self.read(text)
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_a_missing_or_binary_file_is_one_error(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "none.txt")
            binary = os.path.join(folder, "binary.txt")
            with open(binary, "wb") as file:
                file.write(b"\xff\xfe\x00")
            for path, reason in ((missing, "No such file or directory"),
                                 (binary, "not a text file")):
                with self.subTest(reason), self.assertRaises(StudyError) as caught:
                    trace_file.read_timeline(path)
                self.assertEqual(str(caught.exception),
                                 f"cannot read the timeline {path}: {reason}")


class Figures(unittest.TestCase):
    def figures(self, text):
        with tempfile.TemporaryDirectory() as folder:
            trace = trace_file.read_timeline(write(folder, "timeline.txt", text))
        return trace, trace_file.Figures(trace)

    def test_the_slowest_bucket_the_shares_and_the_wait(self):
        trace, figures = self.figures(FIXTURE)
        self.assertEqual(figures.slowest.number, 0)
        self.assertAlmostEqual(figures.last_end, 0.0012)
        # Moves of 25, 9 and 4 of 38.
        self.assertEqual(set(figures.shares), {0, 1, 2})
        for thread, moves in ((0, 25), (1, 9), (2, 4)):
            self.assertAlmostEqual(figures.shares[thread], moves / 38)
        # Threads 0 to 3 wait 0, 0.5, 0.6 and (without a bucket, from the sort's start) 0.9 ms,
        # of 4 threads x 0.9 ms.
        self.assertAlmostEqual(figures.waited, 0.002)
        self.assertAlmostEqual(figures.waited_share, 0.002 / (4 * 0.0009))
        lines = figures.lines(trace)
        self.assertEqual(lines[0], "phases: generation 100 µs, distribution 200 µs, sort 1 ms "
                                   "(its first bucket 100 µs after its start), report 200 µs")
        self.assertEqual(lines[1], "slowest bucket: bucket 0 of 10 values (1.50x the mean, 6.67), "
                                   "on thread 0 (cpu 0), 800 µs")
        self.assertEqual(lines[2], "slowest thread: thread 0, 1 bucket of 10 values on average, "
                                   "done 900 µs into the sort; the first done, thread 2, at "
                                   "300 µs")
        self.assertRegex(lines[3], r"the largest share thread 0's, 65\.8 %; the median 23\.7 %; "
                                   r"an even share 33\.3 % of the 3 threads with buckets$")
        self.assertEqual(lines[4], "the team waited 2 ms: 55.6 % of 4 threads x the sort's "
                                   "900 µs, each from its last bucket's end (the sort's start for "
                                   "the 1 without one) to the last bucket's end")

    def test_the_longest_bucket_is_the_slowest_whatever_its_values(self):
        # Bucket 2, with the fewest values, ran longest: time-sharing, not its size.
        trace, figures = self.figures(changed("values 4 start 0.000500000 end 0.000600000",
                                              "values 4 start 0.000300000 end 0.001250000"))
        self.assertEqual((figures.slowest.number, figures.slowest.thread), (2, 2))
        self.assertAlmostEqual(figures.last_end, 0.00125)

    def test_a_serial_run_has_no_buckets_and_nobody_waits(self):
        trace, figures = self.figures(SERIAL)
        self.assertIsNone(figures.slowest)
        self.assertEqual((figures.waited, figures.shares), (0, {}))
        self.assertIn("no buckets: one insertion sort of 20 values", figures.lines(trace)[1])


class Rows(unittest.TestCase):
    def laid_out(self, team, cpus):
        with tempfile.TemporaryDirectory() as folder:
            trace = trace_file.read_timeline(write(folder, "timeline.txt", team_trace(team, cpus)))
        labels, by_processor = timeline_chart.lay_out_rows(trace)
        return trace, labels, by_processor

    def test_a_row_for_each_thread_up_to_the_bound(self):
        trace, labels, by_processor = self.laid_out(timeline_chart.ROW_LIMIT, 3)
        self.assertFalse(by_processor)
        self.assertEqual(labels, [f"thread {thread}" for thread in range(timeline_chart.ROW_LIMIT)])
        self.assertTrue(all(span.row == span.thread and span.lanes == 1
                            for span in trace.spans))

    def test_a_row_for_each_processor_above_the_bound(self):
        trace, labels, by_processor = self.laid_out(timeline_chart.ROW_LIMIT + 1, 3)
        self.assertTrue(by_processor)
        self.assertEqual(labels, ["cpu 0", "cpu 1", "cpu 2"])
        buckets = trace.of_kind("bucket")
        self.assertTrue(all(bucket.row == bucket.cpu for bucket in buckets))
        # On cpu 0, thread 3's bucket overlaps thread 0's and takes a lane of its own; the
        # others follow one another in the first lane.
        lanes = {bucket.thread: bucket.lane for bucket in buckets if bucket.cpu == 0}
        self.assertEqual({bucket.lanes for bucket in buckets if bucket.cpu == 0}, {2})
        self.assertEqual({thread for thread, lane in lanes.items() if lane == 1}, {3})
        self.assertEqual({bucket.lanes for bucket in buckets if bucket.cpu != 0}, {1})


def stand_in(folder, body):
    """A stand-in for the program: a shell script that reads its input and runs body."""
    path = os.path.join(folder, "fake_bucket_sort")
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\nread count\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


# The report of the fixture's run, 20 values at 4 threads; and the fixture as its trace.
REPORT = (r"printf '\n==============================================\n'; i=0; "
          r"while [ $i -lt 20 ]; do echo 'Sorted 0 : 1'; i=$((i + 1)); done; "
          r"printf 'Time : 0.000100 seconds\nNumbers : 20 \nProcesses : 4 \n'")
TRACE = f"cat > \"$BUCKET_SORT_TRACE\" << 'EOF'\n{FIXTURE}EOF"


def drawn(function, *arguments):
    """(what function printed, what it returned), or the StudyError it raised."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = function(*arguments)
    return printed.getvalue(), result


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
class Drawing(unittest.TestCase):
    def test_draws_a_trace_with_its_figures(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write(folder, "timeline-4-20.txt", FIXTURE)
            printed, pictures = drawn(timeline.draw, path, os.path.join(folder, "chart"))
            self.assertEqual(pictures, [os.path.join(folder, "chart", "timeline-4-20.png")])
            with open(pictures[0], "rb") as picture:
                self.assertTrue(picture.read().startswith(PNG_SIGNATURE))
            with open(os.path.join(folder, "chart", "timeline-4-20.gp"), encoding="utf-8") as file:
                script = file.read()
        lines = printed.splitlines()
        self.assertEqual(len(lines), 6, printed)
        self.assertEqual(lines[0], "timeline of bucket_sort: 20 values, 4 threads; a team of 4, "
                                   "2 workers, 2 processors; a row for each thread")
        self.assertTrue(lines[2].startswith("slowest bucket: bucket 0 of 10 values"), lines[2])
        # The chart shows each line of figures, and the waits of threads 1 to 3.
        for line in lines[1:]:
            self.assertIn(gnuplot.gnuplot_text(line), script)
        waiting = re.search(r"^\$waiting << EOD\n(.*?)\nEOD$", script, flags=re.S | re.M)
        rows = [round((float(top) + float(bottom)) / 2) for *_, top, bottom in
                (line.split() for line in waiting.group(1).splitlines())]
        self.assertEqual(rows, [1, 2, 3])

    def test_runs_a_program_and_draws_its_trace(self):
        with tempfile.TemporaryDirectory() as folder:
            program = stand_in(folder, REPORT + "\n" + TRACE)
            out = os.path.join(folder, "out")
            printed, pictures = drawn(timeline.run_and_draw, program, 4, 20, out)
            self.assertEqual(pictures, [os.path.join(out, "timeline-4-20.png")])
            self.assertCountEqual(os.listdir(out), ["timeline-4-20.txt", "timeline-4-20.gp",
                                                    "timeline-4-20.png"])
        self.assertIn("slowest bucket: bucket 0 of 10 values", printed)

    def test_a_failed_run_or_a_broken_trace_is_one_error(self):
        cases = {
            "failed": ("echo 'bucket_sort: out of luck' >&2; exit 3",
                       "4, 20 values: exit status 3: bucket_sort: out of luck"),
            "killed": ("kill -9 $$", "4, 20 values: killed by SIGKILL"),
            "short report": (REPORT.replace("-lt 20", "-lt 19") + "\n" + TRACE,
                             "expected a report of 25 lines, found 24"),
            "other report": (REPORT.replace("Processes : 4", "Processes : 5") + "\n" + TRACE,
                             "the report does not end in the Time, Numbers and Processes lines "
                             "of 20 values and 4 threads"),
            "no trace": (REPORT, "exit status 0, but no timeline in "),
            "another run's trace": (REPORT + "\n" + TRACE.replace("threads 4", "threads 5"),
                                    "the timeline of 20 values and 5 threads, after a run of 20 "
                                    "and 4"),
            "a broken trace": (REPORT + "\n" + TRACE.replace("values 6", "values 7"),
                               "the buckets do not hold the 20 values"),
        }
        for name, (body, message) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                with self.assertRaises(StudyError) as caught:
                    drawn(timeline.run_and_draw, stand_in(folder, body), 4, 20, folder)
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))
                self.assertFalse(os.path.exists(os.path.join(folder, "timeline-4-20.png")))

    def test_a_folder_that_cannot_be_written_or_no_program_is_one_error(self):
        with tempfile.TemporaryDirectory() as folder:
            trace = write(folder, "timeline-4-20.txt", FIXTURE)
            not_a_folder = os.path.join(trace, "out")
            missing = os.path.join(folder, "no_such_program")
            cases = [
                (timeline.draw, (trace, not_a_folder),
                 f"cannot make the folder {not_a_folder}: Not a directory"),
                (timeline.run_and_draw, (EXECUTABLE, 4, 20, not_a_folder),
                 f"cannot write the timeline into {not_a_folder}: Not a directory"),
                (timeline.run_and_draw, (missing, 4, 20, folder),
                 f"cannot run {missing}: No such file or directory"),
            ]
            for function, arguments, message in cases:
                with self.subTest(message), self.assertRaises(StudyError) as caught:
                    drawn(function, *arguments)
                self.assertEqual(str(caught.exception), message)

    def test_without_gnuplot_nothing_runs(self):
        with tempfile.TemporaryDirectory() as folder:
            trace = write(folder, "timeline-4-20.txt", FIXTURE)
            program = stand_in(folder, "touch ran")
            with mock.patch.dict(os.environ, {"PATH": folder}):
                for function, arguments in ((timeline.draw, (trace, folder)),
                                            (timeline.run_and_draw, (program, 4, 20, folder))):
                    with self.subTest(function.__name__), self.assertRaises(StudyError) as caught:
                        drawn(function, *arguments)
                    self.assertIn("gnuplot is needed for the chart", str(caught.exception))
            self.assertFalse(os.path.exists(os.path.join(folder, "ran")))
            self.assertFalse(os.path.exists(os.path.join(folder, "timeline-4-20.gp")))


def traces_runs():
    """Whether the program writes a trace where BUCKET_SORT_TRACE names one."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "trace.txt")
        try:
            subprocess.run([EXECUTABLE, "2"], input=b"1\n", capture_output=True, check=False,
                           env=dict(os.environ, BUCKET_SORT_TRACE=path))
        except OSError:
            return False
        return os.path.exists(path)


@unittest.skipUnless(shutil.which("gnuplot") and traces_runs(),
                     "needs gnuplot, and a bucket_sort that knows BUCKET_SORT_TRACE")
class TheProgram(unittest.TestCase):
    def test_draws_a_run_of_the_program(self):
        # A team, a team without values, a serial run, and a team above the bound of rows.
        cases = [(4, 1000, "a row for each thread", "slowest bucket: bucket "),
                 (4, 0, "a team of 4", "no buckets: no values for the team of 4 to sort"),
                 (1, 30, "no team", "no buckets: one insertion sort of 30 values"),
                 (timeline_chart.ROW_LIMIT + 1, 200, "a row for each of the ", "slowest bucket: ")]
        for thread_count, count, layout, figure in cases:
            with self.subTest(threads=thread_count), tempfile.TemporaryDirectory() as folder:
                printed, pictures = drawn(timeline.run_and_draw, EXECUTABLE, thread_count, count,
                                          folder)
                with open(pictures[0], "rb") as picture:
                    self.assertTrue(picture.read().startswith(PNG_SIGNATURE))
                trace = trace_file.read_timeline(
                    os.path.join(folder, f"timeline-{thread_count}-{count}.txt"))
                # The layout may hold fewer buckets than T - 1 where their width rounds up.
                buckets = trace.of_kind("bucket")
                self.assertEqual(sum(bucket.values for bucket in buckets), count
                                 if thread_count > 1 else 0)
                self.assertLessEqual(len(buckets), max(thread_count - 1, 0))
                self.assertEqual(bool(buckets), thread_count > 1 and count > 0)
                lines = printed.splitlines()
                self.assertIn(layout, lines[0])
                self.assertTrue(any(line.startswith(figure) for line in lines), printed)


if __name__ == "__main__":
    unittest.main()
