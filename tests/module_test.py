#!/usr/bin/env python3
"""Installs the build into a temporary prefix P with `cmake --install` and loads the module file
installed with it under Lmod, started as a login shell starts it (Lmod's init/profile): after
`module use P/share/modulefiles && module load bucket-sort`, bucket_sort, its manual pages and,
where it is built, bucket_sort_mpi resolve to P, ahead of the system's and without hiding the
system's pages; `module unload bucket-sort` leaves PATH and MANPATH as they were. Once with
MANPATH unset, as on most machines, and once with a site's MANPATH."""
import os
import re
import subprocess
import tempfile
import unittest

from tools import need

BUILD = os.path.abspath(os.environ.get("BUCKET_SORT_BUILD_DIR", "build"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
WITH_MPI = os.environ.get("BUCKET_SORT_WITH_MPI",
                          "1" if os.path.exists(os.path.join(BUILD, "bucket_sort_mpi")) else "0") == "1"
VERSION = os.environ.get("BUCKET_SORT_VERSION") or subprocess.run(
    [os.path.join(BUILD, "bucket_sort"), "--version"], capture_output=True, text=True,
    check=True).stdout.split()[-1]
PROGRAMS = ["bucket_sort", "bucket_sort-scaling"] + (["bucket_sort_mpi"] if WITH_MPI else [])
VERSIONED = ["bucket_sort", "bucket_sort-scaling"] + (["bucket_sort_mpi"] if WITH_MPI else [])
# Lmod's start-up for sh-like login shells, where Debian's lmod, EPEL's Lmod and Lmod's own
# installer put it (Debian's /etc/profile.d/lmod.sh is the same file).
LMOD_PROFILES = [os.path.join(os.environ.get("LMOD_PKG", "/usr/share/lmod/lmod"), "init",
                              "profile"), "/opt/apps/lmod/lmod/init/profile"]

# The shell of a session: `look NAME COMMAND...` runs COMMAND in the shell itself (so that
# `module` changes its environment) and prints NAME, the status, standard output and standard
# error, each ended by a NUL. Each step's names begin with the step.
SESSION = r"""
scratch=$(mktemp -d)
look() {
  local name=$1; shift
  "$@" >"$scratch/out" 2>"$scratch/err"
  local status=$?
  printf '%s\0%s\0' "$name" "$status"
  cat "$scratch/out"; printf '\0'
  cat "$scratch/err"; printf '\0'
}
variable() { if [ -n "${!1+set}" ]; then printf 'set:%s' "${!1}"; else printf unset; fi; }
state() {  # STEP
  look "$1.PATH" variable PATH
  look "$1.MANPATH" variable MANPATH
  look "$1.manpath" manpath
  for program in $PROGRAMS; do
    look "$1.which.$program" command -v "$program"
    look "$1.man.$program" man -w "$program"
  done
  for program in $VERSIONED; do
    look "$1.version.$program" "$program" --version
  done
}
. "$LMOD_PROFILE"
state before
look use module use "$PREFIX/share/modulefiles"
look avail module -t avail bucket-sort
look load module load bucket-sort
state loaded
look list module -t list
look help module help bucket-sort
look whatis module whatis bucket-sort
look unload module unload bucket-sort
state unloaded
look list_after module -t list
rm -rf "$scratch"
"""


def session(prefix, profile, manpath):
    """Runs SESSION with MANPATH as given (None: unset) and no module system of the caller's:
    a dictionary of each look's (status, output, error)."""
    environment = {key: value for key, value in os.environ.items()
                   if not re.match(r"(MANPATH|MODULE|LOADEDMODULES|_LMFILES_|_ModuleTable|LMOD"
                                   r"|__LMOD|BASH_FUNC_(module|ml)|BASH_ENV|ENV$)", key)}
    home = os.path.join(prefix, "..", "home")
    os.makedirs(home, exist_ok=True)
    environment.update(HOME=home, PREFIX=prefix, LMOD_PROFILE=profile,
                       PROGRAMS=" ".join(PROGRAMS), VERSIONED=" ".join(VERSIONED),
                       # Lmod's start-up turns root away unless told otherwise.
                       LMOD_ALLOW_ROOT_USE="yes")
    if manpath is not None:
        environment["MANPATH"] = manpath
    result = subprocess.run(["bash", "--noprofile", "--norc", "-c", SESSION], env=environment,
                            capture_output=True, text=True, check=False, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"the session failed:\n{result.stdout}{result.stderr}")
    fields = result.stdout.split("\0")[:-1]
    return {fields[i]: (int(fields[i + 1]), fields[i + 2], fields[i + 3])
            for i in range(0, len(fields), 4)}


def search_path(value):
    """What a search path means: whether it is set, its folders in order, each once, and whether
    it has an empty entry, where man puts its own search path. Lmod keeps each folder once when
    it changes a path (a folder that PATH held twice is there once after the module is
    unloaded), and leaves the empty entry that its start-up gives an unset MANPATH doubled
    ("::") after an unload; neither changes what is found."""
    if value.strip() == "unset":
        return None
    entries = value.strip().removeprefix("set:").split(":")
    return list(dict.fromkeys(entry for entry in entries if entry)), "" in entries


class LoadedUnderLmod:
    """Checks of one session; `manpath` is the MANPATH it starts with (None: unset)."""
    manpath = None

    @classmethod
    def setUpClass(cls):
        profile = next((path for path in LMOD_PROFILES if os.path.isfile(path)), None)
        need(profile or LMOD_PROFILES[0], "lmod")
        cls.folder = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.folder.name, "prefix")
        result = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")
        cls.looks = session(cls.prefix, profile, cls.manpath)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def look(self, name, status=0):
        """The output of a look that must have ended with STATUS."""
        look_status, output, error = self.looks[name]
        self.assertEqual(look_status, status, f"{name}: {output}{error}")
        return output

    def test_the_module_file_lies_where_lmod_and_environment_modules_look(self):
        path = os.path.join(self.prefix, "share", "modulefiles", "bucket-sort", VERSION)
        with open(path, encoding="utf-8") as file:
            self.assertEqual(file.readline(), "#%Module1.0\n")
        self.assertIn(f"bucket-sort/{VERSION}", self.looks["avail"][1] + self.looks["avail"][2])

    def test_loading_says_nothing_and_lists_the_module(self):
        self.assertEqual(self.looks["load"], (0, "", ""))
        listed = self.look("list")
        self.assertIn(f"bucket-sort/{VERSION}", listed + self.looks["list"][2])

    def test_the_programs_and_pages_resolve_to_the_prefix(self):
        bin_folder = os.path.join(self.prefix, "bin")
        man_folder = os.path.join(self.prefix, "share", "man")
        self.assertTrue(self.look("loaded.PATH").startswith(f"set:{bin_folder}:"))
        self.assertTrue(self.look("loaded.MANPATH").startswith(f"set:{man_folder}"))
        for program in PROGRAMS:
            with self.subTest(program):
                self.assertEqual(self.look(f"loaded.which.{program}"),
                                 os.path.join(bin_folder, program) + "\n")
                self.assertEqual(self.look(f"loaded.man.{program}"),
                                 os.path.join(man_folder, "man1", f"{program}.1.gz") + "\n")
        for program in VERSIONED:
            with self.subTest(program):
                self.assertEqual(self.look(f"loaded.version.{program}"), f"{program} {VERSION}\n")

    def test_the_system_pages_are_still_found_while_it_is_loaded(self):
        before = self.look("before.manpath").strip().split(":")
        loaded = self.look("loaded.manpath").strip().split(":")
        self.assertEqual(loaded[0], os.path.join(self.prefix, "share", "man"))
        for folder in before:
            self.assertIn(folder, loaded)

    def test_its_help_and_whatis_say_what_the_package_is(self):
        summary = "Sort generated integers with an OpenMP bucket sort, and time it"
        for name in ("help", "whatis"):
            with self.subTest(name):
                status, output, error = self.looks[name]
                self.assertEqual(status, 0, output + error)
                self.assertIn(summary, output + error)
        text = " ".join((self.looks["help"][1] + self.looks["help"][2]).split())
        self.assertIn("bucket_sort generates a list of integers", text)
        self.assertIn(f"on PATH and their manual pages on MANPATH, from {self.prefix}.", text)

    def test_unloading_leaves_path_and_manpath_as_they_were(self):
        self.assertEqual(self.looks["unload"], (0, "", ""))
        for name in ["PATH", "MANPATH"]:
            with self.subTest(name):
                self.assertEqual(search_path(self.look(f"unloaded.{name}")),
                                 search_path(self.look(f"before.{name}")))
        # The folders that man searches (man-db's manpath also shows a doubled empty entry).
        self.assertEqual(search_path(self.look("unloaded.manpath"))[0],
                         search_path(self.look("before.manpath"))[0])
        for name in [f"{kind}.{program}" for program in PROGRAMS for kind in ("which", "man")]:
            with self.subTest(name):
                self.assertEqual(self.looks[f"unloaded.{name}"], self.looks[f"before.{name}"])
        listed = self.looks["list_after"]
        self.assertNotIn("bucket-sort", listed[1] + listed[2])


class WithoutManpath(LoadedUnderLmod, unittest.TestCase):
    manpath = None


class WithASitesManpath(LoadedUnderLmod, unittest.TestCase):
    manpath = "/usr/local/share/man:/usr/share/man"


if __name__ == "__main__":
    unittest.main()
