#!/usr/bin/env bash
# make demo: a whole download into the simulated brick, then an emulator image dumped as text.
#
#   scripts/demo.sh [BUILD_DIR]
#
# DEMO_BAUD sets the simulated line rate (default 19200, eight times the brick's real 2400 baud);
# DEMO_BAUD=2400 make demo shows the true speed. DEMO_SIZE sets the image size (default 4000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bin
baud=${DEMO_BAUD:-19200}
size=${DEMO_SIZE:-4000}

case $baud in
  '' | *[!0-9]*) echo "demo: DEMO_BAUD must be a number of baud, not '$baud'" >&2; exit 1 ;;
esac
case $size in
  '' | *[!0-9]*) echo "demo: DEMO_SIZE must be a number of bytes, not '$size'" >&2; exit 1 ;;
esac

for tool in quarnrun rcxsim quarn-mkimage emu-quarndump; do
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

echo "== 1. A sample RCX image of $size bytes (made by quarn-mkimage)"
"$bin/quarn-mkimage" --size="$size" "$work/sample.img"
ls -l "$work/sample.img" | awk '{print "   " $5 " bytes: " $NF}'

echo
echo "== 2. The simulated IR tower and brick (rcxsim) on a pseudo-terminal"
if [ "$baud" -eq 2400 ]; then
  echo "   simulated line paced at the real 2400 baud"
elif [ "$baud" -eq 0 ]; then
  echo "   simulated line not paced at all; DEMO_BAUD=2400 make demo for the true rate"
else
  echo "   simulated line paced at $baud baud, $(awk -v b="$baud" 'BEGIN { printf "%g", b / 2400 }')x" \
       "the real 2400 baud; DEMO_BAUD=2400 make demo for the true rate"
fi
mkfifo "$work/sim.out"
"$bin/rcxsim" --once --baud="$baud" --image-out="$work/brick.img" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
if ! read -r -t 10 tty <&3; then
  echo "demo: rcxsim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
echo "   tower port: $tty"

echo
echo "== 3. quarnrun --tty=$tty sample.img"
start=$(date +%s.%N)
status=0
"$bin/quarnrun" --tty="$tty" "$work/sample.img" || status=$?
end=$(date +%s.%N)
echo
echo "   quarnrun exit status $status after" \
     "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s"
if [ "$status" -ne 0 ]; then
  echo "demo: the download failed" >&2
  exit 1
fi

wait "$sim_pid" || true
sim_pid=""

echo
echo "== 4. What the brick holds"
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
