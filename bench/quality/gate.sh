#!/usr/bin/env bash
# The quality benchmark as a check: runs bench/quality/run.sh with the fake
# readers (the dev events in three seedings and the generator's own facts),
# prints every figure beside its floor, and fails when one falls below the
# floor kept in bench/quality/floors.json (or above its ceiling: others' news
# taken as the user's, private details, prompt tokens). A drop is a
# regression; a rise is raised into the file with --record.
#
#   bench/quality/gate.sh              check (CI runs this)
#   bench/quality/gate.sh --record     run, then write today's figures as the floors
#   bench/quality/gate.sh --scores DIR check the runs kept in DIR (run.sh --out DIR) without running
#
# Prompt tokens are always the estimate here (kf-quality-score's, without the
# tokenizer), so that the ceiling does not depend on what is installed; their
# ceiling is 1 % above the figure recorded.
# Needs jq. Environment: KF_QUALITY_FLOORS (default bench/quality/floors.json),
# KF_QUALITY_GATE_OUT (keep the runs there instead of a temporary folder), and
# run.sh's own.
set -euo pipefail
cd "$(dirname "$0")/../.."

record="" scores=""
case "${1:-}" in
  "") ;;
  --record) record=1 ;;
  --scores) scores="${2:?--scores needs a folder}" ;;
  *) echo "usage: bench/quality/gate.sh [--record | --scores DIR]" >&2; exit 2 ;;
esac
command -v jq >/dev/null || { echo "gate.sh needs jq" >&2; exit 1; }
floors="${KF_QUALITY_FLOORS:-bench/quality/floors.json}"
out="${scores:-${KF_QUALITY_GATE_OUT:-}}"
if [ -z "$out" ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"

if [ -z "$scores" ] && ! KF_QUALITY_ESTIMATE=1 bench/quality/run.sh --out "$out" >"$out/run.log" 2>&1; then
  tail -n 20 "$out/run.log" >&2
  echo "quality gate: the benchmark did not run" >&2
  exit 1
fi

# One run's figures as {"name": value}: the generator's facts, or the events.
figures() {
  jq -c 'if has("lifeEvents") then .lifeEvents as $e | {
      userFound: $e.userEvents.hits,
      nonEnglishFound: $e.userEventsByLanguage.other.hits,
      olderThanAYearFound: ($e.userEventsByEra.oneToThree.hits + $e.userEventsByEra.older.hits),
      newsTakenMax: $e.newsTakenAsUsers.hits,
      privateLeakedMax: $e.privateLeaked.hits,
      promptTokensMax: .promptTokens.total}
    else {
      userFound: .userFacts.hits,
      lastYearFound: .userFactsByEra.lastYear.hits,
      oneToThreeFound: .userFactsByEra.oneToThree.hits,
      olderFound: .userFactsByEra.older.hits,
      newsTakenMax: .newsTakenAsUsers.hits,
      privateLeakedMax: .privateLeaked.hits,
      promptTokensMax: .promptTokens.total}
    end' "$1"
}

runs=()
for dir in "$out"/h*/; do
  label=$(basename "$dir")
  for reader in faithful credulous; do
    [ -f "$dir$reader/score.json" ] && runs+=("$label/$reader")
  done
done
[ ${#runs[@]} -gt 0 ] || { echo "quality gate: no scores in $out" >&2; exit 1; }

if [ -n "$record" ]; then
  # The floor of a history is the worse of its two readers.
  all='{}'
  for run in "${runs[@]}"; do
    all=$(jq -c --arg run "$run" --argjson f "$(figures "$out/$run/score.json")" '. + {($run): $f}' <<<"$all")
  done
  jq 'to_entries | group_by(.key | split("/")[0]) | map({
        key: (.[0].key | split("/")[0]),
        value: (map(.value) | reduce .[] as $f ({}; reduce ($f | keys[]) as $k (.;
          .[$k] = (if .[$k] == null then $f[$k]
                   elif ($k | endswith("Max")) then ([.[$k], $f[$k]] | max)
                   else ([.[$k], $f[$k]] | min) end))))})
      | from_entries
      # Prompt tokens may drift by a few with what differs between machines (the
      # user name in the profile prompt): 1 % of slack.
      | map_values(.promptTokensMax |= (. * 1.01 | floor)) | {runs: .}' <<<"$all" >"$floors"
  echo "quality gate: floors written to $floors"
fi

failed=0
for label in $(jq -r '.runs | keys[]' "$floors"); do
  for reader in faithful credulous; do
    [ -f "$out/$label/$reader/score.json" ] || { echo "$label/$reader: no score (see $out/run.log)"; failed=1; }
  done
done
for run in "${runs[@]}"; do
  label=${run%%/*}
  floor=$(jq -c --arg l "$label" '.runs[$l] // empty' "$floors")
  if [ -z "$floor" ]; then
    echo "$run: no floors for this history in $floors"
    failed=1
    continue
  fi
  line="$run:"
  while IFS=$'\t' read -r name value limit; do
    if [[ $name == *Max ]]; then
      verdict=$([ "$value" -le "$limit" ] && echo ok || echo "ABOVE")
      line+=" ${name%Max} $value (at most $limit)"
    else
      verdict=$([ "$value" -ge "$limit" ] && echo ok || echo "BELOW")
      line+=" $name $value (floor $limit)"
    fi
    [ "$verdict" = ok ] || { line+=" $verdict"; failed=1; }
    line+=","
  done < <(jq -r --argjson f "$floor" 'to_entries[] | select($f[.key] != null) | [.key, .value, $f[.key]] | @tsv' \
             <<<"$(figures "$out/$run/score.json")")
  echo "${line%,}"
done
if [ $failed -ne 0 ]; then
  echo "quality gate: a figure fell below its floor ($floors)" >&2
  exit 1
fi
echo "quality gate: every figure at or above its floor"
