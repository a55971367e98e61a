#!/usr/bin/env bash
# The README's two commands on a fresh machine: a minimal Debian root made by mmdebstrap (variant
# apt: apt and the essential packages, no make, no compiler), the suite of this machine, from the
# archive this machine's apt uses. A clean copy of the checkout (what git holds at HEAD) goes in,
# and the commands of the README's first shell block run there as root, exactly as written, one
# after the other. The demo must end with the simulated brick holding the firmware and the program
# it was sent; the tests must all pass. The root has no serial ports: the suite cannot lean on the
# machine's.
#
#   fresh_root_test.sh CHECKOUT CACHE_DIR
#
# The root's tarball is kept in CACHE_DIR, named after what it holds, so that later runs fetch no
# root (the packages the commands install are fetched each run, as on a fresh machine). Needs root
# (the root is entered with chroot, in a mount namespace of its own), mmdebstrap and git. The logs
# of both commands stay in CACHE_DIR/fresh-root-*.log. Exit status 0 when every check passed.
set -uo pipefail

die() {
  echo "fresh root test: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: fresh_root_test.sh CHECKOUT CACHE_DIR"
checkout=$(cd "$1" 2>/dev/null && pwd) || die "no checkout $1"
mkdir -p "$2" || die "cannot make $2"
cache=$(cd "$2" && pwd)
[ "$(id -u)" -eq 0 ] || die "needs root: it enters the new root with chroot"
for tool in mmdebstrap unshare chroot git; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (make fresh-root-test installs it)"
done
if [ -z "${QUARN_FRESH_ROOT_NS:-}" ]; then
  exec unshare --mount --propagation private env QUARN_FRESH_ROOT_NS=1 "$0" "$@"
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- The two commands, from the README's first shell block: each line that is not a comment, its
# trailing comment cut.
commands=()
while IFS= read -r line; do
  commands+=("$line")
done < <(awk '/^```/ { if (inside) exit; if ($0 ~ /^```(sh|bash|shell|console)?$/) inside = 1; next }
              inside' "$checkout/README.md" |
  sed -e 's/[[:space:]]#.*$//' -e 's/^#.*$//' -e 's/[[:space:]]*$//' -e '/^$/d')
[ ${#commands[@]} -eq 2 ] ||
  die "the README's first shell block holds ${#commands[@]} commands, not two: ${commands[*]}"
echo "fresh root test: the README's commands: '${commands[0]}', then '${commands[1]}'"

# --- The root's recipe, and its tarball from the cache or from mmdebstrap.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || die "this machine's /etc/os-release names no VERSION_CODENAME"
arch=$(dpkg --print-architecture)
mirrors=()
while read -r uri dist; do
  mirrors+=("deb $uri ${dist%/main} main")
done < <(apt-cache policy 2>/dev/null | awk -v s="$suite" -v a="$arch" \
  '$4 == a && ($3 == s "/main" || $3 == s "-updates/main" || $3 == s "-security/main") \
   { print $2, $3 }' | sort -u)
# The settings this machine's apt needs to reach its archive (a proxy, an archive whose Release
# files are older than the clock) hold for a fresh machine here too.
aptopts=()
while IFS= read -r option; do
  aptopts+=("--aptopt=$option")
done < <(apt-config dump 2>/dev/null |
  grep -E "^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ")
recipe="apt $suite $arch ${mirrors[*]} ${aptopts[*]}"
tarball=$cache/fresh-root-$suite-$(printf '%s' "$recipe" | sha256sum | cut -c1-16).tar
if [ ! -s "$tarball" ]; then
  echo "fresh root test: mmdebstrap --variant=apt $suite into $tarball"
  if ! timeout 1200 mmdebstrap --variant=apt --mode=root --format=tar "${aptopts[@]}" \
    "$suite" "$tarball.part" "${mirrors[@]}" >"$cache/mmdebstrap-apt.log" 2>&1; then
    tail -n 20 "$cache/mmdebstrap-apt.log" >&2
    rm -f "$tarball.part"
    die "mmdebstrap failed; its log is $cache/mmdebstrap-apt.log"
  fi
  mv "$tarball.part" "$tarball"
else
  echo "fresh root test: the root from $tarball"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-fresh-root.XXXXXX")
root=$work/root
cleanup() {
  for m in dev/shm dev/ptmx dev/pts sys proc; do umount -l "$root/$m" 2>/dev/null; done
  umount -l "$root" 2>/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tarball" || die "cannot unpack $tarball"
for tool in make cc c++ g++ cmake; do
  [ -z "$(chroot "$root" /bin/sh -c "command -v $tool")" ] || die "the fresh root has $tool already"
done
# What a machine gives every program: a root that is a mount point (whose propagation a mount
# namespace can change), /proc, /sys, pseudo-terminals of the root's own, /dev/shm. No serial port:
# the root's /dev holds none.
mount --bind "$root" "$root" || die "cannot make the root a mount point"
mount -t proc proc "$root/proc" || die "cannot mount /proc in the root"
mount -t sysfs -o ro sysfs "$root/sys" || die "cannot mount /sys in the root"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts" ||
  die "cannot mount a devpts in the root"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx" || die "cannot bind the root's /dev/ptmx"
mkdir -p "$root/dev/shm" && mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" ||
  die "cannot mount /dev/shm in the root"
ports=$(cd "$root/dev" && ls -d ttyS* ttyUSB* ttyACM* usb 2>/dev/null)
[ -z "$ports" ] || die "the fresh root has serial ports: $ports"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# --- A clean copy of the checkout, as a new user would have it.
src=/root/quarn
mkdir -p "$root$src"
git -C "$checkout" archive --format=tar HEAD | tar -C "$root$src" -xf - ||
  die "cannot copy the checkout's HEAD into the root"

# Each command as the README gives it, in the checkout, in a login-like environment.
run_command() {  # INDEX
  local log=$cache/fresh-root-$1.log
  echo "fresh root test: running '${commands[$1]}' (log: $log)"
  local start=$SECONDS
  timeout 5400 chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
    /bin/bash -c "cd $src && ${commands[$1]}" </dev/null >"$log" 2>&1
  local status=$?
  echo "fresh root test: '${commands[$1]}' exit status $status after $((SECONDS - start)) s"
  return "$status"
}

if ! run_command 0; then
  tail -n 30 "$cache/fresh-root-0.log" >&2
  fail "'${commands[0]}' failed"
fi
demo=$cache/fresh-root-0.log
# The demo's own verdicts, read from what the simulated brick stored, and its story from the
# first line: an install, a build, then the demo's steps.
grep -q '^   the brick unlocked exactly the [0-9]* bytes of sample.srec, and now runs it$' "$demo" ||
  fail "the demo's brick did not take the firmware"
grep -q '^   the simulated brick holds exactly the [0-9]* bytes of sample.img (cmp: identical)$' \
  "$demo" || fail "the demo's brick does not hold the program"
story=$(grep -v '^ *$' "$demo" | head -n 3)
grep -q '^packages: installing ' <<<"$story" && grep -q '^build: ' <<<"$story" &&
  [ "$(sed -n 3p <<<"$story")" = "$(grep -m1 '^== 1\. ' "$demo")" ] ||
  fail "the demo does not begin with one line for its packages, one for its build, then its story: $story"
for package in libgtest-dev libgmock-dev libbenchmark-dev umockdev wine nqc; do
  if chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    fail "the demo installed $package, which only the tests need"
  fi
done

if ! run_command 1; then
  tail -n 40 "$cache/fresh-root-1.log" >&2
  fail "'${commands[1]}' failed"
fi
tests=$cache/fresh-root-1.log
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$tests" | tail -n 1)
echo "fresh root test: ctest: ${summary:-no summary}"
[[ "$summary" =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ ([0-9]+) ]] &&
  [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "the tests did not all pass: ${summary:-no summary}"
skipped=$(grep -E '^[[:space:]]+[0-9]+ - .* \((Skipped|Not Run)\)$' "$tests")
echo "fresh root test: $(grep -c . <<<"$skipped") test(s) skipped there:"
sed 's/^[[:space:]]*/  /' <<<"$skipped"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "fresh root test: all checks passed (the demo and every test, with the README's two commands)"
