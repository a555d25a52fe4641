"""The wrapped order, query and set-up calls against the fake terminal, each
scenario in a fresh process since the library's state is per process."""
import pytest

from conftest import free_port

PARSE_FAILED = "error code=1011, error info=消息包解析错误"


def test_argument_conversions(run_scenario, terminal):
    """Each row is one py_vxi_get_cash request (an empty GetCashReq is
    valid) after discovery succeeded."""
    cases = {
        "bytes": "b''",
        "bytearray": "bytearray()",
        "bytes subclass": "type('B', (bytes,), {})(b'')",
        "bytearray subclass": "type('A', (bytearray,), {})()",
        "str": "''",
        "unparsable bytes": "b'\\xff'",
        "unparsable bytearray": "bytearray(b'\\xff')",
        "memoryview": "memoryview(b'')",
        "int": "5",
        "None": "None",
        "non-ASCII str": "'é'",
    }
    out = run_scenario("""
        import os, c_portal
        from portal_support import emit, LogCapture
        c_portal.py_vxi_set_serv_addr(os.environ["VEXO_TERMINAL"])
        assert c_portal.py_vxi_login("acc-conv") == 0
        results = {}
        for name, expr in %r.items():
            with LogCapture() as log:
                try:
                    status, answer = c_portal.py_vxi_get_cash(eval(expr))
                    results[name] = [status, None if answer is None else answer.hex(), log.records]
                except Exception as e:
                    results[name] = [type(e).__name__, log.records]
        emit(results)
    """ % cases, env={"VEXO_TERMINAL": terminal})
    ok = [0, "", []]
    failed = [1011, None, [["WARNING", PARSE_FAILED]]]
    assert out.result == {
        "bytes": ok, "bytearray": ok, "bytes subclass": ok, "bytearray subclass": ok, "str": ok,
        "unparsable bytes": failed, "unparsable bytearray": failed,
        "memoryview": ["TypeError", []], "int": ["TypeError", []], "None": ["TypeError", []],
        "non-ASCII str": ["UnicodeEncodeError", []],
    }


def test_every_call_against_the_terminal(run_scenario, terminal):
    out = run_scenario("""
        import os, c_portal
        import account_pb2
        from portal_support import emit, LogCapture
        c_portal.py_vxi_set_version(sdk_version="9.9.9", sdk_lang="python")
        c_portal.py_vxi_set_serv_addr(os.environ["VEXO_TERMINAL"])
        results = {"set_token": c_portal.py_vxi_set_token("token-1")}
        # The NUL ends the text: the only account is "acc-a".
        results["login"] = c_portal.py_vxi_login(b"acc-a\\0acc-b")

        orders = account_pb2.Orders()
        orders.data.add(symbol="SHSE.600000", volume=100)
        status, answer = c_portal.py_vxi_place_order(bytearray(orders.SerializeToString()))
        placed = account_pb2.Orders.FromString(answer).data
        results["place_order"] = [status, [(o.account_id, o.symbol, o.cl_ord_id, o.status) for o in placed]]

        pair = ["py_vxi_get_unfinished_orders", "py_vxi_get_orders", "py_vxi_close_all_positions",
                "py_vxi_get_execution_reports", "py_vxi_get_cash", "py_vxi_get_positions",
                "py_vxi_place_order"]
        code = ["py_vxi_cancel_order", "py_vxi_cancel_all_orders"]
        for name in pair + code:
            with LogCapture() as log:
                good = getattr(c_portal, name)(b"")
                bad = getattr(c_portal, name)(b"\\xff")
            results[name] = [good, bad, log.records]
        emit(results)
    """, env={"VEXO_TERMINAL": terminal})
    r = out.result
    assert r.pop("set_token") == 0 and r.pop("login") == 0
    assert r.pop("place_order") == [0, [["acc-a", "SHSE.600000", "fake-cl-1", 1]]]
    warned = [["WARNING", PARSE_FAILED]]
    # An empty Orders list is a valid request that places nothing.
    for name in ["py_vxi_get_unfinished_orders", "py_vxi_get_orders", "py_vxi_close_all_positions",
                 "py_vxi_get_execution_reports", "py_vxi_get_cash", "py_vxi_get_positions",
                 "py_vxi_place_order"]:
        assert r.pop(name) == [[0, ""], [1011, None], warned], name
    for name in ["py_vxi_cancel_order", "py_vxi_cancel_all_orders"]:
        assert r.pop(name) == [0, 1011, warned], name
    assert r == {}


def test_codes_when_the_terminal_cannot_be_found(run_scenario):
    out = run_scenario("""
        import os, c_portal
        from portal_support import emit, LogCapture
        c_portal.py_vxi_set_serv_addr(os.environ["VEXO_NOBODY"])
        results = {}
        calls = [("py_vxi_login", (b"acc",)), ("py_vxi_set_token", (b"t",)),
                 ("py_vxi_place_order", (b"",)), ("py_vxi_get_cash", (b"",)),
                 ("py_vxi_cancel_order", (b"",)), ("py_vxi_start", ())]
        for name, args in calls:
            with LogCapture() as log:
                results[name] = [getattr(c_portal, name)(*args), log.records]
        emit(results)
    """, env={"VEXO_NOBODY": "127.0.0.1:%d" % free_port()})
    unreachable = [["WARNING", "error code=1001, error info=无法连接到终端服务"]]
    assert out.result == {
        "py_vxi_login": [1001, []],                 # login is never checked
        "py_vxi_set_token": [0, []],
        "py_vxi_place_order": [[1001, None], unreachable],
        "py_vxi_get_cash": [[1001, None], unreachable],
        "py_vxi_cancel_order": [1001, unreachable],
        # No account was ever logged in.
        "py_vxi_start": [1020, [["WARNING", "error code=1020, error info=无效的ACCOUNT_ID"]]],
    }


def test_start_without_a_broker_fails_with_one_warning(run_scenario, terminal_without_broker):
    out = run_scenario("""
        import os, c_portal
        from portal_support import emit, LogCapture
        c_portal.py_vxi_set_serv_addr(os.environ["VEXO_TERMINAL"])
        c_portal.py_vxi_login(b"acc-s")
        with LogCapture() as log:
            emit([c_portal.py_vxi_start(), log.records])
    """, env={"VEXO_TERMINAL": terminal_without_broker})
    assert out.result == [-1, [["WARNING", "error code=-1, error info="]]]


def test_requests_longer_than_an_int_raise_before_the_library_is_called(run_scenario):
    """A length of 2**32 + 2 would reach the library as 2 if it were cut to
    a C int: the call would then go out with a prefix of the request."""
    out = run_scenario("""
        import c_portal
        from portal_support import emit, LogCapture

        class Huge(bytes):
            # Stands in for a request of more than 2 GiB without allocating one.
            def __len__(self):
                return 2**32 + 2

        names = ["py_vxi_place_order", "py_vxi_get_unfinished_orders", "py_vxi_get_orders",
                 "py_vxi_cancel_all_orders", "py_vxi_close_all_positions",
                 "py_vxi_get_execution_reports", "py_vxi_get_cash", "py_vxi_get_positions",
                 "py_vxi_cancel_order"]
        results = {}
        # No discovery address is set: a call reaching the library would
        # answer with a code (and log it) instead of raising.
        c_portal.py_vxi_set_serv_addr(b"127.0.0.1:1")
        for length in (2**31, 2**32 + 2):
            Huge.__len__ = lambda self, n=length: n
            for name in names:
                with LogCapture() as log:
                    try:
                        results[name, length] = repr(getattr(c_portal, name)(Huge(b"\\x0a\\x00")))
                    except OverflowError as e:
                        results[name, length] = ["OverflowError", str(e), log.records]
        emit({"%s %d" % k: v for k, v in results.items()})
    """)
    assert len(out.result) == 18
    for key, value in out.result.items():
        assert value[0] == "OverflowError" and value[2] == [], (key, value)
        assert "too long" in value[1]


def test_a_request_claiming_more_than_it_holds_is_refused(run_scenario):
    """The library reads len() bytes from the request's buffer: a bytes-like
    object whose len() claims more than it holds must never get that far."""
    out = run_scenario("""
        import c_portal
        from portal_support import emit, LogCapture

        class Liar(bytes):
            def __len__(self):
                return bytes.__len__(self) + 4096

        class LiarArray(bytearray):
            def __len__(self):
                return bytearray.__len__(self) + 4096

        c_portal.py_vxi_set_serv_addr(b"127.0.0.1:1")
        results = {}
        for kind in (Liar, LiarArray):
            for name in ("py_vxi_place_order", "py_vxi_cancel_order"):
                with LogCapture() as log:
                    try:
                        results[kind.__name__ + " " + name] = repr(getattr(c_portal, name)(kind(b"\\x0a\\x00")))
                    except ValueError as e:
                        results[kind.__name__ + " " + name] = ["ValueError", str(e), log.records]
        emit(results)
    """)
    assert len(out.result) == 4
    for key, value in out.result.items():
        assert value[0] == "ValueError" and value[2] == [], (key, value)
        assert "claims 4098 bytes but holds 2" in value[1]


def test_answers_are_copied_before_another_thread_can_call(run_scenario, terminal):
    """Two threads place orders as fast as they can; the result check, a
    module attribute that may be Python code, gives the interpreter lock
    away after every call. Each thread must still get its own order back."""
    out = run_scenario("""
        import os, sys, threading, time, c_portal
        import account_pb2
        from portal_support import emit
        sys.setswitchinterval(1e-6)
        c_portal.abnormal_check = lambda status: time.sleep(0)
        c_portal.py_vxi_set_serv_addr(os.environ["VEXO_TERMINAL"])
        c_portal.py_vxi_login(b"acc-t")
        mismatches = []

        def place(symbol):
            req = account_pb2.Orders()
            req.data.add(symbol=symbol, volume=1)
            req = req.SerializeToString()
            for _ in range(100):
                status, answer = c_portal.py_vxi_place_order(req)
                got = account_pb2.Orders.FromString(answer).data[0].symbol
                if status != 0 or got != symbol:
                    mismatches.append((symbol, status, got))

        threads = [threading.Thread(target=place, args=(s,)) for s in ("SHSE.600000", "SZSE.000001")]
        for t in threads: t.start()
        for t in threads: t.join()
        emit(mismatches)
    """, env={"VEXO_TERMINAL": terminal}, timeout=120)
    assert out.result == []
