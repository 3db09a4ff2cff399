"""A chart of the study as gnuplot draws it: rows of panels that share a logarithmic thread axis,
with a tick at every thread count measured and a mark at each boundary of the machine, one
legend, and the data in the script, so that `gnuplot NAME.gp` draws it again."""
import math
import os
import shutil
import subprocess

from . import StudyError

# The chart: its width in pixels, the pixels of a line of its heading, of one row of panels (its
# title, the plot, the thread axis's ticks and label), the margins left of each panel and between
# panels, and the room for text at the chart's font: the pixels that gnuplot reckons a character
# takes (a little more than most do), the gap kept between neighbouring tick labels of the
# thread axis, and the characters that a legend's entry takes besides its text.
CHART_WIDTH = 1400
HEADING_LINE_PIXELS, ROW_TITLE_PIXELS, PLOT_PIXELS, ROW_AXIS_PIXELS = 22, 30, 270, 60
LEFT_PIXELS, GAP_PIXELS, RIGHT_PIXELS = 90, 80, 20
CHARACTER_PIXELS = 9
LABEL_GAP_PIXELS = 12
KEY_ENTRY_CHARACTERS = 6
KEY_ROW_PIXELS = 20
# The thread axis reaches this factor beyond the first and the last thread count.
AXIS_MARGIN = 1.15
# Colour-blind-safe colours, one per series.
SERIES_COLOURS = ("#0072b2", "#d55e00", "#009e73", "#cc79a7", "#000000", "#e69f00", "#56b4e9")
# A series' point type and dash: the first (bucket_sort) filled circles on solid lines.
SERIES_STYLES = (("7", "1"), ("5", "(14,6)"), ("9", "(4,4)"), ("13", "(14,4,4,4)"),
                 ("11", "(2,6)"))
# The marks of the machine's boundaries on the thread axis: grey, a dash each.
MARK_STYLES = ("lc rgb '#555555' dt 3 lw 1.5", "lc rgb '#999999' dt (10,4) lw 1.5",
               "lc rgb '#555555' dt (2,3,8,3) lw 1.5", "lc rgb '#999999' dt 4 lw 1.5")
# A legend's entry that shows nothing but its text: a heading, or room that keeps columns even.
BLANK_KEY_STYLE = "with lines lc rgb '#ffffff'"
# Processor time can read 0 for tiny runs, and a phase of the serial path (the distribution)
# takes next to nothing; a log axis cannot show 0, so such times are lifted to a microsecond.
SMALLEST_SECONDS = 1e-6


def shown(seconds):
    return max(seconds, SMALLEST_SECONDS)


def gnuplot_text(text):
    """text as gnuplot shows it in a single-quoted title, where an underscore would start a
    subscript."""
    return text.replace("_", "\\_").replace("'", "''")


def series_style(style_index, colour_index):
    point_type, dash = SERIES_STYLES[style_index % len(SERIES_STYLES)]
    colour = SERIES_COLOURS[colour_index % len(SERIES_COLOURS)]
    return f"lw 2 pt {point_type} ps 1.1 dt {dash} lc rgb '{colour}'", colour


def interval_columns(values, lift=False):
    """A median and its interval (the first three of values) as three columns of a data block,
    each time lifted to what a log axis shows where lift is set; in full precision, so that the
    axis holds what is drawn."""
    return " ".join(repr(shown(value) if lift else value) for value in values[:3])


def thread_ticks(thread_counts, span, panel_pixels):
    """gnuplot's list of ticks for the thread axis: one at every measured thread count, labelled
    where its label does not crowd the last one labelled; span is the axis's (low, high),
    panel_pixels the width of the narrowest panel."""
    low, high = span
    pixels_per_decade = panel_pixels / math.log10(high / low)

    def clear_of(labelled, thread_count):
        # Labels are centred on their ticks: half of each must fit between the two.
        room = ((len(str(labelled)) + len(str(thread_count))) / 2 * CHARACTER_PIXELS
                + LABEL_GAP_PIXELS)
        return math.log10(thread_count / labelled) * pixels_per_decade >= room

    ticks, labelled = [], None
    for thread_count in thread_counts:
        if labelled is None or clear_of(labelled, thread_count):
            ticks.append(f'"{thread_count}" {thread_count}')
            labelled = thread_count
        else:
            ticks.append(f'"" {thread_count} 1')  # a minor tick, without a label
    return ", ".join(ticks)


def decades_around(values):
    """The powers of ten just below and just above the values, for a log axis. A value a rounding
    error below a power of ten (9.999999999999999e-05) has a logarithm that rounds to the power's,
    so each bound is checked against the values and moved a decade out if it missed them."""
    least, most = min(values), max(values)
    low = 10 ** math.floor(math.log10(least))
    if low > least:
        low /= 10
    high = 10 ** math.ceil(math.log10(most))
    if high < most:
        high *= 10
    return low, high if high > low else low * 10


def model_samples(low, high):
    """The thread counts at which a computed line is drawn: every one up to 64, and some forty a
    decade beyond, so that the line follows the model's steps and curves."""
    samples = set(range(low, min(high, 64) + 1))
    sample = float(max(low, 64))
    while sample < high:
        samples.add(round(sample))
        sample *= 10 ** (1 / 40)
    samples.add(high)
    return sorted(samples)


class Chart:
    """One study's chart: a heading of some lines, rows of panels that share the thread axis, the
    machine's marks on it, and one legend. A panel is a dict: name, title, ylabel, log_y, y_range,
    plots, and x_label where it differs from the chart's."""

    def __init__(self, name, heading, x_label, thread_counts, marks):
        self.name, self.heading, self.x_label = name, heading, x_label
        self.thread_counts = thread_counts
        self.x_span = thread_counts[0] / AXIS_MARGIN, thread_counts[-1] * AXIS_MARGIN
        self.marks = [(x, title) for x, title in marks if self.x_span[0] < x < self.x_span[1]]
        self.blocks, self.rows = [], []
        # The legend: a column of series for each program, headed by the program's name where
        # there are several, then the other lines' entries.
        self.series_key, self.key = {}, []
        for index, (x, title) in enumerate(self.marks):
            self.key.append((f"{x}: {title}", f"with lines {self.mark_style(index)}"))

    @staticmethod
    def mark_style(index):
        return MARK_STYLES[index % len(MARK_STYLES)]

    def block(self, name, lines):
        self.blocks.append(f"${name} << EOD\n" + "\n".join(lines) + "\nEOD\n")
        return f"${name}"

    def key_columns(self):
        """The legend's entries, column by column, each column as long as the longest: the
        series of each program, then the other lines in one column (two for one program)."""
        columns = list(self.series_key.values())
        if len(columns) > 1:
            columns = [[(heading, BLANK_KEY_STYLE)] + column
                       for heading, column in zip(self.series_key, columns)]
        rows = max(max((len(column) for column in columns), default=1),
                   math.ceil(len(self.key) / (1 if len(columns) > 1 else 2)))
        columns += [self.key[start:start + rows] for start in range(0, len(self.key), rows)]
        return [column + [(" ", BLANK_KEY_STYLE)] * (rows - len(column)) for column in columns]

    def heading_script(self):
        """The multiplot's title: its lines, joined by new lines."""
        return '."\\n".'.join(f"'{gnuplot_text(line)}'" for line in self.heading)

    def script(self):
        columns = self.key_columns()
        key_rows = len(columns[0])
        key_width = (max(len(title) for column in columns for title, _ in column)
                     + KEY_ENTRY_CHARACTERS) * CHARACTER_PIXELS
        longest_heading = max(len(line) for line in self.heading) * CHARACTER_PIXELS + 40
        width = max(CHART_WIDTH, len(columns) * key_width + 40, longest_heading)
        row_pixels = ROW_TITLE_PIXELS + PLOT_PIXELS + ROW_AXIS_PIXELS
        heading_pixels = HEADING_LINE_PIXELS * (len(self.heading) + 1)
        key_pixels = KEY_ROW_PIXELS * key_rows + 10
        height = heading_pixels + row_pixels * len(self.rows) + key_pixels
        x_low, x_high = self.x_span
        lines = [f"set terminal pngcairo size {width},{height} font 'sans,11'",
                 f"set output '{self.name}.png'",
                 f"set multiplot title {self.heading_script()}",
                 "set logscale x",
                 f"set xrange [{x_low:.6g}:{x_high:.6g}]",
                 "unset mxtics",
                 "set grid xtics ytics mytics",
                 "set format y '%g'",
                 "set samples 400"]
        # The machine's boundaries, a mark in every panel.
        lines += [f"set arrow {index + 1} from {x}, graph 0 to {x}, graph 1 nohead "
                  f"{self.mark_style(index)} back" for index, (x, _) in enumerate(self.marks)]
        key_top = key_pixels / height
        lines += [f"set key at screen 0.5, screen {key_top:.4f} center top vertical "
                  f"maxrows {key_rows} Left reverse samplen 3 width 1"]
        for row_index, row in enumerate(self.rows):
            top = 1 - (heading_pixels + row_pixels * row_index + ROW_TITLE_PIXELS) / height
            bottom = top - PLOT_PIXELS / height
            panel_width = (width - LEFT_PIXELS - RIGHT_PIXELS
                           - (LEFT_PIXELS + GAP_PIXELS) * (len(row) - 1)) / len(row)
            # Each row labels the ticks that its panels' width leaves room for.
            ticks = thread_ticks(self.thread_counts, self.x_span, panel_width)
            for column, panel in enumerate(row):
                left = LEFT_PIXELS + column * (panel_width + LEFT_PIXELS + GAP_PIXELS)
                plots = panel["plots"]
                if row_index == 0 and column == 0:
                    plots = plots + [f"keyentry {style} title '{gnuplot_text(title)}'"
                                     for column in columns for title, style in column]
                lines += [f"# panel: {panel['name']}",
                          f"set lmargin at screen {left / width:.4f}",
                          f"set rmargin at screen {(left + panel_width) / width:.4f}",
                          f"set tmargin at screen {top:.4f}",
                          f"set bmargin at screen {bottom:.4f}",
                          f"set xtics ({ticks})",
                          f"set title '{gnuplot_text(panel['title'])}'",
                          f"set xlabel '{gnuplot_text(panel.get('x_label', self.x_label))}'",
                          f"set ylabel '{gnuplot_text(panel['ylabel'])}'",
                          "set logscale y" if panel["log_y"] else "unset logscale y",
                          f"set yrange [{panel['y_range'][0]:g}:{panel['y_range'][1]:g}]",
                          "plot " + ", \\\n     ".join(plots)]
                if row_index == 0 and column == 0:
                    lines.append("unset key")
        lines.append("unset multiplot")
        return "".join(self.blocks) + "\n" + "\n".join(lines) + "\n"


def need_gnuplot():
    if shutil.which("gnuplot") is None:
        raise StudyError("gnuplot is needed for the chart (Debian: apt-get install gnuplot-nox)")


def draw_chart(folder, chart):
    """Writes folder/NAME.gp and draws folder/NAME.png with it; returns the picture's path."""
    script = os.path.join(folder, f"{chart.name}.gp")
    try:
        with open(script, "w", encoding="utf-8") as file:
            file.write(chart.script())
    except OSError as error:
        raise StudyError(f"cannot write {script}: {error.strerror}") from None
    try:
        run = subprocess.run(["gnuplot", f"{chart.name}.gp"], cwd=folder, stderr=subprocess.PIPE,
                             check=False)
    except OSError as error:
        raise StudyError(f"cannot run gnuplot: {error.strerror}") from None
    if run.returncode != 0:
        # gnuplot echoes the command that failed and marks it; its last line says what failed.
        said = [line.strip() for line in run.stderr.decode(errors="replace").splitlines()
                if line.strip()]
        raise StudyError(f"gnuplot failed on {script}: {said[-1] if said else 'no message'}")
    return os.path.join(folder, f"{chart.name}.png")
