#!/usr/bin/env bash
# Coverage-guided fuzzing (libFuzzer, clang-14) of every parser of outside input.
#
#   tools/fuzz.sh                    list the targets
#   tools/fuzz.sh TARGET [SECONDS [FOLDER...]]
#                                    one campaign (default 600 s), also seeded from the FOLDERs;
#                                    the inputs it finds are kept in build-fuzz/corpus/TARGET and
#                                    used again by the next run
#   tools/fuzz.sh --ci [SECONDS]     every target: its regression and seed inputs once, then
#                                    SECONDS (default 25) of fuzzing; fails when any input fails
#
# A failing input is written to build-fuzz/crashes/TARGET/. Once the fault is fixed, the input
# goes to fuzz/regressions/TARGET/, where every build's tests run it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build-fuzz
targets() { for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done; }

build() {
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DKF_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" -j2
}

# run TARGET SECONDS [FOLDER...]: regression and seed inputs once, then the campaign.
# Prints one summary line.
run() {
  local name=$1 seconds=$2
  shift 2
  local bin="$BUILD/fuzz/${name}_fuzz"
  local work="$BUILD/corpus/$name" crashes="$BUILD/crashes/$name" log="$BUILD/logs/$name.log"
  local seeds="fuzz/seeds/$name" regressions="fuzz/regressions/$name"
  mkdir -p "$work" "$crashes" "$BUILD/logs" "$seeds" "$regressions"
  local flags
  read -r -a flags < "$bin.flags" || true
  # The targets' private copies and input files go to a folder of this run's own.
  local tmp
  tmp=$(mktemp -d)
  local status=0
  {
    echo "== $name: regression and seed inputs"
    TMPDIR="$tmp" "$bin" "${flags[@]}" -runs=0 "$regressions" "$seeds" &&
    echo "== $name: $seconds s of fuzzing" &&
    TMPDIR="$tmp" "$bin" "${flags[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$seeds" "$regressions" "$@"
  } >"$log" 2>&1 || status=$?
  rm -rf "$tmp"

  local execs cov ft corp
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  read -r cov ft corp < <(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 |
    sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 \2 \3/') || true
  if [ "$status" -eq 0 ]; then
    printf '%-16s ok    %10s execs in %4s s   cov %6s  ft %6s  corpus %5s\n' \
      "$name" "${execs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  else
    printf '%-16s FAILED (status %s); log %s\n' "$name" "$status" "$log"
    grep -E 'ERROR|SUMMARY|Test unit written|^(decoded|a |an |the |bad )' "$log" | head -20 || true
  fi
  return "$status"
}

case "${1:-}" in
  "")
    echo "targets:"; targets | sed 's/^/  /'
    echo "usage: tools/fuzz.sh TARGET [SECONDS] | tools/fuzz.sh --ci [SECONDS]"
    ;;
  --ci)
    seconds=${2:-25}
    build
    passed=0 failed=0
    for t in $(targets); do
      if run "$t" "$seconds"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done
    echo "fuzz: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    ;;
  *)
    name=$1
    if [ ! -f "fuzz/${name}_fuzz.cpp" ]; then echo "no target $name (tools/fuzz.sh lists them)" >&2; exit 2; fi
    build
    run "$name" "${2:-600}" "${@:3}"
    ;;
esac
