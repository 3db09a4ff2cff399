#!/usr/bin/env python3
"""Installs the build as a user would, into a prefix with `cmake --install` and as the Debian
packages that `cpack -G DEB` makes, and runs what was installed; lintian, where it is installed,
must find no error and no warning in the packages."""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
BUILD = os.path.abspath(os.environ.get("BUCKET_SORT_BUILD_DIR", "build"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
# Whether the build has the distributed program; without the variable, whether it lies there.
WITH_MPI = os.environ.get("BUCKET_SORT_WITH_MPI",
                          "1" if os.path.exists(os.path.join(BUILD, "bucket_sort_mpi")) else "0") == "1"

DOC = "share/doc/bucket_sort"


def documents():
    """The documentation beside the README, as the source tree has it: every Markdown page and
    batch script of docs/, and the chart."""
    names = [os.path.relpath(path, SOURCE)
             for pattern in ("docs/*.md", "docs/*.sbatch")
             for path in glob.glob(os.path.join(SOURCE, pattern))]
    return {f"{DOC}/{name}" for name in names + ["docs/scaling.png"]}


# What each package holds under /usr, and a plain install under its prefix: no test and no
# benchmark.
MAIN_FILES = {
    "bin/bucket_sort",
    "bin/bucket_sort-scaling",
    "share/man/man1/bucket_sort.1.gz",
    "share/man/man1/bucket_sort-scaling.1.gz",
    f"{DOC}/README.md",
} | documents()
MPI_FILES = {"bin/bucket_sort_mpi", "share/man/man1/bucket_sort_mpi.1.gz"}
# A plain install carries the license beside the README; a package carries it in its copyright
# file, with its changelog and what lintian is to pass over.
PREFIX_ONLY_FILES = {f"{DOC}/LICENSE"}
MAIN_PACKAGE = "bucket-sort"
MPI_PACKAGE = "bucket-sort-mpi"


def debian_files(package):
    return {f"share/doc/{package}/copyright", f"share/doc/{package}/changelog.Debian.gz",
            f"share/lintian/overrides/{package}"}


# The report of 10 values on 4 threads; the Time line varies from run to run.
EXAMPLE_REPORT = re.compile(
    r"\n={46}\n"
    + "".join(f"Sorted 0 : {value}\n" for value in (1, 2, 3, 3, 5, 5, 6, 6, 7, 9))
    + r"Time : \d+\.\d{6} seconds\nNumbers : 10 \nProcesses : 4 \n")
# A relative link or image of a Markdown page: the target's file part.
MARKDOWN_LINK = re.compile(r"!?\[[^\]]*\]\((?!\w+:|#)([^)#\s]+)")


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=False, **options)


def files_under(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


class InstalledProgram:
    """Checks shared by every way of installing; `prefix` is where bin/ and share/ lie."""
    prefix = ""

    def programs(self):
        return sorted(os.listdir(os.path.join(self.prefix, "bin")))

    def test_the_program_runs_an_example(self):
        result = run(os.path.join(self.prefix, "bin", "bucket_sort"), "4", input="10\n")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, EXAMPLE_REPORT)

    def test_man_finds_the_page_of_every_program_from_the_prefix(self):
        environment = {key: value for key, value in os.environ.items() if key != "MANPATH"}
        searches = {
            "MANPATH": dict(environment, MANPATH=os.path.join(self.prefix, "share", "man")),
            "PATH": dict(environment,
                         PATH=os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"]),
        }
        for program in self.programs():
            page = os.path.join(self.prefix, "share", "man", "man1", program + ".1.gz")
            for name, search in searches.items():
                with self.subTest(program=program, search=name):
                    result = run("man", "-w", program, env=search)
                    self.assertEqual((result.returncode, result.stdout.strip()), (0, page),
                                     result.stderr)
            with self.subTest(program=program, read=page):
                result = run("man", "-l", page, env=dict(environment, MANWIDTH="80"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("EXIT STATUS", result.stdout)

    def test_every_link_of_the_documents_names_an_installed_file(self):
        doc = os.path.join(self.prefix, DOC)
        pages = [os.path.join(doc, "README.md")] + glob.glob(os.path.join(doc, "docs", "*.md"))
        for page in pages:
            with open(page, encoding="utf-8") as file:
                targets = MARKDOWN_LINK.findall(file.read())
            for target in targets:
                with self.subTest(page=os.path.relpath(page, doc), link=target):
                    self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(page), target)))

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

    def test_installs_the_programs_their_pages_and_documents_and_nothing_else(self):
        expected = MAIN_FILES | PREFIX_ONLY_FILES | (MPI_FILES if WITH_MPI else set())
        self.assertEqual(files_under(self.prefix), expected)
        for program in self.programs():
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", program), os.X_OK), program)


class DebianPackage(InstalledProgram, unittest.TestCase):
    """Every package, unpacked into one root as installing them all would."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        packages = os.path.join(cls.folder.name, "packages")
        result = run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                     "-B", packages)
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
        cls.root = os.path.join(cls.folder.name, "root")
        cls.prefix = os.path.join(cls.root, "usr")
        cls.paths, cls.fields, cls.contents = {}, {}, {}
        for path in sorted(glob.glob(os.path.join(packages, "*.deb"))):
            fields = run("dpkg-deb", "--field", path, "Package", "Version", "Depends").stdout
            package = re.search(r"^Package: (\S+)$", fields, re.M).group(1)
            cls.paths[package] = path
            cls.fields[package] = dict(re.findall(r"^(\w+): (.*)$", fields, re.M))
            # Lines as `ls -l` gives them; files and links, not folders.
            listing = run("dpkg-deb", "--contents", path).stdout.splitlines()
            cls.contents[package] = {os.path.relpath(line.split()[5], "./usr")
                                     for line in listing if not line.startswith("d")}
            subprocess.run(["dpkg-deb", "-x", path, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def expected_contents(self):
        expected = {MAIN_PACKAGE: MAIN_FILES | debian_files(MAIN_PACKAGE)}
        if WITH_MPI:
            expected[MPI_PACKAGE] = MPI_FILES | debian_files(MPI_PACKAGE)
        return expected

    def test_each_package_holds_its_programs_pages_and_documents(self):
        self.assertEqual(self.contents, self.expected_contents())

    def test_depends_on_the_openmp_runtime_it_loads_and_only_the_mpi_package_on_open_mpi(self):
        # The package of the shared OpenMP runtime the program loads, if it loads one: libgomp1
        # for GNU's, libomp5 for LLVM's; none where GNU's is linked into the program.
        program = os.path.join(self.prefix, "bin", "bucket_sort")
        needed = run("objdump", "-p", program).stdout
        depends = self.fields[MAIN_PACKAGE].get("Depends", "")
        for library, package in [("libgomp.so", "libgomp1"), ("libomp.so", "libomp5")]:
            with self.subTest(library):
                if re.search(rf"NEEDED\s+{re.escape(library)}", needed):
                    self.assertRegex(depends, rf"\b{package}")
                else:
                    self.assertNotRegex(depends, rf"\b{package}")
        for package, fields in self.fields.items():
            with self.subTest(package):
                if package == MPI_PACKAGE:
                    self.assertRegex(fields.get("Depends", ""), r"\blibopenmpi")
                else:
                    self.assertNotRegex(fields.get("Depends", ""), r"openmpi")

    def test_the_changelog_of_each_package_opens_with_its_version(self):
        for package, fields in self.fields.items():
            with self.subTest(package):
                changelog = os.path.join(self.prefix, "share", "doc", package, "changelog.Debian.gz")
                with gzip.open(changelog, "rt", encoding="utf-8") as file:
                    latest = re.match(r"bucket-sort \(([^)]+)\)", file.readline())
                self.assertIsNotNone(latest, "the changelog does not open with an entry")
                self.assertEqual(latest.group(1), fields["Version"])

    def test_the_copyright_file_of_each_package_gives_the_license(self):
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as file:
            license_text = file.read()
        holders = re.search(r"^Copyright (.+)$", license_text, re.M).group(1)
        permission = license_text.split(f"Copyright {holders}\n", 1)[1].split()
        for package in self.fields:
            with self.subTest(package):
                path = os.path.join(self.prefix, "share", "doc", package, "copyright")
                with open(path, encoding="utf-8") as file:
                    copyright_text = file.read()
                self.assertRegex(copyright_text, r"^Format: https://www\.debian\.org/doc/"
                                 r"packaging-manuals/copyright-format/1\.0/\n")
                self.assertIn(f"\nCopyright: {holders}\n", copyright_text)
                paragraph = copyright_text.split("\n\nLicense: Expat\n", 1)[1]
                words = [word for word in paragraph.split() if word != "."]
                self.assertEqual(words, permission)

    @unittest.skipUnless(shutil.which("file"), "file tells stripped programs")
    def test_the_programs_are_stripped(self):
        for program in self.programs():
            with self.subTest(program):
                result = run("file", "-b", os.path.join(self.prefix, "bin", program))
                if "ELF" in result.stdout:
                    self.assertRegex(result.stdout, r", stripped\b")

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error_and_no_warning(self):
        result = run("lintian", "--fail-on", "error,warning", *self.paths.values())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
