#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, and only those that are missing.
# Usage: scripts/install-deps.sh [--recommends] [--programs-only] [--log FILE] [extra package...]
# --recommends installs the packages' recommendations too: Wine is tested here with them.
# --programs-only leaves out the test libraries: what building the programs needs, and the extras.
# --log FILE says in one line what it installs and writes apt's own output to FILE, which it shows
# (its end) when apt fails; without it apt's output goes to the terminal.
set -eu

recommends=--no-install-recommends
programs_only=0
log=""
while [ $# -gt 0 ]; do
  case $1 in
    --recommends) recommends="" ;;
    --programs-only) programs_only=1 ;;
    --log)
      [ $# -ge 2 ] || { echo "install-deps: --log needs a file" >&2; exit 2; }
      log=$2
      shift
      ;;
    *) break ;;
  esac
  shift
done
packages=(cmake make g++ pkg-config libusb-1.0-0-dev)
[ "$programs_only" -eq 1 ] || packages+=(libgtest-dev libgmock-dev libbenchmark-dev)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  [ -z "$log" ] || echo "packages: installed already: ${packages[*]}"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: missing packages ${missing[*]}, and no apt-get to install them" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo=sudo; else
    echo "install-deps: missing packages ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, a second build) holds dpkg's lock for a while: wait for
# it rather than fail.
lock=(-o DPkg::Lock::Timeout=900)
if [ -z "$log" ]; then
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get "${lock[@]}" update -qq
  $sudo apt-get "${lock[@]}" install -y -qq $recommends "${missing[@]}"
  exit 0
fi
mkdir -p "$(dirname "$log")"
echo "packages: installing ${missing[*]} (apt-get; its log: $log)"
# sudo may ask for a password: on the terminal, not into the log.
[ -z "$sudo" ] || sudo -v
if ! { $sudo apt-get "${lock[@]}" update -q && \
  $sudo apt-get "${lock[@]}" install -y -q $recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null; then
  tail -n 30 "$log" >&2
  echo "install-deps: apt-get could not install ${missing[*]}; the whole log is $log" >&2
  exit 1
fi
