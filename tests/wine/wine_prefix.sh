#!/bin/sh
# Starts or stops the Wine prefix that the Windows end-to-end tests share: one prefix per build
# directory, one persistent wineserver per test run, headless and quiet.
# Usage: wine_prefix.sh start|stop PREFIX
set -eu
action=$1
export WINEPREFIX="$2"
export WINEDEBUG=-all
# No Mono or Gecko: the programs under test need neither, and their installers want a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
  echo "wine_prefix: wine is not installed; the Windows end-to-end tests skip"
  exit 0
fi

case $action in
start)
  mkdir -p "$WINEPREFIX"
  if command -v flock >/dev/null 2>&1; then
    exec 9>"$WINEPREFIX.lock"
    flock 9
  fi
  # Persistent, so that every test finds the prefix up; it still ends by itself ten minutes after
  # the last Wine program should the stop never come. A server that is up already refuses (and
  # serves as well).
  # Neither the caller's output nor the lock goes to the server, which outlives this script: a
  # caller reading that output, or the next start taking the lock, would wait for its end.
  wineserver -p600 </dev/null >/dev/null 2>&1 9>&- || true
  # Creates the prefix on its first run (several seconds); later runs only bring up its services.
  if ! wine wineboot </dev/null >"$WINEPREFIX.log" 2>&1 9>&-; then
    cat "$WINEPREFIX.log"
    exit 1
  fi
  # Every COM link: those a killed test left behind, and those Wine makes to the machine's own
  # serial ports (com1 to /dev/ttyS0), which no test may reach. The tests link their own.
  find "$WINEPREFIX/dosdevices" -maxdepth 1 -type l -iname 'com[0-9]*' -delete
  touch "$WINEPREFIX.up"
  echo "wine_prefix: $WINEPREFIX is up"
  ;;
stop)
  rm -f "$WINEPREFIX.up"
  wineserver -k 2>/dev/null || true
  ;;
*)
  echo "usage: wine_prefix.sh start|stop PREFIX" >&2
  exit 2
  ;;
esac
