"""The timeline of one run: bucket_sort run once with BUCKET_SORT_TRACE, and the trace drawn as a
Gantt chart of the run's threads.

- run_and_draw(executable, thread_count, count, folder, environment=None) runs the program once
  with the count on standard input, in environment (else this process's) with the trace going to
  FOLDER/timeline-T-N.txt, checks its exit status and its report, and draws the trace;
- draw(trace_path, folder) draws a trace that a run wrote.

Both write FOLDER/NAME.png and the gnuplot script that drew it, FOLDER/NAME.gp (data included,
so that `gnuplot NAME.gp` draws it again), NAME being the trace's file name less .txt; print the
chart's figures on standard output; and return [the picture's path]. Every failure (a failed
run, a broken report, a missing or malformed trace, no gnuplot, a folder that cannot be written)
raises StudyError with a one-line message.

The chart: time across, from the start of the generation; a row for each thread of the team, or,
where the team has more threads than ROW_LIMIT, for each processor that the threads ended their
work on, the threads that overlap on one side by side in lanes. The phases are bands behind the
bars. A thread's row holds the parts of the linear phases of the worker with its number, its
buckets, coloured by their values, and the chunks of the report that it formatted; the hatched
span after a row's last bucket is its wait for the slowest thread's last bucket. A side panel
gives each row's share of the sort's moves.
"""
import os
import re
import subprocess
import tempfile
import types

import bucket_sort_runs
from . import StudyError, write_output
from .gnuplot import draw_chart, need_gnuplot
from .reports import exit_phrase
from .timeline_chart import chart_script, lay_out_rows
from .trace import TRACE_VARIABLE, Figures, counted, read_timeline

# The bytes read from the report at once.
READ_BYTES = 1 << 22


def draw(trace_path, folder):
    """Draws the trace at trace_path into folder; prints its figures; returns [the picture]."""
    need_gnuplot()
    return draw_timeline(read_timeline(trace_path), trace_path, folder)


def draw_timeline(timeline, trace_path, folder):
    name = os.path.basename(trace_path).removesuffix(".txt")
    labels, by_processor = lay_out_rows(timeline)
    script, figure_lines = chart_script(timeline, Figures(timeline), labels, by_processor, name)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise StudyError(f"cannot make the folder {folder}: {error.strerror}") from None
    picture = draw_chart(folder, types.SimpleNamespace(name=name, script=lambda: script))
    write_output("\n".join(figure_lines) + "\n")
    return [picture]


def check_report(stream, count, thread_count):
    """Reads a report from stream to its end without keeping it (that of 10^9 values is some
    20 GB) and checks that it opens with the empty line and the separator, has a line for each
    value, and ends in the Time, Numbers and Processes lines of this run."""
    buffer, head, tail, lines = bytearray(READ_BYTES), b"", b"", 0
    reach = bucket_sort_runs.TIME_LINE_REACH
    opening = b"\n" + bucket_sort_runs.SEPARATOR_BYTES
    while size := stream.readinto(buffer):
        lines += buffer.count(b"\n", 0, size)
        head += buffer[:min(size, len(opening) - len(head))]
        tail = (tail + buffer[max(size - reach, 0):size])[-reach:]
    closing = bucket_sort_runs.TIME_LINE_BYTES.pattern + re.escape(
        bucket_sort_runs.closing_lines(count, thread_count).encode()) + rb"\Z"
    if head != opening:
        raise StudyError("the report does not open with an empty line and the separator")
    if lines != count + 5:
        raise StudyError(f"expected a report of {count + 5} lines, found {lines}")
    if re.search(closing, bytes(tail)) is None:
        raise StudyError(f"the report does not end in the Time, Numbers and Processes lines of "
                         f"{count} values and {counted(thread_count, 'thread')}")


def run_and_draw(executable, thread_count, count, folder, environment=None):
    """Runs `executable THREAD_COUNT` once with count on standard input and its trace going to
    FOLDER/timeline-T-N.txt, checks the run, and draws the trace; prints its figures; returns
    [the picture]."""
    need_gnuplot()
    trace_path = os.path.join(folder, f"timeline-{thread_count}-{count}.txt")
    try:
        os.makedirs(folder, exist_ok=True)
        # An earlier run's trace must not pass for this one's.
        if os.path.lexists(trace_path):
            os.remove(trace_path)
    except OSError as error:
        raise StudyError(f"cannot write the timeline into {folder}: {error.strerror}") from None
    run = f"{executable} {thread_count}, {count} values"
    env = dict(os.environ if environment is None else environment, **{TRACE_VARIABLE: trace_path})
    with bucket_sort_runs.count_input(count) as stdin, tempfile.TemporaryFile() as errors:
        try:
            with subprocess.Popen([executable, str(thread_count)], stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=errors, env=env) as process:
                try:
                    check_report(process.stdout, count, thread_count)
                    broken = None
                except StudyError as error:
                    broken = error
        except OSError as error:
            raise StudyError(f"cannot run {executable}: {error.strerror}") from None
        errors.seek(0)
        message = errors.read().decode(errors="replace").strip()
    if process.returncode != 0:
        raise StudyError(f"{run}: {exit_phrase(process.returncode)}"
                         + (f": {message}" if message else ""))
    if broken is not None:
        raise StudyError(f"{run}: {broken}")
    if not os.path.exists(trace_path):
        raise StudyError(f"{run}: exit status 0, but no timeline in {trace_path} (does the "
                         f"program know {TRACE_VARIABLE}?)")
    timeline = read_timeline(trace_path)
    if (timeline.count, timeline.thread_count) != (count, thread_count):
        raise StudyError(f"{trace_path}: the timeline of {timeline.count} values and "
                         f"{counted(timeline.thread_count, 'thread')}, after a run of {count} "
                         f"and {thread_count}")
    return draw_timeline(timeline, trace_path, folder)
