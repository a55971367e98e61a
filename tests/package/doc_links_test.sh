#!/bin/sh
# Every link between the README and the pages under docs/ leads somewhere: the file is there, and
# so is the heading that an "#anchor" names (with the anchors a Markdown viewer makes of
# headings: lower case, punctuation dropped, blanks as "-").
#
# Usage: doc_links_test.sh DIR [PAGE...]
#   DIR holds README.md and docs/*.md as the source tree lays them out, or as an install copies
#   them (/usr/share/doc/quarn-tools, the zip's doc/). Each PAGE (a path under DIR) must be
#   there too: the pages the README links to, which the install must carry.
# The links may lead only to README.md and the files under docs/ (the pages, and what they show:
# an image, a sample), so that they hold wherever the docs are installed, which carry that whole
# tree but the man pages' sources: a file of the source tree beyond those is named in the text,
# not linked.
set -u
dir=${1:?usage: doc_links_test.sh DIR [PAGE...]}
shift
cd "$dir" || exit 1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The anchors of a page, one a line.
anchors() {
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" |
    tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

[ -f README.md ] || fail "$dir has no README.md"
for page in "$@"; do
  [ -f "$page" ] || fail "$page is not in $dir"
done

for page in README.md docs/*.md; do
  [ -f "$page" ] || continue
  from=$(dirname "$page")
  # Inline links outside code spans: "](target)". A target with a scheme leads off the docs.
  grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | while read -r target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=
    case $target in *'#'*) anchor=${target#*#} ;; esac
    if [ -z "$path" ]; then
      file=$page
    else
      file=$from/$path
    fi
    case $(cd "$(dirname "$file")" 2>/dev/null && pwd)/$(basename "$file") in
      "$PWD"/README.md | "$PWD"/docs/*) ;;
      *) echo "FAIL: $page links to $target, which is no page of the docs" >&2; echo x ;;
    esac
    if [ ! -f "$file" ]; then
      echo "FAIL: $page links to $target, and $file is not there" >&2
      echo x
    elif [ -n "$anchor" ] && ! anchors "$file" | grep -qx -- "$anchor"; then
      echo "FAIL: $page links to $target, and $file has no heading for #$anchor" >&2
      echo x
    fi
  done
done >"${TMPDIR:-/tmp}/doc_links.$$"
failures=$((failures + $(wc -l <"${TMPDIR:-/tmp}/doc_links.$$")))
rm -f "${TMPDIR:-/tmp}/doc_links.$$"

if [ "$failures" -ne 0 ]; then
  echo "$failures broken link(s) in $dir" >&2
  exit 1
fi
echo "every link between the README and docs/ in $dir leads to its page and heading"
