#!/usr/bin/env bash
# Builds (if needed) and runs the test suites.
#
#   tools/test.sh                      every suite, in build/
#   tools/test.sh --sanitize address   every suite under AddressSanitizer and UBSan, in build-asan/
#   tools/test.sh --sanitize thread    under ThreadSanitizer, in build-tsan/: the suites whose code
#                                      runs threads, and the harness suites with JavaScriptCore's
#                                      own doings left out (tools/tsan.supp); tests/CMakeLists.txt
#                                      lists them
#
# Skipped tests are listed after the run. KF_TEST_MUST_RUN is a pattern of the
# tests whose service the run started (CI starts PostgreSQL): one of those that
# skips fails the run, since it did not run and nothing else would say so.
# Tests that skip for what the machine is (who may read which folder) only
# show in the list.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "${1:-}" in
  "") ;;
  --sanitize)
    case "${2:-}" in
      address)
        build=build-asan
        config=(-DCMAKE_BUILD_TYPE=Debug -DKF_SANITIZE=address)
        export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
        ;;
      thread)
        build=build-tsan
        # Optimised: the suites start servers and child processes, slow enough under TSan at -O0.
        config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_SANITIZE=thread)
        export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp}"
        # JavaScriptCore stops threads by signals (to interrupt a script, and for
        # its concurrent collector); the tool holds a signal back until the thread
        # calls into it, which a compiled loop or a spinning lock never does, and
        # the run hangs. Polling and a collector that runs on the script's thread
        # need no signals.
        export JSC_usePollingTraps=true JSC_useConcurrentGC=false
        ;;
      *) echo "usage: tools/test.sh [--sanitize address|thread]" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: tools/test.sh [--sanitize address|thread]" >&2; exit 2 ;;
esac

cmake -S . -B "$build" "${config[@]}" >/dev/null
cmake --build "$build" -j2
junit="$PWD/$build/ctest-junit.xml"
rm -f "$junit"
status=0
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 --output-junit "$junit" || status=$?
skipped=$(python3 - "$junit" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError):
    sys.exit(0)
for case in root.iter("testcase"):
    skip = case.find("skipped")
    if skip is not None or case.get("status") == "notrun":
        reason = (skip.get("message") if skip is not None else None) or ""
        print(case.get("name", "?") + (": " + reason if reason else ""))
PY
)
if [ -n "$skipped" ]; then
  echo "test.sh: skipped tests:"
  sed 's/^/  /' <<<"$skipped"
  if [ -n "${KF_TEST_MUST_RUN:-}" ] && must=$(grep -E -- "$KF_TEST_MUST_RUN" <<<"$skipped"); then
    echo "test.sh: these tests need a service this run started (KF_TEST_MUST_RUN), yet skipped:" >&2
    sed 's/^/  /' <<<"$must" >&2
    [ "$status" -ne 0 ] || status=1
  fi
fi
exit "$status"
