#!/usr/bin/env bash
# Makes this machine's kernel start programs of ARCH (arm64, armhf) through qemu-user: the tests of
# a cross build start the programs under test from within emulated test programs, which only
# binfmt_misc can hand to the emulator. Mounts binfmt_misc where it is missing (a container often
# lacks it) and enables binfmt-support's registration of qemu-user-static's emulator. Exits 0 when
# a program of ARCH can then be started, else 1 with the reason.
#   scripts/qemu-binfmt.sh ARCH
set -u
case ${1:-} in
  arm64) qemu=qemu-aarch64 ;;
  armhf) qemu=qemu-arm ;;
  *) echo "usage: scripts/qemu-binfmt.sh arm64|armhf" >&2; exit 2 ;;
esac
fail() {
  echo "qemu-binfmt: $*" >&2
  exit 1
}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
dir=/proc/sys/fs/binfmt_misc
if [ ! -e "$dir/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$dir" ||
    fail "cannot mount binfmt_misc on $dir (needs root, and a kernel with binfmt_misc)"
fi
if ! grep -qx enabled "$dir/$qemu" 2>/dev/null; then
  command -v update-binfmts >/dev/null 2>&1 || fail "no update-binfmts: install binfmt-support"
  [ -e /usr/share/binfmts/$qemu ] || fail "no /usr/share/binfmts/$qemu: install qemu-user-static"
  $sudo update-binfmts --enable "$qemu" >/dev/null || fail "update-binfmts --enable $qemu failed"
fi
grep -qx enabled "$dir/$qemu" 2>/dev/null || fail "$qemu is not registered with binfmt_misc"
# The F flag (the emulator opened at registration) lets it start in any root or namespace.
grep -q '^flags:.*F' "$dir/$qemu" || echo "qemu-binfmt: note: $qemu lacks the F flag" >&2
exit 0
