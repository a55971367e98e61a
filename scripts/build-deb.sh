#!/usr/bin/env bash
# Builds the binary Debian package the Debian way, dpkg-buildpackage -us -uc -b, on a scratch copy
# of this source tree, so that the build writes nothing into the working tree nor beside it (where
# dpkg-buildpackage puts its results). The .deb and what comes with it (.buildinfo, .changes, the
# -dbgsym package) land in OUT_DIR; the path of the .deb is the last line printed.
#
#   scripts/build-deb.sh OUT_DIR [ARCH]
#
# ARCH (a Debian architecture, say arm64 or armhf) cross-builds the package for it with
# dpkg-buildpackage -a ARCH: Debian's cross toolchain and the target's build dependencies
# (scripts/install-cross-deps.sh ARCH --package) must be installed. The default is this machine's.
#
# DEB_BUILD_OPTIONS (say parallel=4) and QUARN_MAINTAINER ("Name <address>", the package's
# Maintainer instead of debian/control's) are taken from the environment. The copy is the files
# git knows of, untracked ones included unless ignored, as they are in the working tree; outside a
# git checkout, every file but the build directories.
set -euo pipefail
fail() {
  echo "build-deb: $*" >&2
  exit 1
}
{ [ $# -eq 1 ] || [ $# -eq 2 ]; } && [ -n "$1" ] || fail "usage: scripts/build-deb.sh OUT_DIR [ARCH]"
src_root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1" || fail "cannot make $1"
out=$(cd "$1" && pwd)

for tool in dpkg-buildpackage:dpkg-dev dh:debhelper dpkg-parsechangelog:dpkg-dev cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    fail "${tool%%:*} is missing: install Debian's ${tool#*:} (elsewhere use make install)"
done
cd "$src_root"
debian/rules --no-print-directory quarn-check-maintainer || exit 1
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
cross=()
if [ -n "${2:-}" ] && [ "$2" != "$arch" ]; then
  [[ $2 =~ ^[a-z0-9][a-z0-9-]*$ ]] && dpkg-architecture -a"$2" -qDEB_HOST_GNU_TYPE >/dev/null 2>&1 ||
    fail "$2 is not a Debian architecture"
  arch=$2
  # The test suite of a cross build runs under qemu-user in make cross-test, not inside the
  # package's build.
  cross=(-a"$arch" -Pnocheck)
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
  # dpkg-architecture checks the C compiler in CC against the target (debhelper picks the cross
  # compilers itself).
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  export CC=$triplet-gcc CXX=$triplet-g++
fi

# The copy's directory is named as dpkg-source would name it; its parent receives the results.
# Nothing under OUT_DIR is copied, should it lie inside the tree.
stage=$out/stage-$arch
copy=$stage/quarn-tools-$version
rm -rf "$stage"
mkdir -p "$copy"
inside=${out#"$src_root"/}
[ "$inside" != "$out" ] || inside=""
files=$out/files.list
if git -C "$src_root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # A file deleted in the working tree but still in the index is not copied.
  git -C "$src_root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -n "$inside" ] && [[ $f == "$inside"/* ]]; then continue; fi
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done >"$files"
else
  find . -path ./.git -prune -o -path './build*' -prune -o -path './obj-*' -prune -o \
    ${inside:+-path "./$inside" -prune -o} \( -type f -o -type l \) -printf '%P\0' >"$files"
fi
tar -C "$src_root" --null --no-recursion -T "$files" -cf - | tar -C "$copy" -xf -
rm -f "$files"
[ -x "$copy/debian/rules" ] || fail "the copy of the tree in $copy has no debian/rules"

log=$out/dpkg-buildpackage-$arch.log
echo "build-deb: dpkg-buildpackage -us -uc -b ${cross[*]} in $copy (log: $log)"
if ! (cd "$copy" && dpkg-buildpackage -us -uc -b "${cross[@]}") >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "dpkg-buildpackage failed; the whole log is $log"
fi

# Only this architecture's results are replaced: the packages of the others stay beside them.
rm -f "$out"/quarn-tools*_"$arch".deb "$out"/quarn-tools*_"$arch".ddeb \
  "$out"/quarn-tools_*_"$arch".buildinfo "$out"/quarn-tools_*_"$arch".changes
mv "$stage"/quarn-tools*_"$version"_* "$out"/
rm -rf "$stage"
deb=$out/quarn-tools_${version}_$arch.deb
[ -f "$deb" ] || fail "dpkg-buildpackage made no $deb"
echo "$deb"
