"""The end of a Python program that uses c_portal: interpreter exit while a
callback is busy, sys.exit() inside a callback, and the module imported into
a sub-interpreter."""
import pytest

from test_events import SETUP, live_env  # noqa: F401  (fixture)


def test_exit_while_a_callback_outlasts_the_module_exit_wait(run_scenario, live_env):
    """The interpreter ends the library's thread when it next asks for the
    lock; nothing in the library may swallow that thread's unwinding."""
    for run in range(2):
        out = run_scenario(SETUP + """
busy = threading.Event()

def slow(name, payload):
    if name == "timer" and not busy.is_set():
        busy.set()
        end = time.monotonic() + 7
        while time.monotonic() < end:   # busy, giving the lock up now and then
            pass

c_portal.py_vxi_set_data_callback(slow)
c_portal.py_vxi_set_timer(20)
assert c_portal.py_vxi_start() == 0
assert busy.wait(10)
print("leaving", flush=True)
""", env=live_env, timeout=60)
        assert "leaving" in out.stdout, out.stderr
        assert out.returncode == 0, "run %d: %s\n%s" % (run, out.returncode, out.stderr)
        assert "FATAL" not in out.stderr and "terminate called" not in out.stderr


# Where the callback that calls sys.exit() runs, and what the main thread
# does meanwhile (until `give_up`, when no SystemExit came).
EXIT_CASES = {
    "library thread, main sleeping": """
c_portal.py_vxi_set_data_callback(leave)
assert c_portal.py_vxi_start() == 0
while time.monotonic() < give_up:
    time.sleep(0.05)
""",
    "main thread inside py_vxi_run": """
c_portal.py_vxi_set_data_callback(leave)
assert c_portal.vxi_init() == 0
c_portal.py_vxi_run()
""",
    "main thread inside vxi_poll": """
c_portal.py_vxi_set_data_callback(leave)
assert c_portal.vxi_init() == 0
while time.monotonic() < give_up:
    c_portal.vxi_poll()
""",
}


def indented(case, depth):
    return "".join("    " * depth + line + "\n" for line in EXIT_CASES[case].strip().splitlines())


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_sys_exit_in_a_callback_ends_the_program_with_its_status(run_scenario, live_env, case):
    runs = 10 if case == "library thread, main sleeping" else 3
    for run in range(runs):
        out = run_scenario(SETUP + """
import atexit
atexit.register(lambda: print("exit handlers ran", flush=True))

def leave(name, payload):
    if name == "timer":
        sys.exit(3)

c_portal.py_vxi_set_timer(20)
give_up = time.monotonic() + 20
try:
""" + indented(case, 1) + """
finally:
    print("main unwound", flush=True)
""", env=live_env, timeout=60)
        assert out.returncode == 3, "run %d: %s\n%s" % (run, out.returncode, out.stderr)
        assert "main unwound" in out.stdout and "exit handlers ran" in out.stdout
        assert "Traceback" not in out.stderr and "FATAL" not in out.stderr


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_every_sys_exit_in_a_callback_reaches_the_main_thread(run_scenario, live_env, case):
    """A program that caught the first SystemExit (a supervisor loop) and
    started again still ends with the status of the next one."""
    out = run_scenario(SETUP + """
codes = iter([7, 3])

def leave(name, payload):
    if name == "timer":
        sys.exit(next(codes))

c_portal.py_vxi_set_timer(20)
for round in range(2):
    give_up = time.monotonic() + 20
    try:
""" + indented(case, 2) + """
    except SystemExit as e:
        if round == 1:
            raise
        print("caught", e.code, flush=True)
print("no SystemExit in round", round, flush=True)
""", env=live_env, timeout=60)
    assert "caught 7" in out.stdout, out.stdout + out.stderr
    assert out.returncode == 3, "%s\n%s%s" % (out.returncode, out.stdout, out.stderr)


def test_a_sys_exit_on_a_second_polling_thread_is_raised_by_the_main_thread(run_scenario, live_env):
    """The main thread and one of the program's own both poll. A callback on
    the second calls sys.exit(): the stop wakes both waits, and only the
    main thread's may raise the request (threading drops a SystemExit)."""
    out = run_scenario(SETUP + """
main = threading.main_thread()
round_now = 0
asked_in = -1

def on_event(name, payload):
    global asked_in
    if name != "timer":
        return
    if threading.current_thread() is main:
        # Busy nearly always when the other thread's callback asks to exit.
        end = time.monotonic() + 0.2
        while time.monotonic() < end:   # busy, giving the lock up now and then
            pass
    elif asked_in != round_now:
        asked_in = round_now
        sys.exit(7)

c_portal.py_vxi_set_data_callback(on_event)
c_portal.py_vxi_set_timer(20)
codes = []
for round_now in range(30):
    assert c_portal.vxi_init() == 0
    done = threading.Event()

    def second():
        time.sleep(0.1)
        while not done.is_set():
            c_portal.vxi_poll()

    helper = threading.Thread(target=second)
    helper.start()
    give_up = time.monotonic() + 5
    try:
        while time.monotonic() < give_up:
            c_portal.vxi_poll()
        codes.append("no exit")
    except SystemExit as e:
        codes.append(e.code)
    finally:
        done.set()
        helper.join()
emit(codes)
""", env=live_env, timeout=240)
    assert out.result == [7] * 30, out.stderr


# What the module did in a sub-interpreter before the process exits (the
# main interpreter never imports it). The process must end, with status 0:
# only the main interpreter's program decides the status.
SUB_INTERPRETER_CASES = {
    "imported only": "",
    "started, events delivered": """
got = threading.Event()
def note(name, payload):
    if name == "timer":
        got.set()
c_portal.py_vxi_set_data_callback(note)
assert c_portal.py_vxi_start() == 0
assert got.wait(10)
""",
    "sys.exit() in a callback": """
called = threading.Event()
def leave(name, payload):
    if name == "timer":
        called.set()
        sys.exit(3)
c_portal.py_vxi_set_data_callback(leave)
assert c_portal.py_vxi_start() == 0
assert called.wait(10)
time.sleep(0.2)
""",
}


@pytest.mark.parametrize("case", list(SUB_INTERPRETER_CASES))
def test_module_in_a_sub_interpreter_lets_the_process_exit(run_scenario, live_env, case):
    body = SUB_INTERPRETER_CASES[case]
    out = run_scenario("""
import _xxsubinterpreters as interpreters
interp = interpreters.create()
interpreters.run_string(interp, %r)
print("leaving", flush=True)
""" % (("import os, sys, threading, time, c_portal\n"
        "c_portal.py_vxi_set_serv_addr(os.environ['VEXO_TERMINAL'])\n"
        "assert c_portal.py_vxi_login(os.environ['VEXO_ACCOUNT']) == 0\n"
        "c_portal.py_vxi_set_timer(20)\n") + body + "print('done', flush=True)\n"),
        env=live_env, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done", "leaving"]
    assert "Fatal" not in out.stderr
