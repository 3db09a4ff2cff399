"""Running the programs of the study and checking what they write.

Every run feeds the count on standard input and checks what the program wrote in full: the
"Sorted" lines ascending and as many as asked, then the Time, Numbers and Processes lines for
what was asked (reference_sort's closing line for the reference sort). The first report of each
count is checked line by line; every later one must hold the same Sorted lines byte for byte,
compared by their digest, which checks it as fully at a fraction of the cost. A run records the
processor time that its report gives, the wall-clock time measured around it, and the phase times
that bucket_sort appends to the file that BUCKET_SORT_PHASE_TIMES names.
"""
import csv
import os
import subprocess
import sys
import tempfile
import time

import bucket_sort_runs
from . import PROGRAM, StudyError
from .reports import ReportChecker, exit_phrase, read_phase_times
from .phrases import cores_phrase, program_name, threads

PROGRAM_STUDY, FIXED_STUDY, WEAK_STUDY = "program", "fixed", "weak"
STUDIES = (PROGRAM_STUDY, FIXED_STUDY, WEAK_STUDY)
# Runs that belong to no study of their own: the fixed study's bucket count under each binding
# of the team's threads, and the reference sort of each count that a study runs.
PINNING, REFERENCE = "pinning", "reference"
# Each binding that the pinning runs compare, and the OpenMP settings that make it. Without
# binding the runtime is told so, whatever the user's environment says.
BINDINGS = {"none": {"OMP_PROC_BIND": "false"},
            "close": {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"},
            "spread": {"OMP_PROC_BIND": "spread", "OMP_PLACES": "cores"}}
BINDING_VARIABLES = ("OMP_PROC_BIND", "OMP_PLACES")

# The program's phases, in the order it runs them; the Time line spans all but the first.
PHASES = bucket_sort_runs.PHASES
SPAN_PHASES = PHASES[1:]
CSV_HEADER = ["count", "threads", "repeat", "processor_seconds", "wall_seconds"]
# The extra column of a study with --processes.
PROCESSES_COLUMN = "processes"
# The columns after the first ones: the study, the team's limit, the cores the run could use,
# the wall-clock time of the Time line's span, each phase's times, the binding of the pinning
# runs, and the Karp-Flatt serial fraction of the fixed study's point that the run belongs to.
NEW_COLUMNS = (["study", "team_limit", "cores", "span_wall_seconds"]
               + [f"{name}_{clock}_seconds" for name in PHASES for clock in ("wall", "processor")]
               + ["binding", "karp_flatt_serial_fraction"])

# Rough seconds per element move of the sort and per report line; they only weigh the runs
# against each other for the estimate of the time left, which is calibrated by the runs done.
MOVE_SECONDS = 7e-11
LINE_SECONDS = 5e-7


class Run:
    """One run: what was asked, and what was measured. A reference run has no thread count."""

    def __init__(self, study, count, thread_count, repeat, processes=None, team_limit=None,
                 cores=None, binding=None):
        self.study, self.count, self.threads, self.repeat = study, count, thread_count, repeat
        self.processes, self.team_limit, self.binding = processes, team_limit, binding
        self.cores = cores if cores is not None else len(os.sched_getaffinity(0))
        self.processor_seconds = self.wall_seconds = None
        self.phases = None  # {phase: (wall, processor)}, for bucket_sort
        self.reference_seconds = None  # (span wall, sort wall), for reference_sort
        self.karp_flatt = None  # of the run's point, in the fixed study

    @property
    def x(self):
        """Where the run stands on its chart's thread axis."""
        return self.team_limit if self.study in (FIXED_STUDY, PINNING) else self.threads

    @property
    def values_per_bucket(self):
        return self.count // max(self.threads - 1, 1)

    @property
    def series_key(self):
        """The series that the run's point belongs to: its program or binding, and its count (its
        values per bucket, in the weak study)."""
        if self.study == PINNING:
            return self.binding, self.count
        if self.study == WEAK_STUDY:
            return self.processes, self.values_per_bucket
        return self.processes, self.count

    @property
    def span_wall_seconds(self):
        """The wall-clock time of the Time line's span; around the run without phase times."""
        if self.reference_seconds is not None:
            return self.reference_seconds[0]
        if self.phases is None:
            return self.wall_seconds
        return sum(self.phases[name][0] for name in SPAN_PHASES)

    def arguments(self):
        """The arguments after the program: the thread count, none for the reference sort."""
        return [] if self.study == REFERENCE else [str(self.threads)]

    def described(self, with_processes):
        if self.study == REFERENCE:
            return f"{self.count} values, reference_sort, repeat {self.repeat}"
        text = f"{self.count} values, {threads(self.threads)}, repeat {self.repeat}"
        if self.team_limit is not None:
            text += f", a team of {self.team_limit} on {cores_phrase(self.cores)}"
        if self.binding is not None:
            text += f", binding {self.binding}"
        return text + (f", {program_name(self.processes)}" if with_processes else "")


def launch_arguments(options, run, report_path):
    """The program and its arguments before the run's own: bucket_sort, the reference sort, or
    mpirun and the distributed program with its report going to report_path. mpirun drops what of
    process 0's output it cannot forward and still exits 0; a report written with --output has
    every write checked by the program."""
    if run.study == REFERENCE:
        return [options.reference]
    if run.processes is None:
        return [options.executable]
    return [options.mpirun, "-q", *bucket_sort_runs.UNBOUND, "-n", str(run.processes),
            options.mpi_executable, "--output", report_path]


def launch_environment(run, phase_path=None):
    """The study's environment for a run: the phase times asked for in phase_path, where given,
    the team kept to the run's limit and its threads bound as the run's binding asks."""
    env = bucket_sort_runs.mpi_environment()
    env.pop(bucket_sort_runs.PHASE_TIMES_VARIABLE, None)
    if phase_path is not None:
        env[bucket_sort_runs.PHASE_TIMES_VARIABLE] = phase_path
    if run.team_limit is not None:
        env["OMP_THREAD_LIMIT"] = str(run.team_limit)
    if run.binding is not None:
        for name in BINDING_VARIABLES:
            env.pop(name, None)
        env.update(BINDINGS[run.binding])
    return env


def run_once(command, run, checker, report_path=None, phase_path=None):
    """Runs the program once on the first run.cores of the study's processors and records its
    times in run. The report is read from standard output, or from report_path where the program
    writes it there (and then nothing may come to standard output); the phase times from
    phase_path, where given. The report goes to a file and is checked after the run, so that
    checking it is no part of the wall-clock time."""
    cpus = sorted(os.sched_getaffinity(0))[:run.cores]
    if phase_path is not None and os.path.exists(phase_path):
        os.remove(phase_path)
    with tempfile.TemporaryFile() as output:
        start = time.perf_counter()
        try:
            result = subprocess.run(command + run.arguments(), input=f"{run.count}\n".encode(),
                                    stdout=output, stderr=subprocess.PIPE,
                                    env=launch_environment(run, phase_path),
                                    preexec_fn=lambda: os.sched_setaffinity(0, cpus), check=False)
        except OSError as error:
            raise StudyError(f"cannot run {command[0]}: {error.strerror}") from None
        run.wall_seconds = time.perf_counter() - start
        if result.returncode != 0:
            message = result.stderr.decode(errors="replace").strip()
            raise StudyError(exit_phrase(result.returncode) + (f": {message}" if message else ""))
        output.seek(0)
        printed = output.read()
    if run.study == REFERENCE:
        run.processor_seconds, *run.reference_seconds = checker.reference(printed, run.count)
        return
    if report_path is None:
        run.processor_seconds = checker.report(printed, run.count, run.threads)
    else:
        if printed:
            raise StudyError(f"standard output is not empty with --output: {printed[:80]!r}")
        try:
            with open(report_path, "rb") as report:
                data = report.read()
        except OSError as error:
            raise StudyError(f"exit status 0, but no report in {report_path}: "
                             f"{error.strerror}") from None
        finally:
            if os.path.exists(report_path):
                os.remove(report_path)
        run.processor_seconds = checker.report(data, run.count, run.threads)
    if phase_path is not None:
        run.phases = read_phase_times(phase_path, run.count, run.threads)


def estimated_cost(run):
    if run.study == REFERENCE:
        return run.count * LINE_SECONDS
    moves = run.count * run.count / (4 * max(run.threads - 1, 1))
    return moves * MOVE_SECONDS + run.count * LINE_SECONDS


def plan_runs(options, cores):
    """Every run of the studies asked for, repeat by repeat, each count's runs of every program,
    binding and the reference sort in turn, so that they meet the same load on the machine. The
    pinning runs are at the fixed study's largest count, on all of the study's cores."""
    plan = []
    for repeat in range(1, options.repeats + 1):
        references = []
        for count in options.counts:
            if PROGRAM_STUDY in options.studies:
                plan += [Run(PROGRAM_STUDY, count, thread_count, repeat, processes)
                         for thread_count in options.threads
                         for processes in [None] + options.processes]
            if FIXED_STUDY in options.studies:
                plan += [Run(FIXED_STUDY, count, options.fixed_threads, repeat,
                             team_limit=team, cores=min(team, cores)) for team in options.team]
                if count == max(options.counts):
                    plan += [Run(PINNING, count, options.fixed_threads, repeat, team_limit=team,
                                 cores=cores, binding=binding)
                             for team in options.team for binding in BINDINGS]
            if {PROGRAM_STUDY, FIXED_STUDY} & set(options.studies):
                references.append(count)
        if WEAK_STUDY in options.studies:
            for per_bucket in options.values_per_bucket:
                for thread_count in options.weak_threads:
                    plan.append(Run(WEAK_STUDY, per_bucket * (thread_count - 1), thread_count,
                                    repeat))
                    references.append(per_bucket * (thread_count - 1))
        if options.reference is not None:
            plan += [Run(REFERENCE, count, None, repeat, cores=1)
                     for count in dict.fromkeys(references)]
    return plan


def run_grid(options, cores):
    """Runs every planned run and returns them, measured."""
    plan = plan_runs(options, cores)
    planned = [estimated_cost(run) for run in plan]
    done, remaining = 0.0, sum(planned)
    started = time.perf_counter()
    checker = ReportChecker()
    # The distributed program's report and the phase times go to files in the output folder,
    # which a user gives where the runs can write, and are removed once read.
    try:
        reports = tempfile.TemporaryDirectory(dir=options.out, prefix=".reports-")
    except OSError as error:
        raise StudyError(f"cannot write in {options.out}: {error.strerror}") from None
    with reports:
        report_path = os.path.join(reports.name, "report")
        phase_path = os.path.join(reports.name, "phase-times")
        for number, run in enumerate(plan, start=1):
            elapsed = time.perf_counter() - started
            left = f", about {elapsed / done * remaining:.0f} s left" if done else ""
            described = run.described(bool(options.processes))
            print(f"{PROGRAM}: run {number} of {len(plan)}: {described}{left}", file=sys.stderr,
                  flush=True)
            try:
                command = launch_arguments(options, run, report_path)
                if run.processes is not None:
                    run_once(command, run, checker, report_path)
                else:
                    run_once(command, run, checker,
                             phase_path=None if run.study == REFERENCE else phase_path)
            except StudyError as error:
                raise StudyError(f"run {number} of {len(plan)} ({described}): {error}") from None
            done += planned[number - 1]
            remaining -= planned[number - 1]
    return plan


def write_csv(path, runs, with_processes):
    def seconds(value):
        return "" if value is None else f"{value:.9f}"

    def blank(value):
        return "" if value is None else value

    try:
        with open(path, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow(CSV_HEADER + ([PROCESSES_COLUMN] if with_processes else [])
                            + NEW_COLUMNS)
            for run in runs:
                row = [run.count, blank(run.threads), run.repeat, f"{run.processor_seconds:.6f}",
                       f"{run.wall_seconds:.6f}"]
                if with_processes:
                    row.append(blank(run.processes))
                row += [run.study, blank(run.team_limit), run.cores,
                        seconds(run.span_wall_seconds)]
                for name in PHASES:
                    if run.phases:
                        row += [seconds(value) for value in run.phases[name]]
                    elif run.reference_seconds and name == "sort":
                        row += [seconds(run.reference_seconds[1]), ""]
                    else:
                        row += ["", ""]
                row += [blank(run.binding),
                        "" if run.karp_flatt is None else f"{run.karp_flatt:.6f}"]
                writer.writerow(row)
    except OSError as error:
        raise StudyError(f"cannot write {path}: {error.strerror}") from None
