#!/usr/bin/env bash
# The whole suite on a machine without serial ports: ctest in a mount namespace of its own whose
# /dev holds only what programs are given everywhere (null, zero, full, random, urandom, tty,
# pseudo-terminals of its own, shm, fd), and no /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* or
# /dev/usb. A test that leans on the machine's ports fails here.
#
#   without_ports_test.sh BUILD_DIR [CTEST_ARGUMENT...]
#
# Needs root (the namespace's mounts) and a build with its tests (./quarn-dev test makes one).
set -uo pipefail

die() {
  echo "without ports: $*" >&2
  exit 1
}
[ $# -ge 1 ] || die "usage: without_ports_test.sh BUILD_DIR [CTEST_ARGUMENT...]"
build=$(cd "$1" 2>/dev/null && pwd) || die "no build directory $1"
shift
[ -f "$build/CTestTestfile.cmake" ] || die "$build has no tests: run ./quarn-dev test first"
[ "$(id -u)" -eq 0 ] || die "needs root: it mounts a /dev of its own in a mount namespace"
command -v unshare >/dev/null 2>&1 || die "unshare is missing (util-linux)"
if [ -z "${QUARN_WITHOUT_PORTS_NS:-}" ]; then
  exec unshare --mount --propagation private env QUARN_WITHOUT_PORTS_NS=1 "$0" "$build" "$@"
fi

dev=$(mktemp -d "${TMPDIR:-/tmp}/quarn-dev.XXXXXX") || die "no temporary directory"
mount -t tmpfs -o mode=755,nosuid tmpfs "$dev" || die "cannot mount a tmpfs for /dev"
for node in null zero full random urandom tty; do
  read -r major minor < <(stat -c '%t %T' "/dev/$node") || die "no /dev/$node here"
  mknod -m 666 "$dev/$node" c "0x$major" "0x$minor" || die "cannot make $dev/$node"
done
mkdir "$dev/pts" "$dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$dev/pts" ||
  die "cannot mount a devpts of its own"
ln -s pts/ptmx "$dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm" || die "cannot mount /dev/shm"
ln -s /proc/self/fd "$dev/fd"
for i in 0 1 2; do ln -s "/proc/self/fd/$i" "$dev/$(sed -n "$((i + 1))p" <<<$'stdin\nstdout\nstderr')"; done
mount --move "$dev" /dev || die "cannot put the new /dev in place"
rmdir "$dev" 2>/dev/null

ports=$(cd /dev && ls -d ttyS* ttyUSB* ttyACM* usb 2>/dev/null)
[ -z "$ports" ] || die "the namespace's /dev still has ports: $ports"
echo "without ports: /dev holds $(cd /dev && ls | paste -sd' ' -); running ctest in $build"
start=$SECONDS
ctest --test-dir "$build" --output-on-failure "$@"
status=$?
echo "without ports: ctest exit status $status after $((SECONDS - start)) s"
exit "$status"
