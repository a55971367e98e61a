#!/usr/bin/env bash
# The Debian package as a user gets it: its metadata and contents, lintian, and every program run
# from the package unpacked into a private directory (never installed into this machine).
#
#   package_test.sh --deb FILE VERSION [MAINTAINER]   test that package
#   package_test.sh --build DIR VERSION               build the package into DIR with
#                                                     scripts/build-deb.sh, with a maintainer of
#                                                     its own given at build time, and test it
#
# The package's Maintainer must be MAINTAINER, else debian/control's. Exit status 0 when every
# check passed, 1 when one failed, 77 (skipped) without dpkg-deb, or, with --build, without
# dpkg-buildpackage or debhelper.
set -uo pipefail

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
failures=0
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

maintainer=""
case ${1:-} in
  --deb) [ $# -eq 3 ] || [ $# -eq 4 ] ||
           { echo "usage: $0 --deb FILE VERSION [MAINTAINER]" >&2; exit 2; }
         deb=$(readlink -f "$2"); version=$3; maintainer=${4:-} ;;
  --build) [ $# -eq 3 ] || { echo "usage: $0 --build DIR VERSION" >&2; exit 2; }
           build=$2; version=$3 ;;
  *) echo "usage: $0 --deb FILE VERSION [MAINTAINER] | --build DIR VERSION" >&2; exit 2 ;;
esac

tools=(dpkg-deb dpkg)
[ -z "${build:-}" ] || tools+=(dpkg-buildpackage dh)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: no $tool on this machine (make package installs what it needs)"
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
  # The maintainer is set at build time here, so that the knob is tested; make package tests the
  # default from debian/control. This runs among the suite's own tests, which the package build
  # would run again (make package runs them there): nocheck.
  maintainer="Package Test <package-test@quarn-rcx.org>"
  if ! deb=$(QUARN_MAINTAINER=$maintainer \
    DEB_BUILD_OPTIONS="parallel=4 nocheck ${DEB_BUILD_OPTIONS:-}" \
    "$src/scripts/build-deb.sh" "$build" | tail -n 1) || [ ! -f "$deb" ]; then
    echo "FAIL: scripts/build-deb.sh could not make the package" >&2
    exit 1
  fi
fi
[ -n "$maintainer" ] || maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# --- Metadata
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quarn-tools ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
# QUARN_PACKAGE_ARCH names the architecture of a cross-built package (its programs then run here
# under qemu-user, through binfmt_misc).
arch=${QUARN_PACKAGE_ARCH:-$(dpkg --print-architecture)}
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
[ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is '$(field Maintainer)', not '$maintainer'"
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
programs=(quarnrun quarnfirmdl quarn-doctor emu-quarndump rcxsim quarn-mkimage quarn-mkfirmware quarn-demo)
launchers=(quarnlink emu-quarnlink quarnc quarnp quarnjc quarnjp)
root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
usr=$root/usr
doc=$usr/share/doc/quarn-tools
for p in "${programs[@]}" "${launchers[@]}"; do
  gzip -t "$usr/share/man/man1/$p.1.gz" 2>/dev/null || fail "no gzipped man page for $p"
done
for p in "${programs[@]}"; do
  [ -x "$usr/bin/$p" ] && [ ! -L "$usr/bin/$p" ] || fail "/usr/bin/$p missing or a symlink"
done
# A launcher in /usr/bin is a relative link to its file beside the archives' lib/.
for p in "${launchers[@]}"; do
  file -b "$usr/lib/quarn/bin/$p" | grep -q ELF || fail "/usr/lib/quarn/bin/$p is not a program"
  [ "$(readlink "$usr/bin/$p")" = "../lib/quarn/bin/$p" ] ||
    fail "/usr/bin/$p is not a link to ../lib/quarn/bin/$p: $(ls -l "$usr/bin/$p" 2>&1)"
done
# Their lib/ is a link to the directory of the user's under /usr/local that postinst makes: the
# package ships nothing there.
[ "$(readlink "$usr/lib/quarn/lib")" = ../../local/lib/quarn ] && [ ! -e "$usr/local" ] ||
  fail "/usr/lib/quarn/lib is not a link to ../../local/lib/quarn: $(ls -ld "$usr/lib/quarn/lib" 2>&1)"
# The udev rule where debhelper puts packaged rules (lib/ or, with a later debhelper, usr/lib/),
# once, under its own name.
rules=$(cd "$root" && ls -d {,usr/}lib/udev/rules.d/*.rules 2>/dev/null)
[ "$rules" = lib/udev/rules.d/70-lego-usb-tower.rules ] ||
  [ "$rules" = usr/lib/udev/rules.d/70-lego-usb-tower.rules ] ||
  fail "the udev rules in the package are '$rules', not 70-lego-usb-tower.rules once"
rule=$root/${rules%%$'\n'*}
cmp -s "$rule" "$src/packaging/udev/70-lego-usb-tower.rules" ||
  fail "the packaged udev rule is not packaging/udev/70-lego-usb-tower.rules"
# The README, README.Debian and the man pages name the rule where this build put it: the path
# whole, not as the tail of a longer one (/usr/lib/udev/... holds /lib/udev/...).
names_path() {
  awk -v path="$1" '{ for (s = $0; (i = index(s, path)) > 0; s = substr(s, i + 1))
    if (i == 1 || substr(s, i - 1, 1) !~ /[A-Za-z0-9_.\/-]/) found = 1 } END { exit !found }'
}
names_path "/$rules" <"$doc/README.md" || fail "the README does not name /$rules"
names_path "/$rules" <"$doc/README.Debian" || fail "README.Debian does not name /$rules"
for page in quarnrun quarnfirmdl; do
  zcat "$usr/share/man/man1/$page.1.gz" 2>/dev/null | names_path "/${rules//-/\\-}" ||
    fail "man $page does not name /$rules"
done
# The rule gives the seat's user the tower both ways: its usbfs node (libusb) and its kernel node.
for subsystem in usb usbmisc; do
  grep -E "^SUBSYSTEM==\"$subsystem\",.*idVendor\}==\"0694\".*idProduct\}==\"0001\".*TAG\+=\"uaccess\"" \
    "$rule" >/dev/null || fail "the udev rule has no uaccess line for SUBSYSTEM==\"$subsystem\""
done
for f in README.md README.Debian copyright; do
  [ -s "$doc/$f" ] || fail "no $f in /usr/share/doc/quarn-tools"
done
# The README speaks to users of every install: it sends no one to the build tree's programs.
grep -n "build/bin" "$doc/README.md" >&2 && fail "the installed README runs programs from build/bin"
# The README's pages, and what they show, lie beside it as in the source, each of them (all of
# docs/ but the man pages' sources), and its links lead to them.
pages=()
while IFS= read -r page; do
  pages+=("docs/${page#./}")
done < <(cd "$src/docs" && find . -path ./man -prune -o -type f -print)
"$here/doc_links_test.sh" "$doc" "${pages[@]}" >/dev/null ||
  fail "the README's links do not all lead to their pages in /usr/share/doc/quarn-tools"
zcat "$doc/changelog.gz" 2>/dev/null | head -n 1 | grep -q "^quarn-tools ($version) " ||
  fail "changelog.gz does not begin with version $version"
# The copyright file covers every file with the licence in LICENSE, word for word (the format
# indents its text by one space and writes a blank line as " .").
[ "$(sed -n '/^Files: \*$/,/^$/{s/^License: //p}' "$doc/copyright")" = Expat ] ||
  fail "copyright: 'Files: *' is not under Expat (the MIT licence)"
sed -n '/^License: Expat$/,/^[^ ]/{/^ /p}' "$doc/copyright" | sed 's/^ //; s/^\.$//' | tr -s ' \n' ' ' \
  >"$work/copyright.text"
sed -n '/^Permission/,$p' "$src/LICENSE" | tr -s ' \n' ' ' >"$work/licence.text"
[ -s "$work/licence.text" ] && cmp -s "$work/copyright.text" "$work/licence.text" ||
  fail "copyright's Expat text is not LICENSE's"
grep -q '^Copyright: 2026 The Quarn developers$' "$doc/copyright" ||
  fail "copyright does not name The Quarn developers"
for f in $(dpkg-deb -c "$deb" | awk '{print $6}'); do
  case $f in
    ./usr/bin/* | ./usr/lib/quarn/* | ./lib/udev/* | ./usr/lib/udev/* | ./usr/share/man/man1/* | \
      ./usr/share/doc/quarn-tools/* | ./usr/share/metainfo/* | ./usr/share/lintian/overrides/* | \
      ./ | ./lib/ | ./usr/ | ./usr/lib/ | ./usr/share/ | ./usr/share/man/ | ./usr/share/doc/ | \
      ./usr/share/lintian/) ;;
    *) fail "unexpected file in the package: $f" ;;
  esac
done

# --- Built with the hardening flags: every program is position-independent, and its relocations
# are read-only after they are all bound at start.
for elf in "${programs[@]/#/$usr/bin/}" "${launchers[@]/#/$usr/lib/quarn/bin/}"; do
  file -b "$elf" | grep -q ELF || continue
  dynamic=$(readelf -d "$elf" 2>&1)
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" && grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" &&
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "${elf#"$root"} lacks PIE, bind-now or RELRO"
done

# --- lintian, when it can be had: nothing at any level up to pedantic, beyond the package's own
# overrides, each of which says why. An override that no longer matches is not a fault of the
# package (one of them is about the compiler's code), so it is not counted.
# (--suppress-tags does not hide unused-override from this lintian, and a cross build leaves
# that one unused: its hints are taken out here, and lintian's status counts only when any other
# hint or none at all explains it.)
if command -v lintian >/dev/null 2>&1; then
  lintian --display-info --pedantic --fail-on error,warning,info,pedantic \
    --suppress-tags unused-override "$deb" >"$work/lintian.log" 2>&1
  status=$?
  hints=$(grep -E '^[EWIPXCO]: ' "$work/lintian.log" | grep -Ev '^I: [^ ]+ unused-override ')
  if [ -n "$hints" ] ||
    { [ "$status" -ne 0 ] && ! grep -Eq '^I: [^ ]+ unused-override ' "$work/lintian.log"; }; then
    cat "$work/lintian.log" >&2
    fail "lintian reports something (status $status)"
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

# Asked for, the usage on standard output with status 0; after a usage error on standard error
# with status 1.
usage=$(RCXTTY=/nonexistent/quarn-port "$usr/bin/quarnrun" --help 2>/dev/null)
status=$?
[ "$status" -eq 0 ] && [[ "$usage" == "usage: $usr/bin/quarnrun [options] filename"* ]] ||
  fail "quarnrun --help: status $status, '$usage'"
usage=$(RCXTTY=/nonexistent/quarn-port "$usr/bin/quarnrun" 2>&1 >/dev/null)
status=$?
[ "$status" -eq 1 ] && [[ "$usage" == "usage: $usr/bin/quarnrun [options] filename"* ]] ||
  fail "quarnrun without a file: status $status, '$usage'"

# Built as the package's programs: with no tower plugged in, the advice assumes the package's udev
# rule and never sends the user to a source tree.
out=$(timeout 60 "$usr/bin/quarnrun" --tty=usb:direct "$work/program.img" 2>&1)
status=$?
[ "$status" -eq 1 ] && [[ "$out" == *"no USB tower found (plug it in; lsusb lists it as 0694:0001)"* ]] &&
  [[ "$out" != *packaging/udev* ]] || fail "quarnrun --tty=usb:direct, no tower: status $status: $out"

# --- quarn-demo from the package runs the whole story on the package's own programs: the sample
# makers, rcxsim, quarnfirmdl, quarnrun and emu-quarndump.
demo=$(timeout 300 "$usr/bin/quarn-demo" --baud=0 --size=1500 --firmware-size=700 2>&1)
status=$?
[ "$status" -eq 0 ] &&
  grep -q '^   the brick unlocked exactly the 700 bytes of sample.srec' <<<"$demo" &&
  grep -q '^   the simulated brick holds exactly the 1500 bytes of sample.img' <<<"$demo" &&
  grep -q '^  magic            : 0xCAF6$' <<<"$demo" || fail "quarn-demo: status $status: $demo"
[ "$("$usr/bin/quarn-demo" --version)" = "quarn-demo (Quarn) $version" ] ||
  fail "quarn-demo --version: '$("$usr/bin/quarn-demo" --version 2>&1)'"

# --- emu-quarndump: the master record of a little-endian image.
printf '\366\312\020\000\040\000\060\000\004\000\000\000\000\000\000\000' >"$work/emu.img"
dump=$("$usr/bin/emu-quarndump" "$work/emu.img" constant 0)
status=$?
[ "$status" -eq 0 ] && grep -q '^  magic            : 0xCAF6$' <<<"$dump" &&
  grep -q '^  statics at       : 32$' <<<"$dump" && grep -q '^Not implemented yet!$' <<<"$dump" ||
  fail "emu-quarndump: status $status, '$dump'"

# --- The launchers through /usr/bin, with stand-in archives and Java tools that record what they
# were started with. The launchers must find the archives through their lib/, in the directory
# that postinst makes (made here as it would be) and the link leads to.
lib=$usr/lib/quarn/bin/../lib
mkdir -p "$usr/local/lib/quarn"
touch "$usr/local/lib/quarn/"{morvane,tessily,quillon}.jar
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
# Reached through a symlink elsewhere, the /usr/bin link still leads to the launcher in place.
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
