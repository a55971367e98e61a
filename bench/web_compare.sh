#!/usr/bin/env bash
# The page's download times against the native programs', through the same fake USB tower at the
# true line rates: quarnrun and quarnfirmdl (normal and --fast) under usbfake, then the page in
# headless Chromium under the same fake. Each run is judged by what the brick holds; a row whose
# brick is wrong says so. Needs what tests/web/browser_test.sh needs.
# Usage: web_compare.sh BUILD WEB_BUILD [PROGRAM_BYTES] [FIRMWARE_BYTES]
set -u
build=$1 web=$2 psize=${3:-4000} fsize=${4:-4096}
here=$(cd "$(dirname "$0")/../tests/web" && pwd)
usbfake=$build/tests-bin/usbfake
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarn-webbench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/files" "$dir/etc"
cp -a /etc/chromium/. "$dir/etc/"
"$build/bin/quarn-mkimage" --size="$psize" "$dir/files/program.rcx" >/dev/null
"$build/bin/quarn-mkfirmware" --size="$fsize" "$dir/files/firmware.srec" >/dev/null
objcopy -I srec -O binary "$dir/files/firmware.srec" "$dir/firmware.bin"
ns=(unshare -m)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -m)
export RCXTTY=/no/such/rcxtty

now() { date +%s.%N; }
held() { cmp -s "$dir/brick" "$1" && echo ok || echo "WRONG BRICK"; }

row() { # WHAT EXPECTED FAKE_OPTIONS -- NATIVE_ARGS -- QUERY
  local what=$1 expect=$2
  shift 2
  local fake=() native=()
  while [ "$1" != -- ]; do fake+=("$1"); shift; done
  shift
  while [ "$1" != -- ]; do native+=("$1"); shift; done
  shift
  local query=$1
  rm -f "$dir/brick"
  local t0 t1
  t0=$(now)
  "$usbfake" --image "$dir/brick" "${fake[@]}" -- "${native[@]}" >/dev/null 2>&1
  t1=$(now)
  local native_s native_ok
  native_s=$(echo "$t1 - $t0" | bc)
  native_ok=$(held "$expect")
  rm -f "$dir/brick"
  "${ns[@]}" env QUARN_POLICY_DIR=/etc/chromium bash -c '
      mount --bind "$1" /etc/chromium || exit 90
      shift
      exec "$@"' _ "$dir/etc" \
    "$usbfake" --fifo-node --image "$dir/brick" "${fake[@]}" -- \
    node "$here/browser_run.js" "$web" "$dir/files" "$query" >"$dir/out" 2>&1
  local page_s page_ok
  page_s=$(sed -n 's/^seconds: //p' "$dir/out")
  page_ok=$(held "$expect")
  printf '| %s | %.1f s (%s) | %s s (%s) |\n' "$what" "$native_s" "$native_ok" "${page_s:-?}" "$page_ok"
}

echo "| download | native | page in Chromium |"
echo "|---|---|---|"
row "program, $psize bytes" "$dir/files/program.rcx" -- \
  "$build/bin/quarnrun" --tty=usb:direct "$dir/files/program.rcx" -- \
  "image=/files/program.rcx&tower=usb&go=1"
row "firmware, $fsize bytes" "$dir/firmware.bin" --brick rom -- \
  "$build/bin/quarnfirmdl" --tty=usb:direct "$dir/files/firmware.srec" -- \
  "image=/files/firmware.srec&tower=usb&go=1"
row "firmware --fast, $fsize bytes" "$dir/firmware.bin" --brick rom -- \
  "$build/bin/quarnfirmdl" --fast --tty=usb:direct "$dir/files/firmware.srec" -- \
  "image=/files/firmware.srec&tower=usb&go=1&fast=1"
