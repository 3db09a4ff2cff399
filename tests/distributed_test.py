#!/usr/bin/env python3
"""Runs bucket_sort_mpi under mpirun as a user would and checks its whole output and status.

Every report, on standard output or in the file of --output, must list the sorted generated values
and match bucket_sort's report for the same thread count line for line, but for the Time value.

A case that cannot run on this machine says why on standard error and exits with 77 (SKIPPED).

Usage: distributed_test.py CASE [ARGUMENTS], with the programs and the launcher in the environment
(BUCKET_SORT_EXECUTABLE, BUCKET_SORT_MPI_EXECUTABLE, MPIEXEC_EXECUTABLE, MPIEXEC_NUMPROC_FLAG).
Cases:
  reports PROCESSES THREAD_COUNT [COUNT...]  the reports for these counts (default 0 1 10 1000 100003),
                                             on standard output and with --output
  errors PROCESSES                           the bad arguments and inputs, against bucket_sort
  options PROCESSES                          --help, -h and --version
  output_faults PROCESSES                    report files that cannot be written, --output
                                             without FILE, and mpirun's standard output full
  file_systems PROCESSES                     report files on a full and on a read-only tmpfs
  team_start                                 one process of the job cannot start its team
  singleton                                  started without mpirun, as one process
  allocation                                 one process of the job cannot get its memory
  generation_fallback PROCESSES              the values where the stream's model does not hold
  phase_times PROCESSES                      the lines of BUCKET_SORT_PHASE_TIMES, and files
                                             that cannot be opened or written
"""

import ctypes
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# What the tests share with the scaling study and the benchmarks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
import bucket_sort_runs

REFERENCE = os.environ["BUCKET_SORT_EXECUTABLE"]
PROGRAM = os.environ["BUCKET_SORT_MPI_EXECUTABLE"]
MPIEXEC = os.environ.get("MPIEXEC_EXECUTABLE", "mpirun")
NUMPROC_FLAG = os.environ.get("MPIEXEC_NUMPROC_FLAG", "-n")
# Set in builds with a sanitizer, whose allocator a data limit would starve; the sanitizer's own
# allocation limit stands in for it.
SANITIZED = os.environ.get("BUCKET_SORT_SANITIZED", "") != ""
# ThreadSanitizer faults in its own memory (SIGBUS) under a limit on the size of files.
THREAD_SANITIZED = "thread" in os.environ.get("BUCKET_SORT_SANITIZED", "").split(",")

DEFAULT_COUNTS = [0, 1, 10, 1000, 100003]
NO_COUNT = "expected the count of values, a decimal integer, on standard input"
USAGE = "usage: bucket_sort_mpi THREAD_COUNT, with the count of values on standard input"
NO_FILE = "--output needs a FILE"

LIBC = ctypes.CDLL(None)

# The status of a case that cannot run here, which CTest reports as skipped (SKIP_RETURN_CODE).
SKIPPED = 77

# The processor the programs run emulated for, by qemu-user, in a cross build; else None.
EMULATED = os.environ.get("BUCKET_SORT_EMULATED")


class Skipped(Exception):
    """The case cannot run on this machine, for the reason given."""

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)


def launcher(processes):
    """The mpirun arguments for a job of `processes`, quiet so that only the program speaks."""
    return [MPIEXEC, "-q", *bucket_sort_runs.UNBOUND, NUMPROC_FLAG, str(processes)]


def run(command, stdin, stdout=subprocess.PIPE, env=None, cwd=None):
    return subprocess.run(command, input=stdin.encode(), stdout=stdout, stderr=subprocess.PIPE,
                          env=env or bucket_sort_runs.mpi_environment(), cwd=cwd, timeout=600,
                          check=False)


def generated(size):
    """The values that the unseeded generator gives for a count of size, in order."""
    LIBC.srand(1)
    return [LIBC.rand() % size for _ in range(size)]


def sample_generator_values(size):
    """The values for a count of size from the C standard's sample generator, seeded with 1."""
    state = 1
    values = []
    for _ in range(size):
        state = (state * 1103515245 + 12345) % 2**64
        values.append((state // 65536) % 32768 % size)
    return values


def without_time(report):
    return bucket_sort_runs.TIME_LINE.sub("Time\n", report, count=1)


def check_report(name, result, size, thread_count, reference, written=None, values=None):
    """The report of a finished job: on its standard output, or the text it wrote to a file."""
    check(result.returncode == 0, f"{name}: status {result.returncode}, {result.stderr!r}")
    check(result.stderr == b"", f"{name}: wrote {result.stderr[:300]!r} on standard error")
    if written is None:
        out = result.stdout.decode()
    else:
        check(result.stdout == b"", f"{name}: wrote {result.stdout[:200]!r} on standard output")
        out = written.decode()
    expected = bucket_sort_runs.opening_lines(sorted(values or generated(size)))
    check(out.startswith(expected), f"{name}: the Sorted lines are not the sorted values")
    time_line = out[len(expected):].split("\n", 1)[0] + "\n"
    check(bucket_sort_runs.TIME_LINE.fullmatch(time_line) is not None,
          f"{name}: no Time line where expected")
    check(out.endswith(bucket_sort_runs.closing_lines(size, thread_count)),
          f"{name}: closing lines {out[-60:]!r}")
    check(without_time(out) == without_time(reference),
          f"{name}: differs from bucket_sort's report")


def read_file(path):
    with open(path, "rb") as written:
        return written.read()


# Where --output stands: after the thread count or before it, in its long, its long = or its
# short form; and FILE -, standard output, also where it follows another FILE. Each with whether
# the report goes to the file.
OUTPUT_PLACES = [
    ("--output after", lambda thread_count, path: [thread_count, "--output", path], True),
    ("-o before", lambda thread_count, path: ["-o", path, thread_count], True),
    ("--output= after", lambda thread_count, path: [thread_count, f"--output={path}"], True),
    ("-o - before", lambda thread_count, path: ["-o", "-", thread_count], False),
    ("--output= then -o -",
     lambda thread_count, path: [f"--output={path}", thread_count, "-o", "-"], False),
]


def reports(processes, thread_count, counts):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report")
        stale_text = b"x" * 100_000
        for index, size in enumerate(counts):
            name = f"{processes} processes, {thread_count} threads, {size} values"
            reference = run([REFERENCE, thread_count], str(size)).stdout.decode()
            result = run(launcher(processes) + [PROGRAM, thread_count], str(size))
            check_report(name, result, size, thread_count, reference)
            # A file left longer by an earlier report must be emptied first.
            with open(path, "wb") as stale:
                stale.write(stale_text)
            place, command, to_file = OUTPUT_PLACES[index % len(OUTPUT_PLACES)]
            result = run(launcher(processes) + [PROGRAM] + command(thread_count, path), str(size),
                         cwd=folder)
            if to_file:
                check_report(f"{name}, {place}", result, size, thread_count, reference,
                             read_file(path))
            else:
                check_report(f"{name}, {place}", result, size, thread_count, reference)
                check(read_file(path) == stale_text and sorted(os.listdir(folder)) == ["report"],
                      f"{name}, {place}: a file was made or emptied: {os.listdir(folder)}")


# The warning a sanitizer's allocator gives before it returns null for an allocation too large.
SANITIZER_WARNING = re.compile(r"==[0-9]+==WARNING: [A-Za-z]+Sanitizer failed to allocate .*\n")


def check_failure(name, result, status, message, output=None):
    """A job that failed with status and one line; a report file it leaves must not look whole."""
    if output is not None and os.path.exists(output):
        check(b"Processes : " not in read_file(output)[-100:],
              f"{name}: the file ends with the closing lines of a report")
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
    ("far negative", ["1"], "-3000000000", 1, "the count of values must not be negative"),
    ("past int", ["4"], "2147483648", 1, "the count of values must be at most 2147483647"),
    ("thirty digits", ["1"], "9" * 30, 1, "the count of values must be at most 2147483647"),
]


def check_like_reference(name, result, reference):
    """The same status and message as bucket_sort gave, in bucket_sort_mpi's own name."""
    check(result.returncode == reference.returncode,
          f"{name}: status {result.returncode}, bucket_sort's {reference.returncode}")
    ours = result.stderr.decode().replace("bucket_sort_mpi", "bucket_sort")
    check(ours == reference.stderr.decode(),
          f"{name}: {result.stderr!r}, bucket_sort said {reference.stderr!r}")


def errors(processes):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report")
        for index, (name, arguments, stdin, status, message) in enumerate(BAD_RUNS):
            reference = run([REFERENCE] + arguments, stdin)
            result = run(launcher(processes) + [PROGRAM] + arguments, stdin)
            check_failure(f"{processes} processes, {name}", result, status, message)
            check_like_reference(f"{processes} processes, {name}", result, reference)
            # The same with --output, in either long form: the count is read before the file is
            # made, so none is.
            output = [["--output", path], [f"--output={path}"]][index % 2]
            result = run(launcher(processes) + [PROGRAM] + arguments + output, stdin)
            check_failure(f"{processes} processes, {name}, --output", result, status, message)
            check_like_reference(f"{processes} processes, {name}, --output", result, reference)
            check(not os.path.exists(path), f"{processes} processes, {name}: made {path}")


def version():
    """bucket_sort's version, from bucket_sort itself."""
    return run([REFERENCE, "--version"], "").stdout.decode().split()[1]


def check_options(name, command):
    """--help, -h and --version: process 0 answers once, whatever the input, and the job ends."""
    help_text = run(command + ["--help"], "10")
    check(help_text.returncode == 0 and help_text.stderr == b"",
          f"{name}, --help: status {help_text.returncode}, {help_text.stderr[:300]!r}")
    out = help_text.stdout.decode()
    check(out.startswith(USAGE + "\n") and out.count("usage:") == 1,
          f"{name}, --help: {out[:300]!r}")
    check("mpirun -np P bucket_sort_mpi THREAD_COUNT" in out and "Processes" not in out,
          f"{name}, --help does not say how to run the job: {out!r}")
    check(all(form in out for form in ["--output FILE", "--output=FILE", "-o FILE"]),
          f"{name}, --help has no --output: {out!r}")
    short = run(command + ["-h", "ignored"], "")
    check(short.returncode == 0 and short.stdout == help_text.stdout,
          f"{name}, -h: status {short.returncode}, {short.stdout[:200]!r}")
    given = run(command + ["--version"], "")
    check(given.returncode == 0 and given.stdout.decode() == f"bucket_sort_mpi {version()}\n",
          f"{name}, --version: status {given.returncode}, {given.stdout!r}")
    # Like bucket_sort's, only the exact arguments are options (and --output=FILE); the rest are
    # thread counts, -oFILE too.
    for argument, printed in [("--version2", "0"), ("-h1", "0"), ("--HELP", "0"), ("-o-", "0")]:
        reference = run([REFERENCE, argument], "10").stdout.decode()
        check_report(f"{name}, {argument}", run(command + [argument], "10"), 10, printed, reference)


def options(processes):
    check_options(f"{processes} processes", launcher(processes) + [PROGRAM])


def own_mount_namespace():
    """The arguments that start a command in a mount namespace of its own: root's, or else in a user
    namespace of its own, whose root the job then runs as. A chroot's / cannot be made private,
    and without that a mount would reach the machine."""
    if shutil.which("unshare") is None:
        raise Skipped("unshare is not installed (Debian: apt-get install util-linux)")
    command = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    if subprocess.run(command + ["true"], stderr=subprocess.DEVNULL, check=False).returncode != 0:
        raise Skipped(f"no mount namespace of its own to mount a tmpfs in: {shlex.join(command)}"
                      " is refused (root, or a user namespace, is needed)")
    return command


def in_own_mount_namespace(namespace, command, folder, mount_options, output, copy):
    """command run with a tmpfs of mount_options on folder, in the mount namespace that the arguments
    of own_mount_namespace() start; what the job left in output is copied to copy, outside it."""
    script = (f"mount -t tmpfs -o {shlex.quote(mount_options)} bucket_sort_test "
              f"{shlex.quote(folder)} || exit 99; \"$@\"; status=$?; "
              f"if [ -e {shlex.quote(output)} ]; then cp {shlex.quote(output)} "
              f"{shlex.quote(copy)}; fi; exit $status")
    return namespace + ["sh", "-c", script, "sh"] + command


def output_faults(processes):
    """Each report file that cannot be written: one line from process 0, status 1, no report."""
    with tempfile.TemporaryDirectory() as folder:
        job = launcher(processes) + [PROGRAM, "5"]
        missing = os.path.join(folder, "missing", "report")
        # /dev/full takes no reservation: its writes themselves fail, and only the program may
        # say so.
        cases = [("a directory", folder, "Is a directory"),
                 ("in a folder that does not exist", missing, "No such file or directory"),
                 ("/dev/full", "/dev/full", "No space left on device")]
        for name, path, reason in cases:
            result = run(job + ["--output", path], "1000")
            check_failure(f"{processes} processes, {name}", result, 1,
                          f"cannot write {path}: {reason}")
        check(not os.path.exists(missing), f"{processes} processes: made {missing}")
        for name, arguments in NO_FILE_RUNS:
            result = run(launcher(processes) + [PROGRAM] + arguments, "1000", cwd=folder)
            check_failure(f"{processes} processes, {name}", result, 2, NO_FILE)
            check(not os.path.exists(os.path.join(folder, "report")),
                  f"{processes} processes, {name}: made a file")
        forward_to_full_output(processes)

        if processes > 1:
            # A file that the other processes do not see, as on a host that does not mount the
            # folder: process 0 works in a folder of its own, the others in one without the file.
            own = os.path.join(folder, "own")
            other = os.path.join(folder, "other")
            os.mkdir(own)
            os.mkdir(other)
            mpmd = launcher(1) + ["--wdir", own, PROGRAM, "5", "-o", "report", ":", NUMPROC_FLAG,
                                  str(processes - 1), "--wdir", other, PROGRAM, "5", "-o", "report"]
            result = run(mpmd, "1000")
            check_failure(f"{processes} processes, a file that only process 0 sees", result, 1,
                          "cannot write report: No such file or directory",
                          os.path.join(own, "report"))

        if not THREAD_SANITIZED:
            past_the_size_limit(processes, folder)


def file_systems(processes):
    """A report file on a full and on a read-only file system: one line from process 0, status 1,
    no report."""
    namespace = own_mount_namespace()
    with tempfile.TemporaryDirectory() as folder:
        # In a user namespace of its own the job runs as that namespace's root, and Open MPI names
        # its session folder after the user: the machine's root's, if some job of root's left one
        # in /tmp, is not the namespace's to use. So the job has a temporary folder of its own.
        session = os.path.join(folder, "session")
        os.mkdir(session)
        env = dict(bucket_sort_runs.mpi_environment(), OMPI_ALLOW_RUN_AS_ROOT="1",
                   OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", TMPDIR=session)
        job = launcher(processes) + [PROGRAM, "5"]
        mount_point = os.path.join(folder, "mounted")
        os.mkdir(mount_point)
        output = os.path.join(mount_point, "report")
        copy = os.path.join(folder, "left")
        # 100,003 values take some 1.9 MB of report, far more than 64 KiB holds.
        for name, options, reason in [("a full file system", "size=64k", "No space left on device"),
                                      ("a read-only file system", "ro", "Read-only file system")]:
            if os.path.exists(copy):
                os.remove(copy)
            result = run(in_own_mount_namespace(namespace, job + ["--output", output],
                                                mount_point, options, output, copy), "100003",
                         env=env)
            check_failure(f"{processes} processes, {name}", result, 1,
                          f"cannot write {output}: {reason}", copy)


# The option without a FILE, or with an empty one, wherever it stands.
NO_FILE_RUNS = [
    ("--output without a file", ["5", "--output"]),
    ("-o without a file", ["-o"]),
    ("--output= with an empty file", ["5", "--output="]),
    ("--output= before the thread count", ["--output=", "5"]),
    ("-o with an empty file", ["-o", "", "5"]),
    ("an empty file after a file", ["-o", "report", "5", "--output="]),
]


def forward_to_full_output(processes):
    """The report on standard output goes through mpirun, which, in Open MPI 4.1, drops what it
    cannot write there and still exits 0, silently; the program's own write to mpirun
    succeeds. The documentation says so and points to --output: should mpirun ever report it,
    this fails so that the documentation is brought up to date."""
    command = [MPIEXEC, *bucket_sort_runs.UNBOUND, NUMPROC_FLAG, str(processes), PROGRAM, "5"]
    with open("/dev/full", "wb") as full:
        result = run(command, "100003", stdout=full)
    check(result.returncode == 0 and result.stderr == b"",
          f"{processes} processes, standard output /dev/full: mpirun now reports the report it "
          f"could not forward (status {result.returncode}, {result.stderr[:300]!r}); update "
          "what docs/distributed.md (Errors), bucket_sort_mpi(1) (EXIT STATUS) and the README's "
          "errors table say of it, and this test")


def past_the_size_limit(processes, folder):
    """A limit on the size of the processes' files (ulimit -f), in the middle of the "Sorted" lines
    and past them, before the closing lines: one line, "File too large", and the file keeps the
    report up to the limit, or the "Sorted" lines alone."""
    reference = run([REFERENCE, "5"], "1000").stdout
    closing = b"".join(reference.splitlines(keepends=True)[-3:])
    lines = len(reference) - len(closing)
    path = os.path.join(folder, "limited")
    for where, limit, kept in [("in the Sorted lines", lines // 2, lines // 2),
                               ("at the closing lines", lines + 8, lines)]:
        name = f"{processes} processes, the file size limit {where}"
        result = run(launcher(processes) + ["prlimit", f"--fsize={limit}", PROGRAM, "5",
                                            "--output", path], "1000")
        check_failure(name, result, 1, f"cannot write {path}: File too large", path)
        check(os.path.exists(path) and read_file(path) == reference[:kept],
              f"{name}: the file is not the report's first {kept} bytes")


def output_words(output):
    """The arguments of --output FILE, or none for the report on standard output."""
    return [] if output is None else ["--output", output]


def team_start():
    """A process whose team cannot start names itself; the job ends with status 1."""
    with tempfile.TemporaryDirectory() as folder:
        for output in [None, os.path.join(folder, "report")]:
            team_start_with(output, "" if output is None else ", --output")


def team_start_with(output, command):
    mpmd = launcher(1) + [PROGRAM]
    tail = output_words(output)
    # The runtime cannot get the threads' stacks: it ends process 1, and mpirun the job.
    result = run(mpmd + ["8"] + tail + [":", NUMPROC_FLAG, "1", "env", "OMP_STACKSIZE=64G",
                                        PROGRAM, "8"] + tail, "10")
    check_failure(f"threads' stacks of process 1{command}", result, 1,
                  "process 1: cannot start a team of 4 threads: Resource temporarily unavailable",
                  output)
    # Process 2's hard stack limit is below what starting its team of 334 threads needs: it says
    # so before any team starts.
    result = run(mpmd + ["1000"] + tail + [":", NUMPROC_FLAG, "1", PROGRAM, "1000"] + tail +
                 [":", NUMPROC_FLAG, "1", "prlimit", "--stack=65536:65536", PROGRAM, "1000"] +
                 tail, "10")
    prefix = ("bucket_sort_mpi: process 2: cannot start a team of 333 threads: the stack limit "
              "of 64 KiB is below the ")
    err = result.stderr.decode()
    check(result.returncode == 1 and not result.stdout,
          f"stack limit of process 2{command}: status {result.returncode}, {result.stdout[:200]!r}")
    check(err.startswith(prefix) and err.endswith(" KiB that starting it needs\n") and
          err.count("\n") == 1, f"stack limit of process 2{command}: {err!r}")
    if output is not None:
        check(b"Processes : " not in read_file(output),
              f"stack limit of process 2{command}: the file holds closing lines")


def singleton():
    for thread_count in ["1", "4"]:
        reference = run([REFERENCE, thread_count], "1000").stdout.decode()
        check_report(f"singleton, {thread_count} threads", run([PROGRAM, thread_count], "1000"),
                     1000, thread_count, reference)
        with open("/dev/full", "wb") as full:
            result = run([PROGRAM, thread_count], "100", stdout=full)
        check_failure(f"singleton, {thread_count} threads, full output", result, 1,
                      "write error: No space left on device")
        # mpirun passes on only what it could read, so a read that fails is seen alone.
        inputs = [("directory", lambda: os.open("/", os.O_RDONLY))]
        if EMULATED:
            print("skipped: singleton, closed input: qemu-user takes a closed standard input's "
                  "descriptor for a file of its own", file=sys.stderr)
        else:
            inputs.append(("closed", None))
        for name, opened in inputs:
            command = [PROGRAM, thread_count]
            result = run_with_input(command, opened)
            check_failure(f"singleton, {thread_count} threads, {name} input", result, 1,
                          "cannot read standard input: " +
                          ("Is a directory" if opened else "Bad file descriptor"))
            check_like_reference(f"singleton, {thread_count} threads, {name} input", result,
                                 run_with_input([REFERENCE, thread_count], opened))
    for argument in ["--help", "--version"]:
        with open("/dev/full", "wb") as full:
            result = run([PROGRAM, argument], "", stdout=full)
        check_failure(f"singleton, {argument}, full output", result, 1,
                      "write error: No space left on device")
    check_options("singleton", [PROGRAM])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report")
        for thread_count in ["1", "4"]:
            reference = run([REFERENCE, thread_count], "1000").stdout.decode()
            check_report(f"singleton, {thread_count} threads, --output",
                         run([PROGRAM, "-o", path, thread_count], "1000"), 1000, thread_count,
                         reference, read_file(path))
    for name, arguments, stdin, status, message in BAD_RUNS[:2]:
        check_failure(f"singleton, {name}", run([PROGRAM] + arguments, stdin), status, message)


def run_with_input(command, opened):
    """Runs command with standard input from the descriptor that opened() gives, or closed."""
    descriptor = opened() if opened else None
    try:
        # Python's own placeholder for a closed standard input would be read; close it in the child.
        return subprocess.run(command, stdin=descriptor, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=bucket_sort_runs.mpi_environment(),
                              timeout=600, check=False,
                              preexec_fn=None if opened else lambda: os.close(0))
    finally:
        if descriptor is not None:
            os.close(descriptor)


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
    if EMULATED:
        raise Skipped("qemu-user maps the program's memory within a reservation of its own, "
                      "which a limit on the address space leaves no room for")
    with tempfile.TemporaryDirectory() as folder:
        for output in [None, os.path.join(folder, "report")]:
            allocation_with(output, "" if output is None else ", --output")


def allocation_with(output, command):
    limit_mib = 120
    mpmd = [MPIEXEC, "-q", *bucket_sort_runs.UNBOUND]
    tail = output_words(output)
    # Bucket path: process 1's share of 80,000,000 values takes 160 MB, more than it can
    # allocate.
    result = run(mpmd + [NUMPROC_FLAG, "1", PROGRAM, "3"] + tail + [":", NUMPROC_FLAG, "1"] +
                 limited(limit_mib) + [PROGRAM, "3"] + tail, "80000000")
    check_failure(f"bucket path, process 1 limited{command}", result, 1,
                  "process 1: cannot allocate memory for 40000000 values", output)
    # Serial path: process 0 holds every value, 160 MB for 40,000,000, and cannot; process 2
    # waits for nothing.
    result = run(mpmd + [NUMPROC_FLAG, "1"] + limited(limit_mib) +
                 [PROGRAM, "1"] + tail + [":", NUMPROC_FLAG, "2", PROGRAM, "1"] + tail,
                 "40000000")
    check_failure(f"serial path, process 0 limited{command}", result, 1,
                  "process 0: cannot allocate memory for 40000000 values", output)


# The stand-ins for parts of the C library through which the programs' stream falls back to
# replaying rand(), each with the values that the programs must then print.
FALLBACKS = [
    ("no state", "BUCKET_SORT_RAND_SHIM_NO_STATE", generated),
    ("another library", "BUCKET_SORT_RAND_SHIM_OTHER_LIBRARY", sample_generator_values),
]


def generation_fallback(processes):
    """Every process replays rand() for its share, as bucket_sort does, on its own and with --output,
    for shares large enough for several threads each."""
    size = 300007
    thread_count = "9"
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report")
        for name, variable, values_of in FALLBACKS:
            env = bucket_sort_runs.mpi_environment()
            if EMULATED:
                # For the emulated programs alone: mpirun and its daemons are this machine's.
                env["QEMU_SET_ENV"] = "LD_PRELOAD=" + os.environ[variable]
            else:
                env["LD_PRELOAD"] = os.environ[variable]
            if SANITIZED:
                # The stand-in comes ahead of the sanitizer's runtime, which is then told not to
                # mind.
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            values = values_of(size)
            reference = run([REFERENCE, thread_count], str(size), env=env)
            check_report(f"bucket_sort, {name}", reference, size, thread_count,
                         reference.stdout.decode(), values=values)
            result = run(launcher(processes) + [PROGRAM, thread_count], str(size), env=env)
            check_report(f"{processes} processes, {name}", result, size, thread_count,
                         reference.stdout.decode(), values=values)
            with open(path, "wb"):
                pass
            result = run(launcher(processes) + [PROGRAM, thread_count, "--output", path],
                         str(size), env=env)
            check_report(f"{processes} processes, {name}, --output", result, size, thread_count,
                         reference.stdout.decode(), read_file(path), values=values)


PHASE_TIMES_VARIABLE = bucket_sort_runs.PHASE_TIMES_VARIABLE
PHASES = list(bucket_sort_runs.JOB_PHASES)
# A process's line of phase times: the job, the process, then each phase's wall-clock seconds
# (nine decimals) and processor seconds (six).
PHASE_LINE = re.compile(
    bucket_sort_runs.phase_times_line(PHASES, process=True, wall=r"([0-9]+\.[0-9]{9})",
                                      processor=r"([0-9]+\.[0-9]{6})") + "\n")


def phase_environment(path):
    """The job's environment with the phase times asked for in path, or not asked for (None)."""
    env = bucket_sort_runs.mpi_environment()
    env.pop(PHASE_TIMES_VARIABLE, None)
    if path is not None:
        env[PHASE_TIMES_VARIABLE] = path
    return env


def check_phase_lines(name, written, processes, size, thread_count, time_line, wall_seconds):
    """One line per process, each process once, for this job; the processor times of the phases
    that the Time line spans add up to it over the processes, and no process's phases take longer
    than the whole job. {process: {phase: (wall, processor)}}."""
    lines = written.splitlines(keepends=True)
    parsed = {}
    for line in lines:
        match = PHASE_LINE.fullmatch(line)
        check(match is not None, f"{name}: not a line of phase times: {line!r}")
        if match is None:
            continue
        check((int(match.group(1)), match.group(2)) == (size, thread_count),
              f"{name}: the line of another job: {line!r}")
        numbers = [float(number) for number in match.groups()[3:]]
        parsed[int(match.group(3))] = {phase: (numbers[2 * i], numbers[2 * i + 1])
                                       for i, phase in enumerate(PHASES)}
    check(len(lines) == processes and sorted(parsed) == list(range(processes)),
          f"{name}: the lines are not one per process: {written!r}")
    # Each processor time is printed to the clock's tick, as the Time line's sum is; the slack is
    # the rounding of the printed numbers.
    spanned = sum(times[phase][1] for times in parsed.values() for phase in PHASES[1:])
    check(abs(spanned - time_line) <= 1e-6 * (4 * processes + 1),
          f"{name}: the phases' processor times add up to {spanned:.6f} s, the Time line says "
          f"{time_line:.6f} s")
    for process, times in parsed.items():
        check(sum(wall for wall, _ in times.values()) < wall_seconds,
              f"{name}: the phases of process {process} took longer than the job")
    return parsed


def phase_times_of_job(processes, thread_count, size, folder, to_file):
    """A job with the phase times asked for: its report is the one without them, and it appends
    one line per process to a file that already holds a line."""
    name = (f"{processes} processes, {thread_count} threads, {size} values" +
            (", --output" if to_file else ""))
    times = os.path.join(folder, "times")
    before = "an earlier job's line\n"
    with open(times, "w", encoding="ascii") as earlier:
        earlier.write(before)
    report = os.path.join(folder, "report")
    command = launcher(processes) + [PROGRAM, thread_count] + (["--output", report] if to_file else [])
    plain = run(command, str(size), env=phase_environment(None))
    plain_report = read_file(report) if to_file else plain.stdout
    started = time.monotonic()
    result = run(command, str(size), env=phase_environment(times))
    wall_seconds = time.monotonic() - started
    timed_report = read_file(report) if to_file else result.stdout
    reference = run([REFERENCE, thread_count], str(size)).stdout.decode()
    check_report(name, result, size, thread_count, reference,
                 timed_report if to_file else None)
    check(without_time(timed_report.decode()) == without_time(plain_report.decode()),
          f"{name}: the report differs from the one without the phase times")
    written = read_file(times).decode()
    check(written.startswith(before), f"{name}: the file's earlier line is gone: {written[:200]!r}")
    match = bucket_sort_runs.TIME_LINE.search(timed_report.decode())
    return check_phase_lines(name, written[len(before):], processes, size, thread_count,
                             float(match.group(1)) if match else -1, wall_seconds)


def check_each_process_failed(name, result, messages, output):
    """A job that failed with status 1 and the given line of each process, in any order, and no
    report that looks whole."""
    if output is not None:
        check(b"Processes : " not in read_file(output)[-100:],
              f"{name}: the file ends with the closing lines of a report")
    else:
        check(not result.stdout, f"{name}: wrote {result.stdout[:200]!r} on standard output")
    check(result.returncode == 1, f"{name}: status {result.returncode}, not 1")
    err = result.stderr.decode()
    if SANITIZED:
        err = SANITIZER_WARNING.sub("", err)
    check(sorted(err.splitlines()) == sorted(f"bucket_sort_mpi: {m}" for m in messages) and
          err.endswith("\n"), f"{name}: standard error {result.stderr[:500]!r}")


def phase_times(processes):
    with tempfile.TemporaryDirectory() as folder:
        # The bucket path, also where no process has values, and the serial path, which takes no
        # exchange.
        for thread_count, size in [("9", 100003), ("9", 0), ("1", 1000)]:
            for to_file in [False, True]:
                lines = phase_times_of_job(processes, thread_count, size, folder, to_file)
                if thread_count == "1" or size == 0:
                    check(all(times["exchange"] == (0, 0) for times in lines.values()),
                          f"{processes} processes, {thread_count} threads, {size} values: an "
                          f"exchange where none is taken: {lines}")

        missing = os.path.join(folder, "missing", "times")
        report = os.path.join(folder, "report")
        cases = [(folder, f"cannot open the phase times file {folder}: Is a directory"),
                 (missing, f"cannot open the phase times file {missing}: No such file or "
                           "directory")]
        for path, message in cases:
            for output in [None, report]:
                name = f"{processes} processes, phase times in {path}" + (", --output" if output
                                                                          else "")
                result = run(launcher(processes) + [PROGRAM, "5"] + output_words(output), "1000",
                             env=phase_environment(path))
                check_each_process_failed(name, result, [f"process {k}: {message}"
                                                         for k in range(processes)], output)
        check(not os.path.exists(missing), f"{processes} processes: made {missing}")
        if processes > 1:
            # The variable at one process alone, as a launcher may hand it to the processes of
            # one host only: that process fails, and the others wait for nothing.
            name = f"{processes} processes, phase times in {folder} at process 1 alone"
            command = launcher(1) + [PROGRAM, "5", "-o", report, ":", NUMPROC_FLAG, "1", "env",
                                   f"{PHASE_TIMES_VARIABLE}={folder}", PROGRAM, "5", "-o", report]
            if processes > 2:
                command += [":", NUMPROC_FLAG, str(processes - 2), PROGRAM, "5", "-o", report]
            result = run(command, "1000", env=phase_environment(None))
            check_each_process_failed(name, result, [f"process 1: {cases[0][1]}"], report)

        # A line that cannot be written comes after the whole report.
        reference = run([REFERENCE, "5"], "1000").stdout.decode()
        result = run(launcher(processes) + [PROGRAM, "5"], "1000",
                     env=phase_environment("/dev/full"))
        check(result.returncode == 1, f"{processes} processes, /dev/full: status "
                                      f"{result.returncode}, not 1")
        err = result.stderr.decode()
        if SANITIZED:
            err = SANITIZER_WARNING.sub("", err)
        check(sorted(err.splitlines()) ==
              [f"bucket_sort_mpi: process {k}: cannot write the phase times to /dev/full: No "
               "space left on device" for k in range(processes)],
              f"{processes} processes, /dev/full: standard error {result.stderr[:500]!r}")
        check(without_time(result.stdout.decode()) == without_time(reference),
              f"{processes} processes, /dev/full: the report is not whole")


def main(argv):
    case = argv[1]
    if case == "reports":
        counts = [int(count) for count in argv[4:]] or DEFAULT_COUNTS
        reports(int(argv[2]), argv[3], counts)
    elif case == "errors":
        errors(int(argv[2]))
    elif case == "options":
        options(int(argv[2]))
    elif case == "output_faults":
        output_faults(int(argv[2]))
    elif case == "file_systems":
        file_systems(int(argv[2]))
    elif case == "team_start":
        team_start()
    elif case == "singleton":
        singleton()
    elif case == "allocation":
        allocation()
    elif case == "generation_fallback":
        generation_fallback(int(argv[2]))
    elif case == "phase_times":
        phase_times(int(argv[2]))
    else:
        sys.exit(f"unknown case {case}")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Skipped as reason:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIPPED)
