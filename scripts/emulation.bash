# Sourced by scripts/cross_check and scripts/cross_packages: the programs of another processor
# run under qemu-user, which the kernel starts for them through binfmt_misc, also where a test or
# mpirun starts them. register_emulator ARCH makes the kernel do so for a Debian architecture:
# as root it mounts binfmt_misc where it is not mounted and registers qemu-user-static's entry
# where there is none. undo_emulation, which the caller runs when it ends (trap ... EXIT), removes
# what was registered and unmounts what was mounted. Both write their errors as "$program: ...".

: "${program:?the script that sources this names itself in program}"

# qemu-user's name of each Debian architecture's processor.
declare -A qemu_processor=([arm64]=aarch64 [armel]=arm [armhf]=arm [i386]=i386
  [mips64el]=mips64el [ppc64el]=ppc64le [riscv64]=riscv64 [s390x]=s390x)

binfmt=/proc/sys/fs/binfmt_misc
binfmt_mounted=0
binfmt_registered=()

# The kernel runs 32-bit x86 programs itself, with the host's loader, which a fresh machine may
# not have: qemu-user-static has no entry for i386 on x86-64, so one is made, from qemu's own
# table of ELF headers, for i386 programs to run emulated like the rest.
i386_binfmt_entry=':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F'

register_emulator() {
  local arch="$1" name="qemu-${qemu_processor[$1]}" entry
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
  if [[ $arch == i386 ]]; then
    entry="$i386_binfmt_entry"
  elif ! entry="$(cat "/usr/lib/binfmt.d/$name.conf")"; then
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
