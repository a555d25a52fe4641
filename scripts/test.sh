#!/usr/bin/env bash
# Runs the whole test suite: installs and builds first when needed, then the
# C and C++ tests, the Python tests, and the C++ tests again in a second build
# with AddressSanitizer and UndefinedBehaviorSanitizer.
#   VEXO_SKIP_SANITIZE=1 skips the sanitizer build (for quick local runs).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VEXO_BUILD_DIR:-$here/build}
jobs=$(nproc)

"$here/scripts/setup.sh" --if-needed

status=0
echo "== C and C++ tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=1

if [ -d "$here/tests/python" ] && ls "$here"/tests/python/test_*.py >/dev/null 2>&1; then
  echo "== Python tests"
  VEXO_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q "$here/tests/python" || status=1
fi

if [ "${VEXO_SKIP_SANITIZE:-0}" != "1" ]; then
  echo "== C and C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  san_dir=${build_dir}-asan
  cmake -S "$here" -B "$san_dir" -DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON -DVEXO_BUILD_BENCH=OFF
  cmake --build "$san_dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$san_dir" --output-on-failure -j "$jobs" || status=1
fi

if [ "$status" -eq 0 ]; then echo "all test suites passed"; else echo "some tests failed"; fi
exit "$status"
