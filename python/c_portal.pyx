# cython: language_level=3, binding=False
#
# c_portal: the library's message-level C interface for Python 3 programs.
# Requests and answers cross as serialized protobuf bytes; events reach one
# Python callable. Failure codes are logged and returned, never raised.
#
# No module docstring on purpose: the module object carries none.

from libc.limits cimport INT_MAX
from cpython.bytes cimport PyBytes_Check, PyBytes_GET_SIZE
from cpython.bytearray cimport PyByteArray_Check, PyByteArray_GET_SIZE
from posix.unistd cimport usleep
from cpython.exc cimport PyErr_CheckSignals
from cpython.pythread cimport PyThread_get_thread_ident

cdef extern from "vexotrade_csdk.h":
    ctypedef void (*vxi_data_pb_cb)(const char*, void*, int)

    void c_vxi_set_event_callback_pb "vxi_set_event_callback_pb"(vxi_data_pb_cb) nogil
    int c_vxi_set_token "vxi_set_token"(const char*) nogil
    void c_vxi_set_serv_addr "vxi_set_serv_addr"(const char*) nogil
    int c_vxi_run "vxi_run"() nogil
    int c_vxi_start "vxi_start"() nogil
    int c_vxi_stop "vxi_stop"() nogil
    const char* c_vxi_strerror "vxi_strerror"(int) nogil
    void c_vxi_set_version "vxi_set_version"(const char*, const char*, const char*, const char*) nogil
    void c_vxi_set_timer "vxi_set_timer"(int) nogil
    int c_vxi_login "vxi_login"(const char*) nogil

    int c_vxi_place_order_pb "vxi_place_order_pb"(const char*, int, char**, int*) nogil
    int c_vxi_close_all_positions_pb "vxi_close_all_positions_pb"(const char*, int, char**, int*) nogil
    int c_vxi_cancel_orders_pb "vxi_cancel_orders_pb"(const char*, int) nogil
    int c_vxi_cancel_all_orders_pb "vxi_cancel_all_orders_pb"(const char*, int) nogil
    int c_vxi_get_orders_pb "vxi_get_orders_pb"(const char*, int, char**, int*) nogil
    int c_vxi_get_unfinished_orders_pb "vxi_get_unfinished_orders_pb"(const char*, int, char**, int*) nogil
    int c_vxi_get_cash_pb "vxi_get_cash_pb"(const char*, int, char**, int*) nogil
    int c_vxi_get_positions_pb "vxi_get_positions_pb"(const char*, int, char**, int*) nogil
    int c_vxi_get_execution_reports_pb "vxi_get_execution_reports_pb"(const char*, int, char**, int*) nogil

    int c_vxi_init "vxi_init"() nogil
    int c_vxi_poll "vxi_poll"() nogil
    const char* c_vxi_get_c_version "vxi_get_c_version"() nogil

cdef extern from "Python.h":
    int Py_AddPendingCall(int (*)(void*) except -1, void*)

cdef extern from "c_portal_support.h":
    ctypedef struct PyThreadState
    ctypedef void (*vexo_python_callback_t)(const char*, void*, int)
    int vexo_py_finalizing() nogil
    int vexo_is_exiting() nogil
    void vexo_set_exiting() nogil
    int vexo_callbacks_running() nogil
    void vexo_remember_interpreter()
    int vexo_in_main_interpreter()
    PyThreadState* vexo_begin_wait()
    void vexo_end_wait(PyThreadState*)
    int vexo_waiting_here()
    void vexo_free_library_states()
    void vexo_set_python_callback(vexo_python_callback_t)
    void vexo_event_entry(const char*, void*, int) nogil
    void vexo_report_callback_exception(object)
    ctypedef struct vexo_interrupt_watch:
        int fds[2]
    int vexo_interrupt_watch_open(vexo_interrupt_watch*)
    int vexo_interrupt_watch_run(vexo_interrupt_watch*, int)
    void vexo_interrupt_watch_close(vexo_interrupt_watch*, int)

ctypedef int (*pair_call_t)(const char*, int, char**, int*) nogil
ctypedef int (*code_call_t)(const char*, int) nogil

import functools
import platform
from vexotrade.constant import CSDK_OPERATE_SUCCESS
from vexotrade.utils import vexotradelogger

IS_PY2 = False
IS_PY3 = True


def is_windows():
    return platform.uname()[0].lower() == "windows"


def is_linux():
    return platform.uname()[0].lower() == "linux"


def adapt_to_python3(func):
    "\n     Lets c_portal serve Python 3 as well as Python 2: text arguments become ASCII bytes.\n"
    def wrapper(*args, **kwargs):
        if IS_PY2:
            return func(*args, **kwargs)
        new_args = []
        for arg in args:
            if isinstance(arg, str):
                new_args.append(arg.encode("ascii"))
            else:
                new_args.append(arg)
        for key, value in kwargs.items():
            if isinstance(value, str):
                kwargs[key] = value.encode("ascii")
        return func(*new_args, **kwargs)
    return wrapper


def c_status_ok(status):
    """
    c api 调用返回值status是否ok
    """
    return status == CSDK_OPERATE_SUCCESS


def c_status_fail(status, cfunname=''):
    """
    c api 调用返回值status是否fail
    """
    isfail = status != CSDK_OPERATE_SUCCESS
    if isfail:
        errer_info = py_vxi_strerror(status).decode("utf-8")
        if cfunname:
            vexotradelogger.debug("invoke c fun={} error code={}, error info={}".format(cfunname, status, errer_info))
        else:
            vexotradelogger.debug("invoke c fun error code={}, error info={}".format(status, errer_info))
    return isfail


def abnormal_check(status):
    if status == CSDK_OPERATE_SUCCESS:
        return None
    errer_info = py_vxi_strerror(status).decode("utf-8")
    vexotradelogger.warning("error code={}, error info={}".format(status, errer_info))
    return None


def abnormal_check_decorator(func):
    @functools.wraps(func)
    def decorator(*args, **kwargs):
        status = func(*args, **kwargs)
        abnormal_check(status)
        return status
    return decorator


# Ctrl-C while py_vxi_run waits on the main thread (see c_portal_support.h).
cdef bint interrupted_in_callback = False
cdef bint run_is_watched = False
# A SystemExit raised by a callback that ran inside py_vxi_run / vxi_poll on
# the main thread: raised again by that call once it returns.
cdef object exit_for_this_call = None
# The first SystemExit raised by a callback: it ends the program.
cdef object program_exit = None
cdef unsigned long main_thread_ident = 0


# Events arrive on whichever thread polls: the library's own run thread or a
# Python thread inside py_vxi_run / vxi_poll (which gave the lock up while
# waiting). The library calls vexo_event_entry, which takes the lock in the
# right thread state and calls this with it held.
cdef void callback_wrapper(const char* msg_type, void* data, int data_len):
    global interrupted_in_callback
    try:
        if IS_PY2:
            name = <bytes>msg_type
        else:
            name = msg_type.decode("utf-8")
        receiver = f
        # The library takes the payload's memory back once we return.
        payload = (<char*>data)[:data_len]
        receiver(name, payload)
    except SystemExit as e:
        end_program(e)
    except KeyboardInterrupt as e:
        # Ctrl-C met py_vxi_run's main thread inside a callback: an exception
        # here would only be reported, so py_vxi_run raises it once the loop
        # ends. Elsewhere it is reported like any other.
        if not run_is_watched:
            vexo_report_callback_exception(e)
            return
        interrupted_in_callback = True
        c_vxi_stop()
    except BaseException as e:
        vexo_report_callback_exception(e)


cdef int raise_program_exit(void* unused) except -1:
    raise program_exit


# sys.exit() in a callback ends the program with its status, as in any
# Python program: the library stops delivering, and the main thread raises
# the SystemExit, from the py_vxi_run / vxi_poll call the callback ran in, or
# else as soon as it next runs Python code (as with a signal handler).
cdef void end_program(object exit_request):
    global program_exit, exit_for_this_call
    c_vxi_stop()
    if program_exit is not None:
        return
    program_exit = exit_request
    if vexo_waiting_here() and PyThread_get_thread_ident() == main_thread_ident:
        exit_for_this_call = exit_request
    elif vexo_in_main_interpreter():
        Py_AddPendingCall(raise_program_exit, NULL)
    else:
        vexo_report_callback_exception(exit_request)


cdef raise_exit_for_this_call():
    global exit_for_this_call
    if exit_for_this_call is not None:
        request, exit_for_this_call = exit_for_this_call, None
        raise request


def py_vxi_set_data_callback(pythonf):
    global f
    # Bound first, so that no event can reach callback_wrapper before f exists.
    f = pythonf
    c_vxi_set_event_callback_pb(vexo_event_entry)


# The library's length parameter is a C int: a longer request would otherwise
# be cut to a prefix (or a negative length) and sent.
cdef int request_length(object req) except? -1:
    cdef Py_ssize_t n = len(req)
    if n > INT_MAX:
        raise OverflowError("request of {} bytes is too long; at most {} bytes can be sent".format(n, INT_MAX))
    # The library reads that many bytes from the object's own buffer: a len()
    # that claims more than the buffer holds would make it read past the end.
    cdef Py_ssize_t held = n
    if PyBytes_Check(req):
        held = PyBytes_GET_SIZE(req)
    elif PyByteArray_Check(req):
        held = PyByteArray_GET_SIZE(req)
    if n > held:
        raise ValueError("request claims {} bytes but holds {}".format(n, held))
    return <int>n


cdef object pair_call(pair_call_t call, object req):
    cdef int req_len = request_length(req)
    cdef const char* data = req
    cdef char* res = NULL
    cdef int res_len = 0
    cdef int status = call(data, req_len, &res, &res_len)
    # The answer lives in this thread's result buffer, which the thread's next
    # call overwrites: copy it before any Python code (a signal handler, say)
    # can make one.
    answer = None
    if status == 0:
        answer = res[:res_len] if res != NULL else b""
    abnormal_check(status)
    if status == CSDK_OPERATE_SUCCESS:
        return status, answer
    return status, None


cdef int code_call(code_call_t call, object req) except? -1:
    cdef int req_len = request_length(req)
    cdef const char* data = req
    return call(data, req_len)


@adapt_to_python3
def py_vxi_login(account_ids):
    return c_vxi_login(account_ids)


@adapt_to_python3
def py_vxi_place_order(req):
    return pair_call(c_vxi_place_order_pb, req)


@adapt_to_python3
def py_vxi_get_unfinished_orders(req):
    return pair_call(c_vxi_get_unfinished_orders_pb, req)


@adapt_to_python3
def py_vxi_get_orders(req):
    return pair_call(c_vxi_get_orders_pb, req)


@abnormal_check_decorator
@adapt_to_python3
def py_vxi_cancel_all_orders(req):
    return code_call(c_vxi_cancel_all_orders_pb, req)


@adapt_to_python3
def py_vxi_close_all_positions(req):
    return pair_call(c_vxi_close_all_positions_pb, req)


@adapt_to_python3
def py_vxi_get_execution_reports(req):
    return pair_call(c_vxi_get_execution_reports_pb, req)


@adapt_to_python3
def py_vxi_get_cash(req):
    return pair_call(c_vxi_get_cash_pb, req)


@adapt_to_python3
def py_vxi_get_positions(req):
    return pair_call(c_vxi_get_positions_pb, req)


@abnormal_check_decorator
@adapt_to_python3
def py_vxi_cancel_order(req):
    return code_call(c_vxi_cancel_orders_pb, req)


@abnormal_check_decorator
@adapt_to_python3
def py_vxi_set_token(token):
    return c_vxi_set_token(token)


@adapt_to_python3
def py_vxi_set_serv_addr(addr):
    c_vxi_set_serv_addr(addr)


def py_vxi_strerror(int errorno):
    return c_vxi_strerror(errorno)


@abnormal_check_decorator
def py_vxi_run():
    global interrupted_in_callback, run_is_watched
    cdef int status
    cdef vexo_interrupt_watch watch
    cdef bint watching = False
    cdef int previous = -1
    import signal, threading
    interrupted_in_callback = False
    if threading.current_thread() is threading.main_thread() and vexo_interrupt_watch_open(&watch) == 0:
        previous = signal.set_wakeup_fd(watch.fds[1], warn_on_full_buffer=False)
        watching = vexo_interrupt_watch_run(&watch, previous) == 0
        if not watching:
            signal.set_wakeup_fd(previous)
            vexo_interrupt_watch_close(&watch, 0)
    run_is_watched = watching
    # Released while polling so that other Python threads (py_vxi_stop among
    # them) and signal handlers run; the callback takes the lock back.
    cdef PyThreadState* outer = vexo_begin_wait()
    with nogil:
        status = c_vxi_run()
    vexo_end_wait(outer)
    run_is_watched = False
    if watching:
        # First give the wake-up fd back: the interpreter must never write to
        # a closed socket.
        signal.set_wakeup_fd(previous)
        vexo_interrupt_watch_close(&watch, 1)
    PyErr_CheckSignals()
    raise_exit_for_this_call()
    if interrupted_in_callback:
        interrupted_in_callback = False
        raise KeyboardInterrupt
    return status


@abnormal_check_decorator
def py_vxi_start():
    return c_vxi_start()


@abnormal_check_decorator
def py_vxi_stop():
    return c_vxi_stop()


def py_vxi_set_timer(int interval):
    c_vxi_set_timer(interval)


@adapt_to_python3
def py_vxi_set_version(sdk_version, sdk_lang):
    c_vxi_set_version(sdk_version, sdk_lang, NULL, NULL)


def vxi_get_c_version():
    return c_vxi_get_c_version()


def vxi_init():
    return c_vxi_init()


def vxi_poll():
    cdef int status
    cdef PyThreadState* outer = vexo_begin_wait()
    with nogil:
        status = c_vxi_poll()
    vexo_end_wait(outer)
    raise_exit_for_this_call()
    return status


def vxi_strerror(int errorno):
    return c_vxi_strerror(errorno)


# At interpreter exit, before the interpreter starts tearing itself down:
# drop events from now on, stop the library (its run thread would otherwise
# keep calling into a dying interpreter), and give callbacks already under
# way the lock so that they can finish. A sub-interpreter may be ended while
# the whole runtime is already shutting down: giving the lock up then would
# end this very thread, so the library is stopped with the lock held.
cdef void shut_down_library():
    cdef int waited_ms = 0
    vexo_set_exiting()
    c_vxi_set_event_callback_pb(NULL)
    if vexo_py_finalizing():
        c_vxi_stop()
    else:
        with nogil:
            c_vxi_stop()
            while vexo_callbacks_running() > 0 and waited_ms < 5000:
                usleep(1000)
                waited_ms += 1
    vexo_free_library_states()


cdef register_exit_hook():
    import atexit

    def c_portal_exit():
        shut_down_library()

    atexit.register(c_portal_exit)


vexo_remember_interpreter()
vexo_set_python_callback(callback_wrapper)
main_thread_ident = __import__("threading").main_thread().ident
register_exit_hook()
