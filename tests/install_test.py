#!/usr/bin/env python3
"""Installs the build as a user would, into a prefix with `cmake --install` and as the Debian
package that `cpack -G DEB` makes, and runs what was installed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(os.environ.get("BUCKET_SORT_BUILD_DIR", "build"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")

# Everything that is installed, and nothing else: no test and no benchmark.
INSTALLED_FILES = {
    "bin/bucket_sort",
    "bin/bucket_sort-scaling",
    "share/man/man1/bucket_sort.1",
    "share/doc/bucket_sort/README.md",
    "share/doc/bucket_sort/docs/scaling.png",
}
# Installed only where the distributed program is built.
OPTIONAL_FILES = {"bin/bucket_sort_mpi"}
MAIN_PACKAGE = "bucket-sort"
MPI_PACKAGE = "bucket-sort-mpi"

# The report of 10 values on 4 threads; the Time line varies from run to run.
EXAMPLE_REPORT = re.compile(
    r"\n={46}\n"
    + "".join(f"Sorted 0 : {value}\n" for value in (1, 2, 3, 3, 5, 5, 6, 6, 7, 9))
    + r"Time : \d+\.\d{6} seconds\nNumbers : 10 \nProcesses : 4 \n")


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=False, **options)


def files_under(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


class InstalledProgram:
    """Checks shared by every way of installing; `prefix` is where bin/ and share/ lie."""
    prefix = ""

    def test_the_program_runs_an_example(self):
        result = run(os.path.join(self.prefix, "bin", "bucket_sort"), "4", input="10\n")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, EXAMPLE_REPORT)

    def test_man_finds_the_page_from_the_prefix(self):
        page = os.path.join(self.prefix, "share", "man", "man1", "bucket_sort.1")
        environment = {key: value for key, value in os.environ.items() if key != "MANPATH"}
        searches = {
            "MANPATH": dict(environment, MANPATH=os.path.join(self.prefix, "share", "man")),
            "PATH": dict(environment,
                         PATH=os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"]),
        }
        for name, search in searches.items():
            with self.subTest(name):
                result = run("man", "-w", "bucket_sort", env=search)
                self.assertEqual((result.returncode, result.stdout.strip()), (0, page),
                                 result.stderr)
        result = run("man", "-l", page, env=dict(environment, MANWIDTH="80"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("EXIT STATUS", result.stdout)

    @unittest.skipUnless(shutil.which("gnuplot"), "the study needs gnuplot before it runs")
    def test_the_study_runs_the_program_beside_it(self):
        with tempfile.TemporaryDirectory() as out:
            result = run(sys.executable, os.path.join(self.prefix, "bin", "bucket_sort-scaling"),
                         "--counts", "40", "--threads", "1,3", "--repeats", "1", "--out", out,
                         cwd=out)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.isfile(os.path.join(out, "scaling.csv")))


class InstallIntoAPrefix(InstalledProgram, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.prefix = cls.folder.name
        result = run(CMAKE, "--install", BUILD, "--prefix", cls.prefix)
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_installs_the_program_its_study_page_and_documents_and_nothing_else(self):
        installed = files_under(self.prefix)
        self.assertEqual(installed - OPTIONAL_FILES, INSTALLED_FILES)
        for program in ("bin/bucket_sort", "bin/bucket_sort-scaling"):
            self.assertTrue(os.access(os.path.join(self.prefix, program), os.X_OK), program)


class DebianPackage(InstalledProgram, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        packages = os.path.join(cls.folder.name, "packages")
        result = run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                     "-B", packages)
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
        cls.depends = {}
        cls.root = os.path.join(cls.folder.name, "root")
        for name in sorted(os.listdir(packages)):
            if name.endswith(".deb"):
                path = os.path.join(packages, name)
                fields = run("dpkg-deb", "--field", path, "Package", "Depends").stdout
                package = re.search(r"^Package: (\S+)$", fields, re.M).group(1)
                depends = re.search(r"^Depends: (.*)$", fields, re.M)
                cls.depends[package] = depends.group(1) if depends else ""
                if package == MAIN_PACKAGE:
                    subprocess.run(["dpkg-deb", "-x", path, cls.root], check=True)
        cls.prefix = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_holds_the_program_its_study_page_and_documents(self):
        self.assertIn(MAIN_PACKAGE, self.depends)
        self.assertEqual(files_under(self.prefix), INSTALLED_FILES)

    def test_depends_on_the_openmp_runtime_and_only_the_mpi_package_on_open_mpi(self):
        # libgomp1 for g++'s runtime, libomp5 for LLVM's.
        self.assertRegex(self.depends.get(MAIN_PACKAGE, ""), r"\blib(gomp1|omp5)")
        self.assertLessEqual(set(self.depends), {MAIN_PACKAGE, MPI_PACKAGE})
        for package, depends in self.depends.items():
            with self.subTest(package):
                if package == MPI_PACKAGE:
                    self.assertRegex(depends, r"\blibopenmpi")
                else:
                    self.assertNotRegex(depends, r"openmpi")


if __name__ == "__main__":
    unittest.main()
