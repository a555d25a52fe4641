"""Events from a real broker into the Python callback, the interpreter lock
around the event loop, and the module's behaviour at interpreter exit."""
import pytest

# Shared head of the scenarios: connect to the fake terminal, log in one
# account and collect every event with the thread it arrived on.
SETUP = """
import os, sys, threading, time, c_portal
import account_pb2
from portal_support import emit, mqtt_publish

BROKER = int(os.environ["VEXO_BROKER_PORT"])
ACCOUNT = os.environ["VEXO_ACCOUNT"]
MAIN = threading.get_ident()
events = []

def record(name, payload):
    events.append((name, payload, threading.get_ident() != MAIN))

def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

def named(*names):
    return [e for e in events if e[0] in names]

c_portal.py_vxi_set_serv_addr(os.environ["VEXO_TERMINAL"])
assert c_portal.py_vxi_login(ACCOUNT) == 0
"""


@pytest.fixture
def live_env(terminal, broker_port, request):
    return {"VEXO_TERMINAL": terminal, "VEXO_BROKER_PORT": broker_port,
            "VEXO_ACCOUNT": "acc-" + request.node.name.replace("_", "-")[5:40]}


def test_events_reach_the_callback_in_order_on_the_run_thread(run_scenario, live_env):
    out = run_scenario(SETUP + """
order = account_pb2.Order(account_id=ACCOUNT, symbol="SHSE.600000", volume=300, cl_ord_id="c1")
execrpt = account_pb2.ExecRpt(account_id=ACCOUNT, cl_ord_id="c1", volume=100)
position = account_pb2.Position(account_id=ACCOUNT, symbol="SHSE.600000", volume=100)
cash = account_pb2.Cash(account_id=ACCOUNT, nav=1234.5)
status = account_pb2.AccountStatus(account_id=ACCOUNT, account_name="main")
c_portal.py_vxi_set_data_callback(record)
assert c_portal.py_vxi_start() == 0
mqtt_publish(BROKER, [
    ("pb/accounts/%s/order" % ACCOUNT, order.SerializeToString()),
    ("pb/users/u1/accounts/%s/execrpt" % ACCOUNT, execrpt.SerializeToString()),
    ("pb/accounts/%s/unknown" % ACCOUNT, b"dropped"),
    ("pb/accounts/%s/position" % ACCOUNT, position.SerializeToString()),
    ("pb/accounts/%s/cash" % ACCOUNT, cash.SerializeToString()),
    ("pb/accounts/%s/status" % ACCOUNT, status.SerializeToString()),
    ("pb/accounts/%s/order" % ACCOUNT, b""),
])
wait_for(lambda: len(named("core.api.Order")) == 2)
got = named("core.api.Order", "core.api.ExecRpt", "core.api.Position", "core.api.Cash",
            "core.api.AccountStatus")
parsed = {"core.api.Order": account_pb2.Order, "core.api.ExecRpt": account_pb2.ExecRpt,
          "core.api.Position": account_pb2.Position, "core.api.Cash": account_pb2.Cash,
          "core.api.AccountStatus": account_pb2.AccountStatus}
report = {
    "names": [type(n).__name__ + " " + n for n, _, _ in got],
    "unchanged": [p for _, p, _ in got] == [m.SerializeToString() for m in
                                            (order, execrpt, position, cash, status)] + [b""],
    "fields": [str(parsed[n].FromString(p)).replace("\\n", " ").strip() for n, p, _ in got],
    "off_main_thread": all(off for _, _, off in events),
    "connected": [(n, p) for n, p, _ in named("td-connected")],
}

# A second callable replaces the first; IS_PY2 is read for every event.
second = []
c_portal.py_vxi_set_data_callback(lambda n, p: second.append((n, p)))
c_portal.IS_PY2 = True
before = len(events)
mqtt_publish(BROKER, [("pb/accounts/%s/order" % ACCOUNT, order.SerializeToString())])
wait_for(lambda: second)
report["second"] = [[type(n).__name__, n, p == order.SerializeToString()] for n, p in second]
report["first_after_replace"] = len(events) - before
c_portal.IS_PY2 = False

# The stop topic reaches Python as an empty "stop" event.
mqtt_publish(BROKER, [("pb/accounts/%s/stop" % ACCOUNT, b"")])
wait_for(lambda: [n for n, _ in second if n == "stop"])
report["stop"] = [[n, p] for n, p in second if n == "stop"]
emit(report)
""", env=live_env)
    r = out.result
    assert r["names"] == ["str core.api.Order", "str core.api.ExecRpt", "str core.api.Position",
                          "str core.api.Cash", "str core.api.AccountStatus", "str core.api.Order"]
    assert r["unchanged"] is True
    account = live_env["VEXO_ACCOUNT"]
    assert r["fields"] == [
        'account_id: "%s" cl_ord_id: "c1" symbol: "SHSE.600000" volume: 300' % account,
        'account_id: "%s" cl_ord_id: "c1" volume: 100' % account,
        'account_id: "%s" symbol: "SHSE.600000" volume: 100' % account,
        'account_id: "%s" nav: 1234.5' % account,
        'account_id: "%s" account_name: "main"' % account,
        "",
    ]
    assert r["off_main_thread"] is True
    assert r["connected"] == [["td-connected", ""]]
    assert r["second"] == [["bytes", "636f72652e6170692e4f72646572", True]]   # b"core.api.Order"
    assert r["first_after_replace"] == 0
    assert r["stop"] == [["stop", ""]]


def test_an_exception_in_the_callback_is_reported_and_the_next_event_arrives(run_scenario, live_env):
    out = run_scenario(SETUP + """
def fussy(name, payload):
    if name == "core.api.Order" and payload == b"first":
        raise ValueError("callback refused the first order")
    record(name, payload)

c_portal.py_vxi_set_data_callback(fussy)
assert c_portal.py_vxi_start() == 0
mqtt_publish(BROKER, [("pb/accounts/%s/order" % ACCOUNT, b"first"),
                      ("pb/accounts/%s/order" % ACCOUNT, b"second")])
wait_for(lambda: named("core.api.Order"))
emit({"orders": [p for _, p, _ in named("core.api.Order")],
      "last_value": repr(getattr(sys, "last_value", None))})
c_portal.py_vxi_stop()
""", env=live_env)
    assert out.result == {"orders": ["7365636f6e64"],     # b"second"
                          "last_value": "ValueError('callback refused the first order')"}
    assert "Exception ignored in: 'c_portal.callback_wrapper'" in out.stderr
    assert "Traceback" in out.stderr and "in fussy" in out.stderr


def test_run_on_a_python_thread_delivers_there_and_a_callback_can_stop_it(run_scenario, live_env):
    out = run_scenario(SETUP + """
def stop_after_three_ticks(name, payload):
    record(name, payload)
    if len(named("timer")) == 3:
        c_portal.py_vxi_stop()

c_portal.py_vxi_set_data_callback(stop_after_three_ticks)
c_portal.py_vxi_set_timer(50)
assert c_portal.vxi_init() == 0
emit({"run": c_portal.py_vxi_run(), "ticks": len(named("timer")),
      "on_main_thread": not any(off for _, _, off in events),
      "payload_is_text": all(isinstance(p, bytes) and p for _, p, _ in named("timer"))})
""", env=live_env, timeout=30)
    assert out.result == {"run": 0, "ticks": 3, "on_main_thread": True, "payload_is_text": True}


def test_stop_from_another_thread_ends_run(run_scenario, live_env):
    """Holding the interpreter lock inside vxi_run would starve the stopping
    thread for ever."""
    out = run_scenario(SETUP + """
stopper = threading.Timer(0.3, c_portal.py_vxi_stop)
stopper.start()
started = time.monotonic()
code = c_portal.py_vxi_run()
emit({"run": code, "seconds": time.monotonic() - started})
""", env=live_env, timeout=30)
    assert out.result["run"] == 0
    assert out.result["seconds"] < 5


@pytest.mark.parametrize("callback_seconds", [0, 0.3], ids=["quick callback", "callback in flight at exit"])
def test_at_exit_the_module_stops_the_library(run_scenario, live_env, callback_seconds):
    """Events keep coming every 5 ms until the program ends without a stop.
    A hook that runs after the module's own must see no more events, and the
    interpreter must shut down cleanly with the run thread still around."""
    out = run_scenario("""
import atexit, time
ticks = []

def after_module_exit_hook():
    # Registered before c_portal is imported, so it runs after its hook.
    before = len(ticks)
    time.sleep(0.5)
    print("events after exit hook:", len(ticks) - before, flush=True)

atexit.register(after_module_exit_hook)
""" + SETUP + """
def tick(name, payload):
    ticks.append(name)
    time.sleep(%r)

c_portal.py_vxi_set_data_callback(tick)
c_portal.py_vxi_set_timer(5)
assert c_portal.py_vxi_start() == 0
assert wait_for(lambda: len(ticks) >= 3)
print("ticking", flush=True)
""" % callback_seconds, env=live_env, timeout=30)
    assert out.returncode == 0, out.stderr
    assert "ticking" in out.stdout
    assert "events after exit hook: 0" in out.stdout
    assert "Fatal Python error" not in out.stderr
    assert out.elapsed < 15


def test_ctrl_c_reaches_the_main_thread_while_another_thread_runs(run_scenario, live_env):
    """The usual shape of a strategy: the loop on a worker thread, the main
    thread waiting for Ctrl-C to stop it."""
    out = run_scenario(SETUP + """
finished = []
done = threading.Event()

def run_loop():
    finished.append(c_portal.py_vxi_run())
    done.set()

threading.Thread(target=run_loop, daemon=True).start()
try:
    time.sleep(0.2)
    print("waiting", flush=True)
    # Not Thread.join: an interrupted join can mark a live thread as ended.
    while not done.wait(0.1):
        pass
    emit({"interrupted": False})
except KeyboardInterrupt:
    c_portal.py_vxi_stop()
    emit({"interrupted": True, "loop_ended": done.wait(10), "run": finished})
""", env=live_env, timeout=30, interrupt_when="waiting")
    assert out.result == {"interrupted": True, "loop_ended": True, "run": [0]}, out.stderr


def test_thread_local_data_of_callbacks_lives_as_long_as_the_library_thread(run_scenario, live_env):
    """Each start runs the callbacks on a new library thread; what they keep
    in threading.local goes when that thread ends (at the next stop)."""
    out = run_scenario(SETUP + """
import mmap
local = threading.local()
seen = threading.Event()

def keep(name, payload):
    if name == "timer":
        if not hasattr(local, "buffer"):
            # Mapped, not taken from the heap: the memory goes back to the
            # system the moment the buffer is freed, whatever the allocator
            # keeps of freed blocks in the arenas of threads that ended. It
            # is filled a page at a time for the same reason: a 10 MB bytes
            # object to copy from would be a heap block, and the allocator
            # keeps such blocks in those arenas once its mapping threshold
            # has grown past their size.
            local.buffer = mmap.mmap(-1, 10 * 1024 * 1024)
            page = b"x" * 4096
            for _ in range(10 * 256):
                local.buffer.write(page)
        seen.set()

def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

c_portal.py_vxi_set_data_callback(keep)
c_portal.py_vxi_set_timer(10)
sizes = []
for cycle in range(20):
    seen.clear()
    assert c_portal.py_vxi_start() == 0
    assert seen.wait(10)
    c_portal.py_vxi_stop()
    if cycle in (4, 19):
        time.sleep(2)   # the stopped loop's thread ends within about a second
        sizes.append(resident_mb())
emit({"growth_mb": sizes[1] - sizes[0]})
""", env=live_env, timeout=120)
    # Kept for good, the buffers would add 150 MB over the last 15 cycles.
    assert out.result["growth_mb"] < 40, out.stderr
