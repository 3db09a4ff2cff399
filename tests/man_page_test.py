#!/usr/bin/env python3
"""Checks the manual pages of every installed program: each renders without warnings, has the
sections a reader looks for, refers to the other two and documents every option its program's
--help names; the pages carry one date, and no term twice in a row; SEE ALSO names only documents
that are installed; bucket_sort(1)'s EXIT STATUS, the full list of error lines, gives every line
of the README's common errors, each under its own status."""
import glob
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "README.md")
TABLE_HEADING = "## Common errors"
# Where the build writes the pages, filled in from their sources.
PAGE_FOLDER = os.environ.get("BUCKET_SORT_MAN_PAGES", "build")
# The command that prints each program's --help; the distributed program is there only where
# it is built.
HELP_COMMANDS = {
    "bucket_sort": [os.environ.get("BUCKET_SORT_EXECUTABLE", os.path.join("build", "bucket_sort"))],
    "bucket_sort-scaling": [sys.executable, os.path.join(HERE, "..", "scripts", "scaling")],
    "bucket_sort_mpi": [os.environ.get("BUCKET_SORT_MPI_EXECUTABLE",
                                       os.path.join("build", "bucket_sort_mpi"))],
}
PROGRAMS = tuple(HELP_COMMANDS)
# The documents installed beside the README, as cmake/packaging.cmake installs them from docs/.
INSTALLED_DOCUMENTS = ("docs/*.md", "docs/*.sbatch", "docs/*.png")
# A document of the documentation folder, as a page's SEE ALSO names it.
DOCUMENT = re.compile(r"(?<![\w/])((?:docs/)?[\w.-]+\.(?:md|sbatch|png))\b")
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO")
# An option: a dash or two and a letter, not inside a term such as "insertion-sorts".
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")

# The typographic characters that groff's UTF-8 output puts for plain ASCII ones.
PLAIN = str.maketrans({"\u2010": "-", "\u2011": "-", "\u2212": "-", "\u2018": "`",
                       "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u00a0": " "})


def page_path(program):
    return os.path.join(PAGE_FOLDER, program + ".1")


def installed_documents():
    """The documents of the documentation folder, relative to it."""
    names = {"README.md"}
    for pattern in INSTALLED_DOCUMENTS:
        names.update(os.path.relpath(path, os.path.join(HERE, ".."))
                     for path in glob.glob(os.path.join(HERE, "..", pattern)))
    return names


def readme_statuses():
    """[(status, [line parts])] from the README's table; the parts are its backticked texts,
    without an ellipsis that stands for what the program fills in."""
    with open(README, encoding="utf-8") as file:
        text = file.read()
    section = text.split(TABLE_HEADING, 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) != 3 or not cells[0].isdigit():
            continue
        parts = [part.rstrip("… ") for part in re.findall(r"`([^`]+)`", cells[2])]
        rows.append((int(cells[0]), [part for part in parts if part]))
    return rows


def rendered_page(program):
    """The page as plain text, on lines long enough that no entry breaks and nothing hyphenated."""
    run = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=400n", "-rHY=0", page_path(program)],
                         capture_output=True, text=True, check=True)
    return re.sub(r".\x08", "", run.stdout).translate(PLAIN)


def doubled_terms(program):
    """The terms that the rendered page gives twice in a row in one typeface ("from from"); a
    placeholder in italics before the same term in roman ("Time : seconds seconds") is not one."""
    run = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=400n", "-rHY=0", page_path(program)],
                         capture_output=True, text=True, check=True)
    # groff marks italics by overstriking with an underscore; such letters are set apart.
    text = re.sub(r"_\x08(.)", "\x01\\1", run.stdout)
    text = re.sub(r".\x08", "", text).translate(PLAIN)
    return [match.group(0) for match in re.finditer(r"\b(\w+)\s+\1\b", text, flags=re.I)]


def sections(page):
    """{heading: its text} of a rendered page; headings stand at the start of a line."""
    parts = re.split(r"^([A-Z][A-Z ]*[A-Z])$", page, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def exit_status_entries(page):
    """{status: its entry's text, white space collapsed} from the EXIT STATUS section."""
    entries, current = {}, None
    for line in sections(page)["EXIT STATUS"].strip("\n").splitlines():
        tag = re.match(r" {7}(\d+)(?: {2,}|$)", line)
        if tag:
            current = int(tag.group(1))
            entries[current] = line[tag.end():]
        elif re.match(r" {7}\S", line):
            current = None  # a paragraph of the section, not a status's entry
        elif current is not None:
            entries[current] += " " + line
    return {status: " ".join(text.split()) for status, text in entries.items()}


def help_options(program):
    """The options that `PROGRAM --help` names in its usage, which runs from "usage:" to the first
    blank line: the terms after the program's name where a line names it (so that mpirun's own
    options are left out), every option on the lines that continue it."""
    command = HELP_COMMANDS[program]
    run = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True)
    usage = run.stdout.split("usage:", 1)[1].split("\n\n", 1)[0]
    name = os.path.basename(command[-1])
    options = set()
    for line in usage.splitlines():
        terms = line.split()
        if name in terms:
            terms = terms[terms.index(name) + 1:]
        options.update(OPTION.findall(" ".join(terms)))
    return options


class ManPages(unittest.TestCase):
    def test_each_renders_without_warnings(self):
        for program in PROGRAMS:
            with self.subTest(program):
                run = subprocess.run(["groff", "-ww", "-z", "-man", page_path(program)],
                                     capture_output=True, text=True, check=False)
                self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_each_has_the_sections_in_order_and_names_its_program(self):
        for program in PROGRAMS:
            with self.subTest(program):
                page = sections(rendered_page(program))
                self.assertEqual([heading for heading in page if heading in SECTIONS],
                                 list(SECTIONS))
                self.assertRegex(page["NAME"], rf"^\s*{re.escape(program)} - \S")
                self.assertIn(program, page["SYNOPSIS"].split())

    def test_the_pages_carry_one_date(self):
        dates = {}
        for program in PROGRAMS:
            with open(page_path(program), encoding="utf-8") as page:
                dates[program] = re.search(r"^\.TH \S+ 1 (\S+) ", page.read(), flags=re.M).group(1)
        self.assertEqual(len(set(dates.values())), 1, dates)

    def test_no_page_gives_a_term_twice_in_a_row(self):
        for program in PROGRAMS:
            with self.subTest(program):
                self.assertEqual(doubled_terms(program), [])

    def test_each_refers_to_the_other_two(self):
        for program in PROGRAMS:
            see_also = sections(rendered_page(program))["SEE ALSO"]
            for other in PROGRAMS:
                if other != program:
                    with self.subTest(page=program, other=other):
                        self.assertIn(f"{other}(1)", see_also)

    def test_see_also_names_only_installed_documents(self):
        installed = installed_documents()
        for program in PROGRAMS:
            with self.subTest(program):
                named = DOCUMENT.findall(sections(rendered_page(program))["SEE ALSO"])
                self.assertIn("share/doc/bucket-sort", sections(rendered_page(program))["SEE ALSO"])
                self.assertTrue(named, "SEE ALSO names no document")
                self.assertLessEqual(set(named), installed)

    def test_each_gives_every_option_of_its_programs_help(self):
        for program, command in HELP_COMMANDS.items():
            with self.subTest(program):
                if not os.access(command[-1], os.X_OK):
                    self.skipTest(f"{command[-1]} is not built")
                options = help_options(program)
                self.assertTrue(options & {"--help", "-h"}, "no usage found in the --help output")
                documented = set(OPTION.findall(sections(rendered_page(program))["OPTIONS"]))
                self.assertLessEqual(options, documented)

    def test_bucket_sort_gives_every_exit_status_and_message_of_the_readme(self):
        rows = readme_statuses()
        self.assertGreaterEqual(len(rows), 2, "the README's table of common errors was not found")
        entries = exit_status_entries(rendered_page("bucket_sort"))
        self.assertEqual(set(entries), {0} | {status for status, _ in rows},
                         "the page's exit statuses are not the README's and 0")
        for status, parts in rows:
            self.assertTrue(parts, f"a row for status {status} has no line")
            for part in parts:
                with self.subTest(status=status, line=part):
                    self.assertIn(" ".join(part.split()), entries[status])


if __name__ == "__main__":
    unittest.main()
