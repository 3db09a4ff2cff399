#!/usr/bin/env python3
"""Runs bucket_sort_mpi under mpirun as a user would and checks its whole output and status.

Every report must list the sorted generated values and match bucket_sort's report for the same
thread count line for line, but for the Time value.

Usage: distributed_test.py CASE [ARGUMENTS], with the programs and the launcher in the environment
(BUCKET_SORT_EXECUTABLE, BUCKET_SORT_MPI_EXECUTABLE, MPIEXEC_EXECUTABLE, MPIEXEC_NUMPROC_FLAG).
Cases:
  reports PROCESSES THREAD_COUNT [COUNT...]  the reports for these counts (default 0 1 10 1000 100003)
  errors PROCESSES                           the bad arguments and inputs
  singleton                                  started without mpirun, as one process
  allocation                                 one process of the job cannot get its memory
"""

import ctypes
import os
import re
import subprocess
import sys

REFERENCE = os.environ["BUCKET_SORT_EXECUTABLE"]
PROGRAM = os.environ["BUCKET_SORT_MPI_EXECUTABLE"]
MPIEXEC = os.environ.get("MPIEXEC_EXECUTABLE", "mpirun")
NUMPROC_FLAG = os.environ.get("MPIEXEC_NUMPROC_FLAG", "-n")
# Set in builds with a sanitizer, whose allocator a data limit would starve; the sanitizer's own
# allocation limit stands in for it.
SANITIZED = os.environ.get("BUCKET_SORT_SANITIZED", "") != ""

DEFAULT_COUNTS = [0, 1, 10, 1000, 100003]
TIME_LINE = re.compile(r"Time : [0-9]+\.[0-9]{6} seconds\n")
NO_COUNT = "expected the count of values, a decimal integer, on standard input"
USAGE = "usage: bucket_sort_mpi THREAD_COUNT, with the count of values on standard input"

LIBC = ctypes.CDLL(None)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)


def launcher(processes):
    """The mpirun words for a job of `processes`, quiet so that only the program speaks."""
    return [MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", NUMPROC_FLAG, str(processes)]


def environment():
    env = dict(os.environ)
    if os.geteuid() == 0:
        env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
        env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    return env


def run(words, stdin, stdout=subprocess.PIPE):
    return subprocess.run(words, input=stdin.encode(), stdout=stdout, stderr=subprocess.PIPE,
                          env=environment(), timeout=600, check=False)


def generated(size):
    """The values that the unseeded generator gives for a count of size, in order."""
    LIBC.srand(1)
    return [LIBC.rand() % size for _ in range(size)]


def without_time(report):
    return TIME_LINE.sub("Time\n", report, count=1)


def check_report(name, result, size, thread_count, reference):
    out = result.stdout.decode()
    check(result.returncode == 0, f"{name}: status {result.returncode}, {result.stderr!r}")
    check(result.stderr == b"", f"{name}: wrote {result.stderr[:300]!r} on standard error")
    expected = "\n" + "=" * 46 + "\n" + "".join(
        f"Sorted 0 : {value}\n" for value in sorted(generated(size)))
    check(out.startswith(expected), f"{name}: the Sorted lines are not the sorted values")
    check(TIME_LINE.fullmatch(out[len(expected):].split("\n", 1)[0] + "\n") is not None,
          f"{name}: no Time line where expected")
    check(out.endswith(f"Numbers : {size} \nProcesses : {thread_count} \n"),
          f"{name}: closing lines {out[-60:]!r}")
    check(without_time(out) == without_time(reference),
          f"{name}: differs from bucket_sort's report")


def reports(processes, thread_count, counts):
    for size in counts:
        name = f"{processes} processes, {thread_count} threads, {size} values"
        reference = run([REFERENCE, thread_count], str(size)).stdout.decode()
        result = run(launcher(processes) + [PROGRAM, thread_count], str(size))
        check_report(name, result, size, thread_count, reference)


# The warning a sanitizer's allocator gives before it returns null for an allocation too large.
SANITIZER_WARNING = re.compile(r"==[0-9]+==WARNING: [A-Za-z]+Sanitizer failed to allocate .*\n")


def check_failure(name, result, status, message):
    check(result.returncode == status, f"{name}: status {result.returncode}, not {status}")
    check(not result.stdout, f"{name}: wrote {(result.stdout or b'')[:200]!r} on standard output")
    err = result.stderr.decode()
    if SANITIZED:
        err = SANITIZER_WARNING.sub("", err)
    check(err == f"bucket_sort_mpi: {message}\n", f"{name}: standard error {result.stderr[:500]!r}")


BAD_RUNS = [
    ("no argument", [], "10", 2, USAGE),
    ("empty input", ["4"], "", 1, NO_COUNT),
    ("blank input", ["4"], " \n ", 1, NO_COUNT),
    ("letters", ["1"], "ten", 1, NO_COUNT),
    ("sign alone", ["4"], "- 5", 1, NO_COUNT),
    ("negative", ["4"], "-5", 1, "the count of values must not be negative"),
    ("past int", ["4"], "2147483648", 1, "the count of values must be at most 2147483647"),
]


def errors(processes):
    for name, arguments, stdin, status, message in BAD_RUNS:
        result = run(launcher(processes) + [PROGRAM] + arguments, stdin)
        check_failure(f"{processes} processes, {name}", result, status, message)


def singleton():
    for thread_count in ["1", "4"]:
        reference = run([REFERENCE, thread_count], "1000").stdout.decode()
        check_report(f"singleton, {thread_count} threads", run([PROGRAM, thread_count], "1000"),
                     1000, thread_count, reference)
        with open("/dev/full", "wb") as full:
            result = run([PROGRAM, thread_count], "100", stdout=full)
        check_failure(f"singleton, {thread_count} threads, full output", result, 1,
                      "write error: No space left on device")
    for name, arguments, stdin, status, message in BAD_RUNS[:2]:
        check_failure(f"singleton, {name}", run([PROGRAM] + arguments, stdin), status, message)


def limited(limit_mib):
    """Words that run a program with at most limit_mib MiB of private memory to allocate from.

    A data limit leaves the MPI runtime's shared memory alone; an address-space limit that tight
    starves the runtime itself, which then hangs instead of failing.
    """
    if SANITIZED:
        option = f"max_allocation_size_mb={limit_mib}"
        return ["env", f"ASAN_OPTIONS={os.environ.get('ASAN_OPTIONS', '')}:{option}",
                f"TSAN_OPTIONS={os.environ.get('TSAN_OPTIONS', '')}:{option}"]
    return ["prlimit", f"--data={limit_mib << 20}"]


def allocation():
    # 40,000,000 values take 160 MB, more than the limited process can allocate.
    size = "40000000"
    limit_mib = 120
    mpmd = [MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none"]
    # Bucket path: process 1 cannot reserve room for the values of its buckets.
    result = run(mpmd + [NUMPROC_FLAG, "1", PROGRAM, "3", ":", NUMPROC_FLAG, "1"] +
                 limited(limit_mib) + [PROGRAM, "3"], size)
    check_failure("bucket path, process 1 limited", result, 1,
                  f"process 1: cannot allocate memory for {size} values")
    # Serial path: process 0 holds every value and cannot; process 2 waits for nothing.
    result = run(mpmd + [NUMPROC_FLAG, "1"] + limited(limit_mib) +
                 [PROGRAM, "1", ":", NUMPROC_FLAG, "2", PROGRAM, "1"], size)
    check_failure("serial path, process 0 limited", result, 1,
                  f"process 0: cannot allocate memory for {size} values")


def main(argv):
    case = argv[1]
    if case == "reports":
        counts = [int(count) for count in argv[4:]] or DEFAULT_COUNTS
        reports(int(argv[2]), argv[3], counts)
    elif case == "errors":
        errors(int(argv[2]))
    elif case == "singleton":
        singleton()
    elif case == "allocation":
        allocation()
    else:
        sys.exit(f"unknown case {case}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
