#!/usr/bin/env bash
# Lints the man pages in DIR with warnings as errors: mandoc when it is there, groff as well when
# it is. Exit status 0 when both are clean, 1 on any warning, 77 (skipped) with neither.
#
#   lint_man.sh DIR
set -uo pipefail
dir=${1:?usage: lint_man.sh DIR}
pages=("$dir"/*.1)
ran=0
status=0
if command -v mandoc >/dev/null 2>&1; then
  ran=1
  mandoc -Tlint -W warning "${pages[@]}" || status=1
fi
if command -v groff >/dev/null 2>&1; then
  ran=1
  for page in "${pages[@]}"; do
    # groff reports its warnings on standard error and still exits 0.
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
      echo "$warnings" >&2
      status=1
    fi
  done
fi
if [ "$ran" -eq 0 ]; then
  echo "SKIP: neither mandoc nor groff on this machine"
  exit 77
fi
[ "$status" -eq 0 ] && echo "man pages: ${#pages[@]} clean"
exit "$status"
