"""The machine's processors as lscpu gives them, and the share of them that the study was given.

`lscpu` names the model, the hardware threads a core, the sockets, the NUMA nodes and the caches;
`lscpu -p=CPU,CORE,SOCKET,NODE` which core of which socket each processor (hardware thread) is,
from which the study's own processors (its affinity, as taskset sets it) are counted in whole
cores. A field that lscpu leaves out is left out of the phrases; without lscpu the study still
knows its processors, from the affinity.
"""
import os
import re
import subprocess

# lscpu's sizes: a number and a unit, binary whatever the letters (older versions print "32K").
SIZE = re.compile(r"([0-9.]+)\s*([KMGT]?)(?:i?B)?")
UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
INSTANCES = re.compile(r"\((\d+) instances?\)")
# The caches named on the charts, as lscpu names them.
CACHES = ("L1d", "L2", "L3")


def size_phrase(size):
    """A size in bytes as KiB, MiB or GiB, the largest unit that keeps it at 1 or more."""
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:.3g} {unit}"
    return f"{size} B"


def plural(number, noun):
    return f"{number} {noun}" + ("" if number == 1 else "s")


def lscpu(*arguments):
    """What `lscpu ARGUMENTS` prints in the C locale, or "" where it cannot run."""
    try:
        result = subprocess.run(["lscpu", *arguments], capture_output=True, text=True,
                                env=dict(os.environ, LC_ALL="C"), check=False)
    except OSError:
        return ""
    return result.stdout if result.returncode == 0 else ""


def parse_fields(text):
    """{field: value} of lscpu's lines "Field:   value"."""
    fields = {}
    for line in text.splitlines():
        name, colon, value = line.partition(":")
        if colon and value.strip():
            fields.setdefault(name.strip(), value.strip())
    return fields


def parse_processors(text):
    """{processor: (socket, core, node)} of lscpu's parseable table CPU,CORE,SOCKET,NODE; a column
    that it leaves empty is None."""
    processors = {}
    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        cells = (line.split(",") + ["", "", ""])[:4]
        try:
            cpu = int(cells[0])
        except ValueError:
            continue
        core, socket, node = (int(cell) if cell.strip().isdigit() else None
                              for cell in cells[1:4])
        processors[cpu] = (socket, core, node)
    return processors


def cache_size(value):
    """(the size of one instance of a cache, its instances) from lscpu's value, "7.5 MiB (15
    instances)" or "512K"; the instances are None where lscpu does not count them."""
    size = SIZE.match(value)
    if size is None:
        return None
    total = float(size.group(1)) * UNITS[size.group(2)]
    instances = INSTANCES.search(value)
    count = int(instances.group(1)) if instances else None
    return round(total / (count or 1)), count


def integer(fields, name):
    value = fields.get(name, "")
    return int(value) if value.isdigit() else None


class Topology:
    """The machine's cores, hardware threads, sockets, NUMA nodes and caches, and the processors
    given to the study."""

    def __init__(self, summary, table, affinity):
        fields = parse_fields(summary)
        processors = parse_processors(table)
        self.model = fields.get("Model name")
        self.given = sorted(affinity)
        self.hardware_threads = len(processors) or integer(fields, "CPU(s)") \
            or os.cpu_count() or len(self.given)
        whole = {(socket, core) for socket, core, _ in processors.values() if core is not None}
        sockets = integer(fields, "Socket(s)")
        per_socket = integer(fields, "Core(s) per socket")
        self.cores = len(whole) or (sockets * per_socket if sockets and per_socket else None)
        self.sockets = sockets or len({socket for socket, _ in whole if socket is not None}) \
            or None
        self.numa_nodes = integer(fields, "NUMA node(s)")
        self.threads_per_core = integer(fields, "Thread(s) per core")
        if self.threads_per_core is None and self.cores:
            self.threads_per_core = self.hardware_threads // self.cores
        given_cores = {processors[cpu][:2] for cpu in self.given
                       if cpu in processors and processors[cpu][1] is not None}
        self.given_cores = len(given_cores) or None
        self.caches = [(name, cache_size(fields[f"{name} cache"])) for name in CACHES
                       if f"{name} cache" in fields and cache_size(fields[f"{name} cache"])]

    @property
    def given_processors(self):
        return len(self.given)

    def cache_phrase(self):
        """"L1d 32 KiB a core, L2 512 KiB a core, L3 32 MiB shared"."""
        pieces = []
        for name, (size, instances) in self.caches:
            where = ""
            if instances == 1:
                where = " shared"
            elif instances is not None and instances == self.cores:
                where = " a core"
            elif instances is not None:
                where = f" x{instances}"
            pieces.append(f"{name} {size_phrase(size)}{where}")
        return ", ".join(pieces)

    def machine_phrase(self):
        """The machine: "AMD EPYC: 15 cores, 1 hardware thread a core, 1 socket, 1 NUMA node; L1d
        32 KiB a core, ...", what lscpu leaves out left out."""
        parts = []
        if self.cores:
            parts.append(plural(self.cores, "core"))
            if self.threads_per_core:
                parts.append(plural(self.threads_per_core, "hardware thread") + " a core")
        else:
            parts.append(plural(self.hardware_threads, "processor"))
        if self.sockets:
            parts.append(plural(self.sockets, "socket"))
        if self.numa_nodes:
            parts.append(plural(self.numa_nodes, "NUMA node"))
        text = ", ".join(parts)
        if self.cache_phrase():
            text += "; " + self.cache_phrase()
        return (f"{self.model}: " if self.model else "") + text

    def given_phrase(self):
        """The study's share: "all 15 cores given to the study", "the study given 13 of the 15
        cores", or on hardware threads "the study given 8 hardware threads on 4 of the 16
        cores"."""
        given, machine = self.given_processors, self.hardware_threads
        if self.cores and self.threads_per_core and self.threads_per_core > 1:
            on = f" on {self.given_cores} of the {self.cores} cores" if self.given_cores else ""
            if given == machine:
                return f"all {machine} hardware threads given to the study"
            return f"the study given {given} of the {machine} hardware threads{on}"
        unit = "cores" if self.cores else "processors"
        if given == machine:
            return f"all {machine} {unit} given to the study"
        return f"the study given {given} of the {machine} {unit}"

    def share_phrase(self):
        """The processors given to the study, against the machine's: "all 15 cores", "the
        study's 13 of the machine's 15 cores"."""
        unit = "hardware threads" if self.threads_per_core and self.threads_per_core > 1 else \
            "cores" if self.cores else "processors"
        if self.given_processors == self.hardware_threads:
            return f"all {self.hardware_threads} {unit}"
        return (f"the study's {self.given_processors} of the machine's {self.hardware_threads} "
                f"{unit}")

    def phrase(self):
        return f"{self.machine_phrase()}; {self.given_phrase()}"

    def marks(self):
        """[(threads, what lies there)] on the thread axis, in order: the study's processors, the
        machine's cores, a socket's cores and the machine's hardware threads; one mark where two
        fall together."""
        marks = {}
        if self.cores and self.sockets and self.sockets > 1:
            marks.setdefault(self.cores // self.sockets, []).append(
                f"a socket's {self.cores // self.sockets} cores")
        if self.given_processors != self.hardware_threads:
            unit = "cores" if self.threads_per_core == 1 else "hardware threads" if self.cores \
                else "processors"
            marks.setdefault(self.given_processors, []).append(
                f"the study's {self.given_processors} {unit} (its affinity)"
                if self.given_processors > 1 else f"the study's 1 {unit[:-1]} (its affinity)")
        if self.cores:
            marks.setdefault(self.cores, []).append(f"the machine's {self.cores} cores")
        if not self.cores or self.hardware_threads != self.cores:
            marks.setdefault(self.hardware_threads, []).append(
                f"the machine's {self.hardware_threads} hardware threads")
        return [(x, ", ".join(names)) for x, names in sorted(marks.items())]


def read_topology():
    """The topology of this machine, and the processors that this process may run on."""
    return Topology(lscpu(), lscpu("-p=CPU,CORE,SOCKET,NODE"), os.sched_getaffinity(0))
