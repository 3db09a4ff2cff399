"""What the programs of the study write, read and checked: bucket_sort's report and its line of
phase times, reference_sort's sorted values and closing line, and the version line.

The first report of each count is checked line by line; every later one must hold the same
Sorted lines byte for byte, compared by their digest, which checks it as fully at a fraction of
the cost: every run of a count sorts the same generated values.
"""
import hashlib
import re
import signal
import subprocess

import bucket_sort_runs
from . import StudyError
from .phrases import threads

PHASES = bucket_sort_runs.PHASES
PHASE_LINE = re.compile(bucket_sort_runs.phase_times_line(PHASES) + r"\n")
# reference_sort's last line: its count, processor seconds, wall-clock seconds of the Time line's
# span, and wall-clock seconds of the sort alone.
REFERENCE_LINE = re.compile(rb"reference_sort: std::sort of (\d+) values, ([0-9.]+) processor "
                            rb"seconds, ([0-9.]+) wall seconds, of which sort ([0-9.]+) wall "
                            rb"seconds\n")
REFERENCE_PREFIX = b"reference_sort: "
TIME_PREFIX = b"Time : "
VERSION_LINE = re.compile(r"bucket_sort (\S+)\n")
# Where the program's --help gives the most threads that its team starts.
LARGEST_TEAM_TEXT = re.compile(r"\(at\s+most\s+(\d+)\)\s+insertion-sorts")


def split_sorted_lines(data, last_prefix):
    """(the Sorted lines, the rest from the line that begins with last_prefix) of data; the rest
    is empty where no line begins so."""
    if data.startswith(last_prefix):
        return b"", data
    found = data.rfind(b"\n" + last_prefix)
    return (data, b"") if found < 0 else (data[:found + 1], data[found + 1:])


def check_sorted_lines(lines, count):
    """Checks lines for count Sorted lines in ascending order, one by one."""
    prefix = bucket_sort_runs.SORTED_PREFIX_BYTES
    each = lines.split(b"\n")
    if not each[-1]:
        each.pop()  # the empty piece after the last line's end
    previous = -1
    for index in range(count):
        line = each[index] if index < len(each) else b""
        if not line.startswith(prefix):
            raise StudyError(f"expected {count} 'Sorted' lines, found {index}")
        try:
            value = int(line[len(prefix):])
        except ValueError:
            raise StudyError(f"'Sorted' line {index + 1} holds no value: {line[:80]!r}") from None
        if value < previous:
            raise StudyError(f"'Sorted' line {index + 1} holds {value}, after {previous}")
        previous = value
    if len(each) > count:
        raise StudyError(f"expected the Time line, found {each[count][:80]!r}")


class ReportChecker:
    """Checks reports: the Sorted lines of each count once line by line, and every later report of
    the count against them by their digest."""

    def __init__(self):
        self.digests = {}

    def check_sorted(self, lines, count):
        digest = hashlib.sha256(lines).digest()
        known = self.digests.get(count)
        if digest == known:
            return
        check_sorted_lines(lines, count)
        if known is not None:
            raise StudyError(f"its {count} 'Sorted' lines ascend but differ from those of the "
                             f"first run of {count} values")
        self.digests[count] = digest

    def report(self, data, count, thread_count):
        """The processor seconds of bucket_sort's report `data`."""
        opening = b"\n" + bucket_sort_runs.SEPARATOR_BYTES
        if not data.startswith(opening):
            raise StudyError("the report does not open with an empty line and the separator")
        lines, rest = split_sorted_lines(data[len(opening):], TIME_PREFIX)
        self.check_sorted(lines, count)
        found, _, rest = rest.partition(b"\n")
        time_line = bucket_sort_runs.TIME_LINE_BYTES.fullmatch(found + b"\n")
        if time_line is None:
            raise StudyError(f"expected the Time line, found {found[:80]!r}")
        for expected in bucket_sort_runs.closing_lines(count, thread_count).splitlines(True):
            line, _, rest = rest.partition(b"\n")
            if line + b"\n" != expected.encode():
                raise StudyError(f"expected {expected!r}, found {line[:80]!r}")
        if rest:
            raise StudyError("the report goes on after the Processes line")
        return float(time_line.group(1))

    def reference(self, data, count):
        """(processor seconds, span wall seconds, sort wall seconds) of reference_sort's output."""
        lines, rest = split_sorted_lines(data, REFERENCE_PREFIX)
        self.check_sorted(lines, count)
        line = REFERENCE_LINE.fullmatch(rest)
        if line is None or int(line.group(1)) != count:
            raise StudyError(f"expected reference_sort's closing line for {count} values, found "
                             f"{rest[:120]!r}")
        return tuple(float(number) for number in line.groups()[1:])


def read_phase_times(path, count, thread_count):
    """{phase: (wall seconds, processor seconds)} from the one line that a run appended to path."""
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except OSError as error:
        raise StudyError(f"exit status 0, but no phase times in {path}: {error.strerror}") \
            from None
    line = PHASE_LINE.fullmatch(text)
    if line is None or (int(line.group(1)), int(line.group(2))) != (count, thread_count):
        raise StudyError(f"expected one line of phase times for {count} values and "
                         f"{threads(thread_count)}, found {text[:120]!r}")
    numbers = [float(number) for number in line.groups()[2:]]
    return {name: (numbers[2 * index], numbers[2 * index + 1])
            for index, name in enumerate(PHASES)}


def exit_phrase(status):
    """A run's exit status as a phrase, or the signal that killed it."""
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}"


def answer_of(executable, option):
    """The exit status and the standard output of `executable OPTION`, which reads no input."""
    try:
        run = subprocess.run([executable, option], stdin=subprocess.DEVNULL,
                             capture_output=True, check=False)
    except OSError as error:
        raise StudyError(f"cannot run {executable}: {error.strerror}") from None
    return run.returncode, run.stdout


def program_version(executable):
    """The version that `executable --version` prints, as bucket_sort prints it."""
    status, printed = answer_of(executable, "--version")
    answer = VERSION_LINE.fullmatch(printed.decode(errors="replace"))
    if status != 0 or answer is None:
        raise StudyError(f"{executable} --version: {exit_phrase(status)}, printed {printed[:80]!r}")
    return answer.group(1)


def largest_team(executable):
    """The most threads that the program's team starts, as its --help says; None where it does
    not say (a stand-in for the program), and the team is then taken as large as asked."""
    status, printed = answer_of(executable, "--help")
    said = LARGEST_TEAM_TEXT.search(printed.decode(errors="replace"))
    return int(said.group(1)) if status == 0 and said else None
