#!/usr/bin/env python3
"""Installs the build as a user would, into a prefix with `cmake --install`, as the Debian
packages that `cpack -G DEB` makes and as the RPM packages that `cpack -G RPM` makes, and runs
what was installed; lintian and rpmlint must find no error and no warning in the packages. A tool
that is not installed skips its tests, except in CI, whose .ci/run installs them all.

BUCKET_SORT_BUILD_DIR may be a cross build's (cmake/cross-linux.cmake): its packages are for the
target's architecture, and its programs run where binfmt_misc hands them to qemu-user, the tests
that start them being skipped elsewhere (scripts/cross_packages runs them so)."""
import errno
import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

from tools import need

# What the tests share with the scaling study and the benchmarks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
import bucket_sort_runs

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
BUILD = os.path.abspath(os.environ.get("BUCKET_SORT_BUILD_DIR", "build"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
# Whether the build has the distributed program; without the variable, whether it lies there.
WITH_MPI = os.environ.get("BUCKET_SORT_WITH_MPI",
                          "1" if os.path.exists(os.path.join(BUILD, "bucket_sort_mpi")) else "0") == "1"
# The sanitizers the build carries (BUCKET_SORT_SANITIZER), if any.
SANITIZER = os.environ.get("BUCKET_SORT_SANITIZER", "")
# The project's version; without the variable, the one the built program gives.
VERSION = os.environ.get("BUCKET_SORT_VERSION") or subprocess.run(
    [os.path.join(BUILD, "bucket_sort"), "--version"], capture_output=True, text=True,
    check=True).stdout.split()[-1]

# The documentation folder, named after the package that holds it in every kind of install.
DOC = "share/doc/bucket-sort"
# The folder of the module that the scaling study imports, the package's own.
STUDY_MODULE_FOLDER = "share/bucket-sort"
# The reference sort that the study runs beside the program, in the package's own folder of
# programs that are not commands.
REFERENCE_SORT = "libexec/bucket-sort/reference_sort"
# The folders of the installed programs.
PROGRAM_FOLDERS = ("bin/", "libexec/")


def documents():
    """The documentation beside the README, as the source tree has it: every Markdown page,
    batch script and chart of docs/."""
    names = [os.path.relpath(path, SOURCE)
             for pattern in ("docs/*.md", "docs/*.sbatch", "docs/*.png")
             for path in glob.glob(os.path.join(SOURCE, pattern))]
    return {f"{DOC}/{name}" for name in names}


def study_package():
    """The scaling study's package, every module of scripts/scaling_study."""
    return {f"{STUDY_MODULE_FOLDER}/scaling_study/{os.path.basename(path)}"
            for path in glob.glob(os.path.join(SOURCE, "scripts", "scaling_study", "*.py"))}


# What each package holds under /usr, and a plain install under its prefix: no test and no
# benchmark.
MAIN_FILES = {
    "bin/bucket_sort",
    "bin/bucket_sort-scaling",
    f"{STUDY_MODULE_FOLDER}/bucket_sort_runs.py",
    REFERENCE_SORT,
    "share/man/man1/bucket_sort.1.gz",
    "share/man/man1/bucket_sort-scaling.1.gz",
    f"{DOC}/README.md",
} | documents() | study_package()
MPI_FILES = {"bin/bucket_sort_mpi", "share/man/man1/bucket_sort_mpi.1.gz"}
# A plain install carries the license beside the README, and the module file for Lmod and
# Environment Modules (tests/module_test.py loads it); a Debian package carries the license in
# its copyright file, with its changelog and what lintian is to pass over, an RPM package in
# /usr/share/licenses, with its changelog in its header.
PREFIX_ONLY_FILES = {f"{DOC}/LICENSE", f"share/modulefiles/bucket-sort/{VERSION}"}
MAIN_PACKAGE = "bucket-sort"
MPI_PACKAGE = "bucket-sort-mpi"
# The packages of this build that each package depends on, at its own version: the MPI
# package's page points to the README and to bucket_sort(1), which bucket-sort holds.
SIBLING_DEPENDENCIES = {MAIN_PACKAGE: set(), MPI_PACKAGE: {MAIN_PACKAGE}}


def debian_files(package):
    return {f"share/doc/{package}/copyright", f"share/doc/{package}/changelog.Debian.gz",
            f"share/lintian/overrides/{package}"}


def rpm_files(package):
    return {f"share/licenses/{package}/LICENSE"}


def expected_packages():
    """The packages the build makes, each with the files that both kinds of package hold."""
    expected = {MAIN_PACKAGE: MAIN_FILES}
    if WITH_MPI:
        expected[MPI_PACKAGE] = MPI_FILES
    return expected


# The report of 10 values on 4 threads; the Time line varies from run to run.
EXAMPLE_REPORT = re.compile(
    re.escape(bucket_sort_runs.opening_lines([1, 2, 3, 3, 5, 5, 6, 6, 7, 9]))
    + bucket_sort_runs.TIME_LINE.pattern + re.escape(bucket_sort_runs.closing_lines(10, 4)))
# A relative link or image of a Markdown page: the target's file part.
MARKDOWN_LINK = re.compile(r"!?\[[^\]]*\]\((?!\w+:|#)([^)#\s]+)")
# The documentation folder that a manual page sends its reader to, under the prefix.
PAGE_DOCUMENTATION_FOLDER = re.compile(r"\b(share/doc/[\w.+-]+)")


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=False, **options)


def page_documentation_folder(page):
    """The documentation folder that the manual page PAGE names, as man shows it."""
    result = run("man", "--nh", "-l", page, env=dict(os.environ, LC_ALL="C", MANWIDTH="1000"))
    found = PAGE_DOCUMENTATION_FOLDER.search(result.stdout)
    if result.returncode != 0 or not found:
        raise AssertionError(f"{page} names no documentation folder:\n{result.stderr}")
    return found.group(1)


def files_under(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


PACKAGES = tempfile.TemporaryDirectory()
MADE = {}


def made_packages(generator):
    """The packages that `cpack -G GENERATOR` makes of the build, made once for every test that
    asks: each package's name and its file."""
    if generator not in MADE:
        folder = os.path.join(PACKAGES.name, generator)
        result = run(CPACK, "-G", generator, "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                     "-B", folder)
        if result.returncode != 0:
            raise AssertionError(f"cpack -G {generator} failed:\n{result.stdout}{result.stderr}")
        MADE[generator] = {}
        extension = ".deb" if generator == "DEB" else ".rpm"
        for path in sorted(glob.glob(os.path.join(folder, "*" + extension))):
            if generator == "DEB":
                name = run("dpkg-deb", "--field", path, "Package").stdout.strip()
            else:
                name = run("rpm", "-qp", "--qf", "%{NAME}", path).stdout.strip()
            MADE[generator][name] = path
    return MADE[generator]


# What a program of an ordinary build loads: the C library, the OpenMP runtime where it is not
# linked in, and Open MPI's library.
LIBRARIES_A_PROGRAM_MAY_LOAD = re.compile(r"lib[cm]\.so\.6|lib(?:gomp|omp)\.so(?:\.\d+)?"
                                          r"|libmpi\.so\.\d+")


def needed_libraries(program):
    """The sonames of the shared libraries that PROGRAM asks the loader for. readelf, unlike
    objdump, reads the programs of every processor."""
    dynamic = run("readelf", "--dynamic", "--wide", program).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic))


def machine(path):
    """What of an ELF file's header says which processor and ABI it is for."""
    header = run("readelf", "--file-header", path).stdout
    return re.findall(r"^\s*((?:Class|Data|Machine|Flags):.*)$", header, re.M)


def owning_package(soname, architecture):
    """The Debian package that holds the shared library soname where the loader of the Debian
    ARCHITECTURE finds it, in that architecture's multiarch folders (ldconfig's cache lists
    this machine's own architecture alone)."""
    multiarch = run("dpkg-architecture", "-a", architecture, "-qDEB_HOST_MULTIARCH").stdout.strip()
    found = [path for path in (f"/lib/{multiarch}/{soname}", f"/usr/lib/{multiarch}/{soname}")
             if os.path.exists(path)]
    if not found:
        raise AssertionError(f"the loader of {architecture} does not find {soname}")
    # With /usr merged into /, dpkg knows each file under the one path its package gave.
    for path in (found[0], os.path.realpath(found[0])):
        for candidate in (path, path.removeprefix("/usr"), "/usr" + path):
            owner = run("dpkg", "-S", candidate)
            if owner.returncode == 0:
                return owner.stdout.split(":")[0]
    raise AssertionError(f"no package holds {found[0]}")


def debian_contents(path):
    """The files and links of a Debian package, not its folders, relative to /usr."""
    listing = run("dpkg-deb", "--contents", path).stdout.splitlines()
    return {os.path.relpath(line.split()[5], "./usr")
            for line in listing if not line.startswith("d")}


def debian_dependencies(path):
    """The package names of a Debian package's Depends and Recommends."""
    fields = run("dpkg-deb", "--field", path, "Depends", "Recommends").stdout
    return set(re.findall(r"(?:^\w+:|[,|])\s*([a-z0-9][a-z0-9+.-]+)", fields, re.M))


class InstalledProgram:
    """Checks shared by every way of installing; `prefix` is where bin/ and share/ lie."""
    prefix = ""

    def programs(self):
        return sorted(os.listdir(os.path.join(self.prefix, "bin")))

    def need_to_start_the_program(self):
        """Skips the test where this machine cannot start the installed bucket_sort: a cross
        build's, without a binfmt_misc entry that hands it to qemu-user."""
        try:
            run(os.path.join(self.prefix, "bin", "bucket_sort"), "--version")
        except OSError as error:
            if error.errno != errno.ENOEXEC:
                raise
            raise unittest.SkipTest("bucket_sort is for another processor, and no binfmt_misc "
                                    "entry hands it to qemu-user") from error

    def test_the_program_runs_an_example(self):
        self.need_to_start_the_program()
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

    def test_every_page_names_the_installed_documentation_folder(self):
        for program in self.programs():
            with self.subTest(program):
                page = os.path.join(self.prefix, "share", "man", "man1", program + ".1.gz")
                folder = page_documentation_folder(page)
                self.assertEqual(folder, DOC)
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, folder, "README.md")))

    def test_the_programs_give_their_version(self):
        self.need_to_start_the_program()
        for path in ["bin/bucket_sort", "bin/bucket_sort-scaling", REFERENCE_SORT]:
            with self.subTest(path):
                result = run(os.path.join(self.prefix, path), "--version")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, f"{os.path.basename(path)} {VERSION}\n", ""))

    def test_the_study_runs_the_program_beside_it(self):
        need("gnuplot", "gnuplot-nox")  # the study draws its chart before it ends
        self.need_to_start_the_program()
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


def target_packages_missing():
    """Why a cross build's packages cannot be made on this machine, or None: dpkg-shlibdeps names
    the packages of the libraries that the programs load from dpkg's database, which must then
    hold the target's C library and, with bucket_sort_mpi, Open MPI's. The cross check takes
    Open MPI from an unpacked root instead, since libopenmpi-dev of another architecture cannot
    be installed beside this machine's; scripts/cross_packages checks the packages of a build
    without it."""
    with open(os.path.join(BUILD, "CPackConfig.cmake"), encoding="utf-8") as config:
        found = re.search(r'^set\(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "(.+)"\)$', config.read(),
                          re.M)
    if not found:
        return None
    for package in ["libc6"] + (["libopenmpi3"] if WITH_MPI else []):
        status = run("dpkg-query", "-W", "-f", "${db:Status-Status}", f"{package}:{found[1]}")
        if status.stdout != "installed":
            return f"dpkg holds no {package}:{found[1]}, whose package dpkg-shlibdeps would name"
    return None


class PackagedProgram(InstalledProgram):
    """Checks shared by both kinds of package, unpacked into `root`. Each kind gives, for a
    package of the build, its files relative to /usr (`package_files`), those it marks as its
    documentation (`documentation_files`) and the packages of the build it depends on at their
    own version (`sibling_dependencies`)."""

    def test_each_package_keeps_its_documentation_in_a_folder_named_after_it(self):
        for package in expected_packages():
            with self.subTest(package):
                documentation = self.documentation_files(package)
                if package == MAIN_PACKAGE:
                    self.assertIn(f"{DOC}/README.md", documentation)
                outside = {path for path in documentation
                           if not path.startswith(f"share/doc/{package}/")}
                self.assertEqual(outside, set())

    def test_depends_on_the_packages_of_its_own_version_that_its_pages_point_to(self):
        for package in expected_packages():
            with self.subTest(package):
                siblings = self.sibling_dependencies(package)
                self.assertEqual(siblings, SIBLING_DEPENDENCIES[package])
                # The package and those it depends on hold the README each of its pages names.
                installed = set(self.package_files(package))
                for sibling in siblings:
                    installed |= self.package_files(sibling)
                for path in self.package_files(package):
                    if path.startswith("share/man/"):
                        folder = page_documentation_folder(os.path.join(self.prefix, path))
                        self.assertIn(f"{folder}/README.md", installed, path)

    def test_the_programs_are_stripped(self):
        need("file", "file")
        for program in [os.path.join("bin", name) for name in self.programs()] + [REFERENCE_SORT]:
            with self.subTest(program):
                result = run("file", "-b", os.path.join(self.prefix, program))
                if "ELF" in result.stdout:
                    self.assertRegex(result.stdout, r", stripped\b")


class DebianPackage(PackagedProgram, unittest.TestCase):
    """Every package, unpacked into one root as installing them all would."""

    @classmethod
    def setUpClass(cls):
        if missing := target_packages_missing():
            raise unittest.SkipTest(missing)
        need("dpkg-shlibdeps", "dpkg-dev")  # cpack -G DEB runs it
        cls.paths = made_packages("DEB")
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.folder.name, "root")
        cls.prefix = os.path.join(cls.root, "usr")
        cls.fields, cls.contents = {}, {}
        for package, path in cls.paths.items():
            fields = run("dpkg-deb", "--field", path, "Package", "Version", "Architecture",
                         "Depends").stdout
            cls.fields[package] = dict(re.findall(r"^(\w+): (.*)$", fields, re.M))
            cls.contents[package] = debian_contents(path)
            subprocess.run(["dpkg-deb", "-x", path, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def package_files(self, package):
        return self.contents[package]

    def documentation_files(self, package):
        return {path for path in self.contents[package] if path.startswith("share/doc/")}

    def sibling_dependencies(self, package):
        """The packages of the build that Depends names, each at exactly its own version; a
        package of the build named otherwise is given as its clause."""
        siblings = set()
        for clause in self.fields[package].get("Depends", "").split(","):
            clause = clause.strip()
            if clause.split(" ")[0] in self.fields:
                exact = re.fullmatch(r"(\S+) \(= (\S+)\)", clause)
                if exact and exact.group(2) == self.fields[exact.group(1)]["Version"]:
                    clause = exact.group(1)
                siblings.add(clause)
        return siblings

    def test_each_package_holds_its_programs_pages_and_documents(self):
        expected = {package: files | debian_files(package)
                    for package, files in expected_packages().items()}
        self.assertEqual(self.contents, expected)

    def test_depends_on_the_openmp_runtime_it_loads_and_only_the_mpi_package_on_open_mpi(self):
        # The package of the shared OpenMP runtime the program loads, if it loads one: libgomp1
        # for GNU's, libomp5 for LLVM's; none where GNU's is linked into the program.
        needed = needed_libraries(os.path.join(self.prefix, "bin", "bucket_sort"))
        depends = self.fields[MAIN_PACKAGE].get("Depends", "")
        for library, package in [("libgomp.so", "libgomp1"), ("libomp.so", "libomp5")]:
            with self.subTest(library):
                if any(soname.startswith(library) for soname in needed):
                    self.assertRegex(depends, rf"\b{package}")
                else:
                    self.assertNotRegex(depends, rf"\b{package}")
        for package, fields in self.fields.items():
            with self.subTest(package):
                if package == MPI_PACKAGE:
                    self.assertRegex(fields.get("Depends", ""), r"\blibopenmpi")
                else:
                    self.assertNotRegex(fields.get("Depends", ""), r"openmpi")

    def test_depends_on_the_c_library_and_on_the_packages_of_the_libraries_it_loads_alone(self):
        # Built without exceptions, the programs load no C++ runtime library: beside the C
        # library, only the OpenMP runtime where it is not linked in, Open MPI's library, and in a
        # sanitizer's build the sanitizer's runtime. Each package depends on the packages of what
        # its programs load, and for the MPI package also on Open MPI's launcher and bucket-sort.
        for package, fields in self.fields.items():
            with self.subTest(package):
                names = {re.match(r"[^\s(]+", clause.strip()).group(0)
                         for clause in fields.get("Depends", "").split(",") if clause.strip()}
                loaded = set()
                for path in expected_packages()[package]:
                    program = os.path.join(self.prefix, path)
                    with open(program, "rb") as file:
                        is_elf = path.startswith(PROGRAM_FOLDERS) and file.read(4) == b"\x7fELF"
                    if is_elf:
                        loaded |= needed_libraries(program)
                if not SANITIZER:
                    self.assertEqual({soname for soname in loaded
                                      if not LIBRARIES_A_PROGRAM_MAY_LOAD.fullmatch(soname)}, set())
                expected = {"libc6"} | SIBLING_DEPENDENCIES[package] | {
                    owning_package(soname, fields["Architecture"]) for soname in loaded
                    if soname not in ("libc.so.6", "libm.so.6")}
                if package == MPI_PACKAGE:
                    expected.add("openmpi-bin")
                self.assertEqual(names, expected)

    def test_the_architecture_is_that_of_the_programs_it_holds(self):
        # The C library of the package's architecture, where its multiarch folder holds it, is
        # for the processor and ABI of the programs: a cross build's packages are not this
        # machine's.
        for package, fields in self.fields.items():
            with self.subTest(package):
                multiarch = run("dpkg-architecture", "-a", fields["Architecture"],
                                "-qDEB_HOST_MULTIARCH").stdout.strip()
                libc = machine(f"/lib/{multiarch}/libc.so.6")
                self.assertTrue(libc, f"no C library of {fields['Architecture']}")
                programs = [path for path in self.contents[package]
                            if path.startswith(PROGRAM_FOLDERS)]
                for path in programs:
                    program = os.path.join(self.prefix, path)
                    with open(program, "rb") as file:
                        if file.read(4) == b"\x7fELF":
                            self.assertEqual(machine(program), libc, path)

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
                tokens = [token for token in paragraph.split() if token != "."]
                self.assertEqual(tokens, permission)

    def test_lintian_finds_no_error_and_no_warning(self):
        need("lintian", "lintian")
        result = run("lintian", "--fail-on", "error,warning", *self.paths.values())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


# A requirement that rpmbuild derives, and that a Red Hat-family system resolves by what its
# packages provide, whatever their names: a shared library's soname (with a symbol version),
# a loader feature, rpm's own features, or an interpreter's path.
DERIVED_REQUIREMENT = re.compile(
    r"(?P<soname>lib[\w.+-]+\.so(?:\.\d+)*)\((?P<version>[\w.]*)\)\(64bit\)"
    r"|rtld\(GNU_HASH\)|rpmlib\([\w-]+\) <= [\w.-]+|(?P<path>/usr/bin/[\w.+-]+)")


class RpmPackage(PackagedProgram, unittest.TestCase):
    """Every RPM package, unpacked into one root by `rpm --root ROOT --nodeps -i` (with
    --ignorearch, for a cross build's)."""

    @classmethod
    def setUpClass(cls):
        if missing := target_packages_missing():
            raise unittest.SkipTest(missing)
        need("rpmbuild", "rpm")  # cpack -G RPM runs it
        cls.rpm = need("rpm", "rpm")
        cls.paths = made_packages("RPM")
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.folder.name, "root")
        cls.prefix = os.path.join(cls.root, "usr")
        os.mkdir(cls.root)
        result = run(cls.rpm, "--root", cls.root, "--dbpath", "/var/lib/rpm", "--nodeps",
                     "--ignorearch", "-i", *cls.paths.values())
        if result.returncode != 0:
            raise AssertionError(f"rpm -i failed:\n{result.stdout}{result.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def query(self, package, *options):
        return run(self.rpm, "-qp", *options, self.paths[package]).stdout

    def contents(self, package):
        """The files and links of the package, and the folders it owns, relative to /usr."""
        files, folders = set(), set()
        for line in self.query(package, "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]").splitlines():
            mode, path = line.split(" ", 1)
            (folders if mode.startswith("d") else files).add(os.path.relpath(path, "/usr"))
        return files, folders

    def requirements(self, package):
        return self.query(package, "--requires").splitlines()

    def package_files(self, package):
        return self.contents(package)[0]

    def documentation_files(self, package):
        """What the package marks as documentation (rpm -qd), less the manual pages."""
        marked = self.query(package, "--docfiles").split()
        return {os.path.relpath(path, "/usr") for path in marked
                if not path.startswith("/usr/share/man/")}

    def sibling_dependencies(self, package):
        """The packages of the build that a requirement names, each where the requirement is
        one of that package's own Provides (NAME(ARCH) = VERSION-RELEASE, say); a package of
        the build required otherwise is given as its requirement."""
        siblings = set()
        for requirement in self.requirements(package):
            name = re.match(r"[^\s(]+", requirement).group(0)
            if name in self.paths:
                provides = self.query(name, "--provides").splitlines()
                exact = " = " in requirement and requirement in provides
                siblings.add(name if exact else requirement)
        return siblings

    def sibling_provides(self):
        """What the packages of the build provide, as a requirement of another would name it."""
        return {line for package in self.paths
                for line in self.query(package, "--provides").splitlines()}

    def test_the_architecture_is_rpms_name_of_the_debian_packages(self):
        # Debian's names of the architectures that cmake/cross-linux.cmake builds for, and
        # this machine's, with rpm's (rpmbuild --target).
        rpm_names = {"amd64": "x86_64", "arm64": "aarch64", "armel": "armv5tel",
                     "armhf": "armv7hl", "i386": "i686", "mips64el": "mips64el",
                     "ppc64el": "ppc64le", "riscv64": "riscv64", "s390x": "s390x"}
        for package, path in made_packages("DEB").items():
            with self.subTest(package):
                debian = run("dpkg-deb", "--field", path, "Architecture").stdout.strip()
                self.assertEqual(self.query(package, "--qf", "%{ARCH}"), rpm_names[debian])

    def test_the_packages_have_the_names_of_the_debian_packages(self):
        self.assertEqual(set(self.paths), set(expected_packages()))
        self.assertEqual(set(self.paths), set(made_packages("DEB")))

    def test_each_package_holds_the_files_of_its_debian_package(self):
        # rpm -qlp gives the files and the folders the package owns.
        for package, files in expected_packages().items():
            with self.subTest(package):
                contents, folders = self.contents(package)
                self.assertEqual(contents, files | rpm_files(package))
                deb = debian_contents(made_packages("DEB")[package])
                self.assertEqual(contents - rpm_files(package), deb - debian_files(package))
                self.assertEqual(self.query(package, "--list").splitlines(),
                                 sorted(f"/usr/{path}" for path in contents | folders))
                # Its own folders only; /usr/share/man/man1 and the like are the system's.
                expected_folders = {os.path.dirname(path) for path in contents
                                    if path.startswith((f"{DOC}/", "share/licenses/",
                                                        f"{STUDY_MODULE_FOLDER}/",
                                                        os.path.dirname(REFERENCE_SORT) + "/"))}
                self.assertEqual(folders, expected_folders)

    def test_marks_its_documents_and_pages_as_documentation(self):
        # What a system that installs no documentation (%_excludedocs) leaves out.
        for package in self.paths:
            with self.subTest(package):
                marked = {os.path.relpath(path, "/usr")
                          for path in self.query(package, "--docfiles").split()}
                documents = {path for path in self.package_files(package)
                             if path.startswith(("share/doc/", "share/man/"))}
                self.assertEqual(marked, documents)

    def test_each_package_marks_its_license_and_carries_the_license_text(self):
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as file:
            license_text = file.read()
        for package in self.paths:
            with self.subTest(package):
                self.assertEqual(self.query(package, "--qf", "%{LICENSE}"), "MIT")
                path = f"/usr/share/licenses/{package}/LICENSE"
                self.assertEqual(self.query(package, "--licensefiles").split(), [path])
                with open(self.root + path, encoding="utf-8") as file:
                    self.assertEqual(file.read(), license_text)

    def test_the_summary_and_description_are_the_debian_packages(self):
        for package, path in made_packages("DEB").items():
            with self.subTest(package):
                synopsis, *description = run("dpkg-deb", "--field", path,
                                             "Description").stdout.rstrip("\n").split("\n")
                description = "\n".join(line[1:] for line in description)
                summary = self.query(package, "--qf", "%{SUMMARY}")
                self.assertEqual(summary, synopsis[0].upper() + synopsis[1:])
                self.assertEqual(self.query(package, "--qf", "%{DESCRIPTION}"), description)

    def test_the_changelog_is_the_debian_packages_with_the_package_version(self):
        with open(os.path.join(SOURCE, "packaging", "changelog"), encoding="utf-8") as file:
            debian = file.read()
        # Each entry's version, items, name and address, day, month and year.
        entries = re.findall(r"^bucket-sort \(([^)]+)\).*?\n(.*?)\n -- (.+?>)  \w+, "
                             r"(\d+) (\w+) (\d+) ", debian, re.M | re.S)
        for package in self.paths:
            with self.subTest(package):
                changelog = self.query(package, "--changelog")
                rpm_entries = re.findall(r"^\* \w+ (\w+) (\d+) (\d+) (.+?>) - (\S+)\n"
                                         r"(.*?)(?:\n\n|\Z)", changelog, re.M | re.S)
                self.assertEqual(len(rpm_entries), len(entries), changelog)
                for entry, rpm_entry in zip(entries, rpm_entries):
                    version, items, name, day, month, year = entry
                    self.assertEqual(rpm_entry[:5], (month, day, year, name, version))
                    self.assertEqual(rpm_entry[5].replace("- ", "").split(),
                                     items.replace("* ", "").split())
                release = self.query(package, "--qf", "%{VERSION}-%{RELEASE}")
                self.assertEqual(rpm_entries[0][4], release)

    def test_requires_what_rpmbuild_derives_and_no_debian_package(self):
        debian_names = set()
        for path in made_packages("DEB").values():
            debian_names |= debian_dependencies(path)
        for package in self.paths:
            with self.subTest(package):
                requirements = self.requirements(package)
                # Derived from the files, so the C library's soname is there.
                self.assertIn("libc.so.6()(64bit)", requirements)
                # A requirement on a package of this build has its own test, of the dependencies.
                for requirement in set(requirements) - self.sibling_provides():
                    self.assertRegex(requirement, f"^(?:{DERIVED_REQUIREMENT.pattern})$")
                    self.assertNotIn(requirement.split()[0], debian_names)

    def test_requires_the_libraries_its_programs_load_and_only_the_mpi_package_open_mpi(self):
        for package, files in expected_packages().items():
            with self.subTest(package):
                needed = set()
                for path in files:
                    if path.startswith(PROGRAM_FOLDERS):
                        needed |= needed_libraries(os.path.join(self.prefix, path))
                matches = map(DERIVED_REQUIREMENT.fullmatch, self.requirements(package))
                sonames = {match.group("soname") for match in matches
                           if match and match.group("soname")}
                # Each library a program loads, the OpenMP runtime among them where it is one,
                # and no other.
                self.assertEqual(sonames, needed)
                if package == MPI_PACKAGE:
                    self.assertTrue(any(soname.startswith("libmpi.so") for soname in sonames))
                else:
                    self.assertFalse([soname for soname in sonames if "mpi" in soname])

    def test_the_study_names_its_interpreter_and_requires_it(self):
        study = os.path.join(self.prefix, "bin", "bucket_sort-scaling")
        with open(study, encoding="utf-8") as file:
            self.assertEqual(file.readline(), "#!/usr/bin/python3\n")
        self.assertIn("/usr/bin/python3", self.requirements(MAIN_PACKAGE))

    def test_rpmlint_finds_no_error_and_no_warning(self):
        rpmlint = need("rpmlint", "rpmlint")
        packaging = os.path.join(SOURCE, "packaging")
        # Without bucket-sort-mpi, the overrides of that package match nothing; nor, in a sanitizer's
        # build, whose runtime makes the programs larger, does the one for the documentation's
        # share of bucket-sort, which stays below rpmlint's half there.
        unused_filters = [] if WITH_MPI and not SANITIZER else ["--ignore-unused-rpmlintrc"]
        result = run(rpmlint, *unused_filters, "-c", os.path.join(packaging, "rpmlint.toml"),
                     "-r", os.path.join(packaging, "bucket-sort.rpmlintrc"), *self.paths.values())
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        reports = re.findall(r"(?m)^\S+: [EW]: .*$", output)
        if SANITIZER:
            # ThreadSanitizer's runtime, linked into the programs of its build, wraps
            # gethostbyname, which the programs themselves never call.
            reports = [line for line in reports
                       if not re.search(r": W: binary-or-shlib-calls-gethostbyname ", line)]
        else:
            self.assertRegex(output, r"\b0 errors, 0 warnings\b")
        self.assertEqual(reports, [], output)


def tearDownModule():
    PACKAGES.cleanup()


if __name__ == "__main__":
    unittest.main()
