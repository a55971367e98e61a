#!/usr/bin/env bash
# The WebAssembly programs against the native ones, in node: each case is run natively first,
# against the fake USB tower or the simulated brick on a pty, with the traffic traced; then the
# WebAssembly build of the same program runs the same case over a port that replays that trace
# (replay_test.js), and must write the same requests, framed the same way, in the same order; over
# the serial tower the very same bytes, with the line's faults replayed as they came.
# Usage: node_test.sh BIN_DIR USBFAKE WEB_BUILD
# Exit 77 (skipped) where the page or node is not there.
set -u
bin=$1 usbfake=$2 web=$3
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "node_test: skipped: $*"; exit 77; }
[ -f "$web/quarnrun.wasm" ] && [ -f "$web/quarnfirmdl.wasm" ] || skip "no WebAssembly build in $web (make web)"
command -v node >/dev/null || skip "no node"

dir=$(mktemp -d "${TMPDIR:-/tmp}/quarn-node-XXXXXX")
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$dir"' EXIT
"$bin/quarn-mkimage" --size=700 --seed=5 "$dir/program.rcx" >/dev/null || exit 1
"$bin/quarn-mkimage" --size=700 --seed=6 "$dir/other.rcx" >/dev/null || exit 1
"$bin/quarn-mkfirmware" --size=2000 "$dir/firmware.srec" >/dev/null || exit 1
export RCXTTY=/no/such/rcxtty
failures=0

# replay NAME WANT(ok|FAIL) TRACE PROGRAM FILE ARG...
replay() {
  local name=$1 want=$2
  shift 2
  local line
  line=$(node "$here/replay_test.js" "$web" "$@" 2>&1)
  case "$line" in
    "ok "*) [ "$want" = ok ] && echo "ok   $name: ${line#ok }" ;;
    "FAIL "*) [ "$want" = FAIL ] && echo "ok   $name: fails as it must: ${line#FAIL }" | head -n 1 ;;
  esac
  case "$line" in
    "$want "*) ;;
    *)
      echo "FAIL $name (expected $want):"
      echo "$line" | head -n 3
      failures=$((failures + 1))
      ;;
  esac
}

# The USB tower: usbfake's trace.
usb_case() { # NAME USBFAKE_OPTIONS -- PROGRAM FILE ARG...
  local name=$1
  shift
  local fake=()
  while [ "$1" != -- ]; do fake+=("$1"); shift; done
  shift
  local program=$1 file=$2
  shift 2
  if [ -x "$usbfake" ] && "$usbfake" --check >/dev/null 2>&1; then
    "$usbfake" --trace "${fake[@]}" -- "$bin/$program" --tty=usb:direct "$@" "$file" \
      >/dev/null 2>"$dir/$name.trace" || { echo "FAIL $name: the native run failed"; failures=$((failures + 1)); return; }
    replay "$name" ok "$dir/$name.trace" "$program" "$file" --tty=usb "$@"
  else
    echo "skip $name: umockdev cannot serve a fake device here"
  fi
}
usb_case usb-program -- quarnrun "$dir/program.rcx"
usb_case usb-firmware --brick rom --baud 19200 -- quarnfirmdl "$dir/firmware.srec"
usb_case usb-firmware-fast --brick rom -- quarnfirmdl "$dir/firmware.srec" --fast
# The comparison bites: another image's blocks are not the traced ones.
[ -f "$dir/usb-program.trace" ] &&
  replay another-image FAIL "$dir/usb-program.trace" quarnrun "$dir/other.rcx" --tty=usb

# The serial tower: rcxsim's log on a pty.
serial_case() { # NAME RCXSIM_OPTIONS -- PROGRAM FILE ARG...
  local name=$1
  shift
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  local program=$1 file=$2
  shift 2
  "$bin/rcxsim" --log "${opts[@]}" >"$dir/$name.pty" 2>"$dir/$name.trace" &
  sim=$!
  local pty=""
  for _ in $(seq 100); do
    pty=$(head -n 1 "$dir/$name.pty" 2>/dev/null)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  "$bin/$program" --tty="$pty" "$@" "$file" >/dev/null 2>&1
  local status=$?
  kill "$sim"
  wait "$sim" 2>/dev/null
  sim=""
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: the native run failed"
    failures=$((failures + 1))
    return
  fi
  replay "$name" ok "$dir/$name.trace" "$program" "$file" --tty=serial "$@"
}
serial_case serial-program -- quarnrun "$dir/program.rcx"
serial_case serial-firmware-fast --brick rom -- quarnfirmdl "$dir/firmware.srec" --fast
# The line's faults, replayed as they came: the same bytes must go out, retries included.
serial_case serial-program-noisy --lose-header 0.5 --noise-before-reply 4 --seed 3 -- \
  quarnrun "$dir/program.rcx"
serial_case serial-program-lost-reply --drop-reply 2 -- quarnrun "$dir/program.rcx"
serial_case serial-firmware-corrupted --brick rom --corrupt-to-host 0.002 --seed 4 -- \
  quarnfirmdl "$dir/firmware.srec"

[ "$failures" -eq 0 ] || { echo "node_test: $failures failed"; exit 1; }
