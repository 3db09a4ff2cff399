"""Scaling study: runs bucket_sort over a grid of counts and thread counts and charts the times.

Three studies, each with a chart of its own:
- the program as it is: the thread count T makes T - 1 buckets, so more threads mean both more
  hands and shorter insertion sorts; its gain over the serial run is no parallel speed-up;
- parallel speed-up at a fixed bucket count: the thread argument fixed, the team limited to
  p = 1, 2, 4, ... threads (OMP_THREAD_LIMIT) on as many cores (the run's affinity), the same
  moves on more hands: a strong-scaling study; at its largest count the team runs unbound and
  bound (OMP_PROC_BIND close and spread, OMP_PLACES=cores) on all of the study's cores;
- weak scaling: the values a bucket fixed and the count growing with the threads, so that each
  thread's moves stay the same.

Every run's report is checked in full. Both time panels span the same work: from the end of the
generation to the end of the report. reference_sort, std::sort of the same values on one core,
runs beside them and draws a line on each time panel. The results go to DIR/scaling.csv and the
charts DIR/scaling.png, DIR/scaling-fixed.png and DIR/scaling-weak.png, drawn by the gnuplot
scripts beside them, and a summary goes to standard output: the machine, each study's gain over
its base case, the speed-up over the reference sort, the binding's effect, and the cost model
fitted by non-negative least squares to the medians.

With --processes P,P,... every pair of the first study is also run by bucket_sort_mpi under
mpirun with each number of processes, writing its report with --output into a file in DIR that is
read back and removed. With --timeline THREADS COUNT the study draws one run's threads over time
instead, and nothing else.
"""
import argparse
import os
import shutil
import sys

from . import PROGRAM, StudyError, write_output
from .charts import study_chart
from .gnuplot import draw_chart, need_gnuplot
from .model import CostModel, add_speedups, reference_points, series_of
from .reports import largest_team, program_version
from .runs import FIXED_STUDY, PINNING, PROGRAM_STUDY, STUDIES, WEAK_STUDY, run_grid, write_csv
from .summary import (fixed_summary, model_summary, mpi_comparisons, pinning_summary,
                      program_summary, reference_summary, weak_summary)
from .topology import read_topology
from . import timeline

DEFAULT_COUNTS = [30_000, 100_000, 500_000]
DEFAULT_THREADS = [1, 2, 3, 5, 9, 17, 33, 65, 129, 257]
DEFAULT_VALUES_PER_BUCKET = [2_000, 20_000]
# The weak study's threads reach this many times the study's cores.
WEAK_REACH = 4
INTERRUPTED = 130


def positive_list(text):
    """A comma-separated list of positive integers, as an argparse type."""
    try:
        values = [int(item) for item in text.split(",") if item.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of integers: {text!r}") from None
    if not values or any(value < 1 for value in values):
        raise argparse.ArgumentTypeError(f"expected positive integers: {text!r}")
    return values


def study_list(text):
    """A comma-separated list of studies, as an argparse type."""
    studies = [item.strip() for item in text.split(",") if item.strip()]
    if not studies or any(study not in STUDIES for study in studies):
        raise argparse.ArgumentTypeError(f"expected {', '.join(STUDIES)}: {text!r}")
    return studies


def default_executable(here, name="bucket_sort"):
    """The program beside the study where both are installed in one bin/, else the build of the
    source tree that holds the study (scripts/ beside build/)."""
    beside = os.path.join(here, name)
    if os.path.isfile(beside):
        return beside
    built = os.path.normpath(os.path.join(here, "..", "build", name))
    relative = os.path.relpath(built)
    return built if relative.startswith("..") else relative


def default_reference(executable):
    """reference_sort where it lies beside the program studied: installed, in
    libexec/bucket-sort of the prefix; in a build, in its bench/; None where neither has it."""
    folder = os.path.dirname(executable)
    for path in (os.path.join(folder, "..", "libexec", "bucket-sort", "reference_sort"),
                 os.path.join(folder, "bench", "reference_sort")):
        if os.access(path, os.X_OK):
            return os.path.normpath(path)
    return None


def default_team(fixed_threads):
    """Powers of two below the thread argument's bucket count, and the bucket count: the team
    sizes of the fixed-bucket study."""
    buckets = max(fixed_threads - 1, 1)
    team = [1 << power for power in range(buckets.bit_length()) if 1 << power < buckets]
    return team + [buckets]


def default_weak_threads(cores):
    """2, 3, 5, 9, ... (one more than the powers of two) below 4 x the cores, the cores + 1 (a
    bucket a core) and 4 x the cores."""
    reach = WEAK_REACH * cores
    threads = {(1 << power) + 1 for power in range(reach.bit_length()) if (1 << power) + 1 < reach}
    return sorted(threads | {cores + 1, reach} if reach > 2 else {2})


def make_parser(here):
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(
        prog=PROGRAM, add_help=False, description=__doc__.splitlines()[0],
        epilog="The defaults take about two minutes on 15 cores; the study shows the time left "
               "as it runs.")
    parser.add_argument("-h", "--help", action="store_true", help="show this help and exit")
    parser.add_argument("--counts", type=positive_list, default=DEFAULT_COUNTS,
                        metavar="N,N,...", help="counts of values (default: 30000,100000,500000)")
    parser.add_argument("--threads", type=positive_list, default=DEFAULT_THREADS,
                        metavar="T,T,...", help="thread counts of the program as it is (default: "
                                                "1,2,3,5,9,17,33,65,129,257)")
    parser.add_argument("--fixed-threads", type=int, default=17, metavar="T",
                        help="the thread argument of the fixed-bucket study, which makes T - 1 "
                             "buckets (default: 17)")
    parser.add_argument("--team", type=positive_list, default=None, metavar="P,P,...",
                        help="the team's threads in the fixed-bucket study, each on as many cores "
                             "as the study may use (default: powers of two below T - 1, and "
                             "T - 1)")
    parser.add_argument("--values-per-bucket", type=positive_list,
                        default=DEFAULT_VALUES_PER_BUCKET, metavar="V,V,...",
                        help="the values a bucket of the weak study, whose count is V x (T - 1) "
                             "(default: 2000,20000)")
    parser.add_argument("--weak-threads", type=positive_list, default=None, metavar="T,T,...",
                        help="thread counts of the weak study, at least 2 (default: 2, 3, 5, 9, "
                             "... below 4 x the study's cores, the cores + 1 and 4 x the cores: "
                             + ",".join(map(str, default_weak_threads(cores))) + " here)")
    parser.add_argument("--studies", type=study_list, default=list(STUDIES),
                        metavar="STUDY,...", help="program (the program as it is), fixed (a fixed "
                                                  "bucket count) and/or weak (weak scaling) "
                                                  "(default: all three)")
    parser.add_argument("--repeats", type=int, default=6, metavar="N",
                        help="runs of each point (default: 6, the fewest whose range is a 95%% "
                             "confidence interval of the median)")
    parser.add_argument("--out", default="scaling-study", metavar="DIR",
                        help="output folder (default: scaling-study)")
    parser.add_argument("--executable", default=default_executable(here), metavar="PATH",
                        help="the program to study (default: %(default)s)")
    parser.add_argument("--reference", default=None, metavar="PATH",
                        help="the reference sort, std::sort on one core (default: reference_sort "
                             "in libexec/bucket-sort beside the program's bin/, else in bench/ "
                             "of its build)")
    parser.add_argument("--processes", type=positive_list, default=[], metavar="P,P,...",
                        help="also run bucket_sort_mpi under mpirun with these numbers of processes")
    parser.add_argument("--mpi-executable", default=None, metavar="PATH",
                        help="the distributed program (default: bucket_sort_mpi beside the "
                             "program studied)")
    parser.add_argument("--mpirun", default="mpirun", metavar="PATH",
                        help="the MPI launcher (default: %(default)s)")
    parser.add_argument("--timeline", type=int, nargs=2, default=None,
                        metavar=("THREADS", "COUNT"),
                        help="draw one run of THREADS threads and COUNT values as a timeline of "
                             "its threads, DIR/timeline-THREADS-COUNT.png, and nothing else")
    parser.add_argument("--version", action="store_true",
                        help="print the version of the program studied, which is the study's own "
                             "where both are installed, and exit")
    return parser


def parse_arguments(parser, argv):
    options = parser.parse_args(argv)
    if options.help:
        return options
    if options.mpi_executable is None:
        options.mpi_executable = os.path.join(os.path.dirname(options.executable),
                                              "bucket_sort_mpi")
    if options.repeats < 1:
        parser.error("--repeats must be at least 1")
    if options.fixed_threads < 2:
        parser.error("--fixed-threads must be at least 2: below 2 threads no team sorts")
    if options.team is None:
        options.team = default_team(options.fixed_threads)
    if options.weak_threads is None:
        options.weak_threads = default_weak_threads(len(os.sched_getaffinity(0)))
    elif min(options.weak_threads) < 2:
        parser.error("--weak-threads must be at least 2: below 2 threads there are no buckets")
    if options.timeline is not None and options.timeline[1] < 0:
        parser.error("--timeline: the count of values must not be negative")
    options.weak_threads = sorted(set(options.weak_threads))
    return options


def need_executable(path, hint):
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise StudyError(f"cannot run {path}: no such executable ({hint})")


def make_folder(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise StudyError(f"cannot make the output folder {path}: {error.strerror}") from None


def choose_reference(options):
    """The reference sort to run, or None, said on standard error, where there is none to find."""
    if options.reference is not None:
        need_executable(options.reference, "build it, or name it with --reference")
        return
    options.reference = default_reference(options.executable)
    if options.reference is None:
        print(f"{PROGRAM}: no reference_sort beside {options.executable}: the charts go without "
              "the reference sort's line (build it, or name it with --reference)",
              file=sys.stderr)


def summary_lines(studies, pinning, references, models, options, topology):
    lines = [f"machine: {topology.phrase()}"]
    if PROGRAM_STUDY in studies:
        lines += program_summary(studies[PROGRAM_STUDY])
    if FIXED_STUDY in studies:
        lines += fixed_summary(studies[FIXED_STUDY], options, topology)
    if WEAK_STUDY in studies:
        lines += weak_summary(studies[WEAK_STUDY])
    lines += reference_summary(studies, references)
    lines += pinning_summary(pinning, options, topology)
    lines += model_summary(models)
    if PROGRAM_STUDY in studies and options.processes:
        lines += mpi_comparisons(studies[PROGRAM_STUDY], options)
    return lines


def study(options):
    """Runs the studies asked for, writes the CSV file and the charts, prints the summary."""
    if options.processes:
        need_executable(options.mpi_executable, "build with MPI, or name it with --mpi-executable")
        if shutil.which(options.mpirun) is None:
            raise StudyError(f"cannot run {options.mpirun}: not found (Debian: apt-get install "
                             "openmpi-bin, or name it with --mpirun)")
    need_gnuplot()
    choose_reference(options)
    make_folder(options.out)
    topology = read_topology()
    runs = run_grid(options, topology.given_processors)
    studies = {name: series_of(runs, name) for name in options.studies}
    for name, series in studies.items():
        add_speedups(series, name)
    pinning = series_of(runs, PINNING)
    add_speedups(pinning, PINNING)
    references = reference_points(runs)
    fitted = [point for series in studies.values() for (first, _), points in series.items()
              if first is None for point in points]
    team_bound = largest_team(options.executable)
    models = {clock: CostModel(clock, fitted, team_bound) for clock in ("wall", "processor")}
    csv_path = os.path.join(options.out, "scaling.csv")
    write_csv(csv_path, runs, bool(options.processes))
    written = [csv_path]
    for name, series in studies.items():
        chart = study_chart(name, series, models, options, topology, references, pinning)
        written.append(draw_chart(options.out, chart))
    write_output("\n".join(summary_lines(studies, pinning, references, models, options,
                                         topology)) + "\n")
    print(f"{PROGRAM}: wrote {', '.join(written)} and the scripts that drew the charts, beside "
          "them", file=sys.stderr)


def main(argv, here):
    parser = make_parser(here)
    options = parse_arguments(parser, argv)
    if options.help:
        write_output(parser.format_help())
        return
    if sys.stdout is None:
        raise StudyError("cannot write to standard output: it is closed")
    need_executable(options.executable, "build it first, or name it with --executable")
    # The study is installed with the program it studies, so that the program's version is the
    # study's.
    if options.version:
        write_output(f"{PROGRAM} {program_version(options.executable)}\n")
        return
    if options.timeline is not None:
        make_folder(options.out)
        written = timeline.run_and_draw(options.executable, *options.timeline, options.out)
        print(f"{PROGRAM}: wrote {', '.join(written)} and the script that drew it, beside it",
              file=sys.stderr)
        return
    study(options)


def run(argv, here):
    """The command: the study, its status, and every failure in one line on standard error."""
    try:
        main(argv, here)
    except StudyError as failure:
        return fail(str(failure))
    except KeyboardInterrupt:
        return INTERRUPTED
    except OSError as error:
        return fail(f"{error.filename + ': ' if error.filename else ''}{error.strerror or error}")
    return 0


def fail(message):
    try:
        print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)
    except (OSError, AttributeError):
        pass  # standard error cannot take the line either: the status alone tells
    return 1
