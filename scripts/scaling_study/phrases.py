"""How the study names what it counts, in its messages, its charts and its summary."""


def threads(thread_count):
    return f"{thread_count} thread" + ("" if thread_count == 1 else "s")


def cores_phrase(cores):
    return f"{cores} core" + ("" if cores == 1 else "s")


def processes_phrase(processes):
    return f"{processes} process" + ("" if processes == 1 else "es")


def program_name(processes):
    return "bucket_sort" if processes is None else f"bucket_sort_mpi on {processes_phrase(processes)}"


def compared(ratio, other):
    """How a run whose speed is ratio times other's compares with it, in a phrase that never calls it
    faster when the ratio, to the digits shown, is 1: "2.5x faster than OTHER", "as fast as
    OTHER" or "1.3x slower than OTHER"."""
    shown = f"{ratio:.3g}"
    if shown == "1" or 0 < ratio < 1 and f"{1 / ratio:.3g}" == "1":
        return f"as fast as {other}"
    if ratio > 1:
        return f"{shown}x faster than {other}"
    return f"{1 / ratio:.3g}x slower than {other}" if ratio > 0 else f"slower than {other}"
