#!/usr/bin/env bash
# Builds libusb-1.0 as a Windows DLL (x86_64-w64-mingw32) from Debian's libusb-1.0 source package,
# into a prefix of the Windows build: PREFIX/bin/libusb-1.0.dll, PREFIX/include/libusb-1.0/libusb.h,
# PREFIX/share/doc/libusb-1.0/COPYING (LGPL-2.1, shipped beside the DLL).
# Usage: scripts/build-libusb-win.sh PREFIX
#
# The source comes through apt's own source download, with a private apt configuration under
# PREFIX/apt: a sources list of our own with "Types: deb-src" for the URIs and suites of the
# system's deb sources, and state and cache directories of our own, so that nothing under /etc/apt
# changes. A prefix that holds the DLL already is kept as it is: a second build fetches nothing.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: build-libusb-win.sh PREFIX" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
host=x86_64-w64-mingw32
dll="$prefix/bin/libusb-1.0.dll"
licence="$prefix/share/doc/libusb-1.0/COPYING"

if [ -f "$dll" ] && [ -f "$licence" ] && [ -f "$prefix/include/libusb-1.0/libusb.h" ]; then
  echo "build-libusb-win: $dll is built already"
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
# dpkg-dev unpacks the source package (dpkg-source, with bzip2 and xz for its tarballs); make
# builds it.
"$here/install-deps.sh" dpkg-dev bzip2 xz-utils make
for tool in apt-get dpkg-source "$host-gcc-win32" "$host-objdump"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-libusb-win: $tool is missing (it comes with apt, dpkg-dev and mingw-w64)" >&2
    exit 1
  fi
done

# The private apt configuration: the system's deb sources, turned into deb-src ones. Only the
# deb822 files and a one-line sources.list are read; their Signed-By keys still verify the lists.
apt_dir="$prefix/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
fi
if [ -z "$(cat "$apt_dir/sources.list" "$apt_dir"/sources.list.d/* 2>/dev/null)" ]; then
  echo "build-libusb-win: no Debian sources in /etc/apt to take the source package from" >&2
  exit 1
fi
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
# As root apt fetches as its own user _apt, who may not write where we are: root fetches itself.
[ "$(id -u)" -eq 0 ] && apt_options+=(-o "APT::Sandbox::User=root")

work="$prefix/src"
rm -rf "$work"
mkdir -p "$work"
echo "build-libusb-win: fetching Debian's libusb-1.0 source package"
if ! apt-get "${apt_options[@]}" -qq update ||
  ! (cd "$work" && apt-get "${apt_options[@]}" -qq source libusb-1.0); then
  echo "build-libusb-win: apt could not fetch the libusb-1.0 source package (is the network" \
    "there?); or build libusb for $host yourself into $prefix" >&2
  exit 1
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libusb-1.0-*' | head -n1)
if [ -z "$src" ] || [ ! -x "$src/configure" ]; then
  echo "build-libusb-win: the source package did not unpack into $work" >&2
  exit 1
fi

# The win32 thread model of the compiler: the DLL then needs no winpthread DLL, and libgcc is
# linked into it, so that it needs nothing beyond Windows itself.
echo "build-libusb-win: building $(basename "$src") for $host"
build="$work/build"
mkdir -p "$build"
(cd "$build" &&
  "$src/configure" --host="$host" --prefix="$prefix" --disable-static --enable-shared \
    CC="$host-gcc-win32" LDFLAGS="-static-libgcc" >configure.log 2>&1 &&
  make -j"${JOBS:-8}" >make.log 2>&1 && make install >install.log 2>&1) || {
  echo "build-libusb-win: building libusb failed; see the logs in $build" >&2
  exit 1
}

# Only system DLLs may be imported: the zip ships this one DLL and nothing more.
imports=$("$host-objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
for name in $imports; do
  case $(echo "$name" | tr 'A-Z' 'a-z') in
  kernel32.dll | advapi32.dll | user32.dll | ole32.dll | setupapi.dll | msvcrt.dll | api-ms-win-*) ;;
  *)
    echo "build-libusb-win: $dll needs $name, which Windows does not have" >&2
    exit 1
    ;;
  esac
done

mkdir -p "$(dirname "$licence")"
cp "$src/COPYING" "$licence"
# The source package's own files (.dsc and tarballs) stay in src/: the exact source of the DLL.
# The unpacked tree and apt's lists go.
rm -rf "$build" "$src" "$apt_dir/lists"
echo "build-libusb-win: built $dll"
