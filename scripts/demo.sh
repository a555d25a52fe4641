#!/usr/bin/env bash
# The kit at work, in one command: a local MQTT broker and the fake terminal
# server, and against them the C++ and the Python example strategy, each
# logging in, placing a limit order, printing the events that come back and
# querying its orders and cash.
#
#   scripts/demo.sh
#
# Installs and builds first when needed (scripts/setup.sh --if-needed). The
# broker and the terminal listen on free 127.0.0.1 ports; everything the
# script starts is stopped when it ends, also on Ctrl-C or a failure.
#
# Environment:
#   VEXO_BUILD_DIR           the build to use (default: build/)
#   VEXO_DEMO_SKIP_SETUP=1   use that build as it is: no package check, no build
#   VEXO_DEMO_SKIP_PYTHON=1  run the C++ example only
#   VEXO_PYTHON              the interpreter c_portal is built for (default: /usr/bin/python3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${VEXO_BUILD_DIR:-$here/build}")
python=${VEXO_PYTHON:-/usr/bin/python3}

if [ "${VEXO_DEMO_SKIP_SETUP:-0}" != "1" ]; then
  echo "== setting up (scripts/setup.sh --if-needed)"
  VEXO_BUILD_DIR="$build_dir" "$here/scripts/setup.sh" --if-needed
fi

bin=$build_dir/bin
for program in cpp_strategy fake_terminal_server; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is not built (run scripts/setup.sh, or unset VEXO_DEMO_SKIP_SETUP)" >&2
    exit 1
  fi
done
# Debian installs the broker into /usr/sbin, which is not on every PATH.
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ ! -x "$mosquitto" ]; then
  echo "demo: mosquitto is not installed (run scripts/setup.sh)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-demo.XXXXXX")
started=()  # pids of what this script started, in start order

# TERM, then KILL when it is still there after five seconds.
stop_process() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? i pid pids=("${started[@]}")
  # A second Ctrl-C must not cut the clean-up short.
  trap - EXIT
  trap '' INT TERM
  # A signal may come between starting a job and noting its pid.
  for pid in $(jobs -p); do
    [[ " ${pids[*]} " == *" $pid "* ]] || pids+=("$pid")
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_process "${pids[i]}"
  done
  # On a failure (not on Ctrl-C or TERM) the services' logs may say why.
  if [ "$status" -ne 0 ] && [ "$status" -ne 130 ] && [ "$status" -ne 143 ]; then
    for log in terminal.err mosquitto.log; do
      if [ -s "$work/$log" ]; then
        echo "--- $log"
        cat "$work/$log"
      fi
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

forget() {
  local pid=$1 i
  for i in "${!started[@]}"; do
    if [ "${started[i]}" = "$pid" ]; then unset 'started[i]'; fi
  done
  started=("${started[@]}")
}

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something accepts connections on 127.0.0.1:$1, or $2 has ended.
wait_for_port() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The broker. Another program may take the free port before mosquitto
# binds it, so a few ports are tried.
broker_port=
for _ in 1 2 3; do
  port=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
  : >"$work/mosquitto.log"
  "$mosquitto" -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  pid=$!
  started+=("$pid")
  if wait_for_port "$port" "$pid"; then
    broker_port=$port
    break
  fi
  stop_process "$pid"
  forget "$pid"
done
if [ -z "$broker_port" ]; then
  echo "demo: mosquitto did not start" >&2
  exit 1
fi
echo "started mosquitto at 127.0.0.1:$broker_port (pid $pid)"

# The terminal: answers discovery with itself and the broker, fills every
# order at once and publishes each order's status and fills to the broker.
# Its output files are made here, not by the redirections: those run in the
# background child, which may not have run yet when the wait below reads.
: >"$work/terminal.out"
: >"$work/terminal.err"
"$bin/fake_terminal_server" --fill 0 "127.0.0.1:$broker_port" >"$work/terminal.out" 2>"$work/terminal.err" &
pid=$!
started+=("$pid")
terminal=
for ((i = 0; i < 200; i++)); do
  terminal=$(sed -n 's/^listening //p' "$work/terminal.out")
  if [ -n "$terminal" ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$terminal" ]; then
  echo "demo: the fake terminal server did not start" >&2
  exit 1
fi
echo "started the fake terminal server at $terminal (pid $pid)"

# Runs one example in the background and waits for it, so that a signal to
# this script is handled at once rather than after the example.
run_example() {
  local title=$1 rc=0
  shift
  echo
  echo "=== $title ==="
  echo "\$ $*"
  timeout --kill-after=5 120 "$@" &
  local pid=$!
  started+=("$pid")
  wait "$pid" || rc=$?
  forget "$pid"
  echo "=== $title: exit $rc ==="
  return "$rc"
}

token=demo-token
cpp_result=ok
run_example "C++ strategy" "$bin/cpp_strategy" "$token" "$terminal" demo-cpp || cpp_result=failed

python_result=ok
if [ "${VEXO_DEMO_SKIP_PYTHON:-0}" = "1" ]; then
  python_result=skipped
  echo
  echo "=== Python strategy: skipped (VEXO_DEMO_SKIP_PYTHON=1) ==="
elif ! compgen -G "$build_dir/lib/c_portal*.so" >/dev/null; then
  python_result=skipped
  echo
  echo "=== Python strategy: skipped: the module c_portal is not built in $build_dir/lib ==="
else
  PYTHONPATH="$here/python:$build_dir/lib:$build_dir/python_schemas${PYTHONPATH:+:$PYTHONPATH}" \
    run_example "Python strategy" "$python" "$here/examples/python_strategy.py" "$token" "$terminal" demo-py ||
    python_result=failed
fi

echo
echo "demo finished: C++ example $cpp_result, Python example $python_result"
echo "(each example's log file is in /tmp/vexo/, or ./log/ when /tmp/vexo cannot be made)"
[ "$cpp_result" != failed ] && [ "$python_result" != failed ]
