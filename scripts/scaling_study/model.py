"""The statistics of the study and its cost model.

Each point of a series is the median of its runs, with a 95 % confidence interval of the median
from the order statistics. A point's speed-up is its base case's median wall-clock time over its
own; the fixed study adds what its bucket count allows (B equal buckets on p cores cannot go
faster than B / ceil(B / p) times one core) and the Karp-Flatt serial fraction, the weak study
its efficiency T(base) / T(p). The cost model is the program's own: element moves, a cost for
every value and one for every thread started, fitted by non-negative least squares.
"""
import itertools
import math
import statistics

from .runs import BINDINGS, FIXED_STUDY, PHASES, PINNING, REFERENCE, WEAK_STUDY

# The share of runs that may fall outside a confidence interval of the median.
CONFIDENCE_MISS = 0.05
# A pivot below this, in the scaled normal equations, leaves a coefficient undetermined.
SINGULAR_PIVOT = 1e-12


def median_interval(values):
    """(median, low, high, exact): the median of values and a 95 % confidence interval of it from
    the order statistics, where there are enough values for one (exact), else their range. With
    k - 1 values at most below the interval's low end and as many above its high end, it misses
    the median with the chance 2 P(B < k) for B binomial over len(values) runs of chance 1/2."""
    ordered = sorted(values)
    size = len(ordered)
    depth, below = 0, 0.0
    while depth < size // 2:
        below += math.comb(size, depth) / 2 ** size
        if 2 * below > CONFIDENCE_MISS:
            break
        depth += 1
    if depth == 0:
        return statistics.median(ordered), ordered[0], ordered[-1], False
    return statistics.median(ordered), ordered[depth - 1], ordered[size - depth], True


def spread_phrase(repeats):
    """What a point's bars show for repeats runs."""
    if median_interval([0.0] * repeats)[3]:
        return f"median of {repeats} runs, bars: 95 % confidence interval of the median"
    return "one run of each point" if repeats == 1 else \
        f"median of {repeats} runs, bars: their range"


def moves(count, thread_count):
    """The element moves of the insertion sorts: n²/4 for one run of n values, n²/(4(T - 1)) for
    n values in T - 1 buckets."""
    return count * count / (4 * max(thread_count - 1, 1))


def team_threads(thread_count, team_limit=None, largest_team=None):
    """The threads that the team starts: the thread count, at most the team's limit and the
    program's largest team, where they are known."""
    return min(bound for bound in (thread_count, team_limit, largest_team) if bound)


def usable_cores(thread_count, team_limit, cores):
    """The cores that a run could keep busy: the smaller of the team's threads and the cores."""
    return min(team_threads(thread_count, team_limit), cores)


def bucket_bound(buckets, cores):
    """The most that B equal buckets on p cores allow, in units of one core: the busiest core
    sorts ceil(B / p) of them, so B / ceil(B / p)."""
    return buckets / math.ceil(buckets / max(min(cores, buckets), 1))


def karp_flatt(speedup, processors):
    """The Karp-Flatt serial fraction e = (1/S - 1/p) / (1 - 1/p) of a speed-up S on p > 1."""
    return (1 / speedup - 1 / processors) / (1 - 1 / processors)


class Point:
    """The runs of one point of a series, and their medians and intervals."""

    def __init__(self, runs):
        self.runs = runs
        first = runs[0]
        self.count, self.threads, self.x = first.count, first.threads, first.x
        self.team_limit, self.cores, self.processes = first.team_limit, first.cores, first.processes
        self.binding = first.binding
        self.wall = median_interval([run.span_wall_seconds for run in runs])
        self.processor = median_interval([run.processor_seconds for run in runs])
        self.phases = None if first.phases is None else {
            name: statistics.median(run.phases[name][0] for run in runs) for name in PHASES}
        # Against the base case: the speed-up, the efficiency (the gain per core in the program
        # study), what the bucket count allows and the serial fraction, each where it applies.
        self.speedup = self.efficiency = self.ideal = self.karp_flatt = None

    @property
    def usable_cores(self):
        return usable_cores(self.threads, self.team_limit, self.cores)


def series_order(key):
    """Series in the order of their legend: bucket_sort before each job, or the bindings in their
    order, then by count."""
    first, count = key
    if isinstance(first, str):
        return list(BINDINGS).index(first), count
    return first or 0, count


def series_of(runs, study):
    """{series key: [Point, ...] in the order of the thread axis} of one study; the key is
    (processes, count), (processes, values per bucket) in the weak study, (binding, count) for
    the pinning runs."""
    grouped = {}
    for run in runs:
        if run.study == study:
            grouped.setdefault(run.series_key, {}).setdefault(run.x, []).append(run)
    return {key: [Point(by_x[x]) for x in sorted(by_x)]
            for key, by_x in sorted(grouped.items(), key=lambda item: series_order(item[0]))}


def reference_points(runs):
    """{count: Point} of the reference sort's runs."""
    grouped = {}
    for run in runs:
        if run.study == REFERENCE:
            grouped.setdefault(run.count, []).append(run)
    return {count: Point(runs) for count, runs in grouped.items()}


def base_case(series, key):
    """The point that a series' speed-up is taken against: for bucket_sort its own smallest thread
    count (the serial run, 1 thread, where the grid has it), for bucket_sort_mpi its smallest job
    at its smallest thread count."""
    processes, count = key
    if processes is None or isinstance(processes, str):
        return series[key][0]
    smallest = min(job for job, _ in series if job is not None)
    return series[(smallest, count)][0]


def ratio_interval(base_seconds, interval):
    """base_seconds over a median and its interval: (ratio, low, high)."""
    median, low, high, _ = interval
    return tuple(base_seconds / seconds if seconds > 0 else math.inf
                 for seconds in (median, high, low))


def add_speedups(series, study):
    """Sets each point's figures against its series' base case: its speed-up (with its interval)
    and its efficiency, the speed-up over the cores that the run could use as a share of those
    that the base case could use (1 for a serial base); in the fixed study also the speed-up that
    the bucket count allows and the Karp-Flatt serial fraction, which every run of the point
    carries to the CSV; in the weak study the efficiency T(base) / T(p) alone; for the pinning
    runs the speed-up over the unbound run of the same team."""
    for key, points in series.items():
        if study == PINNING:
            unbound = {point.x: point for point in series.get(("none", key[1]), [])}
            for point in points:
                if point.x in unbound:
                    point.speedup = ratio_interval(unbound[point.x].wall[0], point.wall)
            continue
        base = base_case(series, key)
        for point in points:
            gain = ratio_interval(base.wall[0], point.wall)
            if study == WEAK_STUDY:
                point.efficiency = gain
                continue
            point.speedup = gain
            point.efficiency = tuple(value * base.usable_cores / point.usable_cores
                                     for value in gain)
            if study == FIXED_STUDY:
                buckets = point.threads - 1
                point.ideal = (bucket_bound(buckets, point.usable_cores)
                               / bucket_bound(buckets, base.usable_cores))
                processors = point.usable_cores / base.usable_cores
                if processors > 1 and 0 < gain[0] < math.inf:
                    point.karp_flatt = karp_flatt(gain[0], processors)
                for run in point.runs:
                    run.karp_flatt = point.karp_flatt


def model_terms(count, thread_count, team_limit, cores, clock, largest_team=None):
    """The cost model's three terms for a run: element moves, values, threads started. For the
    wall clock the moves are shared by the threads that sort at once: the buckets' threads, at
    most the team and the cores."""
    sorting_threads = 1
    if clock == "wall" and thread_count >= 2:
        sorting_threads = min(thread_count - 1, team_limit or thread_count, cores)
    return (moves(count, thread_count) / sorting_threads, count,
            team_threads(thread_count, team_limit, largest_team))


def solve(matrix, vector):
    """The solution of a small linear system by Gaussian elimination with partial pivoting; None
    when the system is singular."""
    size = len(vector)
    rows = [list(row) + [value] for row, value in zip(matrix, vector)]
    for column in range(size):
        pivot = max(range(column, size), key=lambda row: abs(rows[row][column]))
        if abs(rows[pivot][column]) < SINGULAR_PIVOT:
            return None
        rows[column], rows[pivot] = rows[pivot], rows[column]
        for row in range(size):
            if row != column:
                factor = rows[row][column] / rows[column][column]
                rows[row] = [a - factor * b for a, b in zip(rows[row], rows[column])]
    return [rows[row][size] / rows[row][row] for row in range(size)]


def least_squares(terms, measured):
    """The coefficients c >= 0 that make sum(c[i] * terms[i]) closest to each measured time in
    relative error (least squares of (model - measured) / measured, so that small runs weigh as
    much as large ones); None when the points do not tell the coefficients apart.

    Non-negative least squares, exactly: the best c >= 0 is the unconstrained fit of the terms
    where it is positive, with the others 0, so the fit of every subset of the terms that comes
    out non-negative is a candidate, and the one closest to the times is the answer. With three
    terms that is seven small systems."""
    width = len(terms[0])
    # Each term is scaled to at most 1 first, since moves run to 10^11 where threads stay below
    # 10^4.
    scales = [max(abs(row[index]) for row in terms) or 1.0 for index in range(width)]
    rows = [[row[index] / scales[index] / seconds for index in range(width)]
            for row, seconds in zip(terms, measured)]
    normal = [[sum(row[i] * row[j] for row in rows) for j in range(width)] for i in range(width)]
    right = [sum(row[i] for row in rows) for i in range(width)]
    if solve(normal, right) is None:
        return None

    def misfit(coefficients):
        return sum((sum(c * value for c, value in zip(coefficients, row)) - 1) ** 2
                   for row in rows)

    best = [0.0] * width
    for size in range(1, width + 1):
        for support in itertools.combinations(range(width), size):
            solution = solve([[normal[i][j] for j in support] for i in support],
                             [right[i] for i in support])
            if solution is None or min(solution) < 0:
                continue
            candidate = [0.0] * width
            for index, value in zip(support, solution):
                candidate[index] = value
            if misfit(candidate) < misfit(best):
                best = candidate
    return [value / scale for value, scale in zip(best, scales)]


class CostModel:
    """The cost model of one clock, fitted to the medians: seconds a move, a value and a thread.
    largest_team is the most threads that the program's team starts, where it says."""

    def __init__(self, clock, points, largest_team=None):
        self.clock, self.largest_team = clock, largest_team
        self.coefficients = None
        self.worst = None  # (relative error, the point)
        measured = [(point, (point.wall if clock == "wall" else point.processor)[0])
                    for point in points]
        measured = [(point, seconds) for point, seconds in measured if seconds > 0]
        if len(measured) >= 3:
            self.coefficients = least_squares(
                [self.terms(point.count, point.threads, point.team_limit, point.cores)
                 for point, _ in measured], [seconds for _, seconds in measured])
        if self.coefficients is not None:
            error, index = max(
                (abs(self.predict(point.count, point.threads, point.team_limit, point.cores)
                     - seconds) / seconds, index)
                for index, (point, seconds) in enumerate(measured))
            self.worst = (error, measured[index][0])

    def terms(self, count, thread_count, team_limit, cores):
        return model_terms(count, thread_count, team_limit, cores, self.clock, self.largest_team)

    def predict(self, count, thread_count, team_limit, cores):
        return sum(coefficient * term for coefficient, term in
                   zip(self.coefficients, self.terms(count, thread_count, team_limit, cores)))
