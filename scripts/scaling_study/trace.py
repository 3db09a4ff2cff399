"""The trace that bucket_sort writes where BUCKET_SORT_TRACE names a file: read and checked into a
Timeline of the run's phases and pieces of work, and the figures that a student should see in it
(the slowest bucket and thread, each thread's share of the moves, the team's wait)."""
import re
import statistics

import bucket_sort_runs
from . import StudyError

TRACE_VARIABLE = "BUCKET_SORT_TRACE"
PHASES = bucket_sort_runs.PHASES
# The trace's lines: after the heading, in groups in this order, the phases, the parts of the
# generation's and the distribution's steps, the buckets and the report's chunks. Times are
# seconds since the generation's start, with nine decimals. A part has no values (its empty group).
SECONDS = r"(\d+\.\d{9})"
HEADING = re.compile(r"timeline of bucket_sort: values (\d+) threads (-?\d+) team (\d+) "
                     r"workers (\d+) processors (\d+)")
HEADING_WORDS = "timeline of bucket_sort: values N threads T team S workers W processors P"
PART_WORDS = "N thread T cpu C start START end END"
WORK_WORDS = "N thread T cpu C values V start START end END"
PART = re.compile(rf"\w+ (\d+) thread (\d+) cpu (-?\d+)() start {SECONDS} end {SECONDS}")
WORK = re.compile(rf"\w+ (\d+) thread (\d+) cpu (-?\d+) values (\d+) start {SECONDS} "
                  rf"end {SECONDS}")
GROUPS = {"phase": (re.compile(rf"phase (\w+) {SECONDS} {SECONDS}"), "NAME START END"),
          "generation": (PART, PART_WORDS), "distribution": (PART, PART_WORDS),
          "bucket": (WORK, WORK_WORDS), "report": (WORK, WORK_WORDS)}


class Span:
    """A piece of work of the trace (a part, a bucket, a chunk), and its lane of its row."""

    def __init__(self, kind, number, thread, cpu, values, start, end):
        self.kind, self.number, self.thread, self.cpu = kind, number, thread, cpu
        self.values, self.start, self.end = values, start, end
        self.row, self.lane, self.lanes = thread, 0, 1


class Timeline:
    """A trace, read and checked: the run's heading, its phases {name: (start, end)}, its spans."""

    def __init__(self, count, thread_count, team, workers, processors):
        self.count, self.thread_count, self.team = count, thread_count, team
        self.workers, self.processors = workers, processors
        self.phases, self.spans = {}, []

    def of_kind(self, kind):
        return [span for span in self.spans if span.kind == kind]


def read_timeline(path):
    """The Timeline in the file at path; raises StudyError naming the first line that breaks the
    trace's format."""
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) else "not a text file"
        raise StudyError(f"cannot read the timeline {path}: {reason}") from None

    def broken(number, expected):
        found = repr(lines[number - 1][:80]) if number <= len(lines) else "its end"
        return StudyError(f"{path}, line {number}: expected {expected}, found {found}")

    heading = HEADING.fullmatch(lines[0]) if lines else None
    if heading is None:
        raise broken(1, f"'{HEADING_WORDS}'")
    timeline = Timeline(*map(int, heading.groups()))
    kinds = list(GROUPS)
    for number, line in enumerate(lines[1:], start=2):
        kind = line.split(" ", 1)[0]
        missing = PHASES[len(timeline.phases)] if len(timeline.phases) < len(PHASES) else None
        if missing and kind != "phase":
            raise broken(number, f"the phase {missing}")
        if kind not in kinds:
            raise broken(number, "a line of " + ", ".join(kinds))
        del kinds[:kinds.index(kind)]
        pattern, layout = GROUPS[kind]
        found = pattern.fullmatch(line)
        if found is None:
            raise broken(number, f"'{kind} {layout}'")
        *fields, start, end = found.groups()
        if float(start) > float(end):
            raise broken(number, "a start no later than the end")
        if kind != "phase":
            timeline.spans.append(Span(kind, *(int(field or 0) for field in fields),
                                       float(start), float(end)))
        elif fields[0] != missing:
            raise broken(number, f"the phase {missing}" if missing else "no more phases")
        else:
            timeline.phases[missing] = (float(start), float(end))
    if len(timeline.phases) < len(PHASES):
        raise broken(len(lines) + 1, f"the phase {PHASES[len(timeline.phases)]}")
    check_work(timeline, path)
    return timeline


def check_work(timeline, path):
    """The buckets are numbered from 0, each once, at most one for each thread but one, on
    threads of the team; they (where there is a team) and the chunks hold every value."""
    buckets = timeline.of_kind("bucket")
    numbers = sorted(bucket.number for bucket in buckets)
    most = max(timeline.thread_count - 1, 0) if timeline.team else 0
    twice = [number for number, after in zip(numbers, numbers[1:]) if number == after]
    missing = sorted(set(range(len(set(numbers)))) - set(numbers))
    if twice:
        problem = f"bucket {twice[0]} appears twice"
    elif numbers and numbers[-1] >= most:
        problem = (f"a bucket beyond the {most} of {counted(timeline.thread_count, 'thread')} "
                   f"and a team of {timeline.team}")
    elif missing:
        problem = f"bucket {missing[0]} is missing"
    elif any(bucket.thread >= timeline.team for bucket in buckets):
        problem = f"a bucket on a thread beyond the team of {timeline.team}"
    elif most and sum(bucket.values for bucket in buckets) != timeline.count:
        problem = f"the buckets do not hold the {timeline.count} values"
    elif sum(chunk.values for chunk in timeline.of_kind("report")) != timeline.count:
        problem = f"the report's chunks do not hold the {timeline.count} values"
    else:
        return
    raise StudyError(f"{path}: {problem}")


class Figures:
    """What the chart says of the sort: its slowest bucket, each thread's share of the moves
    (V*V/4 over its buckets), and how long the team waited for its slowest thread: the sum over
    the team's threads of the slowest one's last bucket's end minus each one's (the sort's start
    for a thread without a bucket)."""

    def __init__(self, timeline):
        buckets = timeline.of_kind("bucket")
        self.sort_start = timeline.phases["sort"][0]
        self.slowest = max(buckets, key=lambda bucket: (bucket.end - bucket.start, -bucket.number),
                           default=None)
        self.last_end = max((bucket.end for bucket in buckets), default=self.sort_start)
        ends = {thread: self.sort_start for thread in range(timeline.team)}
        moves, self.values, self.buckets = {}, {}, {}
        for bucket in buckets:
            ends[bucket.thread] = max(ends[bucket.thread], bucket.end)
            moves[bucket.thread] = moves.get(bucket.thread, 0) + bucket.values ** 2 / 4
            self.values[bucket.thread] = self.values.get(bucket.thread, 0) + bucket.values
            self.buckets[bucket.thread] = self.buckets.get(bucket.thread, 0) + 1
        self.ends = {thread: ends[thread] for thread in moves}
        self.span = self.last_end - self.sort_start
        self.waited = sum(self.last_end - end for end in ends.values())
        self.waited_share = self.waited / (timeline.team * self.span) if self.span > 0 else 0.0
        total = sum(moves.values()) or 1
        self.shares = {thread: thread_moves / total for thread, thread_moves in moves.items()}

    def lines(self, timeline):
        """The figures, as lines for the user: the phases, then the sort's."""
        buckets = timeline.of_kind("bucket")
        pieces = []
        for phase, (start, end) in timeline.phases.items():
            pieces.append(f"{phase} {duration(end - start)}")
            if phase == "sort" and buckets:
                first = min(bucket.start for bucket in buckets) - start
                pieces[-1] += f" (its first bucket {duration(first)} after its start)"
        if self.slowest is None:
            return ["phases: " + ", ".join(pieces), f"no buckets: no values for the team of "
                    f"{timeline.team} to sort" if timeline.team else "no buckets: one insertion "
                    f"sort of {counted(timeline.count, 'value')} on the initial thread; no team, "
                    "so nobody waited"]
        slowest, mean = self.slowest, timeline.count / len(buckets)
        largest = max(self.shares, key=lambda thread: (self.shares[thread], -thread))
        holders, idle = len(self.shares), timeline.team - len(self.shares)
        last = max(self.ends, key=lambda thread: (self.ends[thread], -thread))
        first = min(self.ends, key=lambda thread: (self.ends[thread], thread))
        return [
            "phases: " + ", ".join(pieces),
            f"slowest bucket: bucket {slowest.number} of {counted(slowest.values, 'value')} ("
            + (f"{slowest.values / mean:.2f}x the mean, {amount(mean)}), " if mean else "")
            + f"on thread {slowest.thread} ({cpu_name(slowest.cpu)}), "
            f"{duration(slowest.end - slowest.start)}",
            f"slowest thread: thread {last}, {counted(self.buckets[last], 'bucket')} of "
            f"{amount(self.values[last] / self.buckets[last])} values on average, done "
            f"{duration(self.ends[last] - self.sort_start)} into the sort; the first done, "
            f"thread {first}, at {duration(self.ends[first] - self.sort_start)}",
            f"moves (V*V/4 over a thread's buckets): the largest share thread {largest}'s, "
            f"{percent(self.shares[largest])}; the median "
            f"{percent(statistics.median(self.shares.values()))}; an even share "
            f"{percent(1 / holders)} of the {counted(holders, 'thread')} with buckets",
            f"the team waited {duration(self.waited)}: {percent(self.waited_share)} of "
            f"{counted(timeline.team, 'thread')} x the sort's {duration(self.span)}, each from its "
            "last bucket's end"
            + (f" (the sort's start for the {idle} without one)" if idle else "")
            + " to the last bucket's end"]


def duration(seconds):
    unit, scale = time_unit(seconds)
    return f"{seconds * scale:.3g} {unit}" if seconds < 1000 else f"{seconds:.0f} s"


def time_unit(seconds):
    """(name, scale) of the unit that shows seconds as 1 or more, down to microseconds."""
    return next(((unit, scale) for unit, scale in (("s", 1), ("ms", 1e3)) if seconds * scale >= 1),
                ("µs", 1e6))


def amount(values):
    """A count of values, or a mean of them, as a number without an exponent."""
    return f"{values:.0f}" if values >= 100 else f"{values:.3g}"


def percent(share):
    return f"{100 * share:.3g} %"


def counted(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def cpu_name(cpu):
    return "cpu ?" if cpu < 0 else f"cpu {cpu}"
