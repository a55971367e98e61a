#!/usr/bin/env bash
# The package's Maintainer set at build time (QUARN_MAINTAINER): debian/rules takes "Name
# <address>" on one line and refuses the rest before anything is built, and never runs what the
# value holds.
#
#   maintainer_check_test.sh SOURCE_DIR MAKE
set -uo pipefail
src=$1 make=$2
if [ ! -f /usr/share/dpkg/architecture.mk ]; then
  echo "SKIP: no dpkg-dev, whose architecture.mk debian/rules includes"
  exit 77
fi
# The architecture's variables once, so that each run of debian/rules need not ask for them again.
while IFS= read -r assignment; do export "${assignment?}"; done < <(dpkg-architecture 2>/dev/null)
work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-maintainer.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
nl=$'\n'
# Each row: the value, then the status expected (0 taken, else refused).
check() {
  local value=$1 expected=$2 out status
  # A make above this one (a package build's debian/rules runs the tests) hands its flags down
  # through the environment: this make starts from none.
  out=$(cd "$src" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL QUARN_MAINTAINER="$value" \
    "$make" -s -f debian/rules quarn-check-maintainer 2>&1)
  status=$?
  if [ "$expected" -eq 0 ]; then
    [ "$status" -eq 0 ] && [ -z "$out" ] || { echo "FAIL: '$value' refused: $out" >&2; failures=$((failures + 1)); }
  else
    [ "$status" -ne 0 ] && [[ "$out" == "QUARN_MAINTAINER must be 'Name <address>' on one line, not '$value'"* ]] ||
      { echo "FAIL: '$value' taken (status $status): $out" >&2; failures=$((failures + 1)); }
  fi
}
check "" 0
check "Quarn developers <maintainers@quarn-rcx.org>" 0
check "Ann O'Neil <ann@example.org>" 0
check "Ann \$(touch $work/ran) \`touch $work/ran\` <ann@example.org>" 0
check "Ann" 1
check "<ann@example.org>" 1
check " Ann <ann@example.org>" 1
check "Ann <ann@example.org> trailing" 1
check "Ann <ann.example.org>" 1
check "Ann, Bee <ann@example.org>" 1
check "Ann <ann@example.org>${nl}Bee <bee@example.org>" 1
[ ! -e "$work/ran" ] || { echo "FAIL: a command in the value was run" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "maintainer check: all cases as expected"
[ "$failures" -eq 0 ]
