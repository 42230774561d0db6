#!/usr/bin/env bash
# Which years of a sample history the harness reads. Runs `keelfold --headless`
# on a kf-gen-sample history against the fake Ollama once per harness file
# given (default: the shipped one) and prints, from each run's harness log,
# how many excerpts touch each year, and how many end more than a year before
# the newest message read.
#
#   bench/history_years.sh [harness.js ...]
set -euo pipefail
cd "$(dirname "$0")/.."

KEELFOLD="$(realpath "${KEELFOLD:-build/entry/keelfold}")"
GEN="$(realpath "${KF_GEN_SAMPLE:-build/tools/kf-gen-sample}")"
FAKE="$(realpath "${KF_FAKE_OLLAMA:-build/tests/fakes/fake_ollama}")"
BENCH_DIR="${KF_BENCH_DIR:-/var/tmp/keelfold-bench}"
MESSAGES="${KF_BENCH_MESSAGES:-100000}"
HARNESSES=("$@")
[ ${#HARNESSES[@]} -gt 0 ] || HARNESSES=(build/resources/harness.js)

SAMPLE="$BENCH_DIR/home-$MESSAGES"
if [ ! -f "$SAMPLE/Library/Messages/chat.db" ]; then
  mkdir -p "$BENCH_DIR"
  "$GEN" --home "$SAMPLE" --messages "$MESSAGES" --seed 1 --wal
fi

WORK="$(mktemp -d)"
stop_fake() {
  # Only the fake this script started: its pid is on the record's first line.
  local pid
  pid=$(head -n 1 "$WORK/record.jsonl" 2>/dev/null | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$WORK/ollama" ] && kill -KILL "$pid" || true
  rm -f "$WORK/record.jsonl"
}
cleanup() { stop_fake; rm -rf "$WORK"; }
trap cleanup EXIT
cp "$KEELFOLD" "$WORK/keelfold"
cp "$FAKE" "$WORK/ollama"
cat > "$WORK/replies.json" <<'JSON'
[{"match": "You are writing a short personal profile",
  "response": "# Your profile\n\n## Life context\n- You work on a product team.\n\n## Communication style\n- You write short, warm messages.\n\n## Relationships\n- You talk with your partner every day.\n\n## Interests\n- You climb and cook.\n"},
 {"match": "FACT: <category>: <sentence>", "response": "FACT: interests: You go climbing with friends most weekends.\n"}]
JSON

export HOME="$SAMPLE" XDG_DATA_HOME="$WORK/data" KF_SERVICE_URL="http://127.0.0.1:9"
export FAKE_OLLAMA_SCRIPT="$WORK/replies.json" FAKE_OLLAMA_RECORD="$WORK/record.jsonl"
unset KF_MODEL KF_SYNTH_MODEL

for harness in "${HARNESSES[@]}"; do
  KF_HARNESS="$(realpath "$harness")" "$WORK/keelfold" --headless --out "$WORK/profile.md" >/dev/null
  stop_fake
  echo "$harness"
  # "chunk 3: chat 12, recent, 21987 chars, 2023-01-02..2023-03-04"
  [ -z "${KF_SHOW_CHUNKS:-}" ] || grep -E "^chunk [0-9]+: chat " "$WORK/data/Keelfold/harness.log"
  grep -E '^chunk [0-9]+: chat ' "$WORK/data/Keelfold/harness.log" | awk -F', ' '
    { split($NF, r, "\\.\\.")
      # An excerpt cut inside one long message has no dated line: "?..?".
      if (r[1] !~ /^[0-9][0-9][0-9][0-9]-/ || r[2] !~ /^[0-9][0-9][0-9][0-9]-/) { undated++; next }
      from = substr(r[1], 1, 4) + 0; to = substr(r[2], 1, 4) + 0
      n++; first[n] = r[1]; last[n] = r[2]
      for (y = from; y <= to; y++) years[y]++
      if (r[2] > newest) newest = r[2] }
    END {
      line = "  excerpts per year:"
      for (y = 2000; y <= 2100; y++) if (y in years) line = line " " y ":" years[y]
      print line
      cut = (substr(newest, 1, 4) - 1) substr(newest, 5)
      for (i = 1; i <= n; i++) if (last[i] < cut) old++
      printf "  %d dated excerpts (%d undated), %d end more than a year before %s\n", n, undated, old, newest }'
done
