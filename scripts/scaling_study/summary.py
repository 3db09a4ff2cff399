"""The summary that the study prints on standard output: the machine and the study's share of
it; for each count and study the best time against its base case; the Karp-Flatt serial
fractions; the weak study's efficiency; bucket_sort against the reference sort; the binding of
the team's threads; the cost model; and, with --processes, the distributed program.

No line calls a run faster than another unless its time, to the digits shown, is lower.
"""
import statistics

from .model import base_case, moves
from .runs import BINDINGS
from .phrases import compared, cores_phrase, processes_phrase, program_name, threads


def runs_phrase(points):
    repeats = sorted({len(point.runs) for point in points})
    if len(repeats) > 1:
        return f"{repeats[0]} to {repeats[-1]} runs a point"
    return "1 run a point" if repeats[0] == 1 else f"{repeats[0]} runs a point"


def on_cores(cores, topology):
    """The cores of a run, apart from the study's and the machine's."""
    given, machine = topology.given_processors, topology.hardware_threads
    if cores < given:
        return f"on {cores_phrase(cores)}"
    if given == machine:
        return f"on {cores_phrase(cores)} (all the machine's)"
    return f"on {cores_phrase(cores)} (all that the study was given of the machine's {machine})"


def base_phrase(point):
    return "the serial run, 1 thread" if point.x == 1 else f"{threads(point.x)}, the grid's fewest"


def program_summary(series):
    """For each count, the program as it is: its best wall-clock time against the serial run, and
    the share of that gain that the fewer moves alone would give."""
    lines = []
    for (processes, count), points in series.items():
        if processes is not None:
            continue
        base = points[0]
        best = min(points, key=lambda point: point.wall[0])
        head = f"{count} values, the program as it is: "
        if best is base:
            lines.append(f"{head}{best.wall[0]:.3g} s at {base_phrase(base)}, the fastest: no "
                         f"thread count of the grid ran faster ({runs_phrase(points)})")
            continue
        lines.append(
            f"{head}{best.wall[0]:.3g} s at {threads(best.x)}, "
            f"{compared(best.speedup[0], base_phrase(base))} ({base.wall[0]:.3g} s), where its "
            f"buckets make {moves(count, base.x) / moves(count, best.x):.3g}x fewer element "
            f"moves: a gain of the algorithm and the threads together, not a parallel speed-up "
            f"({runs_phrase(points)})")
    return lines


def fixed_summary(series, options, topology):
    """For each count, the best parallel speed-up at the fixed bucket count, its efficiency and
    what the bucket count allows; then the Karp-Flatt serial fraction of every team."""
    lines = []
    buckets = options.fixed_threads - 1
    head = f"at {buckets} buckets ({threads(options.fixed_threads)})"
    for (_, count), points in series.items():
        base, best = points[0], max(points, key=lambda point: point.speedup[0])
        against = f"the same run on a team of {base.x} ({base.wall[0]:.3g} s)"
        lines.append(
            f"{count} values, no parallel speed-up {head}: no team ran faster than {against} "
            f"({runs_phrase(points)})" if best is base else
            f"{count} values, parallel speed-up {head}: a team of {best.x} "
            f"{on_cores(best.cores, topology)} ran {compared(best.speedup[0], against)}, "
            f"efficiency {best.efficiency[0]:.2f}, where {buckets} buckets allow "
            f"{best.ideal:.3g}x ({runs_phrase(points)})")
    for (_, count), points in series.items():
        fractions = [f"{point.karp_flatt:.3f} at p = {point.x}" for point in points
                     if point.karp_flatt is not None]
        if fractions:
            lines.append(f"{count} values, Karp-Flatt serial fraction {head}, "
                         f"e = (1/S - 1/p) / (1 - 1/p): {', '.join(fractions)}")
    return lines


def weak_summary(series):
    """For each count of values a bucket, the weak-scaling efficiency T(base) / T(p) at every
    thread count."""
    lines = []
    for (_, per_bucket), points in series.items():
        base = points[0]
        efficiencies = ", ".join(f"{point.efficiency[0]:.2f} at {point.x}" for point in points)
        lines.append(f"weak scaling, {per_bucket} values a bucket ({base.wall[0]:.3g} s at "
                     f"{threads(base.x)}): efficiency T({base.x}) / T(T) of {efficiencies} "
                     f"threads ({runs_phrase(points)})")
    return lines


def reference_summary(studies, references):
    """bucket_sort's speed-up over the reference sort of the same values: each count's best of
    the program as it is and of the fixed bucket count, and each thread count of the weak study."""
    lines = []
    for count, reference in references.items():
        where = []
        for study, pieces in (("program", "the program as it is"),
                             ("fixed", "the fixed bucket count")):
            points = studies.get(study, {}).get((None, count))
            if points:
                best = min(points, key=lambda point: point.wall[0])
                at = threads(best.x) if study == "program" else f"a team of {best.x}"
                where.append(f"{pieces} at its best ({at}, {best.wall[0]:.3g} s) "
                             f"{compared(reference.wall[0] / best.wall[0], 'it')}")
        if where:
            lines.append(f"{count} values against reference_sort, std::sort on one core "
                         f"({reference.wall[0]:.3g} s, its sort alone "
                         f"{reference.runs[0].reference_seconds[1]:.3g} s): {'; '.join(where)}")
    for (_, per_bucket), points in studies.get("weak", {}).items():
        gains = [f"{reference.wall[0] / point.wall[0]:.3g}x at {point.x}" for point in points
                 if (reference := references.get(point.count)) and point.wall[0] > 0]
        if gains:
            lines.append(f"weak scaling, {per_bucket} values a bucket: bucket_sort's speed-up "
                         f"over reference_sort of the same values {', '.join(gains)} threads")
    return lines


def pinning_summary(pinning, options, topology):
    """A table of the wall-clock medians under each binding, and whether binding made a
    difference beyond the runs' spread: where a binding's interval misses the unbound one's."""
    if not pinning:
        return []
    count = next(iter(pinning))[1]
    by_binding = {binding: {point.x: point for point in pinning.get((binding, count), [])}
                  for binding in BINDINGS}
    unbound = by_binding["none"]
    lines = [f"binding of the team's threads at {options.fixed_threads - 1} buckets, {count} "
             f"values, every run given {topology.share_phrase()}, wall-clock medians:",
             "team " + "".join(f"{binding:>12}" for binding in BINDINGS)]
    differences = []
    for team in sorted(unbound):
        cells = []
        for binding, points in by_binding.items():
            point = points.get(team)
            cells.append(f"{point.wall[0]:>10.3g} s" if point else f"{'-':>12}")
            if point is None or binding == "none":
                continue
            low, high = point.wall[1:3]
            if high < unbound[team].wall[1] or low > unbound[team].wall[2]:
                differences.append(f"{binding} {compared(point.speedup[0], 'none')} at a team "
                                   f"of {team}")
        lines.append(f"{team:>4} " + "".join(cells))
    settings = "OMP_PROC_BIND=close and spread, with OMP_PLACES=cores,"
    if differences:
        lines.append(f"binding: {settings} differ from none beyond the runs' spread: "
                     + "; ".join(differences))
    else:
        lines.append(f"binding: {settings} make no difference here: at every team each "
                     "median's interval overlaps that of no binding")
    return lines


def model_summary(models):
    lines = []
    for clock, model in models.items():
        spans = {"wall": "wall-clock time, the moves shared by the threads that sort at once",
                 "processor": "processor time"}[clock]
        if model.coefficients is None:
            lines.append(f"cost model, {spans}: too few points to tell its three coefficients "
                         "apart")
            continue
        pieces = [f"{coefficient:.3g} s a {name}" + (" (held at its bound, 0: the grid shows no "
                                                    "such cost)" if coefficient == 0 else "")
                 for coefficient, name in zip(model.coefficients, ("move", "value", "thread"))]
        error, point = model.worst
        where = f"{point.count} values, {threads(point.threads)}" + (
            "" if point.team_limit is None else f", a team of {point.team_limit}")
        lines.append(f"cost model, {spans}: {', '.join(pieces)}; worst relative error "
                     f"{100 * error:.1f} % ({where})")
    return lines


def mpi_summary(series):
    """For each count and job, its best gain over the smallest job at its fewest threads."""
    lines = []
    for (processes, count), points in series.items():
        if processes is None:
            continue
        base = base_case(series, (processes, count))
        best = max(points, key=lambda point: point.speedup[0])
        lines.append(
            f"{count} values, {program_name(processes)}: {best.speedup[0]:.2f}x at "
            f"{threads(best.x)} against {program_name(base.processes)} at {threads(base.x)} "
            f"({base.wall[0]:.3g} s around mpirun) ({runs_phrase(points)})")
    return lines


def comparison(reference, table, processes):
    """For each count, the job's wall-clock time against bucket_sort's at equal thread counts:
    the median ratio, and its range."""
    lines = []
    for count, points in table.items():
        base = {point.x: point.runs for point in reference[count]}
        walls = {x: statistics.median(run.wall_seconds for run in runs)
                 for x, runs in base.items()}
        ratios = [(statistics.median(run.wall_seconds for run in point.runs) / walls[point.x]
                   if walls[point.x] > 0 else float("inf"), point.x) for point in points]
        low, high = min(ratios), max(ratios)
        median = f"{statistics.median(ratio for ratio, _ in ratios):.2f}"
        verdict = ("as fast as" if median == "1.00" else
                   "slower than" if float(median) > 1 else "faster than")
        lines.append(f"{count} values, {processes_phrase(processes)}: bucket_sort_mpi {verdict} "
                     f"bucket_sort, its wall-clock time {median}x bucket_sort's at equal thread "
                     f"counts (the median; from {low[0]:.2f}x at {threads(low[1])} to "
                     f"{high[0]:.2f}x at {threads(high[1])})")
    return lines


def mpi_comparisons(program, options):
    lines = mpi_summary(program)
    reference = {count: points for (processes, count), points in program.items()
                 if processes is None}
    for processes in options.processes:
        lines += comparison(reference, {count: points for (job, count), points in program.items()
                                        if job == processes}, processes)
    return lines
