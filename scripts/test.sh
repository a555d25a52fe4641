#!/usr/bin/env bash
# Runs the whole test suite: installs and builds first when needed, then the
# C and C++ tests, the Python tests, the C++ tests again in a second build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the
# live side, the request side and the C++ class in a third build with
# ThreadSanitizer.
#   VEXO_SKIP_SANITIZE=1 skips the AddressSanitizer build and
#   VEXO_SKIP_TSAN=1 the ThreadSanitizer build (for quick local runs).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VEXO_BUILD_DIR:-$here/build}
jobs=$(nproc)

"$here/scripts/setup.sh" --if-needed

# Each failing suite is named again at the very end, with what failed in it,
# so that the last lines of a long run say where to look.
failed=()
ctest_failed() {  # $1: suite name, $2: build directory
  failed+=("$1: $(tr '\n' ' ' 2>/dev/null < "$2/Testing/Temporary/LastTestsFailed.log" || true)")
}

echo "== C and C++ tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || ctest_failed "C and C++ tests" "$build_dir"

if [ -d "$here/tests/python" ] && ls "$here"/tests/python/test_*.py >/dev/null 2>&1; then
  echo "== Python tests"
  py_log=$(mktemp)
  VEXO_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q "$here/tests/python" 2>&1 | tee "$py_log" \
    || failed+=("Python tests: $(grep -oE '^(FAILED|ERROR) [^ ]+' "$py_log" | cut -d' ' -f2 | tr '\n' ' ' || true)")
  rm -f "$py_log"
fi

if [ "${VEXO_SKIP_SANITIZE:-0}" != "1" ]; then
  echo "== C and C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  san_dir=${build_dir}-asan
  cmake -S "$here" -B "$san_dir" -DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON -DVEXO_BUILD_BENCH=OFF
  cmake --build "$san_dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$san_dir" --output-on-failure -j "$jobs" || ctest_failed "AddressSanitizer build" "$san_dir"
fi

if [ "${VEXO_SKIP_TSAN:-0}" != "1" ]; then
  echo "== Live side, request side and C++ class tests with ThreadSanitizer"
  tsan_dir=${build_dir}-tsan
  cmake -S "$here" -B "$tsan_dir" -DCMAKE_BUILD_TYPE=Debug -DVEXO_TSAN=ON
  cmake --build "$tsan_dir" -j "$jobs"
  # Every report fails its test: the runtime turns the exit code into 66,
  # and the tests of this build also fail on any ThreadSanitizer text in
  # their output (tests/CMakeLists.txt), which catches what a program they
  # start reports and what a thread still running at exit reports after the
  # exit code was settled. No halt_on_error: a test must not vanish past the
  # destructors that stop its mosquitto, and one run should show every
  # report. atexit_sleep_ms keeps the process alive a second after its
  # static destructors have run, so threads left running meet the torn-down
  # state while the runtime still watches. That second and the waits on the
  # broker and the network leave these tests idle half the time, so twice as
  # many run as there are CPUs.
  TSAN_OPTIONS="suppressions=$here/tests/tsan.supp:second_deadlock_stack=1:exitcode=66:halt_on_error=0:atexit_sleep_ms=1000" \
    ctest --test-dir "$tsan_dir" --output-on-failure -j "$((2 * jobs))" || ctest_failed "ThreadSanitizer build" "$tsan_dir"
fi

if [ "${#failed[@]}" -eq 0 ]; then echo "all test suites passed"; exit 0; fi
echo "some tests failed"
printf '  %s\n' "${failed[@]}"
exit 1
