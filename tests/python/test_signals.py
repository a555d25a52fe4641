"""Signals while the main thread waits in the library: each Python signal
handler runs promptly, as in any Python program blocked in a call that gives
the interpreter lock up; Python's own Ctrl-C handler ends the wait with
KeyboardInterrupt (and stops the library), a handler of the program's own
runs and leaves the library alone. Each case in an interpreter of its own."""
import signal

import pytest

from test_events import SETUP, live_env  # noqa: F401  (fixture)

# Every case prints "ready" from a timer thread once the main thread waits;
# the test then sends the signal. `since_ready()` is the delay until now.
HEAD = SETUP + """
import signal
ready_at = []

def announce():
    ready_at.append(time.monotonic())
    print("ready", flush=True)

def since_ready():
    return time.monotonic() - ready_at[0]

ticks = []
def count(name, payload):
    ticks.append(name)

def busy(name, payload):
    ticks.append(name)
    end = time.monotonic() + 0.004
    while time.monotonic() < end:   # most of the time is spent in callbacks
        pass
"""

RUN_ON_MAIN = """
threading.Timer(0.5, announce).start()
try:
    code = c_portal.py_vxi_run()
    result = {"returned": code}
except BaseException as e:
    result = {"raised": type(e).__name__, "delay_ok": since_ready() < 0.8}
"""

CASES = {
    "default ctrl-c, idle loop": (signal.SIGINT, """
c_portal.py_vxi_set_data_callback(count)
""" + RUN_ON_MAIN, {"raised": "KeyboardInterrupt", "delay_ok": True, "stopped": True}),

    "default ctrl-c, busy loop": (signal.SIGINT, """
c_portal.py_vxi_set_data_callback(busy)
c_portal.py_vxi_set_timer(5)
assert c_portal.vxi_init() == 0
""" + RUN_ON_MAIN, {"raised": "KeyboardInterrupt", "delay_ok": True, "stopped": True}),

    "own ctrl-c handler leaves the library alone": (signal.SIGINT, """
handled = []
def mine(signum, frame):
    handled.append(since_ready())
    threading.Timer(1.0, c_portal.py_vxi_stop).start()
signal.signal(signal.SIGINT, mine)
c_portal.py_vxi_set_data_callback(count)
""" + RUN_ON_MAIN + """
result["handled_promptly"] = len(handled) == 1 and handled[0] < 0.8
result["ran_on_after_handler"] = since_ready() - handled[0] > 0.7
""", {"returned": 0, "handled_promptly": True, "ran_on_after_handler": True, "stopped": True}),

    "sigterm handler stops the library": (signal.SIGTERM, """
handled = []
def stop(signum, frame):
    handled.append(since_ready())
    c_portal.py_vxi_stop()
signal.signal(signal.SIGTERM, stop)
c_portal.py_vxi_set_data_callback(count)
""" + RUN_ON_MAIN + """
result["handled_promptly"] = len(handled) == 1 and handled[0] < 0.8
""", {"returned": 0, "handled_promptly": True, "stopped": True}),

    "a handler that raises ends the wait": (signal.SIGUSR1, """
def refuse(signum, frame):
    raise RuntimeError("from the handler")
signal.signal(signal.SIGUSR1, refuse)
c_portal.py_vxi_set_data_callback(count)
""" + RUN_ON_MAIN, {"raised": "RuntimeError", "delay_ok": True, "stopped": True}),

    "ctrl-c in a busy vxi_poll loop": (signal.SIGINT, """
c_portal.py_vxi_set_data_callback(busy)
c_portal.py_vxi_set_timer(5)
assert c_portal.vxi_init() == 0
threading.Timer(0.5, announce).start()
polls = 0
try:
    while True:
        c_portal.vxi_poll()
        polls += 1
except KeyboardInterrupt:
    result = {"raised": "KeyboardInterrupt", "delay_ok": since_ready() < 0.8}
""", {"raised": "KeyboardInterrupt", "delay_ok": True}),

    "sigterm handler in an idle vxi_poll": (signal.SIGTERM, """
handled = []
signal.signal(signal.SIGTERM, lambda signum, frame: handled.append(since_ready()))
c_portal.py_vxi_set_data_callback(count)
threading.Timer(0.1, announce).start()
code = c_portal.vxi_poll()   # the wait that the signal meets: nothing is queued
result = {"returned": code, "handled_promptly": len(handled) == 1 and handled[0] < 0.5}
""", {"returned": -1, "handled_promptly": True}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_signal_while_the_main_thread_waits_in_the_library(run_scenario, live_env, case):
    signum, body, expected = CASES[case]
    out = run_scenario(HEAD + body + """
if "stopped" in %r:
    # Stopped: a start must make a new connection and the library must not
    # still be polling on its own.
    result["stopped"] = c_portal.py_vxi_start() == 0
    c_portal.py_vxi_stop()
emit(result)
""" % (expected,), env=live_env, timeout=40, interrupt_when="ready", signum=signum)
    assert out.result == expected, out.stderr
    assert "ignored" not in out.stderr and "Traceback" not in out.stderr, out.stderr
