#!/usr/bin/env bash
# `make install` on a machine that lacks a tool says which one in a line, before it installs or
# builds anything (no package installer is run first either).
#
#   make_install_test.sh SOURCE_DIR MAKE
set -uo pipefail
src=$1 make=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-make-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/none" "$work/cmake-only"
ln -s "$(command -v cmake)" "$work/cmake-only/cmake"

failures=0
# Each row: the directory that is the whole PATH, then the one line expected on standard error.
while IFS='|' read -r path expected; do
  err=$(env -i PATH="$work/$path" CC= CXX= "$make" --no-print-directory -C "$src" install \
    INSTALL_BUILD="$work/build" PREFIX="$work/prefix" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -eq 0 ] || [ "$(head -n 1 <<<"$err")" != "$expected" ]; then
    echo "FAIL: PATH with $path: status $status, said: $err" >&2
    failures=$((failures + 1))
  fi
  if [ -e "$work/build" ] || [ -e "$work/prefix" ]; then
    echo "FAIL: PATH with $path: something was built or installed" >&2
    failures=$((failures + 1))
  fi
done <<'ROWS'
none|make install: cmake is missing: install CMake 3.20 or later
cmake-only|make install: no C++ compiler (c++, g++ or clang++): install one
ROWS
[ "$failures" -eq 0 ]
