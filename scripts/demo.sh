#!/usr/bin/env bash
# make demo: the whole story on the simulated brick. A fresh brick that runs only its ROM takes a
# sample firmware from quarnfirmdl, then a program from quarnrun; then an emulator image is dumped
# as text.
#
#   scripts/demo.sh [BUILD_DIR]
#
# DEMO_BAUD sets the simulated line rate (default 19200, eight times the brick's real 2400 baud);
# DEMO_BAUD=2400 make demo shows the true speed. DEMO_SIZE sets the program image's size (default
# 4000), DEMO_FIRMWARE_SIZE the sample firmware's (default 4096; a real firmware is about 16 KB).
# DEMO_FAST=1 puts the firmware in with quarnfirmdl --fast: a stub of our own at the line rate,
# then the rest on the ROM's fast line, which the simulator runs at its true 4800 baud whatever
# DEMO_BAUD says (DEMO_FAST=1 DEMO_BAUD=2400 make demo shows both downloads' true speeds).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bin
baud=${DEMO_BAUD:-19200}
size=${DEMO_SIZE:-4000}
fw_size=${DEMO_FIRMWARE_SIZE:-4096}
fast=${DEMO_FAST:-0}

for v in "DEMO_BAUD=$baud" "DEMO_SIZE=$size" "DEMO_FIRMWARE_SIZE=$fw_size" "DEMO_FAST=$fast"; do
  case ${v#*=} in
    '' | *[!0-9]*) echo "demo: ${v%%=*} must be a number, not '${v#*=}'" >&2; exit 1 ;;
  esac
done

for tool in quarnfirmdl quarnrun rcxsim quarn-mkfirmware quarn-mkimage emu-quarndump; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is missing; run 'make demo' (it builds first)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

seconds_since() {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

echo "== 1. A sample firmware of $fw_size bytes (quarn-mkfirmware) and a program image of $size bytes (quarn-mkimage)"
"$bin/quarn-mkfirmware" --size="$fw_size" "$work/sample.srec"
"$bin/quarn-mkimage" --size="$size" "$work/sample.img"
echo "   sample.srec: $(wc -l <"$work/sample.srec") S-records, with the key string the ROM looks for"
ls -l "$work/sample.img" | awk '{print "   sample.img: " $5 " bytes"}'

echo
echo "== 2. A fresh brick: the simulated IR tower and an RCX that runs only its ROM (rcxsim --brick rom)"
if [ "$baud" -eq 2400 ]; then
  echo "   simulated line paced at the real 2400 baud"
elif [ "$baud" -eq 0 ]; then
  echo "   simulated line not paced at all; DEMO_BAUD=2400 make demo for the true rate"
else
  echo "   simulated line paced at $baud baud, $(awk -v b="$baud" 'BEGIN { printf "%g", b / 2400 }')x" \
       "the real 2400 baud; DEMO_BAUD=2400 make demo for the true rate"
fi
mkfifo "$work/sim.out"
"$bin/rcxsim" --brick rom --once --baud="$baud" --firmware-out="$work/brick.fw" \
  --image-out="$work/brick.img" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
if ! read -r -t 10 tty <&3; then
  echo "demo: rcxsim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
echo "   tower port: $tty"

firmdl_options=()
if [ "$fast" -ne 0 ]; then firmdl_options=(--fast); fi
echo
echo "== 3. quarnfirmdl ${firmdl_options[*]:+${firmdl_options[*]} }--tty=$tty sample.srec"
start=$(date +%s.%N)
status=0
firmdl=$(cd "$bin" && pwd)/quarnfirmdl
(cd "$work" && "$firmdl" "${firmdl_options[@]}" --tty="$tty" sample.srec) || status=$?
echo "   quarnfirmdl exit status $status after $(seconds_since "$start") s"
if [ "$status" -ne 0 ]; then
  echo "demo: the firmware download failed" >&2
  exit 1
fi
# The S-records' data bytes in order (the sample's records are contiguous from 0x8000), against
# what the brick unlocked.
sed -n 's/^S1..\(....\)\(.*\)..$/\2/p' "$work/sample.srec" | fold -w2 | tr 'A-F' 'a-f' >"$work/srec.hex"
od -An -v -tx1 "$work/brick.fw" | tr -s ' ' '\n' | sed '/^$/d' >"$work/brick.hex"
if cmp -s "$work/srec.hex" "$work/brick.hex"; then
  echo "   the brick unlocked exactly the $fw_size bytes of sample.srec, and now runs it"
else
  echo "demo: the brick's firmware differs from the file" >&2
  exit 1
fi

echo
echo "== 4. quarnrun --tty=$tty sample.img (the new firmware takes the program)"
start=$(date +%s.%N)
status=0
"$bin/quarnrun" --tty="$tty" "$work/sample.img" || status=$?
echo
echo "   quarnrun exit status $status after $(seconds_since "$start") s"
if [ "$status" -ne 0 ]; then
  echo "demo: the download failed" >&2
  exit 1
fi

wait "$sim_pid" || true
sim_pid=""

if cmp -s "$work/sample.img" "$work/brick.img"; then
  echo "   the simulated brick holds exactly the $size bytes of sample.img (cmp: identical)"
else
  echo "demo: the brick's image differs from the file:" >&2
  cmp "$work/sample.img" "$work/brick.img" >&2 || true
  exit 1
fi

echo
echo "== 5. An emulator image, dumped: emu-quarndump sample-le.img class 0"
"$bin/quarn-mkimage" --le --size=2000 "$work/sample-le.img"
"$bin/emu-quarndump" "$work/sample-le.img" class 0
