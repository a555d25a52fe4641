"""Result checks and decorators of c_portal, with the log records they leave."""
import pytest

import c_portal
from portal_support import LogCapture

INVALID_ACCOUNT = "无效的ACCOUNT_ID"


@pytest.fixture
def log():
    with LogCapture() as capture:
        yield capture.records


CHECK_CASES = [
    # (call, expected result, expected records)
    ("c_status_ok(0)", lambda: c_portal.c_status_ok(0), True, []),
    ("c_status_ok(1020)", lambda: c_portal.c_status_ok(1020), False, []),
    ("c_status_fail(0)", lambda: c_portal.c_status_fail(0), False, []),
    ("c_status_fail(1020)", lambda: c_portal.c_status_fail(1020), True,
     [("DEBUG", "invoke c fun error code=1020, error info=" + INVALID_ACCOUNT)]),
    ("c_status_fail named", lambda: c_portal.c_status_fail(1020, "vxi_start"), True,
     [("DEBUG", "invoke c fun=vxi_start error code=1020, error info=" + INVALID_ACCOUNT)]),
    ("c_status_fail empty name", lambda: c_portal.c_status_fail(1020, ""), True,
     [("DEBUG", "invoke c fun error code=1020, error info=" + INVALID_ACCOUNT)]),
    ("c_status_fail None name", lambda: c_portal.c_status_fail(status=1020, cfunname=None), True,
     [("DEBUG", "invoke c fun error code=1020, error info=" + INVALID_ACCOUNT)]),
    ("abnormal_check(0)", lambda: c_portal.abnormal_check(0), None, []),
    ("abnormal_check(-1)", lambda: c_portal.abnormal_check(-1), None,
     [("WARNING", "error code=-1, error info=")]),
    ("abnormal_check(1011)", lambda: c_portal.abnormal_check(1011), None,
     [("WARNING", "error code=1011, error info=消息包解析错误")]),
    ("decorated 1013", lambda: c_portal.abnormal_check_decorator(lambda: 1013)(), 1013,
     [("WARNING", "error code=1013, error info=交易服务调用错误")]),
    ("decorated 0", lambda: c_portal.abnormal_check_decorator(lambda: 0)(), 0, []),
    ("stop", lambda: c_portal.py_vxi_stop(), 0, []),
]


@pytest.mark.parametrize("call,expected,records", [c[1:] for c in CHECK_CASES], ids=[c[0] for c in CHECK_CASES])
def test_result_checks_and_their_log_texts(log, call, expected, records):
    assert call() == expected
    assert log == records


@pytest.mark.parametrize("status,error", [(None, TypeError), ("1020", TypeError), (2**31, OverflowError)])
def test_text_lookup_of_an_unconvertible_code_raises(log, status, error):
    for check in (c_portal.abnormal_check, c_portal.c_status_fail):
        with pytest.raises(error):
            check(status)
    assert log == []


def test_checks_read_module_attributes_at_call_time(monkeypatch):
    seen = []

    class Logger:
        def warning(self, text):
            seen.append(("warning", text))

        def debug(self, text):
            seen.append(("debug", text))

    monkeypatch.setattr(c_portal, "vexotradelogger", Logger())
    monkeypatch.setattr(c_portal, "CSDK_OPERATE_SUCCESS", 7)
    monkeypatch.setattr(c_portal, "py_vxi_strerror", lambda code: b"text %d" % code)
    c_portal.abnormal_check(7)
    c_portal.abnormal_check(0)
    assert c_portal.c_status_fail(3, "fn") is True
    assert seen == [("warning", "error code=0, error info=text 0"),
                    ("debug", "invoke c fun=fn error code=3, error info=text 3")]


def test_abnormal_check_decorator_passes_arguments_and_copies_metadata(log):
    def target(a, b=None, *, c):
        "doc"
        return 1020 if (a, b, c) == (1, 2, 3) else 0
    decorated = c_portal.abnormal_check_decorator(target)
    assert (decorated.__name__, decorated.__doc__, decorated.__wrapped__) == ("target", "doc", target)
    assert decorated(1, b=2, c=3) == 1020
    assert log == [("WARNING", "error code=1020, error info=" + INVALID_ACCOUNT)]


def test_exceptions_pass_through_the_decorator_unchecked(log):
    def boom():
        raise ValueError("x")
    with pytest.raises(ValueError):
        c_portal.abnormal_check_decorator(boom)()
    assert log == []


def test_adapt_to_python3_converts_text_only():
    calls = []
    wrapped = c_portal.adapt_to_python3(lambda *a, **k: calls.append((a, k)) or "result")
    Text = type("Text", (str,), {})
    kwargs = {"k": "v", "n": None, "b": bytearray(b"z")}
    assert wrapped("a", b"b", bytearray(b"c"), 4, None, Text("s"), **kwargs) == "result"
    args, kw = calls[0]
    assert args == (b"a", b"b", bytearray(b"c"), 4, None, b"s")
    assert [type(a) for a in args] == [bytes, bytes, bytearray, int, type(None), bytes]
    assert kw == {"k": b"v", "n": None, "b": bytearray(b"z")}
    assert kwargs == {"k": "v", "n": None, "b": bytearray(b"z")}   # the caller's dict is untouched
    assert wrapped.__name__ == "wrapper" and wrapped.__doc__ is None


def test_adapt_to_python3_rejects_non_ascii_text_before_the_call():
    calls = []
    wrapped = c_portal.adapt_to_python3(lambda *a, **k: calls.append(a))
    for args, kwargs in [(("é",), {}), ((), {"k": "账户"})]:
        with pytest.raises(UnicodeEncodeError):
            wrapped(*args, **kwargs)
    assert calls == []


def test_adapt_to_python3_reads_is_py2_at_call_time(monkeypatch):
    calls = []
    wrapped = c_portal.adapt_to_python3(lambda *a, **k: calls.append((a, k)))
    monkeypatch.setattr(c_portal, "IS_PY2", True)
    wrapped("a", k="v")
    assert calls == [(("a",), {"k": "v"})]
    # A module function then refuses the text itself.
    with pytest.raises(TypeError):
        c_portal.py_vxi_get_cash("")
