#!/usr/bin/env python3
"""Checks the links of the Markdown pages, README.md and docs/*.md: every relative link and image
names a file that exists, and a #anchor names a heading of its target by GitHub's rules. Every
page under docs/ is reached from the README."""
import glob
import os
import re
import tempfile
import unittest
import urllib.parse

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
# [text](target) and ![alt](target), with an optional title; the text may run over lines.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>\n]*>|[^)\s]+)(?:\s+\"[^\"\n]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>\n]*>|\S+)", re.M)
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:|^//")


def pages():
    """The Markdown pages checked: README.md and docs/*.md."""
    return [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def without_fences(text):
    """The text with its fenced code blocks blanked, lines kept, so that none is read as a link or
    a heading."""
    lines, fence = [], None
    for line in text.split("\n"):
        mark = FENCE.match(line)
        if fence:
            if mark and mark.group(1)[0] == fence[0] and len(mark.group(1)) >= len(fence):
                fence = None
            lines.append("")
        elif mark:
            fence = mark.group(1)
            lines.append("")
        else:
            lines.append(line)
    return "\n".join(lines)


def slug(heading):
    """GitHub's anchor for a heading's text: its rendered text in lower case, every character
    that is not a letter, digit, underscore, hyphen or space dropped, and spaces made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link counts by its text
    text = re.sub(r"<[^>]+>", "", text).replace("`", "").replace("*", "")
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    """Every heading anchor of a Markdown file; a repeated one gets -1, -2, … as on GitHub."""
    with open(path, encoding="utf-8") as file:
        text = without_fences(file.read())
    found, seen = set(), {}
    for line in text.split("\n"):
        heading = HEADING.match(line)
        if not heading:
            continue
        base = slug(heading.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links(path):
    """[(line, target)] for every link, image and link reference of a Markdown file."""
    with open(path, encoding="utf-8") as file:
        # A code span is no link, but a link's text may hold one.
        text = CODE_SPAN.sub("code", without_fences(file.read()))
    found = []
    for pattern in (INLINE_LINK, REFERENCE):
        for match in pattern.finditer(text):
            target = match.group(1).strip("<>")
            found.append((text.count("\n", 0, match.start()) + 1, target))
    return sorted(found)


def broken(path):
    """[(line, target, why)] for every relative link of PATH that does not resolve."""
    problems = []
    for line, target in links(path):
        if EXTERNAL.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        resolved = (os.path.normpath(os.path.join(os.path.dirname(path),
                                                  urllib.parse.unquote(file_part)))
                    if file_part else path)
        if not os.path.exists(resolved):
            problems.append((line, target, "no such file"))
        elif anchor:
            if not resolved.endswith(".md"):
                problems.append((line, target, "an anchor into a file that is not Markdown"))
            elif urllib.parse.unquote(anchor) not in anchors(resolved):
                problems.append((line, target, "no heading with that anchor"))
    return problems


class Slugs(unittest.TestCase):
    def test_github_anchor_rules(self):
        for heading, anchor in [
                ("Exit status and errors", "exit-status-and-errors"),
                ("Idle team threads and OMP_WAIT_POLICY", "idle-team-threads-and-omp_wait_policy"),
                ("When a job fails: Open MPI's late signals", "when-a-job-fails-open-mpis-late-signals"),
                ("Across machines: `bucket_sort_mpi`", "across-machines-bucket_sort_mpi"),
                ("The [chart](scaling.png) and *how* to read it", "the-chart-and-how-to-read-it"),
                ("Sort, small buckets (1,000 values)", "sort-small-buckets-1000-values"),
                ("`OMP_STACKSIZE`", "omp_stacksize"),
                ("Größe – and more", "größe--and-more")]:
            with self.subTest(heading=heading):
                self.assertEqual(slug(heading), anchor)


class Checker(unittest.TestCase):
    """The checker itself finds what is broken, and only that."""

    def test_finds_broken_files_and_anchors(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "docs"))
            with open(os.path.join(folder, "docs", "page.md"), "w", encoding="utf-8") as file:
                file.write("# Page\n\n## Twice\n\n## Twice\n\n```sh\n# not a heading\n```\n")
            with open(os.path.join(folder, "chart.png"), "wb") as file:
                file.write(b"")
            cases = [  # (link, why it is broken, or None)
                ("[a](docs/page.md)", None),
                ("[a](docs/page.md#twice-1)", None),
                ("[a](docs/page.md#twice-2)", "no heading with that anchor"),
                ("[a](docs/page.md#not-a-heading)", "no heading with that anchor"),
                ("[a](docs/gone.md)", "no such file"),
                ("![a](chart.png)", None),
                ("![a](docs/chart.png)", "no such file"),
                ("[a](chart.png#x)", "an anchor into a file that is not Markdown"),
                ("[a](#top)", None),
                ("[a](#bottom)", "no heading with that anchor"),
                ("[`a` over\ntwo lines](docs/page.md#page)", None),
                ("[a]: docs/gone.md", "no such file"),
                ("`[a](docs/gone.md)` in code", None),
                ("[a](https://example.org/gone.md)", None)]
            for link, why in cases:
                with self.subTest(link=link):
                    readme = os.path.join(folder, "README.md")
                    with open(readme, "w", encoding="utf-8") as file:
                        file.write(f"# Top\n\n{link}\n")
                    found = [problem[2] for problem in broken(readme)]
                    self.assertEqual(found, [why] if why else [])


class Pages(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        for path in pages():
            with self.subTest(page=os.path.relpath(path, ROOT)):
                self.assertEqual(broken(path), [])
        self.assertTrue(links(pages()[0]), "the README's links were not found")

    def test_the_readme_reaches_every_page(self):
        readme = os.path.join(ROOT, "README.md")
        reached = {os.path.normpath(os.path.join(ROOT, target.partition("#")[0]))
                   for _, target in links(readme) if not EXTERNAL.match(target)}
        for path in pages()[1:]:
            with self.subTest(page=os.path.relpath(path, ROOT)):
                self.assertIn(path, reached)


if __name__ == "__main__":
    unittest.main()
