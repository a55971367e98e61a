#!/usr/bin/env bash
# Runs the test suite of a cross build (build-arm64, build-armhf) under qemu-user: ctest starts
# each test program through CMAKE_CROSSCOMPILING_EMULATOR, and binfmt_misc starts what the tests
# start in turn (quarnrun, quarnfirmdl, rcxsim: all of the target). Every test runs but those named
# below, each with its reason.
#   scripts/cross-test.sh ARCH BUILD_DIR [ctest option...]
set -euo pipefail
case ${1:-} in
  arm64 | armhf) arch=$1 ;;
  *) echo "usage: scripts/cross-test.sh arm64|armhf BUILD_DIR [ctest option...]" >&2; exit 2 ;;
esac
[ $# -ge 2 ] && [ -f "$2/CTestTestfile.cmake" ] ||
  { echo "cross-test: ${2:-BUILD_DIR} is no configured build (make cross ARCH=$arch)" >&2; exit 2; }
build=$2
shift 2
"$(dirname "$0")/qemu-binfmt.sh" "$arch"

# Left out, by label:
#   wine     the Windows programs' tests: they run build-win's zip under Wine, whatever the build.
#   package  builds this machine's own Debian package; the target's is make package ARCH=...
labels='wine|package'
# Left out, by name:
left_out=(
  # qemu-user (7.2) answers TIOCGEXCL with ENOSYS: these tests look with it at whether the program
  # left the pty exclusive. TIOCEXCL and TIOCNXCL, which the programs use, pass through.
  tower.PortTest.CloseClearsTheExclusiveModeOnlyWhenItSetIt
  quarnrun.Quarnrun.OutputIntoAClosedPipeGivesThePortBack
)
if [ "$arch" = armhf ]; then
  left_out+=(
    # It runs emu-quarndump under ulimit -v 256 MiB, and qemu-arm reserves the whole 4 GiB address
    # space of a 32-bit guest before the program starts, so the emulator itself cannot start.
    DumpProgram.AFileOfGigabytesDumpsAsItsImageInLittleMemory
  )
fi
exclude=$(printf '^%s$|' "${left_out[@]}")
exclude=${exclude%|}

if ! grep -q 'usbfake_download_test' "$build/tests/usbfake/CTestTestfile.cmake" 2>/dev/null; then
  # umockdev's ioctl socket carries the client's own word size and structures: the build
  # machine's 64-bit fake tower cannot serve a 32-bit program, and the target's umockdev cannot
  # be installed beside it to build one of the target's own.
  echo "cross-test: no fake USB tower in $build: the tests through it are not built for $arch"
fi
# The direct path's smoke tests link umockdev into the test program, and the target's umockdev
# development files cannot be installed beside the build machine's: they are never built here.
echo "cross-test: $arch: ctest in $build, all but labels $labels and ${#left_out[@]} tests by name"
exec ctest --test-dir "$build" --output-on-failure -LE "$labels" -E "$exclude" "$@"
