#!/usr/bin/env python3
"""Runs the scaling study's reference sort as the study does, beside the built bucket_sort: the
same values sorted, the count read alike, and one line and a non-zero status for every error."""
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

# What the tests share with the scaling study and the benchmarks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
import bucket_sort_runs

REFERENCE = os.environ.get("REFERENCE_SORT_EXECUTABLE",
                           os.path.join("build", "bench", "reference_sort"))
BUCKET_SORT = os.environ.get("BUCKET_SORT_EXECUTABLE", os.path.join("build", "bucket_sort"))
# The sanitizers the build carries: ThreadSanitizer's runtime faults in its own memory (SIGBUS)
# under a limit on the size of files, and every sanitizer maps far more address space than a
# limit worth testing leaves.
SANITIZER = os.environ.get("BUCKET_SORT_SANITIZER", "")
# The processor the programs run emulated for, where they do: qemu-user's own address space lies
# under the program's limit on it.
EMULATED = os.environ.get("BUCKET_SORT_EMULATED", "")
# A limit on the address space that holds the program, but not a list of a billion values.
SMALL_ADDRESS_SPACE = 1 << 30

# The reference sort's last line: the count, the processor seconds in six decimals, the wall
# seconds of the sort and the writing and of the sort alone in nine.
CLOSING_LINE = re.compile(r"reference_sort: std::sort of (\d+) values, ([0-9]+\.[0-9]{6}) "
                          r"processor seconds, ([0-9]+\.[0-9]{9}) wall seconds, of which sort "
                          r"([0-9]+\.[0-9]{9}) wall seconds\n")
NO_SPACE = "reference_sort: write error: No space left on device\n"
USAGE = "usage: reference_sort, with the count of values on standard input\n"


def run(program, *arguments, stdin="", **options):
    """Runs PROGRAM with the text STDIN on its standard input; its output as bytes, so that
    bucket_sort's report and the reference sort's compare byte for byte."""
    return subprocess.run([program, *arguments], input=stdin.encode(), capture_output=True,
                          check=False, **options)


def sorted_lines(report):
    """The "Sorted" lines of a report or of the reference sort's output, as one text."""
    return b"".join(line for line in report.splitlines(keepends=True)
                    if line.startswith(bucket_sort_runs.SORTED_PREFIX_BYTES))


class SortsTheProgramsValues(unittest.TestCase):
    def test_writes_bucket_sorts_sorted_lines_then_its_closing_line(self):
        # 100000 values fill many blocks of the report.
        for count in [0, 1, 10, 100000]:
            with self.subTest(count=count):
                reference = run(REFERENCE, stdin=f"{count}\n")
                self.assertEqual((reference.returncode, reference.stderr), (0, b""))
                report = run(BUCKET_SORT, "4", stdin=f"{count}\n")
                self.assertEqual(report.returncode, 0, report.stderr)
                lines = sorted_lines(report.stdout)
                self.assertEqual(lines.count(b"\n"), count)
                self.assertTrue(reference.stdout.startswith(lines))
                closing = CLOSING_LINE.fullmatch(reference.stdout[len(lines):].decode())
                self.assertIsNotNone(closing, reference.stdout[len(lines):])
                self.assertEqual(int(closing.group(1)), count)
                # The wall seconds span the sort and the writing, the sort's share among them.
                self.assertLessEqual(float(closing.group(4)), float(closing.group(3)))

    def test_reads_the_count_as_the_program_does(self):
        for text, count in [("12abc", 12), (" \n\t+7\n", 7), ("-0", 0), ("0009 10", 9)]:
            with self.subTest(text=text):
                reference = run(REFERENCE, stdin=text)
                self.assertEqual((reference.returncode, reference.stderr), (0, b""))
                closing = CLOSING_LINE.search(reference.stdout.decode())
                self.assertEqual(int(closing.group(1)), count)
                self.assertEqual(sorted_lines(reference.stdout),
                                 sorted_lines(run(BUCKET_SORT, "1", stdin=text).stdout))


class Fails(unittest.TestCase):
    def test_a_bad_count_gives_the_programs_line_under_its_own_name(self):
        for text in ["", " \n ", "ten", "- 5", "-5", "-3000000000", "2147483648", "9" * 30]:
            with self.subTest(text=text):
                reference = run(REFERENCE, stdin=text)
                program = run(BUCKET_SORT, "4", stdin=text)
                self.assertEqual((reference.returncode, reference.stdout), (1, b""))
                self.assertEqual(reference.stderr.decode().count("\n"), 1)
                self.assertEqual(reference.stderr.decode(), program.stderr.decode().replace(
                    "bucket_sort: ", "reference_sort: ", 1))

    def test_too_little_memory_for_the_values_gives_one_line(self):
        if SANITIZER or EMULATED:
            self.skipTest("the sanitizer's runtime or the emulator takes the address space")

        def small_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (SMALL_ADDRESS_SPACE, resource.RLIM_INFINITY))

        result = run(REFERENCE, stdin="1000000000", preexec_fn=small_address_space)
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (1, b"", "reference_sort: cannot allocate memory for 1000000000 values\n"))

    def test_an_argument_gives_the_usage_line(self):
        for argument in ["4", "-x", "--helpful"]:
            with self.subTest(argument=argument):
                reference = run(REFERENCE, argument, stdin="10")
                self.assertEqual((reference.returncode, reference.stdout), (2, b""))
                self.assertEqual(reference.stderr.decode(), f"reference_sort: {USAGE}")

    def test_a_failing_write_gives_one_line_and_no_closing_line(self):
        def ignoring_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        def small_file_size_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, resource.RLIM_INFINITY))

        def closed_pipe():
            reader, writer = os.pipe()
            os.close(reader)
            return writer

        def file_at(path):
            return lambda: os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)

        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "report")
            # Each case: where standard output goes, what the program's process is set up with,
            # and the reason of the error line.
            cases = {"full": (file_at("/dev/full"), None, "No space left on device"),
                     "closed_pipe": (closed_pipe, ignoring_sigpipe, "Broken pipe")}
            if SANITIZER != "thread":
                cases["past_file_size_limit"] = (file_at(report), small_file_size_limit,
                                                 "File too large")
            for name, (open_output, setup, reason) in cases.items():
                with self.subTest(name):
                    output = open_output()
                    try:
                        result = subprocess.run([REFERENCE], input=b"100000", stdout=output,
                                                stderr=subprocess.PIPE, preexec_fn=setup,
                                                check=False)
                    finally:
                        os.close(output)
                    self.assertEqual((result.returncode, result.stderr.decode()),
                                     (1, f"reference_sort: write error: {reason}\n"))
                    if name == "past_file_size_limit":
                        # What was written before the limit holds no closing line.
                        with open(report, "rb") as file:
                            self.assertNotIn(b"reference_sort", file.read())


class Answers(unittest.TestCase):
    def test_help_and_version_without_reading_standard_input(self):
        version = run(BUCKET_SORT, "--version").stdout.decode().split()[-1]
        help_text = run(REFERENCE, "--help", stdin="not a count").stdout.decode()
        self.assertTrue(help_text.startswith(USAGE), help_text)
        self.assertIn("std::sort", help_text)
        for argument, expected in [("--help", help_text), ("-h", help_text),
                                   ("--version", f"reference_sort {version}\n")]:
            with self.subTest(argument=argument):
                result = run(REFERENCE, argument, stdin="not a count")
                self.assertEqual((result.returncode, result.stdout.decode(), result.stderr),
                                 (0, expected, b""))
                with open("/dev/full", "wb") as full:
                    result = subprocess.run([REFERENCE, argument], stdout=full,
                                            stderr=subprocess.PIPE, check=False)
                self.assertEqual((result.returncode, result.stderr.decode()), (1, NO_SPACE))


if __name__ == "__main__":
    unittest.main()
