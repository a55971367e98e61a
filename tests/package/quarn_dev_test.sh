#!/usr/bin/env bash
# ./quarn-dev and scripts/install-deps.sh --log: an install or a build says one line, its output
# goes to its log, and a failure shows the log's end and names the whole log. Run with stand-ins
# for apt-get, sudo and cmake first on PATH, so that nothing is installed or built.
#
#   quarn_dev_test.sh SOURCE_DIR
set -uo pipefail
src=$(cd "${1:?usage: quarn_dev_test.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-dev-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
mkdir "$work/bin"
stand_in() {  # NAME BODY
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stand_in sudo '[ "$1" = -v ] && exit 0; exec "$@"'
stand_in apt-get 'case " $* " in *" install "*) echo "E: Unable to locate package quarn-absent"; exit 100 ;; esac'
stand_in cmake 'echo "-- configuring"; echo "CMake Error at CMakeLists.txt:1: a stand-in fails"; exit 1'
path=$work/bin:$PATH

# A package that cannot be installed: one line, apt's words only on failure, from the log.
out=$(PATH=$path "$src/scripts/install-deps.sh" --programs-only --log "$work/logs/p.log" \
  quarn-absent 2>"$work/err")
status=$?
err=$(cat "$work/err")
[ "$status" -eq 1 ] || fail "install-deps of a missing package: status $status"
[ "$out" = "packages: installing quarn-absent (apt-get; its log: $work/logs/p.log)" ] ||
  fail "install-deps said: $out"
grep -q '^E: Unable to locate package quarn-absent$' <<<"$err" &&
  grep -qF "the whole log is $work/logs/p.log" <<<"$err" ||
  fail "install-deps did not show the end of its log: $err"
grep -q 'Unable to locate' "$work/logs/p.log" || fail "apt's output is not in the log"

# A build that fails: the step's one line, then the log's end and its name; the demo does not run.
out=$(cd "$work" && PATH=$path QUARN_BUILD="$work/build" "$src/quarn-dev" demo 2>"$work/err")
status=$?
err=$(cat "$work/err")
log=$work/build/logs/build.log
[ "$status" -eq 1 ] || fail "quarn-dev demo with a failing build: status $status"
grep -qx "build: .* into $work/build/bin (log: $log)" <<<"$out" || fail "no build line: $out"
! grep -q 'CMake Error\|^== ' <<<"$out" || fail "the build's output or the demo is on the screen: $out"
grep -q '^CMake Error at CMakeLists.txt:1: a stand-in fails$' <<<"$err" &&
  grep -qF "the whole log is $log" <<<"$err" || fail "the build's failure is not shown: $err"
grep -q '^-- configuring$' "$log" || fail "the build's output is not in $log"

# Wrong use: the usage and status 2.
for args in "" "install" "demo test"; do
  # shellcheck disable=SC2086
  err=$("$src/quarn-dev" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 2 ] && [ "$err" = "usage: ./quarn-dev demo | test" ] ||
    fail "quarn-dev $args: status $status: $err"
done
QUARN_JOBS=x "$src/quarn-dev" demo >/dev/null 2>"$work/err"
[ $? -eq 2 ] && grep -q "QUARN_JOBS must be a number" "$work/err" || fail "QUARN_JOBS=x: $(cat "$work/err")"

[ "$failures" -eq 0 ] && echo "quarn-dev and install-deps: all checks passed"
[ "$failures" -eq 0 ]
