#!/usr/bin/env python3
"""Checks the manual page: it renders without warnings, and its EXIT STATUS section gives every
status and message of the README's table of exit statuses, each under its own status."""
import os
import re
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "README.md")
MAN_PAGE = os.environ.get("BUCKET_SORT_MAN_PAGE", os.path.join("build", "bucket_sort.1"))
TABLE_HEADING = "## Exit status and errors"

# The typographic characters that groff's UTF-8 output puts for plain ASCII ones.
PLAIN = str.maketrans({"\u2010": "-", "\u2011": "-", "\u2212": "-", "\u2018": "`",
                       "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u00a0": " "})


def readme_statuses():
    """[(status, [message parts])] from the README's table; the parts are its backticked texts,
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


def rendered_page():
    """The page as plain text, on lines long enough that no entry breaks and nothing hyphenated."""
    run = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=400n", "-rHY=0", MAN_PAGE],
                         capture_output=True, text=True, check=True)
    return re.sub(r".\x08", "", run.stdout).translate(PLAIN)


def exit_status_entries(page):
    """{status: its entry's text, white space collapsed} from the EXIT STATUS section."""
    section = page.split("\nEXIT STATUS\n", 1)[1]
    section = re.split(r"\n(?=\S)", section, maxsplit=1)[0]
    entries, current = {}, None
    for line in section.splitlines():
        tag = re.match(r" {7}(\d+)(?: {2,}|$)", line)
        if tag:
            current = int(tag.group(1))
            entries[current] = line[tag.end():]
        elif re.match(r" {7}\S", line):
            current = None  # a paragraph of the section, not a status's entry
        elif current is not None:
            entries[current] += " " + line
    return {status: " ".join(text.split()) for status, text in entries.items()}


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        run = subprocess.run(["groff", "-ww", "-z", "-man", MAN_PAGE], capture_output=True,
                             text=True, check=False)
        self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_gives_every_exit_status_and_message_of_the_readme(self):
        rows = readme_statuses()
        self.assertGreaterEqual(len(rows), 2, "the README's table of exit statuses was not found")
        entries = exit_status_entries(rendered_page())
        self.assertEqual(set(entries), {0} | {status for status, _ in rows},
                         "the page's exit statuses are not the README's and 0")
        for status, parts in rows:
            self.assertTrue(parts, f"a row for status {status} has no message")
            for part in parts:
                with self.subTest(status=status, message=part):
                    self.assertIn(" ".join(part.split()), entries[status])


if __name__ == "__main__":
    unittest.main()
