"""What each study's chart shows, panel by panel.

Every chart opens with two time panels over one y range, wall-clock and processor time of the
Time line's span, with the cost model's line beside each series and the reference sort's time
as a dashed line of the series' colour; its heading names the machine and the study's share of
it, and its thread axis marks the machine's boundaries. Then:
- the program as it is: its gain over the serial run and that gain per core, no speed-up;
- the fixed bucket count: the parallel speed-up and the efficiency with the bound that the
  bucket count allows, the phases, the binding of the team's threads and the Karp-Flatt serial
  fraction;
- weak scaling: its efficiency T(base) / T(p), with the ideal flat line on the time panels, and
  bucket_sort's speed-up over the reference sort of the same values.
"""
import math

from .gnuplot import Chart, decades_around, interval_columns, model_samples, series_style, shown
from .model import base_case, bucket_bound, spread_phrase
from .runs import BINDINGS, FIXED_STUDY, PHASES, PROGRAM_STUDY, WEAK_STUDY
from .phrases import processes_phrase, program_name, threads

# Each phase's colour and point type: open shapes, where the series have filled ones.
PHASE_COLOURS = dict(zip(PHASES, ("#999999", "#e69f00", "#56b4e9", "#cc79a7")))
PHASE_POINTS = dict(zip(PHASES, ("4", "8", "6", "12")))
PHASE_LABELS = {"generation": "generation (before the Time line's span)",
                "sort": "sort (with the team's start)"}
# The model's line: wide and mostly transparent, behind the points it is drawn beside.
MODEL_ALPHA = "a0"
IDEAL_DASH = "dt 2 lw 1.5"
IDEAL_STYLE = f"lc rgb '#000000' {IDEAL_DASH}"
REFERENCE_DASH = "dt (8,4) lw 1.5"
# Columns of a series' data block: x; wall-clock and processor time, speed-up and efficiency,
# each a median and its interval; the phases' medians; the Karp-Flatt serial fraction.
WALL, PROCESSOR, SPEEDUP, EFFICIENCY, PHASE_COLUMN, KARP_FLATT = 2, 5, 8, 11, 14, 18
TIME_COLUMNS = {"wall": WALL, "processor": PROCESSOR}
CHART_NAMES = {PROGRAM_STUDY: "scaling", FIXED_STUDY: "scaling-fixed", WEAK_STUDY: "scaling-weak"}


def columns(values, lift=False):
    return "NaN NaN NaN" if values is None else interval_columns(values, lift)


def phase_column(point, phase):
    """A phase's median for the chart; NaN, which gnuplot leaves out, for a run without phase
    times and for the distribution of the serial path, which has none."""
    if point.phases is None or phase == "distribution" and point.threads < 2:
        return "NaN"
    return f"{shown(point.phases[phase]):.9g}"


def phase_style(phase):
    return f"lw 2 pt {PHASE_POINTS[phase]} ps 1.1 lc rgb '{PHASE_COLOURS[phase]}'"


def time_panel(name, title, ylabel, y_range, plots):
    return {"name": name, "title": title, "ylabel": ylabel, "log_y": True, "y_range": y_range,
            "plots": plots}


class StudyChart:
    """The chart of one study as it is built: its series' data, the time panels' lines and the
    values that the axes must hold."""

    def __init__(self, study, series, models, options, topology, references):
        self.study, self.series, self.models, self.options = study, series, models, options
        self.references = references
        self.cores = topology.given_processors
        self.sizes = sorted({size for _, size in series})
        self.programs = sorted({first for first, _ in series}, key=lambda job: job or 0)
        self.thread_counts = sorted({point.x for points in series.values() for point in points})
        self.chart = Chart(CHART_NAMES[study], [self.heading(), topology.phrase() + "; "
                                                + spread_phrase(options.repeats)],
                           self.x_label(), self.thread_counts, topology.marks())
        self.time_plots = {"wall": [], "processor": []}
        self.times, self.names, self.styles = [], {}, {}

    def heading(self):
        if self.study == FIXED_STUDY:
            buckets = self.options.fixed_threads - 1
            return (f"bucket_sort: parallel speed-up at {buckets} buckets (the thread argument "
                    f"{self.options.fixed_threads}), the team kept to p threads "
                    f"(OMP_THREAD_LIMIT) on min(p, {self.cores}) of the study's cores")
        if self.study == WEAK_STUDY:
            return ("bucket_sort: weak scaling, the values a bucket fixed and the count "
                    "values a bucket x (T - 1), so that each thread's moves stay the same")
        programs = " and bucket_sort_mpi" if len(self.programs) > 1 else ""
        return f"bucket_sort{programs}: the program as it is, T threads making T - 1 buckets"

    def x_label(self):
        if self.study == FIXED_STUDY:
            return (f"threads of the team, p (OMP_THREAD_LIMIT), on min(p, {self.cores}) of the "
                    "study's cores")
        return "threads, T (buckets = T - 1)"

    def size_phrase(self, size):
        return f"{size} values a bucket" if self.study == WEAK_STUDY else f"{size} values"

    def model_run(self, size, x):
        """(count, thread count, team limit, cores) of a run at x on the thread axis."""
        if self.study == FIXED_STUDY:
            return size, self.options.fixed_threads, x, min(x, self.cores)
        if self.study == WEAK_STUDY:
            return size * (x - 1), x, None, self.cores
        return size, x, None, self.cores

    def add_series(self):
        """Each series' data block and its lines on the time panels, and its legend's entry."""
        for program_index, first in enumerate(self.programs):
            for size_index, size in enumerate(self.sizes):
                points = self.series.get((first, size))
                if not points:
                    continue
                style, colour = series_style(program_index, size_index)
                self.styles[(first, size)] = style
                self.names[(first, size)] = name = self.chart.block(
                    f"{self.study}_p{first or 0}_c{size}",
                    [f"{point.x} {columns(point.wall, True)} {columns(point.processor, True)} "
                     f"{columns(point.speedup)} {columns(point.efficiency)} "
                     + " ".join(phase_column(point, phase) for phase in PHASES)
                     + f" {'NaN' if point.karp_flatt is None else repr(point.karp_flatt)}"
                     for point in points])
                for point in points:
                    self.times += [shown(value) for value in point.wall[:3] + point.processor[:3]]
                base = base_case(self.series, (first, size))
                base_run = "" if base is points[0] else f" ({processes_phrase(base.processes)})"
                self.chart.series_key.setdefault(program_name(first), []).append(
                    (f"{self.size_phrase(size)}; base {base.wall[0]:.3g} s{base_run}",
                     f"with linespoints {style}"))
                if first is None:
                    self.add_lines(size, colour, base)
                for clock, column in TIME_COLUMNS.items():
                    self.time_plots[clock].append(
                        f"{name} using 1:{column}:{column + 1}:{column + 2} "
                        f"with yerrorlines {style} notitle")

    def add_lines(self, size, colour, base):
        """The model's line, the reference sort's and, in the weak study, the ideal flat line of
        one series of bucket_sort."""
        samples = model_samples(self.thread_counts[0], self.thread_counts[-1])
        for clock, model in self.models.items():
            if model.coefficients is None:
                continue
            line = [(x, shown(model.predict(*self.model_run(size, x)))) for x in samples]
            block = self.chart.block(f"{self.study}_model_{clock}_c{size}",
                                     [f"{x} {seconds!r}" for x, seconds in line])
            self.time_plots[clock].append(f"{block} using 1:2 with lines lw 9 "
                                          f"lc rgb '#{MODEL_ALPHA}{colour[1:]}' notitle")
            self.times += [seconds for _, seconds in line]
        if self.study == WEAK_STUDY:
            xs = [x for x in self.thread_counts if size * (x - 1) in self.references]
            line = [(x, self.references[size * (x - 1)]) for x in xs]
            for clock in TIME_COLUMNS:
                base_time = shown((base.wall if clock == "wall" else base.processor)[0])
                self.time_plots[clock].append(f"{base_time!r} with lines {IDEAL_DASH} "
                                              f"lc rgb '{colour}' notitle")
        else:
            reference = self.references.get(size)
            line = [(x, reference) for x in self.chart.x_span] if reference else []
        if line:
            block = self.chart.block(
                f"{self.study}_reference_c{size}",
                [f"{x!r} {shown(point.wall[0])!r} {shown(point.processor[0])!r}"
                 for x, point in line])
            self.times += [shown(value) for _, point in line
                           for value in (point.wall[0], point.processor[0])]
            for clock, column in (("wall", 2), ("processor", 3)):
                self.time_plots[clock].append(f"{block} using 1:{column} with lines "
                                              f"{REFERENCE_DASH} lc rgb '{colour}' notitle")

    def time_row(self):
        mpi_span = "; bucket_sort_mpi: around mpirun" if len(self.programs) > 1 else ""
        y_range = decades_around(self.times)
        return [time_panel("wall", "wall-clock time, end of the generation to end of the "
                                   "report" + mpi_span, "seconds", y_range,
                           self.time_plots["wall"]),
                time_panel("processor", "processor time over the same span, all threads (the "
                                        "Time line)", "seconds", y_range,
                           self.time_plots["processor"])]

    def ratio_panel(self, name, title, ylabel, attribute, ideal, log_y=True, floor=None):
        """A panel of one ratio of every series of the study (the points' speedup or efficiency),
        with its ideal line; floor is a value that its y range must hold besides."""
        values = [value for points in self.series.values() for point in points
                  for value in (getattr(point, attribute) or ())[:3]
                  if math.isfinite(value)] + ([floor] if floor else [])
        column = SPEEDUP if attribute == "speedup" else EFFICIENCY
        plots = [ideal] + [f"{block} using 1:{column}:{column + 1}:{column + 2} with "
                           f"yerrorlines {self.styles[key]} notitle"
                           for key, block in self.names.items()]
        y_range = decades_around(values) if log_y else (0, max(1.1, 1.05 * max(values)))
        return {"name": name, "title": title, "ylabel": ylabel, "log_y": log_y,
                "y_range": y_range, "plots": plots}

    def phases_row(self):
        points = [point for key, series in self.series.items() if key[0] is None
                  for point in series if point.phases]
        times = [float(phase_column(point, phase)) for point in points for phase in PHASES]
        times = [seconds for seconds in times if not math.isnan(seconds)]
        if not times:
            return None
        for phase in PHASES:
            self.chart.key.append((PHASE_LABELS.get(phase, phase),
                                   f"with linespoints {phase_style(phase)}"))
        return [{"name": f"phases {size}",
                 "title": f"{self.size_phrase(size)}: each phase"
                          + (" of bucket_sort" if len(self.programs) > 1 else ""),
                 "ylabel": "seconds (wall-clock)", "log_y": True,
                 "y_range": decades_around(times),
                 "plots": [f"{self.names[(None, size)]} using 1:{PHASE_COLUMN + index} "
                           f"with linespoints {phase_style(phase)} notitle"
                           for index, phase in enumerate(PHASES)]}
                for size in self.sizes if (None, size) in self.names]

    def finish(self, rows):
        if any(model.coefficients is not None for model in self.models.values()):
            self.chart.key.append(("cost model, non-negative least squares",
                                   "with lines lw 9 lc rgb '#a0000000'"))
        if self.references:
            self.chart.key.append(("reference_sort: std::sort on one core, the same values",
                                   f"with lines {REFERENCE_DASH} lc rgb '#000000'"))
        self.chart.rows = [self.time_row()] + [row for row in rows if row]
        return self.chart


def program_chart(builder):
    builder.add_series()
    base = base_case(builder.series, (None, builder.sizes[0]))
    cores = builder.cores
    base_phrase = "the serial run, 1 thread" if base.x == 1 else \
        f"{threads(base.x)}, the grid's fewest"
    ideal = f"(x < {cores} ? x : {cores}) / {base.usable_cores}.0 with lines {IDEAL_STYLE} notitle"
    builder.chart.key.append(("ideal of a speed-up: the study's cores that the run can use",
                              f"with lines {IDEAL_STYLE}"))
    per_core = "gain / the smaller of the team's threads and the study's cores" + (
        "" if base.usable_cores == 1 else f", times the base's {base.usable_cores}")
    rows = [[builder.ratio_panel("gain", f"gain over {base_phrase}: fewer moves and more "
                                         "threads", "gain (not a parallel speed-up)",
                                 "speedup", ideal, floor=min(builder.thread_counts[-1], cores)),
             builder.ratio_panel("gain per core",
                                 f"gain per core: {per_core} (no efficiency: the moves fall too)",
                                 "gain per core", "efficiency",
                                 f"1 with lines {IDEAL_STYLE} notitle", log_y=False)],
            builder.phases_row()]
    return builder.finish(rows)


def bound_block(builder, base):
    """The speed-up and the efficiency that the bucket count allows at every team size: the
    block that holds them, and the largest speed-up."""
    buckets = builder.options.fixed_threads - 1
    lines, bounds = [], []
    for x in model_samples(builder.thread_counts[0], builder.thread_counts[-1]):
        usable = min(x, builder.cores)
        bound = bucket_bound(buckets, usable) / bucket_bound(buckets, base.usable_cores)
        lines.append(f"{x} {bound!r} {bound * base.usable_cores / usable!r}")
        bounds.append(bound)
    return builder.chart.block("fixed_bound", lines), max(bounds)


def pinning_panel(builder, pinning):
    """The wall-clock time of the fixed bucket count under each binding of the team's threads."""
    if not pinning:
        return None
    plots, times = [], []
    count = next(iter(pinning))[1]
    # The count's colour, as in the other panels, and a point type and dash for each binding.
    colour_index = builder.sizes.index(count) if count in builder.sizes else 0
    for index, binding in enumerate(BINDINGS):
        points = pinning.get((binding, count))
        if not points:
            continue
        style, _ = series_style(index, colour_index)
        block = builder.chart.block(f"pinning_{binding}_c{count}",
                                    [f"{point.x} {columns(point.wall, True)}" for point in points])
        times += [shown(value) for point in points for value in point.wall[:3]]
        plots.append(f"{block} using 1:2:3:4 with yerrorlines {style} notitle")
        settings = " ".join(f"{name}={value}" for name, value in BINDINGS[binding].items())
        builder.chart.key.append((f"binding {binding}: {settings}", f"with linespoints {style}"))
    return {"name": "pinning", "title": f"{count} values, the team bound or not, on all "
                                        f"{builder.cores} of the study's cores: wall-clock time",
            "ylabel": "seconds", "log_y": True, "y_range": decades_around(times), "plots": plots}


def fixed_chart(builder, pinning):
    builder.add_series()
    base = base_case(builder.series, (None, builder.sizes[0]))
    buckets = builder.options.fixed_threads - 1
    bound, most = bound_block(builder, base)
    builder.chart.key.append((f"ideal: what {buckets} buckets allow, B / ceil(B / min(p, "
                              "cores))", f"with lines {IDEAL_STYLE}"))
    speedup = builder.ratio_panel(
        "speedup", f"parallel speed-up over the same run on a team of {base.x}", "speed-up",
        "speedup", f"{bound} using 1:2 with steps {IDEAL_STYLE} notitle", floor=most)
    efficiency = builder.ratio_panel(
        "efficiency", "efficiency: speed-up / the smaller of the team's threads and its cores"
                      + ("" if base.usable_cores == 1 else
                         f", times the base's {base.usable_cores}"),
        "efficiency", "efficiency", f"{bound} using 1:3 with steps {IDEAL_STYLE} notitle",
        log_y=False)
    serial = [point.karp_flatt for points in builder.series.values() for point in points
              if point.karp_flatt is not None]
    karp_flatt = None
    if serial:
        karp_flatt = {"name": "karp-flatt", "title": "Karp-Flatt serial fraction, "
                                                     "e = (1/S - 1/p) / (1 - 1/p)",
                      "ylabel": "serial fraction e", "log_y": False,
                      "y_range": (min(0.0, 1.1 * min(serial)), max(0.1, 1.1 * max(serial))),
                      "plots": [f"{block} using 1:{KARP_FLATT} with linespoints "
                                f"{builder.styles[key]} notitle"
                                for key, block in builder.names.items()]}
    last = [panel for panel in (pinning_panel(builder, pinning), karp_flatt) if panel]
    return builder.finish([[speedup, efficiency], builder.phases_row(), last])


def weak_chart(builder):
    builder.add_series()
    builder.chart.key.append(("ideal: flat at the base's time; efficiency 1",
                              f"with lines {IDEAL_STYLE}"))
    efficiency = builder.ratio_panel(
        "efficiency", "weak-scaling efficiency: T(base) / T(p), the base the fewest threads",
        "efficiency", "efficiency", f"1 with lines {IDEAL_STYLE} notitle", log_y=False)
    row = [efficiency]
    reference_gains = {key: [(point.x, builder.references[point.count].wall[0] / point.wall[0])
                             for point in points
                             if point.count in builder.references and point.wall[0] > 0]
                       for key, points in builder.series.items()}
    if any(reference_gains.values()):
        plots, values = ["1 with lines lc rgb '#555555' dt 2 lw 1 notitle"], [1.0]
        for (first, size), gains in reference_gains.items():
            block = builder.chart.block(f"weak_gain_c{size}",
                                        [f"{x} {gain!r}" for x, gain in gains])
            values += [gain for _, gain in gains]
            plots.append(f"{block} using 1:2 with linespoints {builder.styles[(first, size)]} "
                         "notitle")
        row.append({"name": "reference gain",
                    "title": "speed-up over reference_sort of the same values (std::sort)",
                    "ylabel": "speed-up", "log_y": True, "y_range": decades_around(values),
                    "plots": plots})
    return builder.finish([row, builder.phases_row()])


def study_chart(study, series, models, options, topology, references, pinning=None):
    """The chart of one study. references: {count: the reference sort's Point}; pinning: the
    series of the pinning runs, for the fixed study."""
    builder = StudyChart(study, series, models, options, topology, references)
    if study == FIXED_STUDY:
        return fixed_chart(builder, pinning)
    if study == WEAK_STUDY:
        return weak_chart(builder)
    return program_chart(builder)
