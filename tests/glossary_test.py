#!/usr/bin/env python3
"""The project's words keep one meaning each (docs/steps.md, "The project's words"): the names
that once gave a word a second meaning stay out of the tree, and "word" itself names nothing but
a 32-bit word of the generator's state, in the code that draws the values. The record of past
measurements (docs/measurements.md) keeps the names of the day it was written."""
import os
import re
import subprocess
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Each retired name, and the word it gave a second meaning to.
RETIRED = {
    "parts_in_one_pass": "part (a group of buckets)",
    "most_parts_per_pass": "part (a group of buckets)",
    "most_parts_in_one_pass": "part (a group of buckets)",
    "place_into_parts": "part (a group of buckets)",
    "part_to_refine": "part (a group of buckets)",
    "part_of_buckets": "part (a group of buckets)",
    "one_pass_parts": "part (a group of buckets)",
    "part_lines": "line (a cache line)",
    "part_line": "line (a cache line)",
    "lines_per_part": "line (a cache line)",
    "arguments_message": "message (the arguments' broadcast)",
    "read_words": "word (a command's arguments)",
    "read_launch_words": "word (a command's arguments)",
    "launch_words": "word (a command's arguments)",
}
# Where "word" means the generator's: its model and the tests and benchmarks of the stream.
GENERATOR_FILES = {"driver/values.cpp", "driver/values.hpp", "sorting/parallel/threads.cpp",
                   "tests/stream_test.cpp", "bench/stream_bench.cpp"}
HISTORY = {"docs/measurements.md", "tests/glossary_test.py"}


def tracked_text_files():
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                            check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        path = os.path.join(ROOT, name)
        if name in HISTORY or name.startswith("tests/fuzz/") or name.endswith(".png"):
            continue
        try:
            with open(path, encoding="utf-8") as file:
                yield name, file.read()
        except (UnicodeDecodeError, FileNotFoundError):
            continue


class Glossary(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(os.path.join(ROOT, ".git")):
            self.skipTest("not a git checkout: the tracked files cannot be listed")
        self.files = dict(tracked_text_files())

    def test_no_retired_name_comes_back(self):
        pattern = re.compile(r"\b(" + "|".join(RETIRED) + r")\b")
        found = [(name, match.group(1), RETIRED[match.group(1)])
                 for name, text in self.files.items() for match in pattern.finditer(text)]
        self.assertEqual(found, [])

    def test_word_is_the_generators_alone(self):
        word = re.compile(r"\bwords?\b")
        found = [(name, text.count("\n", 0, match.start()) + 1)
                 for name, text in self.files.items()
                 if name not in GENERATOR_FILES and (name.endswith((".cpp", ".hpp", ".py", ".bash"))
                                                     or name.startswith(("scripts/", "bench/")))
                 for match in word.finditer(text)]
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
