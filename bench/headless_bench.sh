#!/usr/bin/env bash
# The whole headless build on a 100,000-message sample against the fake Ollama
# with zero delay, so the time is our own overhead: extraction, index, harness,
# bridge. Prints each run, the median and the number of model calls a run made.
set -euo pipefail
cd "$(dirname "$0")/.."

KEELFOLD="$(realpath "${KEELFOLD:-build/entry/keelfold}")"
GEN="$(realpath "${KF_GEN_SAMPLE:-build/tools/kf-gen-sample}")"
FAKE="$(realpath "${KF_FAKE_OLLAMA:-build/tests/fakes/fake_ollama}")"
HARNESS="$(realpath "${KF_HARNESS_JS:-build/resources/harness.js}")"
BENCH_DIR="${KF_BENCH_DIR:-/var/tmp/keelfold-bench}"
RUNS="${KF_BENCH_RUNS:-5}"
MESSAGES="${KF_BENCH_MESSAGES:-100000}"

SAMPLE="$BENCH_DIR/home-$MESSAGES"
if [ ! -f "$SAMPLE/Library/Messages/chat.db" ]; then
  mkdir -p "$BENCH_DIR"
  "$GEN" --home "$SAMPLE" --messages "$MESSAGES" --seed 1 --wal
fi

WORK="$(mktemp -d)"
cleanup() {
  pkill -KILL -f "^$WORK/ollama serve" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cp "$KEELFOLD" "$WORK/keelfold"
cp "$HARNESS" "$WORK/harness.js"
cp "$FAKE" "$WORK/ollama"
cat > "$WORK/replies.json" <<'JSON'
[{"match": "You are writing a short personal profile",
  "response": "# Your profile\n\n## Life context\n- You work on a product team and travel once a year.\n\n## Communication style\n- You write short, warm messages in quick bursts.\n\n## Relationships\n- You talk with your partner every day and with your sister most weeks.\n\n## Interests\n- You climb, cook and follow a football team.\n"},
 {"match": "FACT: <category>: <sentence>",
  "response": "FACT: interests: You go climbing with friends most weekends.\nFACT: style: You reply in short bursts of several messages.\nFACT: relationships: You plan dinners with your partner.\n"}]
JSON

# Any server already on the port is replaced by ours on the first run.
export HOME="$SAMPLE" XDG_DATA_HOME="$WORK/data" KF_SERVICE_URL="http://127.0.0.1:9"
export FAKE_OLLAMA_SCRIPT="$WORK/replies.json" FAKE_OLLAMA_RECORD="$WORK/record.jsonl"
unset KF_MODEL KF_SYNTH_MODEL KF_HARNESS

calls() { grep -c '"/api/generate"' "$WORK/record.jsonl" 2>/dev/null || echo 0; }

echo "warm-up run (starts the fake server)"
"$WORK/keelfold" --headless --out "$WORK/profile.md" >/dev/null

times=()
for i in $(seq "$RUNS"); do
  before=$(calls)
  start=$(date +%s.%N)
  "$WORK/keelfold" --headless --out "$WORK/profile.md" >/dev/null
  end=$(date +%s.%N)
  after=$(calls)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')
  times+=("$t")
  # Warm-up "hi" is one of the calls; the rest are the harness's.
  printf 'run %d: %.2f s, %d model calls\n' "$i" "$t" "$((after - before))"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'median over %d runs: %.2f s (target under 5 s)\n' "$RUNS" "$median"
