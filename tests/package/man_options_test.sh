#!/usr/bin/env bash
# A program's --help and its man page's OPTIONS section name the same options: each option that
# the help lists (or mentions) is in the page, and each option that the page's OPTIONS section
# gives an entry is listed by the help. Every page under MAN_DIR with an OPTIONS section is
# checked against the program of its name in BIN_DIR, so that a new program's page is covered as
# soon as it is there.
#
#   man_options_test.sh BIN_DIR MAN_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: man_options_test.sh BIN_DIR MAN_DIR" >&2; exit 2; }
bin=$1 man=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The option tokens of the text on standard input, one a line: --long (without "=" and a value),
# -x, and -- alone; a token ends at a blank, a comma or a quote.
option_tokens() {
  tr ' \t",[]' '\n\n\n\n\n\n' | sed -n -E 's/^(--[a-z][a-z0-9-]*)(=.*)?$/\1/p; /^-[A-Za-z]$/p; /^--$/p'
}
# The page's source in plain text: hyphens unescaped, font changes dropped.
plain() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g'
}

checked=()
for page in "$man"/*.1; do
  program=$(basename "$page" .1)
  section=$(awk '/^\.SH / { inside = ($0 ~ /^\.SH "?OPTIONS"?$/) ; next } inside' "$page")
  if [ -z "$section" ]; then
    echo "$program: its page has no OPTIONS section (it takes no options of its own)"
    continue
  fi
  if [ ! -x "$bin/$program" ]; then
    fail "$page has an OPTIONS section but there is no program $bin/$program"
    continue
  fi
  help=$("$bin/$program" --help 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "$program --help: exit status $status: $help"
  # What the help lists: the options that begin its lines, up to the first word that is none.
  listed=$(while IFS= read -r line; do
    for word in $line; do
      word=${word%,}
      case $word in
        --[a-z]* | -[A-Za-z] | --) printf '%s\n' "$word" ;;
        *) break ;;
      esac
    done
  done < <(grep -E '^[[:space:]]+-' <<<"$help") | option_tokens | sort -u)
  mentioned=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
  # What the page gives an entry: the tag line of each .TP in its OPTIONS section.
  entries=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' <<<"$section" | plain |
    sed -E 's/^\.[A-Z]+ //' | option_tokens | sort -u)
  section_text=$(plain <<<"$section" | option_tokens | sort -u)
  page_text=$(plain <"$page" | option_tokens | sort -u)
  [ -n "$listed" ] || fail "$program --help lists no option: $help"
  [ -n "$entries" ] || fail "$page: its OPTIONS section gives no option an entry"
  for option in $listed; do
    grep -qxF -- "$option" <<<"$section_text" ||
      fail "$program: --help lists $option, which the OPTIONS section of $page does not name"
  done
  for option in $mentioned; do
    grep -qxF -- "$option" <<<"$page_text" ||
      fail "$program: --help mentions $option, which $page does not name"
  done
  for option in $entries; do
    grep -qxF -- "$option" <<<"$listed" ||
      fail "$program: $page has an entry for $option, which --help does not list"
  done
  checked+=("$program")
done
[ ${#checked[@]} -gt 0 ] || fail "no page in $man has an OPTIONS section"
[ "$failures" -eq 0 ] && echo "--help and the man page name the same options: ${checked[*]}"
[ "$failures" -eq 0 ]
