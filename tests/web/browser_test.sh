#!/usr/bin/env bash
# The page in headless Chromium, through the browser's own WebUSB stack, into the fake USB tower
# under umockdev joined to the simulated brick, judged by what the brick holds.
# Usage: browser_test.sh USBFAKE MKIMAGE MKFIRMWARE WEB_BUILD [SCREENSHOT_DIR]
# Exit 77 (skipped) where the page, Chromium, playwright-core or umockdev is not there.
# The browser runs in a private mount namespace whose /etc/chromium holds this run's policy that
# grants the tower to the page's origin: nothing under the machine's /etc changes.
set -u
usbfake=$1 mkimage=$2 mkfirmware=$3 web=$4 shots=${5:-}
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "browser_test: skipped: $*"; exit 77; }
[ -f "$web/index.html" ] && [ -f "$web/quarnrun.wasm" ] || skip "no page in $web (make web)"
command -v node >/dev/null || skip "no node"
command -v "${CHROMIUM:-chromium}" >/dev/null || skip "no chromium (apt-get install chromium)"
[ -d "$here/node_modules/playwright-core" ] || skip "no playwright-core (npm ci --prefix tests/web)"
[ -x "$usbfake" ] && "$usbfake" --check >/dev/null 2>&1 || skip "umockdev cannot serve a fake device here"
[ -d /etc/chromium ] || skip "no /etc/chromium to bind this run's policy over"
command -v objcopy >/dev/null || skip "no objcopy to read the firmware file back"

dir=$(mktemp -d "${TMPDIR:-/tmp}/quarn-web-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/files" "$dir/etc"
cp -a /etc/chromium/. "$dir/etc/"
"$mkimage" --size=700 --seed=3 "$dir/files/program.rcx" >/dev/null || exit 1
"$mkfirmware" --size=3000 "$dir/files/firmware.srec" >/dev/null || exit 1
objcopy -I srec -O binary "$dir/files/firmware.srec" "$dir/firmware.bin" || exit 1

# A user's run takes a user namespace to mount in; root needs none.
ns=(unshare -m)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -m)
"${ns[@]}" true 2>/dev/null || skip "no private mount namespace here (${ns[*]})"

failures=0
# case NAME EXPECTED_OUTCOME(done|fail) BRICK_FILE(or -) QUERY [USBFAKE OPTION...]
case_() {
  local name=$1 want=$2 expect=$3 query=$4
  shift 4
  rm -f "$dir/brick"
  local shot="" node=--fifo-node
  # umockdev's own regular file as the node: epoll refuses it, so Chromium never sees a transfer
  # end (a tower whose transfers hang).
  if [ "${1:-}" = --regular-node ]; then
    node=""
    shift
  fi
  [ -n "$shots" ] && shot="$shots/$name.png"
  # A browser that started under umockdev's preload now and then never loads the page (seen about
  # once in ten runs with other tests beside it); nothing was sent then, and the case starts afresh
  # with a new browser, at most twice.
  local status try
  for try in 1 2 3; do
    "${ns[@]}" env QUARN_POLICY_DIR=/etc/chromium bash -c '
        mount --bind "$1" /etc/chromium || exit 90
        shift
        exec "$@"' _ "$dir/etc" \
      "$usbfake" $node --timeout-ms 600000 --image "$dir/brick" "$@" -- \
      node "$here/browser_run.js" "$web" "$dir/files" "$query" $shot >"$dir/out" 2>&1
    status=$?
    [ "$status" -eq 3 ] || break
    echo "     ($name: the page never loaded, try $try; starting afresh)"
    rm -f "$dir/brick"
  done
  local outcome
  outcome=$(sed -n 's/^outcome: //p' "$dir/out")
  local ok=1
  if [ "$want" = done ]; then
    [ "$status" -eq 0 ] && [ "$outcome" = done ] || ok=0
  else
    [ "$status" -eq 1 ] && [ -n "$outcome" ] && [ "$outcome" != done ] || ok=0
  fi
  # What the brick holds decides: the whole file, or nothing at all after a failure.
  if [ "$expect" != - ]; then
    cmp -s "$dir/brick" "$expect" || ok=0
  elif [ -s "$dir/brick" ]; then
    ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    echo "ok   $name: $outcome ($(sed -n 's/^seconds: //p' "$dir/out") s)"
  else
    echo "FAIL $name (exit $status)"
    sed 's/^/     /' "$dir/out"
    failures=$((failures + 1))
  fi
}

case_ program done "$dir/files/program.rcx" "image=/files/program.rcx&tower=usb&go=1"
case_ firmware done "$dir/firmware.bin" "image=/files/firmware.srec&tower=usb&go=1" \
  --brick rom --baud 9600
case_ firmware-fast done "$dir/firmware.bin" "image=/files/firmware.srec&tower=usb&go=1&fast=1" \
  --brick rom
# The file dropped on the page and the button pressed, as a user does it.
DROP_FILE=program.rcx case_ program-dropped done "$dir/files/program.rcx" "tower=usb"
# A program for a brick that has only its ROM: the ROM does not answer the program's requests.
case_ program-into-rom fail - "image=/files/program.rcx&tower=usb&go=1" --brick rom
grep -q "^hints: .*needs the firmware first" "$dir/out" || { echo "FAIL program-into-rom: no hint of the firmware"; failures=$((failures + 1)); }
case_ no-tower fail - "image=/files/program.rcx&tower=usb&go=1" --no-device
# The tower unplugged in the middle of the download: the page says so, and claims nothing.
case_ unplugged fail - "image=/files/program.rcx&tower=usb&go=1" --unplug-after 300
grep -q "^outcome: Lost the tower at usb (unplugged?)" "$dir/out" ||
  { echo "FAIL unplugged: the outcome is not the lost tower's line"; failures=$((failures + 1)); }

# Transfers that never end: the page gives up within the direct path's bounds, never hangs.
case_ transfers-hang fail - "image=/files/program.rcx&tower=usb&go=1" --regular-node
grep -q "^outcome: .*did not complete within" "$dir/out" ||
  { echo "FAIL transfers-hang: the outcome does not say what did not complete"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "browser_test: $failures failed"; exit 1; }
