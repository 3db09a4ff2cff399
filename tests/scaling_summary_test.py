#!/usr/bin/env python3
"""The study's summary: no run called faster than it was, the binding's verdict, and the
figures of each line (the Karp-Flatt serial fraction, the weak study's efficiency, the speed-up
over the reference sort) against the CSV's runs, from stand-ins of known times."""
import re
import statistics
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from scaling_test import (HAVE_GNUPLOT, csv_rows, model_program,  # noqa: E402
                          reference_program, study, two_cpus)
from scaling_study import model, summary  # noqa: E402
from scaling_study.runs import Run  # noqa: E402
from scaling_study.phrases import compared  # noqa: E402


def medians(rows, key):
    """{key(row): the median span_wall_seconds of the rows with that key}."""
    grouped = {}
    for row in rows:
        grouped.setdefault(key(row), []).append(float(row["span_wall_seconds"]))
    return {found: statistics.median(values) for found, values in grouped.items()}


class NeverFasterThanItIs(unittest.TestCase):
    def test_compared_in_a_phrase(self):
        cases = [(2.5, "2.5x faster than X"), (1.0, "as fast as X"), (1.0004, "as fast as X"),
                 (0.9996, "as fast as X"), (0.8, "1.25x slower than X"),
                 (124.7, "125x faster than X")]
        for ratio, phrase in cases:
            with self.subTest(ratio=ratio):
                self.assertEqual(compared(ratio, "X"), phrase)

    def program_line(self, walls):
        runs = []
        for thread_count, wall in walls.items():
            run = Run("program", 100, thread_count, 1, cores=4)
            run.wall_seconds = run.processor_seconds = wall
            runs.append(run)
        series = model.series_of(runs, "program")
        model.add_speedups(series, "program")
        (line,) = summary.program_summary(series)
        return line

    def test_the_program_as_it_is_without_a_gain(self):
        cases = {
            "the serial run fastest": ({1: 1.0, 2: 1.2, 3: 1.5}, "no thread count of the grid "
                                                                  "ran faster"),
            "a gain that rounds to none": ({1: 1.0, 2: 0.9999}, "as fast as the serial run"),
            "a gain": ({1: 1.0, 3: 0.5}, "2x faster than the serial run"),
        }
        for name, (walls, phrase) in cases.items():
            with self.subTest(name):
                line = self.program_line(walls)
                self.assertIn(phrase, line)
                if "faster than" not in phrase:
                    self.assertNotIn("faster than", line)


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class FromStandIns(unittest.TestCase):
    def run_study(self, *arguments, program=model_program, reference=None):
        with tempfile.TemporaryDirectory() as out:
            extra = ["--reference", reference(out)] if reference else []
            result = study(*arguments, "--repeats", "3", "--out", out,
                           "--executable", program(out), *extra, cpus=two_cpus())
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.splitlines(), csv_rows(out)

    FIXED = ("--counts", "20,60", "--studies", "fixed", "--fixed-threads", "5", "--team", "1,2,4")

    def test_says_whether_binding_the_team_made_a_difference(self):
        cases = {
            # Every time the same: no difference.
            "none": ({}, r"^binding: OMP_PROC_BIND=close and spread, with OMP_PLACES=cores, make "
                         r"no difference here: "),
            # Bound close, every run takes half the time; spread as unbound.
            "close twice as fast": ({"close": 0.5}, r"^binding: .* differ from none beyond the "
                                                    r"runs' spread: close 2x faster than none at a "
                                                    r"team of 1; close 2x faster than none at a "
                                                    r"team of 2; close 2x faster than none at a "
                                                    r"team of 4$"),
        }
        for name, (factors, verdict) in cases.items():
            with self.subTest(name):
                lines, _ = self.run_study(*self.FIXED,
                                          program=lambda out: model_program(out, **factors))
                table = lines.index(next(line for line in lines if line.startswith("binding of")))
                self.assertRegex(lines[table], r"^binding of the team's threads at 4 buckets, 60 "
                                               r"values, every run given .*, wall-clock medians:$")
                self.assertRegex(lines[table + 1], r"^team +none +close +spread$")
                self.assertEqual([line.split()[0] for line in lines[table + 2:table + 5]],
                                 ["1", "2", "4"])
                self.assertRegex(lines[table + 5], verdict)

    def test_the_karp_flatt_fraction_of_each_team(self):
        lines, rows = self.run_study(*self.FIXED, program=lambda out: model_program(out,
                                                                                   noise=0.05))
        fixed = [row for row in rows if row["study"] == "fixed"]
        for count in ("20", "60"):
            with self.subTest(count=count):
                walls = medians([row for row in fixed if row["count"] == count],
                                lambda row: int(row["team_limit"]))
                expected = {}
                for team in (2, 4):
                    processors = min(team, len(two_cpus()))
                    if processors > 1:
                        speedup = walls[1] / walls[team]
                        expected[team] = (1 / speedup - 1 / processors) / (1 - 1 / processors)
                # The same fraction in the CSV's every row of the point, and in the summary.
                for row in fixed:
                    if row["count"] == count:
                        team = int(row["team_limit"])
                        self.assertEqual(row["karp_flatt_serial_fraction"] != "",
                                         team in expected, row)
                        if team in expected:
                            self.assertAlmostEqual(float(row["karp_flatt_serial_fraction"]),
                                                   expected[team], places=5)
                line = [line for line in lines
                        if line.startswith(f"{count} values, Karp-Flatt serial fraction")]
                self.assertEqual(len(line), 1 if expected else 0, lines)
                if expected:
                    found = {int(team): float(fraction) for fraction, team in
                             re.findall(r"(-?[0-9.]+) at p = (\d+)", line[0])}
                    self.assertEqual(set(found), set(expected))
                    for team, fraction in expected.items():
                        self.assertAlmostEqual(found[team], fraction, places=3)

    def test_the_weak_studys_efficiency_and_the_reference_sorts_speed_up(self):
        per_value = 1e-4
        lines, rows = self.run_study("--counts", "30", "--threads", "1,3", "--studies",
                                     "program,weak", "--values-per-bucket", "10",
                                     "--weak-threads", "2,3,5",
                                     reference=lambda out: reference_program(out, per_value))
        weak = medians([row for row in rows if row["study"] == "weak"],
                       lambda row: int(row["threads"]))
        (line,) = [line for line in lines if line.startswith("weak scaling, 10 values a bucket (")]
        found = {int(x): float(value) for value, x in re.findall(r"([0-9.]+) at (\d+)", line)}
        self.assertEqual(set(found), {2, 3, 5})
        for x, efficiency in found.items():
            self.assertAlmostEqual(efficiency, weak[2] / weak[x], places=2)
        # Against the reference: its time over bucket_sort's, at each thread count.
        (line,) = [line for line in lines if line.startswith("weak scaling, 10 values a bucket:")]
        gains = {int(x): float(value) for value, x in re.findall(r"([0-9.]+)x at (\d+)", line)}
        for x, gain in gains.items():
            self.assertAlmostEqual(gain / (per_value * 10 * (x - 1) / weak[x]), 1, places=2)
        program = medians([row for row in rows if row["study"] == "program"],
                          lambda row: int(row["threads"]))
        best = min(program.values())
        (line,) = [line for line in lines if line.startswith("30 values against reference_sort")]
        self.assertIn(f"({per_value * 30:.3g} s, its sort alone {per_value * 15:.3g} s)", line)
        self.assertIn(compared(per_value * 30 / best, "it"), line)


if __name__ == "__main__":
    unittest.main()
