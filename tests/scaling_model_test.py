#!/usr/bin/env python3
"""The study's statistics and cost model: speed-ups and efficiencies against each base case,
what the bucket count allows, the Karp-Flatt serial fraction, the intervals of the median, and
the non-negative fit of the cost model, from runs of known times and from stand-ins."""
import re
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from scaling_test import (EXECUTABLE, HAVE_GNUPLOT, KNOWN, model_program,  # noqa: E402
                          study, two_cpus)
from scaling_study import model  # noqa: E402
from scaling_study.runs import Run  # noqa: E402

# A coefficient held at its bound says so in brackets after it.
BOUND = r"(?: \([^)]*\))?"
FIT_LINE = re.compile(rf"^cost model, (wall-clock|processor) time[^:]*: (\S+) s a move{BOUND}, "
                      rf"(\S+) s a value{BOUND}, (\S+) s a thread{BOUND}; worst relative error "
                      r"(\S+) % \(.*\)$", flags=re.M)


def series(study_name, grid, cores):
    """The study's series for grid: {(processes, count): {x: wall seconds}}, one run each; x is
    the thread count, the team in the fixed study (whose thread argument is 9)."""
    runs = []
    for (processes, count), walls in grid.items():
        for x, wall in walls.items():
            fixed = study_name == "fixed"
            run = Run(study_name, count, 9 if fixed else x, 1, processes,
                      team_limit=x if fixed else None, cores=min(x, cores) if fixed else cores)
            run.wall_seconds, run.processor_seconds = wall, wall
            runs.append(run)
    found = model.series_of(runs, study_name)
    model.add_speedups(found, study_name)
    return found


class Speedups(unittest.TestCase):
    def test_speedup_and_efficiency_are_taken_against_the_base_case(self):
        cases = {
            # The serial run is the base; the gain per core divides by the cores a run can use.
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
                found = series(study_name, grid, cores)
                self.assertEqual(set(found), set(expected))
                for key, points in found.items():
                    got = {point.x: (point.speedup[0], point.efficiency[0]) for point in points}
                    self.assertEqual(set(got), set(expected[key]), key)
                    for x, (speedup, efficiency) in expected[key].items():
                        self.assertAlmostEqual(got[x][0], speedup, msg=(key, x))
                        self.assertAlmostEqual(got[x][1], efficiency, msg=(key, x))

    def test_the_fixed_study_gives_its_bound_and_serial_fraction(self):
        # 8 buckets on 3 cores: the busiest sorts 3, so 8/3 at most; 4 teams of 2 on 3 cores.
        found = series("fixed", {(None, 100): {1: 8.0, 2: 4.0, 4: 5.0, 8: 4.0}}, 3)
        points = {point.x: point for point in found[(None, 100)]}
        self.assertEqual({x: point.ideal for x, point in points.items()},
                         {1: 1.0, 2: 2.0, 4: 8 / 3, 8: 8 / 3})
        self.assertIsNone(points[1].karp_flatt)
        # S = 2 on 2: no serial part; S = 1.6 on 3: (1/1.6 - 1/3) / (2/3) = 0.4375.
        self.assertAlmostEqual(points[2].karp_flatt, 0.0)
        self.assertAlmostEqual(points[4].karp_flatt, 0.4375)
        self.assertEqual({run.karp_flatt for run in points[4].runs}, {points[4].karp_flatt})

    def test_the_weak_study_gives_its_efficiency_alone(self):
        runs = []
        for thread_count, wall in ((2, 1.0), (3, 1.25), (5, 2.0)):
            run = Run("weak", 10 * (thread_count - 1), thread_count, 1)
            run.wall_seconds = run.processor_seconds = wall
            runs.append(run)
        found = model.series_of(runs, "weak")
        model.add_speedups(found, "weak")
        self.assertEqual(list(found), [(None, 10)])
        self.assertEqual([(point.x, point.efficiency[0], point.speedup) for point in
                          found[(None, 10)]], [(2, 1.0, None), (3, 0.8, None), (5, 0.5, None)])

    def test_a_binding_is_taken_against_no_binding_at_the_same_team(self):
        runs = []
        for binding, walls in (("none", {1: 4.0, 2: 2.0}), ("close", {1: 4.0, 2: 1.0}),
                               ("spread", {2: 4.0})):
            for team, wall in walls.items():
                run = Run("pinning", 100, 9, 1, team_limit=team, cores=4, binding=binding)
                run.wall_seconds = run.processor_seconds = wall
                runs.append(run)
        found = model.series_of(runs, "pinning")
        model.add_speedups(found, "pinning")
        self.assertEqual(list(found), [("none", 100), ("close", 100), ("spread", 100)])
        self.assertEqual({key: [(point.x, point.speedup[0]) for point in points]
                          for key, points in found.items()},
                         {("none", 100): [(1, 1.0), (2, 1.0)],
                          ("close", 100): [(1, 1.0), (2, 2.0)],
                          ("spread", 100): [(2, 0.5)]})


class Bounds(unittest.TestCase):
    def test_what_equal_buckets_allow_on_so_many_cores(self):
        cases = [((16, 15), 8), ((16, 16), 16), ((16, 8), 8), ((16, 5), 4), ((8, 3), 8 / 3),
                 ((16, 1), 1), ((16, 32), 16), ((1, 4), 1)]
        for (buckets, cores), allowed in cases:
            with self.subTest(buckets=buckets, cores=cores):
                self.assertAlmostEqual(model.bucket_bound(buckets, cores), allowed)

    def test_the_karp_flatt_serial_fraction(self):
        # A perfect speed-up has no serial part, none at all a whole one; 2 on 4 a third.
        for (speedup, processors), fraction in (((4, 4), 0), ((1, 4), 1), ((2, 4), 1 / 3),
                                                ((1.5, 2), 1 / 3)):
            with self.subTest(speedup=speedup, processors=processors):
                self.assertAlmostEqual(model.karp_flatt(speedup, processors), fraction)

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
                self.assertEqual(model.median_interval(values), expected)


class NonNegativeFit(unittest.TestCase):
    def misfit_gradient(self, terms, measured, coefficients):
        """The gradient of the fit's sum of squared relative errors at coefficients."""
        residuals = [(sum(c * t for c, t in zip(coefficients, row)) - seconds) / seconds ** 2
                     for row, seconds in zip(terms, measured)]
        return [2 * sum(residual * row[index] for residual, row in zip(residuals, terms))
                for index in range(len(terms[0]))]

    def test_the_fit_solves_a_system_that_the_points_determine(self):
        terms = [(1.0, 2.0, 1.0), (4.0, 2.0, 3.0), (9.0, 5.0, 2.0), (2.0, 1.0, 7.0)]
        known = (0.5, 2.0, 0.25)
        measured = [sum(c * t for c, t in zip(known, row)) for row in terms]
        for got, want in zip(model.least_squares(terms, measured), known):
            self.assertAlmostEqual(got, want)
        # One count at two thread counts cannot tell three coefficients apart.
        self.assertIsNone(model.least_squares([(1.0, 2.0, 3.0), (2.0, 4.0, 6.0)], [1.0, 2.0]))

    def test_no_coefficient_is_negative_and_none_could_do_better(self):
        # Times that a negative cost of a thread would fit best: the fit keeps every coefficient
        # at 0 or above, and it is the best such fit: where a coefficient is 0 the misfit does
        # not fall as it grows, and where it is positive the misfit is flat (the conditions of
        # Karush, Kuhn and Tucker).
        terms = [(1.0, 1.0, 1.0), (2.0, 1.0, 4.0), (4.0, 2.0, 8.0), (8.0, 1.0, 2.0),
                 (3.0, 3.0, 9.0)]
        cases = {"a negative thread": (1.0, 0.5, -0.2), "another": (-0.3, 1.0, -0.1),
                 "none negative": (0.2, 0.1, 0.3)}
        for name, truth in cases.items():
            with self.subTest(name):
                measured = [abs(sum(c * t for c, t in zip(truth, row))) + 0.5 for row in terms]
                fitted = model.least_squares(terms, measured)
                self.assertTrue(all(value >= 0 for value in fitted), fitted)
                gradient = self.misfit_gradient(terms, measured, fitted)
                scale = max(abs(value) for value in gradient) + 1.0
                for value, slope in zip(fitted, gradient):
                    if value == 0:
                        self.assertGreater(slope, -1e-9 * scale, (fitted, gradient))
                    else:
                        self.assertAlmostEqual(slope / scale, 0, places=6)


@unittest.skipUnless(HAVE_GNUPLOT, "the study needs gnuplot before it runs")
class CostModelFit(unittest.TestCase):
    def fitted(self, arguments, program=None):
        """{clock: (move, value, thread, worst relative error)} that the study prints, or
        {clock: None} where it says that the grid cannot tell them apart."""
        with tempfile.TemporaryDirectory() as out:
            result = study(*arguments, "--out", out,
                           "--executable", program(out) if program else EXECUTABLE,
                           cpus=two_cpus())
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [line for line in result.stdout.splitlines() if line.startswith("cost model")]
        self.assertEqual(len(lines), 2, result.stdout)
        found = {}
        for line in lines:
            clock = "wall-clock" if line.startswith("cost model, wall-clock") else "processor"
            fit = FIT_LINE.match(line)
            if fit is None:
                self.assertRegex(line, "too few points to tell its three coefficients apart")
                found[clock] = None
            else:
                found[clock] = tuple(map(float, fit.groups()[1:]))
        return found

    STAND_IN_GRID = ("--counts", "20,60,120", "--threads", "1,2,3,5,9,17", "--fixed-threads", "9",
                     "--team", "1,2,4", "--studies", "program,fixed", "--repeats", "3")

    def test_recovers_the_coefficients_of_exact_times(self):
        for clock, fit in self.fitted(self.STAND_IN_GRID, model_program).items():
            with self.subTest(clock):
                move, value, thread, worst = fit
                # Printed to three digits, from times rounded to the microsecond.
                for got, known in zip((move, value, thread), KNOWN.values()):
                    self.assertAlmostEqual(got / known, 1, delta=0.01)
                self.assertLess(worst, 0.1)

    def test_recovers_the_coefficients_within_the_noise(self):
        # Every time is off by at most 5 %; the fit over some 50 medians stays within 15 % of
        # each coefficient, and its worst point within twice the noise.
        noise = 0.05
        fits = self.fitted(self.STAND_IN_GRID,
                           lambda out: model_program(out, noise=noise))
        for clock, (move, value, thread, worst) in fits.items():
            with self.subTest(clock):
                for got, known in zip((move, value, thread), KNOWN.values()):
                    self.assertAlmostEqual(got / known, 1, delta=3 * noise)
                self.assertLess(worst, 2 * noise * 100)

    def test_a_small_grid_gives_no_negative_coefficient(self):
        # Grids on which a fit without the bound gave a negative seconds a move.
        for arguments in (["--counts", "5", "--threads", "1,2,3", "--repeats", "2"],
                          ["--counts", "100"]):
            with self.subTest(arguments=arguments):
                fits = self.fitted([*arguments, "--studies", "program,fixed"])
                for clock, fit in fits.items():
                    if fit is not None:
                        self.assertTrue(all(number >= 0 for number in fit[:3]), (clock, fit))


if __name__ == "__main__":
    unittest.main()
