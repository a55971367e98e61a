#!/usr/bin/env bash
# The Debian package as a user gets it: its metadata and contents, lintian, and every program run
# from the package unpacked into a private directory (never installed into this machine).
#
#   package_test.sh --deb FILE VERSION             test that package
#   package_test.sh --build DIR CPACK VERSION      make the package of build tree DIR with CPACK
#                                                  (into a temporary directory) and test it
#
# Exit status 0 when every check passed, 1 when one failed, 77 (skipped) without dpkg-deb.
set -uo pipefail

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
failures=0

case ${1:-} in
  --deb) [ $# -eq 3 ] || { echo "usage: $0 --deb FILE VERSION" >&2; exit 2; }
         deb=$(readlink -f "$2"); version=$3 ;;
  --build) [ $# -eq 4 ] || { echo "usage: $0 --build DIR CPACK VERSION" >&2; exit 2; }
           build=$2; cpack=$3; version=$4 ;;
  *) echo "usage: $0 --deb FILE VERSION | --build DIR CPACK VERSION" >&2; exit 2 ;;
esac

for tool in dpkg-deb dpkg; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: no $tool on this machine"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-package.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${build:-}" ]; then
  if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack could not make the package" >&2
    exit 1
  fi
  deb=$(ls "$work"/cpack/*.deb)
fi
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# --- Metadata
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quarn-tools ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer is '$(field Maintainer)', not 'Name <address>'"
# libusb-1.0-0 for the direct USB path, which the package is always built with.
for dep in libc6 libstdc++6 libusb-1.0-0; do
  [[ ", $(field Depends)" == *", $dep ("* ]] || fail "Depends '$(field Depends)' lacks $dep"
done
description=$(field Description)
[ "$(head -n 1 <<<"$description")" = \
  "host tools for the Quarn Java VM on the LEGO RCX brick" ] ||
  fail "Description begins '$(head -n 1 <<<"$description")'"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "Description has no long text"

# --- Contents
programs=(quarnrun quarnfirmdl emu-quarndump rcxsim)
launchers=(quarnlink emu-quarnlink quarnc quarnp quarnjc quarnjp)
root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
usr=$root/usr
doc=$usr/share/doc/quarn-tools
for p in "${programs[@]}" "${launchers[@]}"; do
  [ -x "$usr/bin/$p" ] && [ ! -L "$usr/bin/$p" ] || fail "/usr/bin/$p missing or a symlink"
  gzip -t "$usr/share/man/man1/$p.1.gz" 2>/dev/null || fail "no gzipped man page for $p"
done
for p in "${launchers[@]}"; do
  file -b "$usr/lib/quarn/bin/$p" | grep -q ELF || fail "/usr/lib/quarn/bin/$p is not a program"
done
[ -d "$usr/lib/quarn/lib" ] || fail "no /usr/lib/quarn/lib for the VM's archives"
cmp -s "$usr/lib/udev/rules.d/70-lego-usb-tower.rules" \
  "$(dirname "$0")/../../packaging/udev/70-lego-usb-tower.rules" ||
  fail "the udev rule is not in /usr/lib/udev/rules.d"
# The rule gives the seat's user the tower both ways: its usbfs node (libusb) and its kernel node.
for subsystem in usb usbmisc; do
  grep -E "^SUBSYSTEM==\"$subsystem\",.*idVendor\}==\"0694\".*idProduct\}==\"0001\".*TAG\+=\"uaccess\"" \
    "$usr/lib/udev/rules.d/70-lego-usb-tower.rules" >/dev/null ||
    fail "the udev rule has no uaccess line for SUBSYSTEM==\"$subsystem\""
done
for f in README.md PERFORMANCE.md RELIABILITY.md copyright; do
  [ -s "$doc/$f" ] || fail "no $f in /usr/share/doc/quarn-tools"
done
zcat "$doc/changelog.gz" 2>/dev/null | head -n 1 | grep -q "^quarn-tools ($version) " ||
  fail "changelog.gz does not begin with version $version"
for f in $(dpkg-deb -c "$deb" | awk '{print $6}'); do
  case $f in
    ./usr/bin/* | ./usr/lib/quarn/* | ./usr/lib/udev/* | ./usr/share/man/man1/* | \
      ./usr/share/doc/quarn-tools/* | ./ | ./usr/ | ./usr/lib/ | ./usr/share/ | ./usr/share/man/ | \
      ./usr/share/doc/) ;;
    *) fail "unexpected file in the package: $f" ;;
  esac
done

# --- lintian, when it can be had: no error and no warning.
if command -v lintian >/dev/null 2>&1; then
  if ! lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian reports errors or warnings"
  fi
else
  echo "note: no lintian on this machine; its check is skipped"
fi

# --- quarnrun and rcxsim from the package: a download, judged by what the brick holds.
{ printf '\312\366'; head -c 2998 /dev/zero | tr '\0' 'q'; } >"$work/program.img"
mkfifo "$work/sim.out"
"$usr/bin/rcxsim" --once --image-out="$work/brick.img" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
if read -r -t 30 tty <&3; then
  timeout 120 "$usr/bin/quarnrun" --tty="$tty" "$work/program.img" >"$work/run.out" 2>"$work/run.err"
  status=$?
  [ "$status" -eq 0 ] || fail "quarnrun exit status $status: $(cat "$work/run.err" "$work/run.out")"
  wait "$sim_pid"
  sim_pid=""
  cmp -s "$work/program.img" "$work/brick.img" || fail "the brick does not hold the image"
else
  fail "rcxsim from the package did not start: $(cat "$work/sim.err")"
fi
exec 3<&-

# --- quarnfirmdl into the simulated fresh brick, then a program on the same brick: the firmware
# the ROM unlocked must be the S-records' bytes (contiguous from 0x8000 in this fixture).
fixture=$(dirname "$0")/fixtures/sample.srec
sed -n 's/^S1\(..\)\(....\)\(.*\)..\r\{0,1\}$/\3/p' "$fixture" | tr -d '\n' | sed 's/../\\x&/g' |
  { read -r hex; printf '%b' "$hex"; } >"$work/firmware.bin"
rm -f "$work/sim.out" "$work/brick.img"
mkfifo "$work/sim.out"
"$usr/bin/rcxsim" --brick rom --once --firmware-out="$work/unlocked.bin" \
  --image-out="$work/brick.img" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
if read -r -t 30 tty <&3; then
  timeout 120 "$usr/bin/quarnfirmdl" --tty="$tty" "$fixture" >"$work/fw.out" 2>"$work/fw.err"
  status=$?
  [ "$status" -eq 0 ] || fail "quarnfirmdl exit status $status: $(cat "$work/fw.err" "$work/fw.out")"
  timeout 120 "$usr/bin/quarnrun" --tty="$tty" "$work/program.img" >"$work/run.out" 2>"$work/run.err"
  status=$?
  [ "$status" -eq 0 ] ||
    fail "quarnrun after the firmware: status $status: $(cat "$work/run.err" "$work/run.out")"
  wait "$sim_pid"
  sim_pid=""
  [ -s "$work/firmware.bin" ] && cmp -s "$work/firmware.bin" "$work/unlocked.bin" ||
    fail "the brick did not unlock the fixture's firmware"
  cmp -s "$work/program.img" "$work/brick.img" || fail "the brick does not hold the program"
else
  fail "rcxsim --brick rom from the package did not start: $(cat "$work/sim.err")"
fi
exec 3<&-

usage=$("$usr/bin/quarnrun" --help 2>/dev/null)
status=$?
[ "$status" -eq 0 ] && [[ "$usage" == "usage: $usr/bin/quarnrun [options] filename"* ]] ||
  fail "quarnrun --help: status $status, '$usage'"

# --- emu-quarndump: the master record of a little-endian image.
printf '\366\312\020\000\040\000\060\000\004\000\000\000\000\000\000\000' >"$work/emu.img"
dump=$("$usr/bin/emu-quarndump" "$work/emu.img" constant 0)
status=$?
[ "$status" -eq 0 ] && grep -q '^  magic            : 0xCAF6$' <<<"$dump" &&
  grep -q '^  statics at       : 32$' <<<"$dump" && grep -q '^Not implemented yet!$' <<<"$dump" ||
  fail "emu-quarndump: status $status, '$dump'"

# --- The launchers through /usr/bin, with stand-in archives and Java tools that record what they
# were started with. The launchers must find the archives in the package's own directory.
lib=$usr/lib/quarn/bin/../lib
touch "$usr/lib/quarn/lib/"{morvane,tessily,quillon}.jar
tools=$work/tools
mkdir "$tools"
for t in java javac javap; do
  cat >"$tools/$t" <<'EOF'
#!/bin/sh
{ printf '%s\n' "CLASSPATH=${CLASSPATH-unset}" "$0"; for a; do printf '%s\n' "$a"; done; } >"$QUARN_RECORD"
exit "${QUARN_RECORD_STATUS:-0}"
EOF
  chmod +x "$tools/$t"
done
record=$work/record
cp_libs="$lib/tessily.jar:$lib/quillon.jar"

# Each row: the launcher, the environment it gets, then the expected record, one item a line
# (the CLASSPATH the tool saw, its path, its arguments); the launcher's arguments are "A B". A tool
# given by its bare name is found on PATH in the stand-ins' directory.
check_launcher() {
  local name=$1 env=$2 expected=$3
  rm -f "$record"
  local out
  out=$(env -i PATH="$usr/bin:$tools:/usr/bin:/bin" QUARN_RECORD="$record" QUARN_RECORD_STATUS=7 \
    $env "$name" A B 2>&1)
  local status=$?
  [ "$status" -eq 7 ] || fail "$name: exit status $status, not the tool's 7: $out"
  [ -z "$out" ] || fail "$name printed '$out'"
  [ "$(cat "$record" 2>/dev/null)" = "$expected" ] ||
    fail "$name ($env) started: $(cat "$record" 2>/dev/null)"
}
check_launcher quarnlink "JAVA=$tools/java" "CLASSPATH=$lib/morvane.jar
$tools/java
-Dvortel.write.order=BE
-Dvortel.loader=quarnrun
-Dvortel.home=$usr/lib/quarn/bin/..
kz.vortel.Vortel
-classpath
$cp_libs:.
A
B"
check_launcher emu-quarnlink "CLASSPATH=mine" "CLASSPATH=$lib/morvane.jar
$tools/java
-Dvortel.write.order=LE
-Dvortel.loader=emu-quarnrun
-Dvortel.home=$usr/lib/quarn/bin/..
kz.vortel.Vortel
-classpath
$cp_libs:mine
A
B"
check_launcher quarnc "CLASSPATH=mine" "CLASSPATH=mine
$tools/javac
-classpath
$cp_libs:mine
A
B"
check_launcher quarnp "JAVAP=$tools/javap" "CLASSPATH=unset
$tools/javap
-classpath
$cp_libs
A
B"
check_launcher quarnjc "CLASSPATH=mine" "CLASSPATH=mine
$tools/javac
-target
1.1
-bootclasspath
$cp_libs
A
B"
check_launcher quarnjp "JAVAP=$tools/javap" "CLASSPATH=unset
$tools/javap
-bootclasspath
$cp_libs
A
B"
# The archives the class path names are the ones in the package's directory.
for jar in tessily quillon morvane; do
  [ -f "$lib/$jar.jar" ] || fail "$lib/$jar.jar is not where the launchers look"
done
# Reached through a symlink elsewhere, the /usr/bin script still starts the launcher in place.
ln -s "$usr/bin/quarnc" "$work/quarnc"
rm -f "$record"
env -i PATH="$tools:/usr/bin:/bin" QUARN_RECORD="$record" "$work/quarnc" A >/dev/null 2>&1
[ "$(sed -n 4p "$record" 2>/dev/null)" = "$cp_libs" ] ||
  fail "quarnc through a symlink: $(cat "$record" 2>/dev/null)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
