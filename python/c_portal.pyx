# cython: language_level=3, binding=False, autotestdict=False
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
    ctypedef void (*vexo_poll_hook)()
    ctypedef void (*vexo_python_step_t)()
    vexo_poll_hook vexo_set_poll_interrupt(vexo_poll_hook)
    void vexo_wait_interrupted()
    void vexo_wait_interrupted_quietly()
    void vexo_set_signal_step(vexo_python_step_t)
    int vexo_relay_fd()
    void vexo_relay_note_previous(int)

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


# An exception that ends the main thread's current wait in the library
# (py_vxi_run, vxi_poll): raised by that call once the library returns.
cdef object wait_exception = None
# The main thread is inside py_vxi_run.
cdef bint main_runs = False
# A SystemExit raised by a callback that the main thread has not raised yet:
# it ends the program. Later ones until then are the same request; once it
# was raised (and maybe caught), the next one is a new request.
cdef object program_exit = None
cdef unsigned long main_thread_ident = 0


cdef inline bint on_main_thread():
    return PyThread_get_thread_ident() == main_thread_ident and vexo_in_main_interpreter()


# Ends the main thread's wait with `exc`: py_vxi_run stops the library so
# that its loop ends; vxi_poll returns by itself.
cdef void end_main_wait(object exc):
    global wait_exception
    if wait_exception is None:
        wait_exception = exc
    if main_runs:
        c_vxi_stop()


# signal.set_wakeup_fd, looked up once.
cdef object set_wakeup_fd = None


# Main thread: the signal relay becomes the interpreter's wake-up fd for a
# wait in the library (see c_portal_support.h). Returns what relay_end()
# gives back; -2 when there is no relay.
cdef int relay_begin() except? -3:
    global set_wakeup_fd
    cdef int fd = vexo_relay_fd()
    if fd < 0:
        return -2
    if set_wakeup_fd is None:
        import signal
        set_wakeup_fd = signal.set_wakeup_fd
    cdef int previous = set_wakeup_fd(fd, warn_on_full_buffer=False)
    vexo_relay_note_previous(previous)
    return previous


cdef relay_end(int previous):
    if previous != -2:
        set_wakeup_fd(previous)


# What a wait in the library (py_vxi_run, vxi_poll) changes on its thread
# and puts back after it. On the main thread signals end the wait: the
# relay stands in as the wake-up fd and `hook` runs once a signal came.
# Waits may nest, inside a callback of an outer one.
cdef struct WaitScope:
    bint on_main
    int previous_fd
    vexo_poll_hook previous_hook
    PyThreadState* outer


cdef WaitScope enter_wait(vexo_poll_hook hook) except *:
    cdef WaitScope scope
    scope.on_main = on_main_thread()
    scope.previous_fd = -2
    scope.previous_hook = NULL
    if scope.on_main:
        scope.previous_fd = relay_begin()
        scope.previous_hook = vexo_set_poll_interrupt(hook)
    scope.outer = vexo_begin_wait()
    return scope


# After the wait: signal handlers still pending run now, and the exception
# that ended the main thread's wait (if any) is raised, once. It is meant
# for the main thread: a wait on another thread, woken by the same stop,
# leaves it there (threading would drop it).
cdef leave_wait(WaitScope scope):
    global wait_exception
    vexo_end_wait(scope.outer)
    if not scope.on_main:
        return
    vexo_set_poll_interrupt(scope.previous_hook)
    relay_end(scope.previous_fd)
    exc, wait_exception = wait_exception, None
    PyErr_CheckSignals()
    if exc is not None:
        raise_main_exception(exc)


# Raises `exc` on the main thread; a callback's exit request is then
# delivered.
cdef raise_main_exception(object exc):
    global program_exit
    if exc is program_exit:
        program_exit = None
    raise exc


# Runs, with the lock, on the main thread whose wait in py_vxi_run a signal
# interrupted: the Python handlers run as they would anywhere else. Python's
# own Ctrl-C handler raises KeyboardInterrupt, which stops the library and
# ends py_vxi_run with it; a handler of the program's own runs and the loop
# goes on, unless it raises.
cdef void signal_step():
    try:
        PyErr_CheckSignals()
    except BaseException as e:
        end_main_wait(e)


# Events arrive on whichever thread polls: the library's own run thread or a
# Python thread inside py_vxi_run / vxi_poll (which gave the lock up while
# waiting). The library calls vexo_event_entry, which takes the lock in the
# right thread state and calls this with it held.
cdef void callback_wrapper(const char* msg_type, void* data, int data_len):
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
        # Ctrl-C met the main thread inside a callback of its wait in the
        # library: that call ends with it. Elsewhere it is reported like any
        # other exception.
        if vexo_waiting_here() and on_main_thread():
            end_main_wait(e)
        else:
            vexo_report_callback_exception(e)
    except BaseException as e:
        vexo_report_callback_exception(e)


cdef int raise_program_exit(void* unused) except -1:
    # Already raised from the wait it ended, or raised by an earlier call.
    if program_exit is None:
        return 0
    raise_main_exception(program_exit)


# sys.exit() in a callback ends the program with its status, as in any
# Python program: the library stops delivering, and the main thread raises
# the SystemExit, from the py_vxi_run / vxi_poll call the callback ran in, or
# else as soon as it next runs Python code (as with a signal handler).
cdef void end_program(object exit_request):
    global program_exit
    c_vxi_stop()
    if not vexo_in_main_interpreter():
        # Only the main interpreter's program can end the process.
        vexo_report_callback_exception(exit_request)
        return
    if program_exit is not None:
        return
    program_exit = exit_request
    if vexo_waiting_here() and on_main_thread():
        end_main_wait(exit_request)
        if wait_exception is exit_request:
            return
    # Raised on the main thread as soon as it runs Python code: the wait
    # the callback ran in is elsewhere, or ends with another exception.
    Py_AddPendingCall(raise_program_exit, NULL)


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


# An integer argument for a C int: whatever cannot fit one is refused with
# the same text, however far out of range it lies (beyond a C long the
# conversion would name that type instead).
cdef int c_int_argument(object value) except? -1:
    cdef int converted
    try:
        converted = value
    except OverflowError:
        raise OverflowError("value too large to convert to int") from None
    return converted


def py_vxi_strerror(errorno):
    return c_vxi_strerror(c_int_argument(errorno))


@abnormal_check_decorator
def py_vxi_run():
    global main_runs
    cdef int status
    cdef bint outer_runs = main_runs
    # Signal handlers run while the loop waits (see signal_step).
    cdef WaitScope scope = enter_wait(vexo_wait_interrupted)
    if scope.on_main:
        main_runs = True
    # Released while polling so that other Python threads (py_vxi_stop among
    # them) run; the callback takes the lock back.
    with nogil:
        status = c_vxi_run()
    if scope.on_main:
        main_runs = outer_runs
    leave_wait(scope)
    return status


@abnormal_check_decorator
def py_vxi_start():
    return c_vxi_start()


@abnormal_check_decorator
def py_vxi_stop():
    return c_vxi_stop()


def py_vxi_set_timer(interval):
    c_vxi_set_timer(c_int_argument(interval))


@adapt_to_python3
def py_vxi_set_version(sdk_version, sdk_lang):
    c_vxi_set_version(sdk_version, sdk_lang, NULL, NULL)


def vxi_get_c_version():
    return c_vxi_get_c_version()


def vxi_init():
    return c_vxi_init()


def vxi_poll():
    cdef int status
    # A signal makes the wait end at once, and its handler runs after it.
    cdef WaitScope scope = enter_wait(vexo_wait_interrupted_quietly)
    with nogil:
        status = c_vxi_poll()
    leave_wait(scope)
    return status


def vxi_strerror(errorno):
    return c_vxi_strerror(c_int_argument(errorno))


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
vexo_set_signal_step(signal_step)
main_thread_ident = __import__("threading").main_thread().ident
register_exit_hook()
