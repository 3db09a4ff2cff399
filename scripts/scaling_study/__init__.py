"""The scaling study of bucket_sort, as the command bucket_sort-scaling (scripts/scaling) runs it.

Its rooms: runs (running the programs and checking what they write), model (the statistics and
the cost model), topology (the machine's cores, as lscpu gives them), gnuplot (a chart's panels
and axes), charts (what each study's chart shows), summary (the lines on standard output),
timeline (one run's threads over time) and command (the options, and the study in order).

What every room shares is here: the study's name, which begins each of its messages, and the
error that ends the study with one of them.
"""
import os
import sys

PROGRAM = os.path.basename(sys.argv[0]) or "scaling"


class StudyError(Exception):
    """A failure that ends the study, with the message to show after the study's name."""


def write_output(text):
    """Writes text to standard output at once; a write that fails (a full disk, /dev/full, a
    closed pipe) ends the study."""
    if sys.stdout is None:
        raise StudyError("cannot write to standard output: it is closed")
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        # What is left in the buffer goes nowhere, so that the interpreter's last flush at exit
        # fails no second time.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
        raise StudyError(f"cannot write to standard output: {error.strerror}") from None
