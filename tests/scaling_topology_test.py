#!/usr/bin/env python3
"""The machine's topology as the study reads it from lscpu: the cores, hardware threads, sockets,
NUMA nodes and caches named in a phrase, the study's share of them, and the marks on the thread
axis, for lscpu's output on machines of several kinds, old and new, and without it."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from scaling_test import write_program  # noqa: E402
from scaling_study import topology  # noqa: E402

# lscpu of a virtual machine of 15 cores, one thread each (util-linux 2.38: sizes in all and the
# instances).
ONE_SOCKET = """\
Architecture:                            x86_64
CPU(s):                                  15
On-line CPU(s) list:                     0-14
Model name:                              AMD EPYC
Thread(s) per core:                      1
Core(s) per socket:                      15
Socket(s):                               1
L1d cache:                               480 KiB (15 instances)
L1i cache:                               480 KiB (15 instances)
L2 cache:                                7.5 MiB (15 instances)
L3 cache:                                32 MiB (1 instance)
NUMA node(s):                            1
NUMA node0 CPU(s):                       0-14
"""
ONE_SOCKET_TABLE = "# CPU,Core,Socket,Node\n" + "".join(f"{cpu},{cpu},0,0\n" for cpu in range(15))

# An older lscpu of two sockets of 4 cores with 2 hardware threads each, sizes per instance; the
# siblings of core c are processors c and c + 8.
TWO_SOCKETS = """\
CPU(s):              16
Thread(s) per core:  2
Core(s) per socket:  4
Socket(s):           2
NUMA node(s):        2
Model name:          Intel(R) Xeon(R) CPU E5-2609
L1d cache:           32K
L2 cache:            256K
L3 cache:            10240K
"""
TWO_SOCKETS_TABLE = "# CPU,Core,Socket,Node\n" + "".join(
    f"{cpu},{cpu % 8},{cpu % 8 // 4},{cpu % 8 // 4}\n" for cpu in range(16))


class Words(unittest.TestCase):
    def test_names_the_machine_and_the_studys_share(self):
        cases = {
            "one socket, all given": (
                ONE_SOCKET, ONE_SOCKET_TABLE, range(15),
                "AMD EPYC: 15 cores, 1 hardware thread a core, 1 socket, 1 NUMA node; L1d 32 KiB a "
                "core, L2 512 KiB a core, L3 32 MiB shared; all 15 cores given to the study",
                [(15, "the machine's 15 cores")]),
            "one socket, under taskset -c 2-14": (
                ONE_SOCKET, ONE_SOCKET_TABLE, range(2, 15),
                "AMD EPYC: 15 cores, 1 hardware thread a core, 1 socket, 1 NUMA node; L1d 32 KiB a "
                "core, L2 512 KiB a core, L3 32 MiB shared; the study given 13 of the 15 cores",
                [(13, "the study's 13 cores (its affinity)"), (15, "the machine's 15 cores")]),
            "two sockets, both threads of 4 cores": (
                TWO_SOCKETS, TWO_SOCKETS_TABLE, [0, 1, 2, 3, 8, 9, 10, 11],
                "Intel(R) Xeon(R) CPU E5-2609: 8 cores, 2 hardware threads a core, 2 sockets, 2 "
                "NUMA nodes; L1d 32 KiB, L2 256 KiB, L3 10 MiB; the study given 8 of the 16 "
                "hardware threads on 4 of the 8 cores",
                [(4, "a socket's 4 cores"), (8, "the study's 8 hardware threads (its affinity), "
                                                "the machine's 8 cores"),
                 (16, "the machine's 16 hardware threads")]),
            "no table, no caches": (
                "CPU(s): 4\nSocket(s): 1\nCore(s) per socket: 4\n", "", range(4),
                "4 cores, 1 hardware thread a core, 1 socket; all 4 cores given to the study",
                [(4, "the machine's 4 cores")]),
            "no lscpu": ("", "", [0, 1], None, None),
        }
        for name, (summary, table, given, phrase, marks) in cases.items():
            with self.subTest(name):
                machine = topology.Topology(summary, table, set(given))
                if phrase is None:
                    # Only the processors of the affinity and of the machine are known.
                    self.assertRegex(machine.phrase(), r"^\d+ processors?; ")
                    self.assertEqual(machine.given_processors, 2)
                    continue
                self.assertEqual(machine.phrase(), phrase)
                self.assertEqual(machine.marks(), marks)

    def test_sizes_in_every_unit_that_lscpu_prints(self):
        cases = {"480 KiB (15 instances)": (32 << 10, 15),
                 "7.5 MiB (15 instances)": (512 << 10, 15), "32 MiB (1 instance)": (32 << 20, 1),
                 "32K": (32 << 10, None), "10240K": (10 << 20, None),
                 "1.5 GiB (2 instances)": (768 << 20, 2)}
        for value, expected in cases.items():
            with self.subTest(value):
                self.assertEqual(topology.cache_size(value), expected)


class FromLscpu(unittest.TestCase):
    def test_reads_lscpu_from_the_path_in_the_c_locale(self):
        with tempfile.TemporaryDirectory() as folder:
            write_program(folder, "lscpu", f"""[ "$LC_ALL" = C ] || exit 1
if [ "$1" = -p=CPU,CORE,SOCKET,NODE ]; then printf '%s' '{TWO_SOCKETS_TABLE}'
else printf '%s' '{TWO_SOCKETS}'; fi""", prologue="")
            path = os.environ.get("PATH", "")
            os.environ["PATH"] = folder + os.pathsep + path
            try:
                machine = topology.read_topology()
            finally:
                os.environ["PATH"] = path
        self.assertEqual((machine.cores, machine.hardware_threads, machine.sockets,
                          machine.numa_nodes), (8, 16, 2, 2))
        self.assertEqual(machine.given, sorted(os.sched_getaffinity(0)))


if __name__ == "__main__":
    unittest.main()
