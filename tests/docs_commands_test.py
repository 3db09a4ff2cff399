#!/usr/bin/env python3
"""Checks the commands of the Markdown pages, README.md and docs/*.md, as a reader would type
them: every build/, bench/, scripts/ and packaging/ path that a `sh` block names exists, and
the quick commands run against the build and succeed: the programs on small counts and with
--help or --version, and the --help of every benchmark and script named. A command that is long,
needs root or the network (mpirun, the gates, the packages) is checked for its paths only."""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest

from markdown_links_test import CODE_SPAN, pages, without_fences

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.environ.get("BUCKET_SORT_BUILD_DIR", os.path.join(ROOT, "build"))
WITH_MPI = os.environ.get("BUCKET_SORT_WITH_MPI", "1") == "1"
WITH_BENCHMARKS = os.environ.get("BUCKET_SORT_WITH_BENCHMARKS", "1") == "1"

FENCE = re.compile(r"^\s*(`{3,}|~{3,})\s*(\S*)")
# The folders of the source tree whose files a page's commands name, and the build's.
SOURCE_FOLDERS = ("bench", "scripts", "packaging", "docs", "tests")
PATH = re.compile(r"^(?:\./)?((?:build|" + "|".join(SOURCE_FOLDERS) + r")/[^\s*?$]+)$")
# Packages that the page's own cpack makes, and the log that a test run writes: no build has them
# beforehand.
MADE_BY_THE_COMMANDS = re.compile(r"\.(deb|rpm)$|^build/Testing/")
OPERATORS = {"&&", "||", ";", "(", ")", "&"}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
# A count of values above this is not run: the serial path's sort grows as its square.
LARGEST_COUNT = 100_000
# The programs whose --help is asked; they answer without starting any work.
HELP_OPTIONS = {"--help", "-h", "--version"}
# What a program's answer to --help begins with: its usage, or Google Benchmark's options.
HELP_TEXT = r"(?i)usage|--benchmark_filter"
# No quick command takes long; this only ends one that would hang.
TIMEOUT = 60


def shell_commands(text):
    """[(line, command)] of the `sh` blocks of a Markdown text: continued lines joined, comments
    and the bodies of here-documents left out."""
    found, in_shell, fence, heredoc_end, pending = [], False, None, None, None
    for number, line in enumerate(text.split("\n"), 1):
        mark = FENCE.match(line)
        if fence:
            if mark and mark.group(1)[0] == fence[0] and not mark.group(2):
                fence, in_shell = None, False
                continue
            if not in_shell:
                continue
            if heredoc_end is not None:
                if line.strip() == heredoc_end:
                    heredoc_end = None
                continue
            code = line.strip()
            if pending:
                pending = (pending[0], pending[1] + " " + code)
            else:
                pending = (number, code)
            if code.endswith("\\"):
                pending = (pending[0], pending[1][:-1].rstrip())
                continue
            tokens = tokenize(pending[1])
            if "<<" in tokens:
                heredoc_end = tokens[tokens.index("<<") + 1]
            if tokens:
                found.append(pending)
            pending = None
        elif mark:
            fence, in_shell = mark.group(1), mark.group(2) == "sh"
    return found


def tokenize(command):
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    try:
        return list(lexer)
    except ValueError:  # a quote left open, as prose may cut a command
        return command.split()


def code_spans(text):
    """[(line, text)] of the code spans of a Markdown text outside its fenced blocks: commands
    and paths that the prose names."""
    prose = without_fences(text)
    return [(prose.count("\n", 0, span.start()) + 1, " ".join(span.group(2).split()))
            for span in CODE_SPAN.finditer(prose)]


def pipelines(command):
    """The pipelines of a command line, each a list of simple commands, each a list of tokens."""
    result, pipeline, tokens = [], [], []
    for token in tokenize(command) + [";"]:
        if token in OPERATORS or token == "|":
            if tokens:
                pipeline.append(tokens)
            tokens = []
            if token != "|" and pipeline:
                result.append(pipeline)
                pipeline = []
        else:
            tokens.append(token)
    return result


def named_paths(command):
    """The paths of the source tree and the build that a command names, as written."""
    paths = []
    for token in tokenize(command):
        value = token.split("=", 1)[1] if "=" in token else token
        match = PATH.match(value)
        if match and not MADE_BY_THE_COMMANDS.search(match.group(1)):
            paths.append(match.group(1))
    return paths


def program_and_arguments(tokens):
    """(environment settings, program, arguments) of a simple command."""
    settings = {}
    while tokens and ASSIGNMENT.match(tokens[0]):
        name, value = tokens[0].split("=", 1)
        settings[name] = value
        tokens = tokens[1:]
    return settings, (tokens[0] if tokens else ""), tokens[1:]


def quick_run(pipeline):
    """(environment settings, argv as written, standard input) of a pipeline that is safe and fast
    to run as written, or None: one of the programs with --help or --version, or fed a small
    count by `echo COUNT |`."""
    feed = None
    if len(pipeline) == 2 and pipeline[0][:1] == ["echo"] and len(pipeline[0]) == 2:
        feed, pipeline = pipeline[0][1], pipeline[1:]
    if len(pipeline) != 1:
        return None
    settings, program, arguments = program_and_arguments(pipeline[0])
    if program not in ("build/bucket_sort", "build/bucket_sort_mpi"):
        return None
    if feed is None:
        return (settings, [program] + arguments, "") if set(arguments) <= HELP_OPTIONS and arguments else None
    if not feed.isdigit() or int(feed) > LARGEST_COUNT or len(arguments) != 1:
        return None
    return settings, [program] + arguments, feed + "\n"


def built(path):
    """Whether this build makes PATH at all: the benchmarks and the MPI program are optional."""
    if path.startswith("build/bench/"):
        return WITH_BENCHMARKS
    if path == "build/bucket_sort_mpi":
        return WITH_MPI
    return True


def where(path):
    """The file that PATH, as a page writes it, names in this build or source tree."""
    if path.startswith("build/"):
        return os.path.join(BUILD, path[len("build/"):])
    return os.path.join(ROOT, path)


def run(argv, settings=None, feed=""):
    """(status, standard output and error) of a program, killed with its children at TIMEOUT."""
    environment = dict(os.environ, **(settings or {}))
    with tempfile.TemporaryDirectory() as scratch:
        process = subprocess.Popen([where(argv[0])] + argv[1:], cwd=scratch, env=environment,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            output, _ = process.communicate(feed, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            return None, output
    return process.returncode, output


def every_command(reader=shell_commands):
    """[(page, line, command)] of every page, as READER finds them."""
    found = []
    for page in pages():
        with open(page, encoding="utf-8") as file:
            for line, command in reader(file.read()):
                found.append((os.path.relpath(page, ROOT), line, command))
    return found


class Reading(unittest.TestCase):
    """The reader of the pages finds the commands, paths and quick runs, and only those."""

    def test_commands_of_sh_blocks_only(self):
        text = "\n".join([
            "```sh", "echo 10 | build/bucket_sort 4   # a comment", "cat > hosts <<'END'",
            "scripts/not_a_command", "END", "mpirun -np 2 \\", "  build/bucket_sort_mpi 4", "```",
            "```text", "build/not_shell", "```", "  ```sh", "  bench/phase_table --help", "  ```"])
        self.assertEqual(shell_commands(text), [
            (2, "echo 10 | build/bucket_sort 4   # a comment"), (3, "cat > hosts <<'END'"),
            (6, "mpirun -np 2 build/bucket_sort_mpi 4"), (13, "bench/phase_table --help")])

    def test_paths_named(self):
        for command, paths in [
                ("bench/phase_scaling 1000 3 /dev/null", ["bench/phase_scaling"]),
                ("taskset -c 0 build/bench/phase_scaling 1000 3 /dev/null 1", ["build/bench/phase_scaling"]),
                ("echo 1 | BUCKET_SORT_MPI=build/bucket_sort_mpi sbatch x.sbatch", ["build/bucket_sort_mpi"]),
                ("rpmlint -c packaging/rpmlint.toml build/*.rpm # scripts/gone", ["packaging/rpmlint.toml"]),
                ("apt-get install ./build/bucket-sort_1.0.0-1_amd64.deb", []),
                ("cmake --install build --prefix \"$HOME/.local\"", [])]:
            with self.subTest(command=command):
                self.assertEqual(named_paths(command), paths)

    def test_code_spans_outside_blocks(self):
        text = "Run `bench/phase_scaling 10 3 FILE`\nor `build/bench/phase_scaling\n10 3 FILE`.\n```sh\n`x`\n```"
        self.assertEqual(code_spans(text), [(1, "bench/phase_scaling 10 3 FILE"),
                                            (2, "build/bench/phase_scaling 10 3 FILE")])

    def test_quick_runs(self):
        for command, expected in [
                ("echo 10 | build/bucket_sort 4", [({}, ["build/bucket_sort", "4"], "10\n")]),
                ("echo 1000 | OMP_WAIT_POLICY=active build/bucket_sort 4",
                 [({"OMP_WAIT_POLICY": "active"}, ["build/bucket_sort", "4"], "1000\n")]),
                ("cmake --build build && build/bucket_sort --version",
                 [None, ({}, ["build/bucket_sort", "--version"], "")]),
                ("echo 1000000 | build/bucket_sort 2", [None]),
                ("echo 1000 | mpirun -np 4 build/bucket_sort_mpi 101", [None]),
                ("echo 10 | build/bucket_sort 4 | tail -n 3", [None]),
                ("build/bucket_sort 4", [None])]:
            with self.subTest(command=command):
                self.assertEqual([quick_run(pipeline) for pipeline in pipelines(command)], expected)


class Pages(unittest.TestCase):
    def test_the_pages_have_commands(self):
        self.assertTrue(any(page == "README.md" for page, _, _ in every_command()))

    def test_every_path_named_exists(self):
        for page, line, command in every_command() + every_command(code_spans):
            for path in named_paths(command):
                with self.subTest(page=page, line=line, path=path):
                    if not built(path):
                        self.skipTest(f"this build makes no {path}")
                    self.assertTrue(os.path.exists(where(path)), f"{path} does not exist")

    def test_the_quick_commands_run(self):
        ran = 0
        for page, line, command in every_command():
            for pipeline in pipelines(command):
                quick = quick_run(pipeline)
                if not quick:
                    continue
                settings, argv, feed = quick
                with self.subTest(page=page, line=line, command=" ".join(argv)):
                    if not built(argv[0]):
                        self.skipTest(f"this build makes no {argv[0]}")
                    status, output = run(argv, settings, feed)
                    self.assertEqual(status, 0, output)
                    ran += 1
        self.assertGreater(ran, 0, "no command of the pages was run")

    def test_every_benchmark_and_script_named_answers_help(self):
        programs = {path for _, _, command in every_command() for path in named_paths(command)
                    if re.match(r"(build/bench|bench|scripts)/", path)
                    and os.access(where(path), os.X_OK) and not os.path.isdir(where(path))}
        for program in sorted(programs):
            with self.subTest(program=program):
                if not built(program):
                    self.skipTest(f"this build makes no {program}")
                status, output = run([program, "--help"])
                self.assertIsNotNone(status, f"{program} --help did not end")
                self.assertRegex(output, HELP_TEXT, output)


if __name__ == "__main__":
    sys.exit(unittest.main())
