#!/usr/bin/env bash
# Puts umockdev's preload library built for ARCH (arm64, armhf) into DIR, for the emulated programs
# that the build machine's fake USB tower (usbfake) serves. It ships in Debian's umockdev package,
# which is not Multi-Arch: same and so cannot be installed beside the build machine's: the
# package of the same version as the installed umockdev (the preload and the testbed speak one
# protocol) is fetched with apt-get download and only the library is taken from it. Nothing is
# fetched when DIR already holds it.
#   scripts/umockdev-preload.sh ARCH DIR
set -euo pipefail
fail() {
  echo "umockdev-preload: $*" >&2
  exit 1
}
case ${1:-} in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "usage: scripts/umockdev-preload.sh arm64|armhf DIR" >&2; exit 2 ;;
esac
[ $# -eq 2 ] && [ -n "$2" ] || fail "usage: scripts/umockdev-preload.sh arm64|armhf DIR"
arch=$1
dir=$2
version=$(dpkg-query -W -f='${Version}' umockdev 2>/dev/null) ||
  fail "umockdev is not installed on this machine (the fake USB tower needs it)"
stamp=$dir/umockdev.version
if [ -f "$dir/libumockdev-preload.so.0" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
mkdir -p "$dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-umockdev.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download user must be able to write where it downloads.
chmod 0777 "$work"
(cd "$work" && apt-get download -q "umockdev:$arch=$version") >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "apt-get download umockdev:$arch=$version failed"; }
dpkg-deb -x "$work"/umockdev_*_"$arch".deb "$work/root" || fail "cannot unpack umockdev:$arch"
lib=$work/root/usr/lib/$triplet/libumockdev-preload.so.0
[ -e "$lib" ] || fail "umockdev:$arch holds no libumockdev-preload.so.0"
cp -L "$lib" "$dir/libumockdev-preload.so.0"
printf '%s\n' "$version" >"$stamp"
echo "umockdev-preload: $dir/libumockdev-preload.so.0 (umockdev:$arch $version)"
