#!/usr/bin/env bash
# ./quarn-dev demo (and make demo): the whole story on the simulated brick, told by quarn-demo
# from the build tree (the same script the package installs). A fresh brick that runs only its ROM
# takes a sample firmware from quarnfirmdl, then a program from quarnrun; then an emulator image is
# dumped as text.
#
#   scripts/demo.sh [BUILD_DIR]
#
# DEMO_BAUD sets the simulated line rate (default 19200, eight times the brick's real 2400 baud);
# DEMO_BAUD=2400 ./quarn-dev demo shows the true speed. DEMO_SIZE sets the program image's size
# (default 4000), DEMO_FIRMWARE_SIZE the sample firmware's (default 4096; a real firmware is about
# 16 KB). DEMO_FAST=1 puts the firmware in with quarnfirmdl --fast: a stub of our own at the line
# rate, then the rest on the ROM's fast line, which the simulator runs at its true 4800 baud
# whatever DEMO_BAUD says (DEMO_FAST=1 DEMO_BAUD=2400 ./quarn-dev demo shows both downloads' true
# speeds).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
baud=${DEMO_BAUD:-19200}
size=${DEMO_SIZE:-4000}
fw_size=${DEMO_FIRMWARE_SIZE:-4096}
fast=${DEMO_FAST:-0}

for v in "DEMO_BAUD=$baud" "DEMO_SIZE=$size" "DEMO_FIRMWARE_SIZE=$fw_size" "DEMO_FAST=$fast"; do
  case ${v#*=} in
    '' | *[!0-9]*) echo "demo: ${v%%=*} must be a number, not '${v#*=}'" >&2; exit 1 ;;
  esac
done

demo=$build/bin/quarn-demo
if [ ! -x "$demo" ]; then
  echo "demo: $demo is missing; run './quarn-dev demo' (it builds first)" >&2
  exit 1
fi
options=(--baud="$baud" --size="$size" --firmware-size="$fw_size")
if [ "$fast" -ne 0 ]; then options+=(--fast); fi
exec "$demo" "${options[@]}"
