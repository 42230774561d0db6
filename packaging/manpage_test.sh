#!/usr/bin/env bash
# A generated manual page against its program:
#   manpage_test.sh PROGRAM PAGE.1 INCLUDE.h2m
# - man reads the page without a warning (as lintian checks it);
# - every line of `PROGRAM --help` is in the rendered page, in its words;
# - the version line is the program's --version;
# - every --flag that the hand-written sections name is one that --help has.
set -u
program="$1" page="$2" include="$3"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man warns about $page: $warnings"

# One long line per paragraph, ASCII hyphens and quotes, single spaces.
flatten() {
  sed -e 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x98/`/g; s/\xe2\x80\x99/'"'"'/g' \
      -e 's/\xe2\x80\x9c/"/g; s/\xe2\x80\x9d/"/g' | tr -s ' \t\n' '   '
}
rendered="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -rLL=2000n -rHY=0 -P-cbou "$page" 2>/dev/null | flatten)"
[ -n "$rendered" ] || { echo "FAILED: $page renders to nothing"; exit 1; }

help="$("$program" --help)" || { echo "FAILED: $program --help"; exit 1; }
checked=0
while IFS= read -r line; do
  words="$(printf '%s' "$line" | flatten)"
  words="${words# }" && words="${words% }"
  # Section headings ("Options:") become the page's own headings.
  [[ -z "$words" || "$line" =~ ^[A-Z][a-z\ ]*:$ ]] && continue
  checked=$((checked + 1))
  [[ "$rendered" == *"$words"* ]] || fail "not in $(basename "$page"): $words"
done <<<"$help"

version="$("$program" --version)"
[[ "$rendered" == *"$version"* ]] || fail "the page does not carry \"$version\""

for flag in $(sed 's/\\-/-/g' "$include" | grep -o -- '--[a-z][a-z-]*[a-z]' | sort -u); do
  grep -q -- "$flag" <<<"$help" || fail "$(basename "$include") names $flag, which $program --help does not have"
done

[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$page"): $checked help lines found, no warnings from man"
