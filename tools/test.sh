#!/usr/bin/env bash
# Builds (if needed) and runs the test suites.
#
#   tools/test.sh                      every suite, in build/
#   tools/test.sh --sanitize address   every suite under AddressSanitizer and UBSan, in build-asan/
#   tools/test.sh --sanitize thread    under ThreadSanitizer, in build-tsan/: the suites whose code
#                                      runs threads and never loads JavaScriptCore (which is not
#                                      instrumented); tests/CMakeLists.txt lists them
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
        export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
        ;;
      *) echo "usage: tools/test.sh [--sanitize address|thread]" >&2; exit 2 ;;
    esac
    ;;
  *) echo "usage: tools/test.sh [--sanitize address|thread]" >&2; exit 2 ;;
esac

cmake -S . -B "$build" "${config[@]}" >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
