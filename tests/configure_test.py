#!/usr/bin/env python3
"""Configures scratch builds of the source tree with MPI out of sight, then again with it in
sight, as after installing it: the second configure must find it and the build then gains
bucket_sort_mpi. Each configure says in one status line whether bucket_sort_mpi will be built
and, if not, why. Where this machine has no MPI, only the status lines are checked. A configure
without GoogleTest or Google Benchmark names the package that it lacks."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# The enclosing build's compiler and generator; whether it looked for MPI and found it ("1" or
# "0"; empty where it did not look, and either outcome is then this machine's); the files that
# MPI is made of (its compiler wrapper, launcher, header and libraries), separated by colons.
COMPILER = os.environ.get("CMAKE_CXX_COMPILER", "c++")
GENERATOR = os.environ.get("CMAKE_GENERATOR", "Unix Makefiles")
MPI_FOUND = os.environ.get("BUCKET_SORT_MPI_FOUND", "")
MPI_PARTS = [part for part in os.environ.get("BUCKET_SORT_MPI_PARTS", "").split(":") if part]
MPI_LAUNCHER = os.environ.get("MPIEXEC_EXECUTABLE", "")

STATUS_LINE = re.compile(r"^-- bucket_sort_mpi will (?:be built: .*|not be built: (.*))$", re.M)
NOT_FOUND = "no MPI implementation found"

# Runs a command with every file before "--" covered by /dev/null, in a mount namespace of its
# own: there, the MPI that the enclosing build found is not installed.
HIDING_SCRIPT = r"""
set -e
while [ "$1" != -- ]; do mount --bind /dev/null "$1"; shift; done
shift
exec "$@"
"""


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=False, **options)


def mount_namespace_command():
    """The arguments that start a command in a mount namespace of its own, or None where this user
    cannot have one."""
    if shutil.which("unshare") is None:
        return None
    for command in (["unshare", "--mount", "--propagation", "private"],
                  ["unshare", "--mount", "--propagation", "private", "--map-root-user"]):
        if run(*command, "true").returncode == 0:
            return command
    return None


class MpiIsLookedForAtEveryConfigure(unittest.TestCase):
    def setUp(self):
        if os.environ.get("BUCKET_SORT_EMULATED"):
            self.skipTest("a cross build takes the target's MPI from its root, not this "
                          "machine's from where it is installed")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.build = os.path.join(self.folder, "build")

    def configure(self, *arguments, prefix=()):
        """Configures the scratch build and returns its status line's reason for not building
        bucket_sort_mpi, or None when it will be built."""
        result = run(*prefix, CMAKE, "-S", SOURCE, "-B", self.build, "-G", GENERATOR,
                     f"-DCMAKE_CXX_COMPILER={COMPILER}", "-DBUCKET_SORT_BUILD_TESTS=OFF",
                     "-DBUCKET_SORT_BUILD_BENCHMARKS=OFF", *arguments)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = STATUS_LINE.findall(result.stdout)
        self.assertEqual(len(lines), 1, f"expected one status line about bucket_sort_mpi:\n"
                                        f"{result.stdout}")
        return lines[0] or None

    def assert_builds_bucket_sort_mpi(self):
        result = run(CMAKE, "--build", self.build, "--parallel", "2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        version = run(os.path.join(self.build, "bucket_sort_mpi"), "--version")
        self.assertEqual((version.returncode, version.stdout.split()[0]), (0, "bucket_sort_mpi"))

    def assert_found_once_in_sight(self, *arguments):
        """The configure after MPI comes into sight, and the build after it."""
        reason = self.configure(*arguments)
        if MPI_FOUND == "0" or (MPI_FOUND == "" and reason is not None):
            self.assertRegex(reason or "", NOT_FOUND)
            return
        self.assertIsNone(reason)
        self.assert_builds_bucket_sort_mpi()

    def test_found_once_no_longer_disabled(self):
        reason = self.configure("-DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON")
        self.assertEqual(reason, "CMAKE_DISABLE_FIND_PACKAGE_MPI is ON")
        self.assert_found_once_in_sight("-DCMAKE_DISABLE_FIND_PACKAGE_MPI=OFF")

    def test_found_once_installed_after_a_configure_that_looked_for_it(self):
        # The search that failed leaves its results in the cache, which the next must not trust.
        if MPI_FOUND != "1":
            self.skipTest("this build found no MPI to hide")
        namespace = mount_namespace_command()
        if namespace is None:
            self.skipTest("no mount namespace of its own to hide MPI in")
        hidden = [os.path.realpath(part) for part in MPI_PARTS]
        prefix = [*namespace, "sh", "-c", HIDING_SCRIPT, "sh", *hidden, "--"]
        reason = self.configure(prefix=prefix)
        if reason is None:
            self.skipTest("another MPI implementation is in sight where this one is hidden")
        self.assertRegex(reason, NOT_FOUND)
        self.assert_found_once_in_sight()
        cache = run(CMAKE, "-LA", "-N", self.build).stdout
        launcher = re.search(r"^MPIEXEC_EXECUTABLE:FILEPATH=(.*)$", cache, re.M).group(1)
        self.assertEqual(os.path.realpath(launcher), os.path.realpath(MPI_LAUNCHER),
                         "the launcher is not the one of the MPI found")

    def test_turned_off_not_built_and_turned_on_looked_for(self):
        self.assertEqual(self.configure("-DBUCKET_SORT_BUILD_MPI=OFF"),
                         "BUCKET_SORT_BUILD_MPI is OFF")
        reason = self.configure("-DBUCKET_SORT_BUILD_MPI=ON")
        if MPI_FOUND == "1" or (MPI_FOUND == "" and reason is None):
            self.assertIsNone(reason)
        else:
            self.assertRegex(reason or "", NOT_FOUND)


class MissingTestAndBenchmarkLibrariesAreNamed(unittest.TestCase):
    """A configure that asks for the tests or the benchmarks without their library stops with
    one message that names the Debian package and the switch that builds without them."""

    def test_each_names_its_package_and_switch(self):
        # Each configure asks for the one library alone: the other's part is switched off.
        cases = (("GTest", "libgtest-dev", "-DBUCKET_SORT_BUILD_TESTS=OFF",
                  "-DBUCKET_SORT_BUILD_BENCHMARKS=OFF"),
                 ("benchmark", "libbenchmark-dev", "-DBUCKET_SORT_BUILD_BENCHMARKS=OFF",
                  "-DBUCKET_SORT_BUILD_TESTS=OFF"))
        for package, debian_package, switch, other_off in cases:
            with self.subTest(package), tempfile.TemporaryDirectory() as folder:
                result = run(CMAKE, "-S", SOURCE, "-B", folder, "-G", GENERATOR,
                             f"-DCMAKE_CXX_COMPILER={COMPILER}", "-DBUCKET_SORT_BUILD_MPI=OFF",
                             other_off, f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=ON")
                self.assertNotEqual(result.returncode, 0, result.stdout)
                # CMake wraps the message's lines.
                message = " ".join(result.stderr.split())
                self.assertIn(f"apt-get install {debian_package}", message)
                self.assertIn(switch, message)


if __name__ == "__main__":
    unittest.main()
