#!/usr/bin/env python3
"""Runs scripts/scaling as a user would: on a tiny grid, and against broken programs."""
import csv
import importlib.machinery
import itertools
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "scaling")
# The module that the study imports, from its own folder or from share/bucket-sort where installed.
STUDY_MODULE = os.path.join(os.path.dirname(SCRIPT), "bucket_sort_runs.py")
EXECUTABLE = os.environ.get("BUCKET_SORT_EXECUTABLE", os.path.join("build", "bucket_sort"))
MPI_EXECUTABLE = os.environ.get("BUCKET_SORT_MPI_EXECUTABLE", "")
MPIRUN = os.environ.get("MPIEXEC_EXECUTABLE", "mpirun")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def project_version():
    """The version that the project's CMakeLists.txt gives, which every program prints."""
    with open(os.path.join(os.path.dirname(SCRIPT), "..", "CMakeLists.txt"),
              encoding="utf-8") as file:
        return re.search(r"project\(\w+ VERSION (\S+)", file.read()).group(1)


def study(*arguments, cpus=None):
    """Runs the study with arguments, on the processors cpus where given."""
    return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True,
                          preexec_fn=cpus and (lambda: os.sched_setaffinity(0, cpus)),
                          check=False)


def load_study():
    """The study's script as a module, for its computations alone."""
    loader = importlib.machinery.SourceFileLoader("scaling_study", SCRIPT)
    module = types.ModuleType("scaling_study")
    module.__file__ = SCRIPT
    loader.exec_module(module)
    return module


def chart_script(out, name="scaling"):
    """The gnuplot script that drew out/NAME.png."""
    with open(os.path.join(out, f"{name}.gp"), encoding="utf-8") as file:
        return file.read()


def thread_ticks(script):
    """{thread count: its label} of the chart's thread axis in its first row, "" where a tick has
    none."""
    ticks = re.search(r"^set xtics \((.*)\)$", script, flags=re.M).group(1)
    return {int(position): label for label, position in re.findall(r'"(\d*)" (\d+)', ticks)}


def panels(script):
    """{panel name: its lines} of the chart's script, each panel from its "# panel:" line on."""
    parts = re.split(r"^# panel: (.*)$", script, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def drawn_times(script):
    """Every time that the script's data blocks hold for both time panels: of the measured
    points, the lines "x wall low high processor low high ..."; of the model, "x seconds"."""
    def blocks(name):
        return [block.splitlines() for block in re.findall(
            rf"^\$[a-z]+_{name}_c\d+ << EOD\n(.*?)\nEOD\n", script, flags=re.S | re.M)]

    measured = [float(seconds) for lines in blocks(r"p\d+") for line in lines
                for seconds in line.split()[1:7]]
    return measured + [float(line.split()[1]) for lines in blocks(r"model_[a-z]+")
                       for line in lines]


def read_csv(out):
    with open(os.path.join(out, "scaling.csv"), newline="", encoding="utf-8") as file:
        return list(csv.reader(file))


OLD_COLUMNS = ["count", "threads", "repeat", "processor_seconds", "wall_seconds"]
NEW_COLUMNS = ["study", "team_limit", "cores", "span_wall_seconds"] + [
    f"{phase}_{clock}_seconds" for phase in ("generation", "distribution", "sort", "report")
    for clock in ("wall", "processor")]


class ChartChecks:
    """What the chart's script says of its axes, for the grid it was drawn from."""

    def assert_one_time_axis(self, script):
        """Both time panels share one y range that holds every time drawn, and no wider than a
        decade beyond them."""
        times = drawn_times(script)
        self.assertTrue(times, "no data in the chart's script")
        by_panel = panels(script)
        ranges = {re.search(r"^set yrange \[(\S+):(\S+)\]$", by_panel[name], flags=re.M).groups()
                  for name in ("wall", "processor")}
        self.assertEqual(len(ranges), 1, "the time panels should share one y range")
        low, high = map(float, ranges.pop())
        self.assertTrue(min(times) / 10 < low <= min(times), (low, min(times)))
        self.assertTrue(max(times) <= high < max(times) * 10, (high, max(times)))

    def assert_thread_axis_spans(self, script, thread_counts):
        """The thread axis stops near the first and last thread count, not a decade away."""
        low, high = map(float, re.search(r"^set xrange \[(\S+):(\S+)\]$", script,
                                         flags=re.M).groups())
        self.assertTrue(min(thread_counts) / 1.5 <= low < min(thread_counts), low)
        self.assertTrue(max(thread_counts) < high <= max(thread_counts) * 1.5, high)
        self.assertEqual(set(thread_ticks(script)), set(thread_counts))

    def assert_new_columns_parse(self, header, rows):
        """The new columns follow the old ones, and each row's values parse as what they are."""
        self.assertEqual(header[:5], OLD_COLUMNS)
        self.assertEqual(header[-len(NEW_COLUMNS):], NEW_COLUMNS)
        for row in rows:
            values = dict(zip(header, row))
            self.assertIn(values["study"], ("program", "fixed"))
            self.assertEqual(values["team_limit"] == "", values["study"] == "program", row)
            self.assertGreaterEqual(int(values["cores"]), 1)
            if values.get("processes"):
                self.assertEqual([values[column] for column in NEW_COLUMNS[4:]],
                                 [""] * (len(NEW_COLUMNS) - 4), row)
                continue
            phases = [float(values[column]) for column in NEW_COLUMNS[4:]]
            self.assertTrue(all(seconds >= 0 for seconds in phases), row)
            # The span is the distribution, the sort and the report, inside the whole run.
            self.assertAlmostEqual(float(values["span_wall_seconds"]),
                                   phases[2] + phases[4] + phases[6], places=6)
            self.assertLessEqual(float(values["span_wall_seconds"]),
                                 float(values["wall_seconds"]))


class TinyGrid(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_writes_one_row_per_run_a_chart_and_a_summary(self):
        counts, thread_counts, teams, repeats = [50, 400], [1, 2, 3], [1, 2], 2
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "50,400", "--threads", "1,2,3", "--fixed-threads", "3",
                           "--team", "1,2", "--repeats", "2", "--out", out,
                           "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("run 20 of 20", result.stderr)

            rows = read_csv(out)
            self.assertEqual(rows[0], OLD_COLUMNS + NEW_COLUMNS)
            self.assert_new_columns_parse(rows[0], rows[1:])
            self.assertCountEqual(
                [(row[5], int(row[0]), int(row[1]), row[6], int(row[2])) for row in rows[1:]],
                [("program", count, thread_count, "", repeat) for count, thread_count, repeat
                 in itertools.product(counts, thread_counts, range(1, repeats + 1))]
                + [("fixed", count, 3, str(team), repeat) for count, team, repeat
                   in itertools.product(counts, teams, range(1, repeats + 1))])
            for row in rows[1:]:
                self.assertGreaterEqual(float(row[3]), 0.0)
                self.assertGreater(float(row[4]), 0.0)
                self.assertLess(float(row[4]), 60.0)

            for name, axis in (("scaling", thread_counts), ("scaling-fixed", teams)):
                with open(os.path.join(out, f"{name}.png"), "rb") as chart:
                    image = chart.read()
                self.assertTrue(image.startswith(PNG_SIGNATURE))
                self.assertGreater(len(image), 10_000)
                script = chart_script(out, name)
                self.assertEqual(thread_ticks(script), {x: str(x) for x in axis})
                self.assert_thread_axis_spans(script, axis)
                self.assert_one_time_axis(script)
                self.assertIn("median of 2 runs, bars: their range", script)
                self.assertEqual(set(panels(script)),
                                 {"wall", "processor", "speedup", "efficiency"}
                                 | {f"phases {count}" for count in counts})
            self.assertIn("gain over the serial run, 1 thread", chart_script(out))
            self.assertIn("over the same run on a team of 1", chart_script(out, "scaling-fixed"))

        summary = result.stdout.splitlines()
        self.assertEqual(len(summary), 2 * len(counts) + 2, result.stdout)
        for count, line in zip(counts, summary):
            self.assertRegex(line, rf"^{count} values, the program as it is: [0-9.e-]+ s at "
                                   r"[123] threads?, [0-9.]+x faster than the serial run, 1 "
                                   r"thread \([0-9.e-]+ s\), where its buckets make [0-9.]+x "
                                   r"fewer element moves: a gain of the algorithm and the threads "
                                   r"together, not a parallel speed-up \(2 runs a point\)$")
        for count, line in zip(counts, summary[len(counts):]):
            self.assertRegex(line, rf"^{count} values, parallel speed-up at 2 buckets \(3 "
                                   r"threads\): [0-9.]+x with a team of [12] on [12] cores?, "
                                   r"efficiency [0-9.]+, against the same run on a team of 1 "
                                   r"\([0-9.e-]+ s\) \(2 runs a point\)$")
        for clock, line in zip(("wall-clock time", "processor time"), summary[-2:]):
            self.assertTrue(line.startswith(f"cost model, {clock}"), line)

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_a_dense_grid_has_a_tick_at_every_thread_count(self):
        thread_counts = list(range(1, 41)) + [100, 120, 128]
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "20", "--threads", ",".join(map(str, thread_counts)),
                           "--studies", "program", "--repeats", "1", "--out", out,
                           "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out)
        self.assert_thread_axis_spans(script, thread_counts)
        ticks = thread_ticks(script)
        self.assertTrue(all(label in ("", str(position)) for position, label in ticks.items()))
        self.assertEqual(ticks[1], "1")
        self.assertIn("one run of each point", script)
        self.assertNotIn("median", script)


    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_names_the_base_case_of_a_grid_without_one_thread(self):
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "30", "--threads", "2,3", "--fixed-threads", "5",
                           "--team", "2,4", "--repeats", "1", "--out", out,
                           "--executable", EXECUTABLE)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("gain over 2 threads, the grid''s fewest",
                          panels(chart_script(out))["speedup"])
            self.assertIn("over the same run on a team of 2",
                          panels(chart_script(out, "scaling-fixed"))["speedup"])
        self.assertRegex(result.stdout, r"^30 values, the program as it is: .* faster than 2 "
                                        r"threads, the grid's fewest \(")
        self.assertRegex(result.stdout, r"\n30 values, parallel speed-up at 4 buckets \(5 "
                                        r"threads\): .* against the same run on a team of 2 \(")


class WithProcesses(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot") and MPI_EXECUTABLE and shutil.which(MPIRUN),
                         "needs gnuplot, mpirun and bucket_sort_mpi")
    def test_runs_both_programs_at_equal_thread_counts(self):
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "200", "--threads", "1,3", "--repeats", "1",
                           "--studies", "program", "--processes", "1,2", "--out", out,
                           "--executable", EXECUTABLE, "--mpi-executable", MPI_EXECUTABLE,
                           "--mpirun", MPIRUN)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("run 6 of 6: 200 values, 3 threads, repeat 1, bucket_sort_mpi on "
                          "2 processes", result.stderr)
            rows = read_csv(out)
            self.assertEqual(rows[0], OLD_COLUMNS + ["processes"] + NEW_COLUMNS)
            self.assert_new_columns_parse(rows[0], rows[1:])
            self.assertCountEqual([(row[1], row[5]) for row in rows[1:]],
                                  itertools.product(["1", "3"], ["", "1", "2"]))
            with open(os.path.join(out, "scaling.png"), "rb") as chart:
                self.assertTrue(chart.read().startswith(PNG_SIGNATURE))
            script = chart_script(out)
            self.assert_thread_axis_spans(script, [1, 3])
            self.assert_one_time_axis(script)
            self.assertIn("one run of each point", script)
            self.assertIn(r"bucket\_sort\_mpi: around mpirun", panels(script)["wall"])
            # The reports written with --output are gone once read back.
            self.assertCountEqual(os.listdir(out), ["scaling.csv", "scaling.png", "scaling.gp"])
        summary = result.stdout.splitlines()
        self.assertEqual(len(summary), 7, result.stdout)
        for processes, line in zip(["1 process", "2 processes"], summary[3:5]):
            self.assertRegex(line, rf"^200 values, bucket_sort_mpi on {processes}: [0-9.]+x at "
                                   r"[13] threads? against bucket_sort_mpi on 1 process at 1 "
                                   r"thread \([0-9.e-]+ s around mpirun\) \(1 run a point\)$")
        for processes, line in zip(["1 process", "2 processes"], summary[5:]):
            verdict = re.fullmatch(
                rf"200 values, {processes}: bucket_sort_mpi (slower than|faster than|as fast as) "
                r"bucket_sort, its wall-clock time ([0-9.]+)x bucket_sort's at equal thread "
                r"counts \(the median; from [0-9.]+x at [13] threads? to [0-9.]+x at [13] "
                r"threads?\)", line)
            self.assertIsNotNone(verdict, line)
            ratio = float(verdict.group(2))
            self.assertEqual(verdict.group(1), "as fast as" if ratio == 1 else
                             "slower than" if ratio > 1 else "faster than")

    def test_names_the_missing_distributed_program(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_mpi_program")
            result = study("--processes", "2", "--executable", EXECUTABLE, "--mpi-executable",
                           missing, "--out", out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"scaling: cannot run {missing}: no such executable", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))


class DistributedRuns(unittest.TestCase):
    """The distributed program's runs, through stand-ins for mpirun and the program: the report
    must come from the file that --output names, whatever mpirun says of the job."""

    REPORT = (r"printf '\n%s\nSorted 0 : 0\nSorted 0 : 1\nTime : 0.000001 seconds\n"
              r"Numbers : 2 \nProcesses : 1 \n' '=============================================='")

    def stand_in(self, folder, name, body):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_the_report_is_read_from_the_output_file(self):
        # The stand-in program is started as `PROGRAM --output FILE THREAD_COUNT`.
        cases = {
            "written to the file": (f'[ "$1" = --output ] || exit 9; {self.REPORT} > "$2"', None),
            "lost, with status 0": ("", "exit status 0, but no report in "),
            "on standard output": (self.REPORT, "standard output is not empty with --output"),
            "broken in the file": (r'printf "\n" > "$2"',
                                   "the report does not open with an empty line"),
        }
        for name, (body, problem) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                program = self.stand_in(out, "fake_bucket_sort_mpi", "cat > /dev/null; " + body)
                mpirun = self.stand_in(
                    out, "fake_mpirun", f'while [ "$1" != "{program}" ]; do shift; done; exec "$@"')
                result = study("--counts", "2", "--threads", "1", "--repeats", "1",
                               "--studies", "program", "--processes", "1", "--out", out,
                               "--executable", EXECUTABLE,
                               "--mpi-executable", program, "--mpirun", mpirun)
                if problem is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertRegex(result.stdout, "2 values, 1 process: bucket_sort_mpi ")
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("scaling: run 2 of 2 (2 values, 1 thread, repeat 1, "
                                  "bucket_sort_mpi on 1 process): " + problem, result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))
                self.assertFalse([entry for entry in os.listdir(out) if entry.startswith(".")])


def copy_study(root, script, module_folder):
    """Copies the study to root/script and the module it imports into root/module_folder."""
    for folder in (os.path.dirname(script), module_folder):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    shutil.copy(SCRIPT, os.path.join(root, script))
    shutil.copy(STUDY_MODULE, os.path.join(root, module_folder))


class DefaultExecutable(unittest.TestCase):
    """Without --executable the study finds the program from where the script lies, whatever the
    working folder: installed, beside it in bin/; in a source tree, in build/ beside scripts/.
    Each layout has the study's module where that layout keeps it."""

    LAYOUTS = {
        "installed": (os.path.join("bin", "bucket_sort-scaling"),
                      os.path.join("share", "bucket-sort"), os.path.join("bin", "bucket_sort")),
        "source tree": (os.path.join("scripts", "scaling"), "scripts",
                        os.path.join("build", "bucket_sort")),
    }

    def laid_out(self, root, script, module_folder, program):
        """Runs the study copied to root/script, its module in root/module_folder, with the
        program at root/program, from a folder of its own; returns (the run, that folder)."""
        copy_study(root, script, module_folder)
        os.makedirs(os.path.join(root, os.path.dirname(program)), exist_ok=True)
        os.symlink(os.path.abspath(EXECUTABLE), os.path.join(root, program))
        elsewhere = os.path.join(root, "elsewhere")
        os.mkdir(elsewhere)
        return lambda *arguments: subprocess.run(
            [sys.executable, os.path.join(root, script), *arguments], cwd=elsewhere,
            capture_output=True, text=True, check=False), elsewhere

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_finds_the_program_where_it_is_laid_out(self):
        for name, (script, module_folder, program) in self.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                run, elsewhere = self.laid_out(root, script, module_folder, program)
                result = run("--counts", "30", "--threads", "1,3", "--repeats", "1",
                             "--studies", "program",
                             "--out", "study")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"{os.path.basename(script)}: run 2 of 2", result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(elsewhere, "study", "scaling.csv")))

    def test_version_is_the_programs_under_the_studys_name(self):
        for name, (script, module_folder, program) in self.LAYOUTS.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                run, elsewhere = self.laid_out(root, script, module_folder, program)
                result = run("--version")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{os.path.basename(script)} {project_version()}\n", ""))
                self.assertEqual(os.listdir(elsewhere), [])

    def test_names_the_program_it_looked_for_when_there_is_none(self):
        for arguments in ([], ["--version"]):
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as root:
                script, module_folder, _ = self.LAYOUTS["installed"]
                copy_study(root, script, module_folder)
                script = os.path.join(root, script)
                result = subprocess.run([sys.executable, script, *arguments], cwd=root,
                                        capture_output=True, text=True, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertIn("bucket_sort-scaling: cannot run ", result.stderr)
                self.assertIn(os.path.join("build", "bucket_sort"), result.stderr)


# The phase times of a stand-in's run of 2 values and 1 thread, with {processor} as the sort's
# processor time.
PHASE_LINE = ("printf 'values 2 threads 1 generation 0.000001 0.000001 distribution 0 0 "
              "sort 0.000010 %s report 0 0\\n' {processor} >> \"$BUCKET_SORT_PHASE_TIMES\"")


def fake_program(folder, body):
    """A stand-in for the program: a shell script that ignores its input and runs body."""
    path = os.path.join(folder, "fake_bucket_sort")
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\ncat > /dev/null\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class TimeAxis(ChartChecks, unittest.TestCase):
    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_holds_a_time_a_rounding_error_below_a_power_of_ten(self):
        # Two repeats whose processor times, 0.00005 and 0.00015 s, have the median
        # 9.999999999999999e-05: its logarithm rounds to -4, whose power of ten is above it.
        body = "\n".join([
            'n=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((n + 1)) > "$0.runs"',
            "[ $((n % 2)) = 0 ] && t=0.000050 || t=0.000150",
            r"printf '\n%s\n' '=============================================='",
            r"printf 'Sorted 0 : 0\nSorted 0 : 1\nTime : %s seconds\n"
            r"Numbers : 2 \nProcesses : 1 \n' $t",
            PHASE_LINE.format(processor="$t"),
        ])
        with tempfile.TemporaryDirectory() as out:
            result = study("--counts", "2", "--threads", "1", "--repeats", "2",
                           "--studies", "program", "--out", out,
                           "--executable", fake_program(out, body))
            self.assertEqual(result.returncode, 0, result.stderr)
            script = chart_script(out)
            self.assertIn(9.999999999999999e-05, drawn_times(script))
            self.assert_one_time_axis(script)


# A stand-in whose times follow the cost model with known coefficients: seconds a move, a value
# and a thread. It reads the count, the thread count, the team's limit and its cores as the
# program would, writes a report of count values with the model's processor time on its Time
# line, and the model's wall-clock time as its sort's phase time. The noise scales both by up to
# 1 +- the noise, a fixed pseudo-random factor for each run; @NAME@ stands for each number.
MODEL_PROGRAM = r"""read n
t=$1
runs=$(cat "$0.runs" 2>/dev/null || echo 0); echo $((runs + 1)) > "$0.runs"
awk -v n="$n" -v t="$t" -v limit="${OMP_THREAD_LIMIT:-$t}" -v cores="$(nproc)" -v run="$runs" \
    -v file="$BUCKET_SORT_PHASE_TIMES" 'BEGIN {
  moves = n * n / (4 * (t > 1 ? t - 1 : 1))
  team = t; if (limit < team) team = limit; if (team > 4096) team = 4096
  sorting = 1
  if (t >= 2) {
    sorting = t - 1; if (limit < sorting) sorting = limit; if (cores < sorting) sorting = cores
  }
  factor = 1 + @NOISE@ * sin(run * 12.9898 + n * 78.233)
  processor = (@MOVE@ * moves + @VALUE@ * n + @THREAD@ * team) * factor
  wall = (@MOVE@ * moves / sorting + @VALUE@ * n + @THREAD@ * team) * factor
  printf "\n==============================================\n"
  for (i = 0; i < n; i++) printf "Sorted 0 : %d\n", i
  printf "Time : %.6f seconds\nNumbers : %d \nProcesses : %d \n", processor, n, t
  printf "values %d threads %d generation 0.000001 0.000001 distribution 0 0 ", n, t >> file
  printf "sort %.9f %.6f report 0 0\n", wall, processor >> file
}'"""

# The coefficients of the stand-in: times of 0.01 to 0.3 s, where the Time line's microseconds
# round off less than 1e-4 of them.
KNOWN = {"move": 2e-5, "value": 1e-3, "thread": 2e-3}


class CostModelFit(unittest.TestCase):
    FIT_LINE = re.compile(r"^cost model, (wall-clock|processor) time[^:]*: (\S+) s a move, (\S+) s "
                          r"a value, (\S+) s a thread; worst relative error (\S+) % \(.*\)$",
                          flags=re.M)

    def fitted(self, noise):
        """{clock: (move, value, thread, worst relative error)} that the study fits to the
        stand-in with noise, over both studies' grids, on two processors whatever the machine
        has, so that the stand-in's times are the same everywhere."""
        body = MODEL_PROGRAM.replace("@NOISE@", repr(noise))
        for name, seconds in KNOWN.items():
            body = body.replace(f"@{name.upper()}@", repr(seconds))
        with tempfile.TemporaryDirectory() as out:
            path = os.path.join(out, "model_bucket_sort")
            with open(path, "w", encoding="utf-8") as script:
                script.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
            result = study("--counts", "20,60,120", "--threads", "1,2,3,5,9,17",
                           "--fixed-threads", "9", "--team", "1,2,4", "--repeats", "3",
                           "--out", out, "--executable", path,
                           cpus=sorted(os.sched_getaffinity(0))[:2])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = self.FIT_LINE.findall(result.stdout)
        self.assertEqual([clock for clock, *_ in lines], ["wall-clock", "processor"],
                         result.stdout)
        return {clock: tuple(map(float, numbers)) for clock, *numbers in lines}

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_recovers_the_coefficients_of_exact_times(self):
        for clock, (move, value, thread, worst) in self.fitted(0.0).items():
            with self.subTest(clock):
                # Printed to three digits, from times rounded to the microsecond.
                for got, known in zip((move, value, thread), KNOWN.values()):
                    self.assertAlmostEqual(got / known, 1, delta=0.01)
                self.assertLess(worst, 0.1)

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_recovers_the_coefficients_within_the_noise(self):
        # Every time is off by at most 5 %; the fit over some 50 medians stays within 15 % of
        # each coefficient, and its worst point within twice the noise.
        noise = 0.05
        for clock, (move, value, thread, worst) in self.fitted(noise).items():
            with self.subTest(clock):
                for got, known in zip((move, value, thread), KNOWN.values()):
                    self.assertAlmostEqual(got / known, 1, delta=3 * noise)
                self.assertLess(worst, 2 * noise * 100)


class Computations(unittest.TestCase):
    """The study's speed-ups, efficiencies and intervals, computed from runs of known times."""

    @classmethod
    def setUpClass(cls):
        cls.scaling = load_study()

    def points(self, study, grid, cores):
        """The study's series for grid: {(processes, count): {x: wall seconds}}, one run each."""
        runs = []
        for (processes, count), walls in grid.items():
            for x, wall in walls.items():
                fixed = study == "fixed"
                run = self.scaling.Run(study, count, 9 if fixed else x, 1, processes,
                                       team_limit=x if fixed else None,
                                       cores=min(x, cores) if fixed else cores)
                run.wall_seconds, run.processor_seconds = wall, wall
                runs.append(run)
        series = self.scaling.series_of(runs, study)
        self.scaling.add_speedups(series)
        return series

    def test_speedup_and_efficiency_are_taken_against_the_base_case(self):
        cases = {
            # The serial run is the base; efficiency divides by the cores a run can use.
            "with 1 thread": ("program", 4, {(None, 100): {1: 8.0, 2: 8.0, 5: 1.0, 9: 0.5}},
                              {(None, 100): {1: (1, 1), 2: (1, 0.5), 5: (8, 2), 9: (16, 4)}}),
            # Without 1 thread, the smallest thread count is the base, and its cores count.
            "without 1 thread": ("program", 4, {(None, 100): {2: 4.0, 3: 2.0, 9: 0.5}},
                                 {(None, 100): {2: (1, 1), 3: (2, 4 / 3), 9: (8, 4)}}),
            # The same run on a team of 1; a team beyond the cores uses only the cores.
            "fixed buckets": ("fixed", 2, {(None, 100): {1: 6.0, 2: 4.0, 4: 3.0}},
                              {(None, 100): {1: (1, 1), 2: (1.5, 0.75), 4: (2, 1)}}),
            # Each count its own base; each job against the smallest job at the fewest threads.
            "jobs and counts": ("program", 8,
                                {(None, 10): {1: 1.0, 3: 0.5}, (None, 20): {1: 3.0, 3: 1.0},
                                 (1, 10): {1: 2.0, 3: 1.0}, (2, 10): {1: 4.0, 3: 0.5}},
                                {(None, 10): {1: (1, 1), 3: (2, 2 / 3)},
                                 (None, 20): {1: (1, 1), 3: (3, 1)},
                                 (1, 10): {1: (1, 1), 3: (2, 2 / 3)},
                                 (2, 10): {1: (0.5, 0.5), 3: (4, 4 / 3)}}),
        }
        for name, (study_name, cores, grid, expected) in cases.items():
            with self.subTest(name):
                series = self.points(study_name, grid, cores)
                self.assertEqual(set(series), set(expected))
                for key, points in series.items():
                    got = {point.x: (point.speedup[0], point.efficiency[0]) for point in points}
                    self.assertEqual(set(got), set(expected[key]), key)
                    for x, (speedup, efficiency) in expected[key].items():
                        self.assertAlmostEqual(got[x][0], speedup, msg=(key, x))
                        self.assertAlmostEqual(got[x][1], efficiency, msg=(key, x))

    def test_an_interval_of_the_median_where_the_runs_allow_one(self):
        # With n runs, the k-th lowest and the k-th highest bound the median with a chance of
        # 1 - 2 P(B < k), B binomial (n, 1/2): at least 95 % from n = 6 on with k = 1.
        cases = [
            ([3.0], (3.0, 3.0, 3.0, False)),
            ([4.0, 1.0, 9.0, 2.0, 5.0], (4.0, 1.0, 9.0, False)),
            ([4.0, 1.0, 9.0, 2.0, 5.0, 6.0], (4.5, 1.0, 9.0, True)),
            ([float(value) for value in range(1, 10)], (5.0, 2.0, 8.0, True)),
            ([float(value) for value in range(1, 21)], (10.5, 6.0, 15.0, True)),
        ]
        for values, expected in cases:
            with self.subTest(runs=len(values)):
                self.assertEqual(self.scaling.median_interval(values), expected)

    def test_the_fit_solves_a_system_that_the_points_determine(self):
        terms = [(1.0, 2.0, 1.0), (4.0, 2.0, 3.0), (9.0, 5.0, 2.0), (2.0, 1.0, 7.0)]
        known = (0.5, 2.0, 0.25)
        measured = [sum(c * t for c, t in zip(known, row)) for row in terms]
        for got, want in zip(self.scaling.least_squares(terms, measured), known):
            self.assertAlmostEqual(got, want)
        # One count at two thread counts cannot tell three coefficients apart.
        self.assertIsNone(self.scaling.least_squares([(1.0, 2.0, 3.0), (2.0, 4.0, 6.0)],
                                                     [1.0, 2.0]))


class BrokenRuns(unittest.TestCase):
    def test_a_missing_executable_stops_before_any_run(self):
        with tempfile.TemporaryDirectory() as out:
            missing = os.path.join(out, "no_such_program")
            result = study("--executable", missing, "--out", out)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertIn(f"scaling: cannot run {missing}", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_a_broken_report_stops_the_study_naming_the_run(self):
        good_head = r"printf '\n%s\n' '=============================================='"
        good_rest = (r"printf 'Sorted 0 : 0\nSorted 0 : 1\nTime : 0.000001 seconds\n"
                     r"Numbers : 2 \nProcesses : 1 \n'")
        cases = {
            "failed": ("echo 'bucket_sort: out of luck' >&2; exit 3", "exit status 3"),
            "unsorted": (good_head + r"; printf 'Sorted 0 : 2\nSorted 0 : 1\n'", "after 2"),
            "short": (good_head + r"; printf 'Sorted 0 : 0\nTime : 0.000001 seconds\n'",
                      "expected 2 'Sorted' lines, found 1"),
            "wrong_processes": (good_head + r"; printf 'Sorted 0 : 0\nSorted 0 : 1\n"
                                r"Time : 0.000001 seconds\nNumbers : 2 \nProcesses : 9 \n'",
                                "expected 'Processes : 1 \\n'"),
            "no_phase_times": (good_head + "; " + good_rest, "exit status 0, but no phase times "
                                                              "in "),
            "other_phase_times": (good_head + "; " + good_rest + "; "
                                  + PHASE_LINE.format(processor="0").replace("values 2",
                                                                             "values 3"),
                                  "expected one line of phase times for 2 values and 1 thread, "
                                  "found 'values 3 threads 1 "),
        }
        for name, (body, problem) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as out:
                result = study("--counts", "2", "--threads", "1", "--repeats", "1",
                               "--studies", "program", "--out", out,
                               "--executable", fake_program(out, body))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("scaling: run 1 of 1 (2 values, 1 thread, repeat 1): ",
                              result.stderr)
                self.assertIn(problem, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "scaling.csv")))


if __name__ == "__main__":
    unittest.main()
