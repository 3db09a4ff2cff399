# Sourced by scripts/cross_check and scripts/cross_packages: the programs of another processor
# run under qemu-user, which the kernel starts for them through binfmt_misc, also where a test or
# mpirun starts them (on x86-64, i386 programs run on the kernel itself). register_emulator ARCH
# makes the kernel do so for a Debian architecture: as root it mounts binfmt_misc where it is not
# mounted and registers qemu-user-static's entry where there is none. undo_emulation, which the
# caller runs when it ends (trap ... EXIT), removes what was registered and unmounts what was
# mounted. build_host_bucket_sort and masked_run give what the programs of another processor are
# compared with: this machine's bucket_sort and a run's output with the Time value masked. Both write their errors as "$program: ...".

: "${program:?the script that sources this names itself in program}"

# qemu-user's name of each Debian architecture's processor.
declare -A qemu_processor=([arm64]=aarch64 [armel]=arm [armhf]=arm [i386]=i386
  [mips64el]=mips64el [ppc64el]=ppc64le [riscv64]=riscv64 [s390x]=s390x)

binfmt=/proc/sys/fs/binfmt_misc
binfmt_mounted=0
binfmt_registered=()

register_emulator() {
  local arch="$1" name="qemu-${qemu_processor[$1]}" entry
  if [[ $arch == i386 && $(uname -m) == x86_64 ]]; then
    # The kernel runs them itself, with the machine's 32-bit loader.
    [[ -e /lib/ld-linux.so.2 ]] && return 0
    echo "$program: i386 programs cannot start: no /lib/ld-linux.so.2 (Debian: apt-get install libc6-i386)" >&2
    exit 1
  fi
  [[ -e "$binfmt/$name" ]] && return 0
  if [[ $EUID -ne 0 ]]; then
    echo "$program: $arch programs cannot start: no $binfmt/$name, and only root may register it" >&2
    exit 1
  fi
  if [[ ! -e "$binfmt/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      { echo "$program: cannot mount binfmt_misc on $binfmt" >&2; exit 1; }
    binfmt_mounted=1
    [[ -e "$binfmt/$name" ]] && return 0
  fi
  if ! entry="$(cat "/usr/lib/binfmt.d/$name.conf")"; then
    echo "$program: no /usr/lib/binfmt.d/$name.conf (Debian: apt-get install qemu-user-static)" >&2
    exit 1
  fi
  printf '%s' "$entry" >"$binfmt/register" ||
    { echo "$program: cannot register $name with binfmt_misc" >&2; exit 1; }
  binfmt_registered+=("$name")
}

undo_emulation() {
  local entry
  for entry in "${binfmt_registered[@]}"; do
    echo -1 >"$binfmt/$entry" || echo "$program: could not remove $binfmt/$entry" >&2
  done
  binfmt_registered=()
  if ((binfmt_mounted)); then
    umount "$binfmt" || echo "$program: could not unmount $binfmt" >&2
    binfmt_mounted=0
  fi
}

# This machine's bucket_sort, built in build-cross/host from the tree as it is now.
# shellcheck disable=SC2034  # read by the scripts that source this
host_bucket_sort=build-cross/host/bucket_sort
build_host_bucket_sort() {
  cmake -S . -B build-cross/host -DCMAKE_BUILD_TYPE=Release -DBUCKET_SORT_BUILD_TESTS=OFF \
    -DBUCKET_SORT_BUILD_BENCHMARKS=OFF -DBUCKET_SORT_BUILD_MPI=OFF >/dev/null
  cmake --build build-cross/host --target bucket_sort >/dev/null
}

# Runs COMMAND... THREADS with COUNT on standard input, and prints its status, standard error and
# standard output with the Time value masked: masked_run THREADS COUNT COMMAND...
masked_run() {
  local threads="$1" count="$2" status=0 err
  shift 2
  err="$(mktemp)"
  echo "$count" | "$@" "$threads" 2>"$err" | sed 's/^Time : .*/Time : X/' || status=$?
  echo "status $status"
  cat "$err"
  rm -f "$err"
}
