#!/usr/bin/env bash
# Installs what a cross build for ARCH (arm64 or armhf) and its tests under qemu-user need, and only
# what is missing: Debian's cross toolchain, qemu-user with binfmt-support, and the target's own
# libraries through multiarch (the architecture is added to dpkg first when it is not there yet).
#   scripts/install-cross-deps.sh ARCH [--package]
# --package adds what dpkg-buildpackage -a ARCH and the package's test in a fresh root of ARCH need
# (mmdebstrap asks arch-test whether this machine can run ARCH's programs).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
case ${1:-} in
  arm64 | armhf) arch=$1 ;;
  *) echo "usage: scripts/install-cross-deps.sh arm64|armhf [--package]" >&2; exit 2 ;;
esac
package=""
[ "${2:-}" != --package ] || package=1

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "install-cross-deps: adding the architecture $arch to dpkg"
  $sudo dpkg --add-architecture "$arch"
fi

# libstdc++6 and libgcc-s1 of the target are what the emulated programs load; pkg-config:ARCH is
# the target's pkg-config (TRIPLET-pkg-config), which finds the target's libusb. umockdev is the
# build machine's: its fake USB tower serves the emulated programs too (scripts/umockdev-preload.sh
# gets the preload library they load).
packages=(crossbuild-essential-"$arch" qemu-user qemu-user-static binfmt-support
  libusb-1.0-0-dev:"$arch" libgtest-dev:"$arch" libgmock-dev:"$arch" libstdc++6:"$arch"
  libgcc-s1:"$arch" pkg-config:"$arch" umockdev libumockdev-dev)
[ -z "$package" ] || packages+=(dpkg-dev debhelper lintian file mmdebstrap arch-test)
exec "$here/install-deps.sh" "${packages[@]}"
