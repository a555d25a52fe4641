"""c_portal as a module: what importing it binds, how it fails to import,
and the conversions its exposed C functions share."""
import shutil
import threading
import time

import pytest

import c_portal
from conftest import LIB_DIR, REPO

ATTRIBUTES = [
    "functools", "platform", "CSDK_OPERATE_SUCCESS", "vexotradelogger", "IS_PY2", "IS_PY3",
    "is_windows", "is_linux", "adapt_to_python3", "c_status_ok", "c_status_fail", "abnormal_check",
    "abnormal_check_decorator", "py_vxi_set_data_callback", "py_vxi_login", "py_vxi_place_order",
    "py_vxi_get_unfinished_orders", "py_vxi_get_orders", "py_vxi_cancel_all_orders",
    "py_vxi_close_all_positions", "py_vxi_get_execution_reports", "py_vxi_get_cash",
    "py_vxi_get_positions", "py_vxi_cancel_order", "py_vxi_set_token", "py_vxi_set_serv_addr",
    "py_vxi_strerror", "py_vxi_run", "py_vxi_start", "py_vxi_stop", "py_vxi_set_timer",
    "py_vxi_set_version", "vxi_get_c_version", "vxi_init", "vxi_poll", "vxi_strerror",
]


MODULE_DUNDERS = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"]


def test_import_binds_attributes_in_order():
    names = [k for k in vars(c_portal) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ATTRIBUTES
    assert [k for k in vars(c_portal) if k not in names] == MODULE_DUNDERS
    assert c_portal.IS_PY2 is False and c_portal.IS_PY3 is True
    assert c_portal.CSDK_OPERATE_SUCCESS == 0
    assert c_portal.__doc__ is None
    import functools, platform, vexotrade.utils
    assert c_portal.functools is functools and c_portal.platform is platform
    assert c_portal.vexotradelogger is vexotrade.utils.vexotradelogger


def test_a_second_import_yields_the_same_module(run_scenario):
    out = run_scenario("""
        import sys, importlib
        import c_portal
        first = c_portal
        again = importlib.import_module("c_portal")
        del sys.modules["c_portal"]
        reloaded = importlib.import_module("c_portal")
        from portal_support import emit
        emit([again is first, reloaded is first, hasattr(first, "f")])
    """)
    assert out.result == [True, True, False]


# Function identity after decoration: (name, qualified name, docstring kind).
WRAPPED = "adapt_to_python3.<locals>.wrapper"
IDENTITIES = [
    ("is_linux", "is_linux", "is_linux"),
    ("c_status_fail", "c_status_fail", "c_status_fail"),
    ("py_vxi_set_data_callback", "py_vxi_set_data_callback", "py_vxi_set_data_callback"),
    ("py_vxi_login", "wrapper", WRAPPED),          # adapt_to_python3 copies nothing
    ("py_vxi_place_order", "wrapper", WRAPPED),
    ("py_vxi_cancel_order", "wrapper", WRAPPED),   # wraps() copies the inner wrapper's name
    ("py_vxi_set_token", "wrapper", WRAPPED),
    ("py_vxi_run", "py_vxi_run", "py_vxi_run"),    # wraps() copies the function's own name
    ("py_vxi_stop", "py_vxi_stop", "py_vxi_stop"),
    ("vxi_poll", "vxi_poll", "vxi_poll"),
]


@pytest.mark.parametrize("attr,name,qualname", IDENTITIES, ids=[i[0] for i in IDENTITIES])
def test_function_identity(attr, name, qualname):
    func = getattr(c_portal, attr)
    assert (func.__name__, func.__qualname__, func.__module__) == (name, qualname, "c_portal")


def test_docstrings():
    assert c_portal.c_status_ok.__doc__ == "\n    c api 调用返回值status是否ok\n    "
    assert c_portal.c_status_fail.__doc__ == "\n    c api 调用返回值status是否fail\n    "
    doc = c_portal.adapt_to_python3.__doc__
    assert doc.startswith("\n     ") and doc.endswith("\n") and doc.count("\n") == 2
    documented = {"adapt_to_python3", "c_status_ok", "c_status_fail"}
    for attr in ATTRIBUTES[6:]:
        if attr not in documented:
            assert getattr(c_portal, attr).__doc__ is None, attr
    # Wrapped functions carry no docstring of their own either.
    assert c_portal.adapt_to_python3(lambda: None).__doc__ is None


def test_single_argument_functions_take_it_by_position_only():
    with pytest.raises(TypeError):
        c_portal.py_vxi_login(account_ids=b"a")
    with pytest.raises(TypeError):
        c_portal.py_vxi_strerror(errorno=0)
    assert c_portal.c_status_fail(status=0, cfunname="x") is False


def test_platform_tests():
    assert c_portal.is_linux() is True
    assert c_portal.is_windows() is False


def test_exposed_c_functions():
    assert c_portal.vxi_get_c_version() == b"3.0.10"
    assert c_portal.vxi_strerror(0) == "成功".encode()
    assert c_portal.vxi_strerror(-1) == b""


# Integer argument rule, on the exposed vxi_strerror and the wrapped
# py_vxi_strerror and py_vxi_set_timer (errors are raised before any call).
INTEGER_CASES = [
    ("bool", True, 1),
    ("float truncates", 1000.9, 1000),
    ("negative float truncates toward zero", -0.9, 0),
    ("int subclass", type("Code", (int,), {})(1020), 1020),
    ("object with __int__", type("Code", (), {"__int__": lambda self: 1011})(), 1011),
    ("largest", 2**31 - 1, 2**31 - 1),
    ("str", "1000", (TypeError, "an integer is required")),
    ("None", None, (TypeError, "an integer is required")),
    ("bytes", b"1", (TypeError, "an integer is required")),
    ("one past the largest", 2**31, (OverflowError, "value too large to convert to int")),
    ("one below the smallest", -2**31 - 1, (OverflowError, "value too large to convert to int")),
    ("beyond 64 bits", 2**64, (OverflowError, "value too large to convert to int")),
    ("below 64 bits", -2**64, (OverflowError, "value too large to convert to int")),
    ("float beyond 64 bits", 1e20, (OverflowError, "value too large to convert to int")),
]


@pytest.mark.parametrize("func", ["vxi_strerror", "py_vxi_strerror", "py_vxi_set_timer"])
@pytest.mark.parametrize("value,expected", [c[1:] for c in INTEGER_CASES], ids=[c[0] for c in INTEGER_CASES])
def test_integer_argument(func, value, expected):
    call = getattr(c_portal, func)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match="^%s$" % expected[1]):
            call(value)
    elif func != "py_vxi_set_timer":   # adding timers here would leak into this process
        assert call(value) == c_portal.vxi_strerror(expected)


def test_set_timer_adds_a_timer_and_returns_none(run_scenario):
    out = run_scenario("""
        import c_portal
        from portal_support import emit, LogCapture
        with LogCapture() as log:
            emit([c_portal.py_vxi_set_timer(1000), log.records])
    """)
    assert out.result == [None, []]


def test_poll_gives_up_the_interpreter_lock_while_it_waits():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.05)
        before = len(ticks)
        started = time.monotonic()
        code = c_portal.vxi_poll()
        waited = time.monotonic() - started
        during = len(ticks) - before
    finally:
        stop.set()
        thread.join()
    assert code == -1                     # nothing arrived
    assert 0.8 < waited < 3
    assert during >= 30, "other threads stood still while vxi_poll waited"


def test_import_fails_without_the_library(tmp_path, run_scenario):
    module = next(LIB_DIR.glob("c_portal*.so"))
    shutil.copy(module, tmp_path / module.name)
    out = run_scenario("""
        import sys
        from portal_support import emit
        try:
            import c_portal
            emit(["imported"])
        except ImportError as e:
            emit(["ImportError", "libvexotrade" in str(e), "c_portal" in sys.modules])
    """, pythonpath=[REPO / "python", tmp_path])
    assert out.result == ["ImportError", True, False]


def test_import_fails_when_the_package_lacks_the_logger(tmp_path, run_scenario):
    package = tmp_path / "vexotrade"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "constant.py").write_text("CSDK_OPERATE_SUCCESS = 0\n")
    (package / "utils.py").write_text("import logging\n")
    out = run_scenario("""
        import sys
        from portal_support import emit
        try:
            import c_portal
            emit(["imported"])
        except ImportError as e:
            emit([str(e), "c_portal" in sys.modules, "vexotrade.constant" in sys.modules])
    """, pythonpath=[tmp_path, LIB_DIR])
    message, left_behind, constant_loaded = out.result
    assert message.startswith("cannot import name") and "vexotradelogger" in message
    assert not left_behind and constant_loaded
