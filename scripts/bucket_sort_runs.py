"""What the scaling study, the benchmarks and the tests share when they run bucket_sort and
bucket_sort_mpi: the report's lines as they read them, a run's standard input, and how mpirun
starts a job here.

The scaling study imports it from beside itself in the source tree, and from share/bucket-sort
under the prefix where it is installed; the benchmarks and tests from scripts/.
"""
import os
import re
import tempfile

# The report: an empty line and the separator, a Sorted line for each value in ascending order,
# the Time line with the processor seconds, and the closing lines (closing_lines).
SEPARATOR = "=" * 46 + "\n"
SORTED_PREFIX = "Sorted 0 : "
TIME_LINE = re.compile(r"Time : ([0-9]+\.[0-9]{6}) seconds\n")
# The same lines, for a report read as bytes.
SEPARATOR_BYTES = SEPARATOR.encode()
SORTED_PREFIX_BYTES = SORTED_PREFIX.encode()
TIME_LINE_BYTES = re.compile(TIME_LINE.pattern.encode())
# The Time line lies within this many bytes of a report's end.
TIME_LINE_REACH = 200

# The phase times: the file that this variable names gets one line a run (a process, for
# bucket_sort_mpi) after the report, "values N threads T", " process R" for a job's process, then
# each phase's name, wall-clock seconds (nine decimals) and processor seconds (six).
PHASE_TIMES_VARIABLE = "BUCKET_SORT_PHASE_TIMES"
# The phases of bucket_sort's line and of each line of bucket_sort_mpi's, in their order.
PHASES = ("generation", "distribution", "sort", "report")
JOB_PHASES = ("generation", "distribution", "exchange", "sort", "report")


def phase_times_line(phases, process=False, wall=r"(\S+)", processor=r"(\S+)"):
    """The pattern of a line of phase times, without its line end, for these phases: the count,
    the thread count, the process where asked, then for each phase its `wall` and `processor`
    seconds, a group each."""
    return (r"values (\d+) threads (-?\d+)" + (r" process (\d+)" if process else "")
            + "".join(rf" {name} {wall} {processor}" for name in phases))


# mpirun's arguments for a job whose processes may outnumber the cores and are bound to none of them.
UNBOUND = ["--oversubscribe", "--bind-to", "none"]


def opening_lines(sorted_values):
    """The report's lines before its Time line, for these values in ascending order."""
    return "\n" + SEPARATOR + "".join(f"{SORTED_PREFIX}{value}\n" for value in sorted_values)


def closing_lines(count, thread_count):
    """The report's lines after its Time line: the Numbers line and the Processes line."""
    return f"Numbers : {count} \nProcesses : {thread_count} \n"


def time_seconds(report):
    """The Time line's seconds in the report held by the binary file `report`, or None."""
    report.seek(max(0, os.fstat(report.fileno()).st_size - TIME_LINE_REACH))
    found = TIME_LINE_BYTES.search(report.read())
    return float(found.group(1)) if found else None


def count_input(count):
    """A temporary file that holds the count's line, read from its start: a run's standard
    input."""
    file = tempfile.TemporaryFile()
    file.write(f"{count}\n".encode())
    file.seek(0)
    return file


def mpi_environment():
    """This process's environment, with what mpirun needs to start a job as root: Open MPI
    refuses to unless told twice."""
    env = dict(os.environ)
    if os.geteuid() == 0:
        env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
        env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    return env
