"""The timeline's Gantt chart: each piece of work of a Timeline given its row and lane, and the
gnuplot script that draws them, with the phases as bands, the waits hatched and a side panel of
each row's share of the moves."""
import heapq
import math

from .charts import PHASE_COLOURS
from .gnuplot import gnuplot_text
from .trace import counted, cpu_name, duration, time_unit

# The most rows of threads that the chart draws; a larger team gets a row for each processor.
ROW_LIMIT = 64
# The chart in pixels: its width; the heading, and the phases' names above the plot; a row, and
# the bounds of the plot's height; the time axis and the colour scale below it; a line of the
# legend or of the figures; the row labels' margin, the side panel, the gaps beside it, and the
# margin under the figures.
CHART_WIDTH = 1400
HEADING_PIXELS, PHASE_NAME_PIXELS = 40, 24
ROW_PIXELS, LEAST_PLOT_PIXELS, MOST_PLOT_PIXELS = 26, 150, 820
AXIS_PIXELS, SCALE_PIXELS, TEXT_LINE_PIXELS = 50, 60, 20
LEFT_PIXELS, SHARES_PIXELS, GAP_PIXELS, RIGHT_PIXELS, BOTTOM_PIXELS = 90, 210, 50, 30, 12
# The pixels of a character at the chart's font, and the fewest of a row that has a label.
CHARACTER_PIXELS, LABEL_ROW_PIXELS = 7, 16
# The share of a row's height that its bars fill, lanes together; the share of the time axis
# that the slowest bucket's name takes beside it.
BAR_HEIGHT, NAME_ROOM = 0.8, 0.2
# The phases' bands behind the bars, in the study's colours of the phases, this opaque; the
# waiting's hatch, the shares, the serial sort; bucket sizes on a colour-blind-safe scale from
# dark (none) to light (the most).
BAND_OPACITY = 0.15
WAIT_COLOUR, SHARE_COLOUR, SORT_COLOUR = "#b2182b", "#0072b2", "#21918c"
PALETTE = "(0 '#440154', 1 '#3b528b', 2 '#21918c', 3 '#5ec962', 4 '#fde725')"
SOLID = "fs solid 1 noborder"
HATCH = f"fc rgb '{WAIT_COLOUR}' fs pattern 4 border lc rgb '{WAIT_COLOUR}'"


def lay_out_rows(timeline):
    """Gives each span its row, and its lane among the spans of its kind in its row that overlap
    it; returns the rows' labels and whether the rows are processors."""
    by_processor = timeline.team > ROW_LIMIT
    if by_processor:
        cpus = sorted({span.cpu for span in timeline.spans})
        labels, row_of = [cpu_name(cpu) for cpu in cpus], {cpu: row for row, cpu in enumerate(cpus)}
    else:
        labels = [f"thread {thread}" for thread in range(
            max([timeline.team, 1] + [span.thread + 1 for span in timeline.spans]))]
    groups = {}
    for span in timeline.spans:
        span.row = row_of[span.cpu] if by_processor else span.thread
        groups.setdefault((span.row, span.kind), []).append(span)
    for spans in groups.values():
        # Each span takes the lowest lane that is free by its start.
        busy, free, lanes = [], [], 0
        for span in sorted(spans, key=lambda span: span.start):
            while busy and busy[0][0] <= span.start:
                heapq.heappush(free, heapq.heappop(busy)[1])
            if free:
                span.lane = heapq.heappop(free)
            else:
                span.lane, lanes = lanes, lanes + 1
            heapq.heappush(busy, (span.end, span.lane))
        for span in spans:
            span.lanes = lanes
    return labels, by_processor


def box(start, end, row, scale, lane=0, lanes=1):
    """A data line "x0 x1 y0 y1" of a box from start to end in a lane of a row, in the unit."""
    top = row - BAR_HEIGHT / 2 + BAR_HEIGHT * lane / lanes
    return f"{start * scale:.9g} {end * scale:.9g} {top:.6g} {top + BAR_HEIGHT / lanes:.6g}"


def chart_script(timeline, figures, labels, by_processor, name):
    """The gnuplot script, data included, that draws the chart into NAME.png, and the lines of
    figures that it shows (the heading first)."""
    unit, scale = time_unit(timeline.phases["report"][1])
    end = timeline.phases["report"][1] * scale or 1
    blocks, plots, key = [], [], []

    def boxes(block, lines, style, title, sample, columns=""):
        if lines:
            blocks.append(f"${block} << EOD\n" + "\n".join(lines) + "\nEOD\n")
            plots.append(f"${block} using (($1+$2)/2):(($3+$4)/2):1:2:3:4{columns} with "
                         f"boxxyerror {style} notitle")
            key.append(f"keyentry with boxes {sample} title '{gnuplot_text(title)}'")

    where = "its processor's row" if by_processor else "its worker's row"
    for phase in ("generation", "distribution"):
        colour = f"fc rgb '{PHASE_COLOURS[phase]}' {SOLID}"
        boxes(phase, [box(span.start, span.end, span.row, scale, span.lane, span.lanes)
                      for span in timeline.of_kind(phase)], colour,
              f"{phase}: a part of a step, on {where}", colour)
    buckets, sort_colour = timeline.of_kind("bucket"), f"fc rgb '{SORT_COLOUR}' {SOLID}"
    boxes("buckets", [box(span.start, span.end, span.row, scale, span.lane, span.lanes)
                      + f" {span.values}" for span in buckets], f"fc palette {SOLID}",
          "sort: a bucket, coloured by its values", sort_colour, ":5")
    if not timeline.team:
        boxes("serial", [box(*timeline.phases["sort"], 0, scale)], sort_colour,
              "sort: one insertion sort of every value", sort_colour)
    colour = f"fc rgb '{PHASE_COLOURS['report']}' {SOLID}"
    boxes("chunks", [box(span.start, span.end, span.row, scale, span.lane, span.lanes)
                     for span in timeline.of_kind("report")], colour,
          f"report: a chunk of lines, on {where.replace('worker', 'thread')}", colour)
    # Each row waits from its last bucket's end; on rows of threads, a thread of the team
    # without a bucket waits from the sort's start.
    ends = {} if by_processor else {row: figures.sort_start for row in range(timeline.team)}
    for span in buckets:
        ends[span.row] = max(ends.get(span.row, span.end), span.end)
    boxes("waiting", [box(row_end, figures.last_end, row, scale) for row, row_end in
                      sorted(ends.items()) if row_end < figures.last_end], HATCH,
          "waiting for the slowest thread's last bucket", HATCH)

    rows = len(labels)
    plot_pixels = min(max(rows * ROW_PIXELS, LEAST_PLOT_PIXELS), MOST_PLOT_PIXELS)
    figure_lines = [heading_line(timeline, rows, by_processor)] + figures.lines(timeline)
    key_rows = math.ceil(len(key) / 2)
    text_pixels = TEXT_LINE_PIXELS * (key_rows + len(figure_lines)) + BOTTOM_PIXELS
    height = (HEADING_PIXELS + PHASE_NAME_PIXELS + plot_pixels + AXIS_PIXELS
              + (SCALE_PIXELS if buckets else 0) + text_pixels)
    main_right = CHART_WIDTH - RIGHT_PIXELS - (SHARES_PIXELS + GAP_PIXELS if buckets else 0)
    top = 1 - (HEADING_PIXELS + PHASE_NAME_PIXELS) / height
    bottom = top - plot_pixels / height
    every = math.ceil(LABEL_ROW_PIXELS * rows / plot_pixels)
    ticks = ", ".join(f"'{label}' {row}" for row, label in enumerate(labels) if row % every == 0)
    lines = [f"set terminal pngcairo size {CHART_WIDTH},{height} font 'sans,10'",
             f"set output '{name}.png'", f"set multiplot title '{gnuplot_text(figure_lines[0])}'",
             f"set tmargin at screen {top:.4f}", f"set bmargin at screen {bottom:.4f}",
             f"set lmargin at screen {LEFT_PIXELS / CHART_WIDTH:.4f}",
             f"set rmargin at screen {main_right / CHART_WIDTH:.4f}",
             f"set yrange [{rows - 0.5}:-0.5]", f"set ytics ({ticks}) scale 0",
             f"set xrange [0:{end:.9g}]", "set grid xtics",
             f"set xlabel 'seconds since the start of the generation ({unit})'",
             "set style textbox opaque noborder", f"set palette defined {PALETTE}",
             f"set key at screen 0.02, screen {(text_pixels - 4) / height:.4f} left top "
             f"maxrows {key_rows} Left reverse samplen 2 width 2"]
    for index, (phase, (start, stop)) in enumerate(timeline.phases.items(), start=1):
        # Each phase a band behind the bars, named with its time above the plot where it fits.
        lines.append(f"set object {index} rect from {start * scale:.9g}, graph 0 to "
                     f"{stop * scale:.9g}, graph 1 behind fc rgb '{PHASE_COLOURS[phase]}' "
                     f"fs solid {BAND_OPACITY} noborder")
        text = f"{phase} {duration(stop - start)}"
        pixels = (stop - start) * scale / end * (main_right - LEFT_PIXELS)
        if pixels >= len(text) * CHARACTER_PIXELS:
            lines.append(f"set label {index} '{text}' at {(start + stop) / 2 * scale:.9g}, "
                         "graph 1 center offset 0,0.7")
    # The figures under the legend, drawn with the last panel.
    figure_labels = [
        f"set label {900 + index} '{gnuplot_text(text)}' at screen 0.02, screen "
        f"{(TEXT_LINE_PIXELS * (len(figure_lines) - 1 - index) + BOTTOM_PIXELS) / height:.4f} left"
        for index, text in enumerate(figure_lines[1:])]
    if buckets:
        high = max(span.values for span in buckets)
        lines += [f"set cbrange [0:{max(high, 1)}]", f"set cbtics ({value_ticks(high)})",
                  f"set colorbox horizontal user origin screen {LEFT_PIXELS / CHART_WIDTH:.4f}, "
                  f"screen {(bottom * height - AXIS_PIXELS - 24) / height:.4f} size screen 0.3, "
                  f"screen {14 / height:.4f}", "set cblabel 'values in a bucket' offset 0,0.6"]
        lines += slowest_marks(figures, scale, end)
        lines.append("plot " + ", \\\n     ".join(plots + key))
        lines += shares_panel(timeline, blocks, main_right) + figure_labels
        lines.append(f"plot $shares using ($2/2):1:($2/2):({BAR_HEIGHT / 2}) with boxxyerror "
                     f"fc rgb '{SHARE_COLOUR}' {SOLID} notitle")
    else:
        lines += ["unset colorbox"] + figure_labels + ["plot " + ", \\\n     ".join(plots + key)]
    lines.append("unset multiplot")
    return "".join(blocks) + "\n" + "\n".join(lines) + "\n", figure_lines


def value_ticks(high):
    """gnuplot's ticks of the colour scale from 0 to high values: some five, at 1, 2 or 5 times a
    power of ten, in thousands (k) or millions (M) where they are round."""
    step = 10 ** max(math.floor(math.log10(max(high, 1) / 5)), 0)
    step *= next(factor for factor in (1, 2, 5, 10) if high / (step * factor) <= 6)

    def shown(value):
        return next((f"{value / size:g}{suffix}" for suffix, size in (("M", 10 ** 6), ("k", 1000))
                     if value >= size and value % (size // 10) == 0), str(value))

    return ", ".join(f"'{shown(value)}' {value}" for value in range(0, high + 1, step))


def heading_line(timeline, rows, by_processor):
    layout = (f"a row for each of the {rows} processors that its threads ended work on"
              if by_processor else "a row for each thread")
    return (f"timeline of bucket_sort: {counted(timeline.count, 'value')}, "
            f"{counted(timeline.thread_count, 'thread')}; "
            + (f"a team of {timeline.team}, " if timeline.team else "no team, ")
            + f"{counted(timeline.workers, 'worker')}, "
            f"{counted(timeline.processors, 'processor')}; {layout}")


def slowest_marks(figures, scale, end):
    """The slowest bucket framed and named (before it, after it or on it, where there is room),
    and the line where the last bucket ends."""
    slowest, last = figures.slowest, figures.last_end * scale
    top = slowest.row - BAR_HEIGHT / 2 + BAR_HEIGHT * slowest.lane / slowest.lanes
    start, stop, row = slowest.start * scale, slowest.end * scale, slowest.row
    place = (f"{start:.9g}, {row} right offset -0.6,0" if start > end * NAME_ROOM else
             f"{stop:.9g}, {row} left offset 0.6,0" if stop < end * (1 - NAME_ROOM) else
             f"{(start + stop) / 2:.9g}, {row} center")
    side = "right offset -0.5,0.8" if last > end * (1 - NAME_ROOM) else "left offset 0.5,0.8"
    return [f"set object 10 rect from {start:.9g}, {top:.6g} to {stop:.9g}, "
            f"{top + BAR_HEIGHT / slowest.lanes:.6g} front fs empty border lc rgb '#000000' lw 2",
            f"set label 10 'slowest: bucket {slowest.number}' at {place} front boxed",
            f"set arrow 10 from {last:.9g}, graph 0 to {last:.9g}, graph 1 nohead front dt 2 "
            "lw 1.5 lc rgb '#000000'",
            f"set label 11 'the last bucket ends' at {last:.9g}, graph 0 {side} front boxed"]


def shares_panel(timeline, blocks, main_right):
    """The side panel's settings and data: each row's share of the moves, and the even share
    among the rows with buckets."""
    moves = {}
    for span in timeline.of_kind("bucket"):
        moves[span.row] = moves.get(span.row, 0) + span.values ** 2 / 4
    total = sum(moves.values()) or 1
    shares = {row: 100 * row_moves / total for row, row_moves in sorted(moves.items())}
    blocks.append("$shares << EOD\n" + "\n".join(f"{row} {share:.6g}" for row, share
                                                 in shares.items()) + "\nEOD\n")
    even, left = 100 / len(shares), main_right + GAP_PIXELS
    return ["unset object", "unset label", "unset arrow", "unset colorbox", "unset ytics",
            f"set lmargin at screen {left / CHART_WIDTH:.4f}",
            f"set rmargin at screen {(left + SHARES_PIXELS) / CHART_WIDTH:.4f}",
            f"set xrange [0:{max(max(shares.values()), even) * 1.15:.6g}]",
            "set xlabel 'share of the moves (%)'",
            f"set arrow 20 from {even:.6g}, graph 0 to {even:.6g}, graph 1 nohead dt 2 lw 1.5 "
            "lc rgb '#000000' front",
            f"set label 20 'even: {even:.3g} %' at {even:.6g}, graph 1 center offset 0,0.7"]
