#!/usr/bin/env bash
# Every option that a program's own help text names is documented in its man page, so that a new
# option cannot ship without one.
#
#   man_options_test.sh BIN_DIR MAN_DIR PROGRAM...
set -uo pipefail
bin=$1 man=$2
shift 2
failures=0
for program in "$@"; do
  page=$man/$program.1
  help=$("$bin/$program" --help 2>&1)
  options=$(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
  if [ -z "$options" ]; then
    echo "FAIL: $program --help names no option: $help" >&2
    failures=$((failures + 1))
  fi
  for option in $options; do
    # In the page's source every hyphen of an option is written \-.
    if ! grep -qF -- "${option//-/\\-}" "$page"; then
      echo "FAIL: $program: $option is not in $page" >&2
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] && echo "man pages name every option of: $*"
[ "$failures" -eq 0 ]
