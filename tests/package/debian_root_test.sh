#!/usr/bin/env bash
# The Debian package on a fresh minimal Debian system: a root made by mmdebstrap (variant minbase,
# the suite of this machine, from the archive that this machine's apt uses) with nothing more than
# what the package depends on. The package is installed there with dpkg, its programs are run by a
# user who is not root (the whole story against rcxsim, judged by what the simulated brick holds),
# and then it is purged: the root must be left exactly as it was, file for file.
#
#   debian_root_test.sh DEB CACHE_DIR
#
# The root's tarball is kept in CACHE_DIR, named after what it holds, so that later runs fetch
# nothing. Needs root (the root is entered with chroot, in a mount namespace of its own, so that
# its mounts vanish with the test) and mmdebstrap. Exit status 0 when every check passed, else 1.
set -uo pipefail

die() {
  echo "debian root test: $*" >&2
  exit 1
}
[ $# -eq 2 ] || die "usage: debian_root_test.sh DEB CACHE_DIR"
deb=$(readlink -f "$1") || die "no package $1"
[ -f "$deb" ] || die "no package $1"
cache=$2
[ "$(id -u)" -eq 0 ] || die "needs root: it enters the new root with chroot"
for tool in mmdebstrap unshare chroot dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (make package-root-test installs it)"
done
if [ -z "${QUARN_DEBIAN_ROOT_NS:-}" ]; then
  exec unshare --mount --propagation private env QUARN_DEBIAN_ROOT_NS=1 "$0" "$@"
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- The root's recipe, and its tarball from the cache or from mmdebstrap.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || die "this machine's /etc/os-release names no VERSION_CODENAME"
# A root of the package's architecture: one that is not this machine's is made, and its programs
# run, under qemu-user (binfmt_misc: scripts/qemu-binfmt.sh ARCH).
arch=$(dpkg-deb -f "$deb" Architecture) || die "$deb has no Architecture"
[[ $arch =~ ^[a-z0-9][a-z0-9-]*$ ]] && [ "$arch" != all ] || die "$deb is for '$arch'"
# What the package depends on, the first of each set of alternatives, without versions.
includes=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/ //g' |
  sed '/^$/d' | sort -u | paste -sd, -)
# The archive this machine's apt uses for its suite, its updates and its security updates
# (mmdebstrap's own default where apt knows none).
mirrors=()
while read -r uri dist; do
  mirrors+=("deb $uri ${dist%/main} main")
done < <(apt-cache policy 2>/dev/null | awk -v s="$suite" -v a="$arch" \
  '$4 == a && ($3 == s "/main" || $3 == s "-updates/main" || $3 == s "-security/main") \
   { print $2, $3 }' | sort -u)
recipe="minbase $suite $arch $includes ${mirrors[*]}"
tarball=$cache/root-$suite-$(printf '%s' "$recipe" | sha256sum | cut -c1-16).tar
mkdir -p "$cache" || die "cannot make $cache"
if [ ! -s "$tarball" ]; then
  echo "debian root test: mmdebstrap $suite ($recipe) into $tarball"
  if ! timeout 1800 mmdebstrap --variant=minbase --mode=root --format=tar --architectures="$arch" \
    --include="$includes" \
    "$suite" "$tarball.part" "${mirrors[@]}" >"$cache/mmdebstrap.log" 2>&1; then
    tail -n 20 "$cache/mmdebstrap.log" >&2
    rm -f "$tarball.part"
    die "mmdebstrap failed; its log is $cache/mmdebstrap.log"
  fi
  mv "$tarball.part" "$tarball"
else
  echo "debian root test: the root from $tarball ($recipe)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-debian-root.XXXXXX")
root=$work/root
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; fi
  for m in dev/ptmx dev/pts proc; do umount "$root/$m" 2>/dev/null; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tarball" || die "cannot unpack $tarball"
# A /proc, and pseudo-terminals of the root's own for rcxsim.
mount -t proc proc "$root/proc" || die "cannot mount /proc in the root"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts" ||
  die "cannot mount a devpts in the root"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx" || die "cannot bind the root's /dev/ptmx"

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}
user=brickuser
home=/home/$user
# RCXTTY names no port, so that no run can fall back on the machine's own serial port.
as_user() {
  timeout 300 chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="$home" \
    USER="$user" LOGNAME="$user" LC_ALL=C.UTF-8 TMPDIR=/tmp RCXTTY=/nonexistent/quarn-port "$@"
}
# Every path of the root with its type, mode and owner; what users and the test make in /home and
# /tmp, and the logs and caches that dpkg and apt keep, are not the package's.
listing() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./home -o -path ./tmp -o \
    -path ./var/log -o -path ./var/cache -o -path ./run -o -name '*-old' \) -prune -o \
    -printf '%y %m %U:%G %p\n' | LC_ALL=C sort)
}

in_root true || die "the $arch root's programs cannot run here (scripts/qemu-binfmt.sh $arch)"
in_root useradd --create-home --user-group --shell /bin/bash "$user" || die "useradd failed"
listing >"$work/before"

# --- Install: dpkg alone, so that the root's own packages must satisfy every dependency.
cp "$deb" "$root/tmp/quarn-tools.deb"
if ! in_root dpkg -i /tmp/quarn-tools.deb >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "dpkg -i in the fresh root"
fi
[ "$(in_root dpkg-query -W -f='${Status}' quarn-tools 2>&1)" = "install ok installed" ] ||
  fail "quarn-tools is not installed: $(in_root dpkg-query -W -f='${Status}' quarn-tools 2>&1)"
# The udev rule is in place while the package is, so that the purge has it to remove.
in_root dpkg -L quarn-tools | grep -q '/udev/rules.d/70-lego-usb-tower.rules$' ||
  fail "the installed package has no udev rule"

# --- The programs, run by a user who is not root.
uid=$(as_user id -u)
[ -n "$uid" ] && [ "$uid" -ne 0 ] || fail "the user's id is '$uid'"
# Each starts (its libraries are all there) and answers --help with its usage, naming itself.
for p in quarnrun quarnfirmdl quarn-doctor emu-quarndump rcxsim quarn-mkimage quarn-mkfirmware quarn-demo; do
  out=$(as_user "$p" --help 2>&1)
  status=$?
  [ "$status" -le 1 ] && [[ "$out" == *"$p"* ]] || fail "$p --help: status $status: $out"
done
# The programs that say their version say the package's.
version=$(dpkg-deb -f "$deb" Version)
for p in quarnrun quarnfirmdl quarn-doctor emu-quarndump rcxsim quarn-demo; do
  out=$(as_user "$p" --version 2>&1)
  [ "$out" = "$p (Quarn) $version" ] || fail "$p --version: '$out', not the package's $version"
done
# The VM's archives go into /usr/local/lib/quarn, which postinst made as base-files makes
# /usr/local's directories (root:staff, 2775, where /etc/staff-group-for-usr-local says so), and
# to which the launchers' /usr/lib/quarn/lib leads. A launcher on a fresh install names the
# archives that are missing and that directory.
archives=/usr/local/lib/quarn
want_mode="755 0:0"
[ -f "$root/etc/staff-group-for-usr-local" ] && want_mode="2775 0:50"
[ -d "$root$archives" ] && [ ! -L "$root$archives" ] &&
  [ "$(stat -c '%a %u:%g' "$root$archives")" = "$want_mode" ] ||
  fail "postinst made no $archives (mode and owner $want_mode): $(ls -ld "$root$archives" 2>&1)"
out=$(as_user quarnc -version 2>&1)
status=$?
[ "$status" -eq 1 ] &&
  [[ "$out" == "quarnc: tessily.jar (the VM's class library) is missing from $archives, where /usr/lib/quarn/lib leads: copy it there from the VM's distribution"$'\n'* ]] ||
  fail "quarnc without the VM's archives: status $status: $out"

# The whole story: the sample makers, rcxsim, quarnfirmdl, quarnrun and emu-quarndump.
out=$(as_user quarn-demo --baud=0 --size=2500 --firmware-size=1200 2>&1)
status=$?
[ "$status" -eq 0 ] &&
  grep -q '^   the brick unlocked exactly the 1200 bytes of sample.srec' <<<"$out" &&
  grep -q '^   the simulated brick holds exactly the 2500 bytes of sample.img' <<<"$out" ||
  fail "quarn-demo as $user: status $status: $out"

# And one download judged here, by the image the user's simulated brick stored.
as_user quarn-mkimage --size=5000 --seed=7 "$home/program.img" || fail "quarn-mkimage as $user"
mkfifo "$root$home/sim.out" && chown "$uid" "$root$home/sim.out"
as_user rcxsim --once --image-out="$home/brick.img" >"$root$home/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$root$home/sim.out"
if read -r -t 30 tty <&3; then
  out=$(as_user quarnrun --tty="$tty" "$home/program.img" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "quarnrun as $user: status $status: $out"
  wait "$sim_pid"
  sim_pid=""
  [ -s "$root$home/program.img" ] && cmp -s "$root$home/program.img" "$root$home/brick.img" ||
    fail "the brick does not hold the program that quarnrun sent"
  [ "$(stat -c %u "$root$home/brick.img" 2>/dev/null)" = "$uid" ] ||
    fail "the brick's image was not written by $user"
else
  fail "rcxsim as $user did not start: $(cat "$work/sim.err")"
fi
exec 3<&-

# The user puts the archives in as the README says (stand-ins here, by root as with sudo); the
# launcher then goes on to its tool, which it cannot find in a root with no JDK.
printf 'PK\005\006%018d' 0 >"$root/tmp/stand-in.jar"
for jar in morvane tessily quillon; do
  in_root cp /tmp/stand-in.jar "$archives/$jar.jar" || fail "cp $jar.jar into $archives"
done
out=$(as_user quarnc -version 2>&1)
status=$?
[ "$status" -eq 1 ] && [[ "$out" == *"Unable to execute javac"* ]] ||
  fail "quarnc with the archives in $archives, without a JDK: status $status: $out"
rm -f "$root/tmp/stand-in.jar"

# --- Purge: nothing of the package is left, not a file, a directory or a udev rule.
if ! in_root dpkg --purge quarn-tools >"$work/purge.log" 2>&1; then
  cat "$work/purge.log" >&2
  fail "dpkg --purge"
fi
# The purge says nothing of the user's archives (dpkg warns of a directory of its own that it
# could not remove), and leaves them, and their directory, as they were.
if grep -i 'warning' "$work/purge.log" >&2; then
  fail "dpkg --purge warned"
fi
for jar in morvane tessily quillon; do
  [ -s "$root$archives/$jar.jar" ] || fail "the purge took the user's $archives/$jar.jar"
done
in_root dpkg-query -W quarn-tools >/dev/null 2>&1 && fail "dpkg still knows quarn-tools"
listing >"$work/after"
# Beyond those, the root is as it was before the install; then, with the archives gone again, a
# second install and purge take the empty directory with them.
grep -v " \./usr/local/lib/quarn\(/\(morvane\|tessily\|quillon\)\.jar\)\?$" "$work/after" \
  >"$work/after-without-archives"
if ! diff "$work/before" "$work/after-without-archives" >"$work/left.diff"; then
  cat "$work/left.diff" >&2
  fail "the purge left the root different from before the install, beyond the user's archives"
fi
rm -f "$root$archives"/*.jar
rmdir "$root$archives" 2>/dev/null
in_root dpkg -i /tmp/quarn-tools.deb >"$work/install2.log" 2>&1 || fail "the second dpkg -i"
[ -d "$root$archives" ] || fail "the second install made no $archives"
in_root dpkg --purge quarn-tools >"$work/purge2.log" 2>&1 || fail "the second dpkg --purge"
grep -i 'warning' "$work/purge2.log" >&2 && fail "the second dpkg --purge warned"
listing >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/left.diff"; then
  cat "$work/left.diff" >&2
  fail "the purge left the root different from before the install (< before, > after)"
fi

# --- Earlier builds of the package shipped /usr/lib/quarn/lib as a directory of their own, and the
# user copied the archives into it. Such a build is made here from this one (lib a directory, an
# earlier version, no maintainer scripts). An upgrade from it, and an install over what its purge
# left behind, move the archives to /usr/local/lib/quarn and put the link in the directory's place.
old=$work/old
dpkg-deb -R "$deb" "$old" || die "cannot unpack $deb"
rm -f "$old/usr/lib/quarn/lib" "$old"/DEBIAN/{preinst,postinst,postrm}
mkdir "$old/usr/lib/quarn/lib"
sed -i 's/^Version: .*/Version: 0.0.1/' "$old/DEBIAN/control"
dpkg-deb -b "$old" "$root/tmp/quarn-tools-old.deb" >/dev/null || die "cannot build the earlier package"
printf 'PK\005\006%018d' 0 >"$root/tmp/stand-in.jar"
earlier_with_archives() {
  in_root dpkg -i /tmp/quarn-tools-old.deb >"$work/old.log" 2>&1 || fail "dpkg -i of the earlier build"
  for jar in morvane tessily quillon; do
    in_root cp /tmp/stand-in.jar "/usr/lib/quarn/lib/$jar.jar" || fail "cp $jar.jar, earlier build"
  done
}
moved_and_found() {  # after the install of this build, $1 being how it came
  [ "$(readlink "$root/usr/lib/quarn/lib")" = ../../local/lib/quarn ] ||
    fail "$1: /usr/lib/quarn/lib is not the link: $(ls -ld "$root/usr/lib/quarn/lib" 2>&1)"
  for jar in morvane tessily quillon; do
    [ -s "$root$archives/$jar.jar" ] || fail "$1: $jar.jar did not move to $archives"
  done
  out=$(as_user quarnc -version 2>&1)
  [[ "$out" == *"Unable to execute javac"* ]] || fail "$1: quarnc does not find its archives: $out"
  grep -i 'warning' "$work/new.log" >&2 && fail "$1: dpkg -i warned"
  in_root dpkg --purge quarn-tools >"$work/purge3.log" 2>&1 || fail "$1: dpkg --purge"
  grep -i 'warning' "$work/purge3.log" >&2 && fail "$1: dpkg --purge warned"
  for jar in morvane tessily quillon; do
    [ -s "$root$archives/$jar.jar" ] || fail "$1: the purge took $archives/$jar.jar"
  done
  listing | grep -v " \./usr/local/lib/quarn\(/\(morvane\|tessily\|quillon\)\.jar\)\?$" \
    >"$work/after-without-archives"
  diff "$work/before" "$work/after-without-archives" >&2 ||
    fail "$1: the purge left the root different from before, beyond the user's archives"
  rm -rf "$root$archives"
}
earlier_with_archives
in_root dpkg -i /tmp/quarn-tools.deb >"$work/new.log" 2>&1 || fail "dpkg -i over the earlier build"
moved_and_found "an upgrade from the earlier build"
earlier_with_archives
in_root dpkg --purge quarn-tools >"$work/old-purge.log" 2>&1 || fail "dpkg --purge, earlier build"
[ -s "$root/usr/lib/quarn/lib/tessily.jar" ] || fail "the earlier build's purge took the archives"
in_root dpkg -i /tmp/quarn-tools.deb >"$work/new.log" 2>&1 || fail "dpkg -i over the leftovers"
moved_and_found "an install over what the earlier build's purge left"
rm -f "$root"/tmp/{quarn-tools.deb,quarn-tools-old.deb,stand-in.jar}

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "debian root test: all checks passed (installed, run by $user, purged without a trace)"
