#!/usr/bin/env bash
# quarn-demo tells the whole story with the programs beside it, and says so when the brick does
# not hold what a program claimed to download: it judges by the brick, not by exit statuses.
#
#   demo_test.sh BIN_DIR
set -uo pipefail
bin=$(cd "${1:?usage: demo_test.sh BIN_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

out=$(timeout 120 "$bin/quarn-demo" --baud=0 --size=3000 --firmware-size=900 2>&1)
status=$?
[ "$status" -eq 0 ] &&
  grep -q '^   the brick unlocked exactly the 900 bytes of sample.srec, and now runs it$' <<<"$out" &&
  grep -q '^   the simulated brick holds exactly the 3000 bytes of sample.img' <<<"$out" &&
  grep -q '^  magic            : 0xCAF6$' <<<"$out" || fail "the demo: status $status: $out"

# A copy of the demo beside the real programs, but for one stand-in that claims success and
# sends nothing (or the wrong firmware): the demo must fail, naming what the brick lacks.
# Each row: the program replaced, what the stand-in does, the demo's last line.
"$bin/quarn-mkfirmware" --size=400 "$work/other.srec" || fail "quarn-mkfirmware"
row=0
while IFS='|' read -r program stand_in expected; do
  row=$((row + 1))
  dir=$work/row$row
  mkdir "$dir"
  for p in quarnfirmdl quarnrun rcxsim quarn-mkfirmware quarn-mkimage emu-quarndump; do
    ln -s "$bin/$p" "$dir/$p"
  done
  cp "$bin/quarn-demo" "$dir/"
  rm "$dir/$program"
  printf '#!/bin/sh\n%s\n' "$stand_in" >"$dir/$program"
  chmod +x "$dir/$program"
  out=$(timeout 120 "$dir/quarn-demo" --baud=0 --size=500 --firmware-size=300 2>&1)
  status=$?
  [ "$status" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "$expected" ] ||
    fail "with $program as '$stand_in': status $status: $out"
done <<ROWS
quarnrun|exit 0|quarn-demo: the brick's image differs from the file
quarnfirmdl|exit 0|quarn-demo: the brick's firmware differs from the file
quarnfirmdl|exit 1|quarn-demo: the firmware download failed
quarnfirmdl|exec "$bin/quarnfirmdl" "\$1" "$work/other.srec"|quarn-demo: the brick's firmware differs from the file
ROWS

# Bad arguments: one line, status 1, and nothing started.
while IFS='|' read -r arg expected; do
  out=$("$bin/quarn-demo" "$arg" 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 1 ] && [ "$(tail -n 1 <<<"$out")" = "$expected" ] ||
    fail "quarn-demo $arg: status $status: $out"
done <<'ROWS'
--size=63|quarn-demo: --size must be a number from 64 to 65535, not '63'
--size=065|quarn-demo: --size must be a number from 64 to 65535, not '065'
--firmware-size=99999999999999999999|quarn-demo: --firmware-size must be a number from 64 to 28254, not '99999999999999999999'
--baud=fast|quarn-demo: --baud must be a number from 0 to 115200, not 'fast'
--bogus|quarn-demo: unknown argument '--bogus'
ROWS
[ "$("$bin/quarn-demo" --help | head -n 1)" = "usage: quarn-demo [--baud=N] [--size=N] [--firmware-size=N] [--fast]" ] ||
  fail "quarn-demo --help: $("$bin/quarn-demo" --help 2>&1)"

[ "$failures" -eq 0 ] && echo "quarn-demo: all checks passed"
[ "$failures" -eq 0 ]
