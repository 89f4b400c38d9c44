#!/bin/bash
# Every picture under docs/, and every picture README.md or a docs/ page shows, is one that
# `make docs-pictures` draws (scripts/docs-pictures --list), and every one it draws is there: a picture
# left out of the list would go stale unnoticed.
#
# Usage: pictures_listed.sh SOURCE_DIR
set -u
cd "$1" || exit 1

listed=$(scripts/docs-pictures --list | sort -u)
present=$(find docs -name '*.png' | sort -u)
# ![text](path) in the pages, as a path from the top of the checkout.
shown=$(
  for page in README.md docs/*.md; do
    dir=$(dirname "$page")
    grep -o '!\[[^]]*\]([^)]*\.png)' "$page" | sed 's/.*](\(.*\))/\1/' | while read -r p; do
      realpath -m --relative-to=. "$dir/$p"
    done
  done | sort -u
)

failures=0
while read -r p; do
  [ -n "$p" ] || continue
  if ! grep -qxF "$p" <<<"$listed"; then
    echo "FAIL: $p is not drawn by make docs-pictures (add it to scripts/docs-pictures)"
    failures=$((failures + 1))
  fi
done <<<"$(printf '%s\n%s\n' "$present" "$shown" | sort -u)"
while read -r p; do
  if [ ! -f "$p" ]; then
    echo "FAIL: make docs-pictures draws $p, which is not in the checkout (run make docs-pictures)"
    failures=$((failures + 1))
  fi
done <<<"$listed"
echo "pictures: $(wc -l <<<"$listed") drawn by make docs-pictures, $failures not covered"
[ "$failures" -eq 0 ]
