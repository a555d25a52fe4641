#!/usr/bin/env bash
# Runs scripts/demo.sh against the build under test (VEXO_BUILD_DIR, with
# VEXO_DEMO_SKIP_SETUP=1) and checks what it did.
#
#   demo_test.sh run        each example got its order's status events and
#                           printed its query results; nothing is left running
#   demo_test.sh interrupt  a TERM while an example runs stops everything the
#                           demo started
#
# VEXO_DEMO_SKIP_PYTHON=1 (the sanitizer build) expects the Python half to
# say it was skipped.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?usage: demo_test.sh run|interrupt}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# $1 as an extended regular expression that matches just it ("C++").
literal() {
  sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$1"
}

# The lines one example prints between its two section markers.
section() {
  sed -n "/^=== $1 ===\$/,/^=== $1: exit /p" "$out"
}

# What every example must print against the filling fake terminal, about
# the order it placed.
check_example() {
  local title=$1 account=$2 text id pattern rest title_re
  title_re=$(literal "$title")
  text=$(section "$title")
  if [ -z "$text" ]; then
    fail "$title: no output"
    return
  fi
  id=$(sed -n 's/^placed: cl_ord_id=\([^ ]*\) .*/\1/p' <<<"$text")
  if [ -z "$id" ]; then
    fail "$title: no accepted order"
    return
  fi
  id=$(literal "$id")
  local expected=(
    "^connection: connected\$"
    "^placed: cl_ord_id=$id order_id=[^ ]+ SHSE\\.600000 buy 100 @ 10\\.50 status=New filled=0\$"
    "^order status: cl_ord_id=$id SHSE\\.600000 buy 100 @ 10\\.50 status=New filled=0\$"
    "^execution report: exec_id=[^ ]+ cl_ord_id=$id SHSE\\.600000 buy 100 @ 10\\.50 amount=1050\\.00\$"
    "^order status: cl_ord_id=$id SHSE\\.600000 buy 100 @ 10\\.50 status=Filled filled=100\$"
    "^timer tick: 1000\\|[0-9]+\$"
    "^orders of $account: 1\$"
    "^  $id SHSE\\.600000 buy 100 @ 10\\.50 status=Filled filled=100\$"
    "^cash of $account: nav=1000000\\.00 available=998950\\.00 market_value=1050\\.00\$"
    "^stopped\$"
    "^=== $title_re: exit 0 ===\$"
  )
  # Events and the main thread's lines interleave, so each pattern is looked
  # for anywhere; the two status events must still come in order.
  for pattern in "${expected[@]}"; do
    grep -Eq -- "$pattern" <<<"$text" || fail "$title: no line matching $pattern"
  done
  rest=$(sed -n "/^order status: .* status=New filled=0\$/,\$p" <<<"$text")
  grep -Eq "status=Filled filled=100\$" <<<"$rest" || fail "$title: the filled status did not follow the new one"
}

# Every pid the demo reported as started must be gone once it has ended, and
# so must every process given the terminal's address (the examples).
check_nothing_left() {
  local pid terminal
  for pid in $(sed -n 's/^started .* (pid \([0-9]*\))$/\1/p' "$out"); do
    if kill -0 "$pid" 2>/dev/null; then fail "pid $pid is still running after the demo"; fi
  done
  terminal=$(sed -n 's/^started the fake terminal server at \([^ ]*\) .*/\1/p' "$out")
  if [ -z "$terminal" ]; then
    fail "the demo did not report the fake terminal's address"
  elif pgrep -f -- " $terminal( |\$)" >/dev/null; then
    fail "a process started with $terminal is still running: $(pgrep -af -- " $terminal( |\$)")"
  fi
}

case $mode in
  run)
    "$repo/scripts/demo.sh" >"$out" 2>&1
    rc=$?
    cat "$out"
    echo "--- checks"
    [ "$rc" -eq 0 ] || fail "demo.sh exited $rc"
    check_example "C++ strategy" demo-cpp
    if [ "${VEXO_DEMO_SKIP_PYTHON:-0}" = "1" ]; then
      grep -q "^=== Python strategy: skipped (VEXO_DEMO_SKIP_PYTHON=1) ===\$" "$out" ||
        fail "Python strategy: not reported as skipped"
    else
      check_example "Python strategy" demo-py
    fi
    check_nothing_left
    ;;
  interrupt)
    "$repo/scripts/demo.sh" >"$out" 2>&1 &
    demo=$!
    for ((i = 0; i < 600; i++)); do
      grep -q "^=== C++ strategy ===\$" "$out" && break
      kill -0 "$demo" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$demo" 2>/dev/null
    wait "$demo"
    rc=$?
    cat "$out"
    echo "--- checks"
    grep -q "^=== C++ strategy ===\$" "$out" || fail "the demo never started the C++ example"
    [ "$rc" -eq 143 ] || fail "demo.sh exited $rc after TERM, not 143"
    if grep -q "^demo finished" "$out"; then fail "the demo went on after TERM"; fi
    check_nothing_left
    ;;
  *)
    echo "usage: demo_test.sh run|interrupt" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
