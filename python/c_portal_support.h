/* C++ helpers for c_portal that Cython cannot express directly: the
 * interpreter's finalising test under its version's name, the entry the
 * library calls for every event (with the thread states it runs in), the
 * count of event callbacks in flight that the exit hook waits for, and the
 * relay that lets signal handlers run while the main thread waits in the
 * library. */
#ifndef VEXO_C_PORTAL_SUPPORT_H
#define VEXO_C_PORTAL_SUPPORT_H

#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "poll_interrupt.h"
#include "vexotrade_csdk.h"

#if PY_VERSION_HEX >= 0x030D0000
#define vexo_py_finalizing() Py_IsFinalizing()
#else
#define vexo_py_finalizing() _Py_IsFinalizing()
#endif

/* Set once by the exit hook; from then on events are dropped before they
 * ask for the interpreter lock. */
static int vexo_exiting = 0;
/* Callbacks (and thread-state releases) that passed the exiting test and
 * have not finished yet. */
static int vexo_callbacks_in_flight = 0;

static inline int vexo_is_exiting(void) { return __atomic_load_n(&vexo_exiting, __ATOMIC_SEQ_CST); }
static inline void vexo_set_exiting(void) { __atomic_store_n(&vexo_exiting, 1, __ATOMIC_SEQ_CST); }
static inline int vexo_callbacks_running(void) {
  return __atomic_load_n(&vexo_callbacks_in_flight, __ATOMIC_SEQ_CST);
}

/* Counts one callback in flight for its scope, also when the interpreter
 * ends the thread inside it (a forced unwind runs destructors). */
struct VexoInFlight {
  VexoInFlight() { __atomic_add_fetch(&vexo_callbacks_in_flight, 1, __ATOMIC_SEQ_CST); }
  ~VexoInFlight() { __atomic_sub_fetch(&vexo_callbacks_in_flight, 1, __ATOMIC_SEQ_CST); }
  VexoInFlight(const VexoInFlight&) = delete;
  VexoInFlight& operator=(const VexoInFlight&) = delete;
};

/* The interpreter the module was imported into (possibly a sub-interpreter):
 * events are delivered there. */
static PyInterpreterState* vexo_interp = NULL;
static inline void vexo_remember_interpreter(void) { vexo_interp = PyThreadState_Get()->interp; }
static inline int vexo_in_main_interpreter(void) { return vexo_interp == PyInterpreterState_Main(); }

/* A Python thread that waits in the library through the module (py_vxi_run,
 * vxi_poll) gets its events on itself, in its own thread state. */
static thread_local PyThreadState* vexo_waiting_state = NULL;
/* Called with the lock held, before the lock is given up for the wait;
 * returns what vexo_end_wait() restores (waits may nest in callbacks). */
static inline PyThreadState* vexo_begin_wait(void) {
  PyThreadState* outer = vexo_waiting_state;
  vexo_waiting_state = PyThreadState_Get();
  return outer;
}
static inline void vexo_end_wait(PyThreadState* outer) { vexo_waiting_state = outer; }
static inline int vexo_waiting_here(void) { return vexo_waiting_state != NULL; }

/* The library's own threads (the run thread of vxi_start) are unknown to
 * Python. Making and freeing a thread state for every event costs far more
 * than the callback (a fresh mapping each time on 3.11), so a thread keeps
 * the state of its first event until the thread ends; thread-local data of
 * callbacks lives as long. Every such state is listed here (changed only
 * with the interpreter lock held), so that the exit hook can free them.
 *
 * Not so in a sub-interpreter: whoever ends it may do so in the newest
 * thread state it has (the interpreters module does), and an interpreter
 * can only end in its last remaining state. A state kept by a library
 * thread would be that newest one, so there each event gets a state of its
 * own that goes when the callback returns. */
static std::vector<PyThreadState*>* vexo_library_states = new std::vector<PyThreadState*>;

static inline void vexo_forget_state(PyThreadState* state) {
  std::vector<PyThreadState*>& states = *vexo_library_states;
  states.erase(std::remove(states.begin(), states.end(), state), states.end());
}

struct VexoLibraryThread {
  PyThreadState* state = NULL;
  VexoLibraryThread() = default;
  VexoLibraryThread(const VexoLibraryThread&) = delete;
  VexoLibraryThread& operator=(const VexoLibraryThread&) = delete;
  /* The thread ends: its state (and the thread-local data the callbacks left
   * in it) goes. Once the module is exiting, the exit hook or the
   * interpreter's own shutdown frees it instead: taking the lock then could
   * end this thread in the middle of its exit. */
  ~VexoLibraryThread() {
    if (state == NULL) return;
    const VexoInFlight in_flight;
    if (vexo_is_exiting() || vexo_py_finalizing()) return;
    PyEval_RestoreThread(state);
    vexo_forget_state(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    state = NULL;
  }
};
static thread_local VexoLibraryThread vexo_library_thread;

/* With the lock held and no callback in flight: frees the states the
 * library's threads kept, and the thread-local data in them. Their threads
 * never use them again: the module is exiting. */
static inline void vexo_free_library_states(void) {
  if (vexo_callbacks_running() > 0) return;
  std::vector<PyThreadState*> states;
  states.swap(*vexo_library_states);
  for (PyThreadState* state : states) {
    PyThreadState_Clear(state);
    PyThreadState_Delete(state);
  }
}

/* The module's callback, called with the interpreter lock held. */
typedef void (*vexo_python_callback_t)(const char*, void*, int);
static vexo_python_callback_t vexo_python_callback = NULL;
static inline void vexo_set_python_callback(vexo_python_callback_t callback) { vexo_python_callback = callback; }

/* What the library calls for every event, on whichever thread polls. It
 * keeps events away from an interpreter that is shutting down, where taking
 * the lock would stall or end the library's thread. */
static void vexo_event_entry(const char* type, void* data, int len) {
  const VexoInFlight in_flight;
  if (vexo_is_exiting() || vexo_py_finalizing() || vexo_python_callback == NULL) return;
  PyThreadState* state = vexo_waiting_state;
  bool made = false;
  if (state == NULL && !vexo_in_main_interpreter()) {
    /* A state for this event alone (see above), made once the lock is held.
     * The lock is waited for in a state of the main interpreter's: the
     * runtime's shutdown ends a thread that waits for the lock, and one
     * ended so in a state of the sub-interpreter would leave that state
     * behind, so that the sub-interpreter could not end. */
    const PyGILState_STATE waited = PyGILState_Ensure();
    PyThreadState* event_state = PyThreadState_New(vexo_interp);
    PyThreadState* waiting_state = PyThreadState_Swap(event_state);
    vexo_python_callback(type, data, len);
    PyThreadState_Clear(event_state);
    PyThreadState_Swap(waiting_state);
    PyThreadState_Delete(event_state);
    PyGILState_Release(waited);
    return;
  }
  if (state == NULL) {
    if (vexo_library_thread.state == NULL) {
      vexo_library_thread.state = PyThreadState_New(vexo_interp);
      made = true;
    }
    state = vexo_library_thread.state;
  }
  PyEval_RestoreThread(state);
  if (made) vexo_library_states->push_back(state);
  vexo_python_callback(type, data, len);
  PyEval_SaveThread();
}

/* Reports an exception of the program's callback and goes on: printed with
 * its traceback (and kept as the interpreter's last exception), then
 * reported as ignored in "c_portal.callback_wrapper". Lock held. A
 * SystemExit is only reported as ignored: printing it is how Python ends
 * the process, which no callback thread may do. */
static void vexo_report_callback_exception(PyObject* exc) {
  PyObject* type = (PyObject*)Py_TYPE(exc);
  if (!PyErr_GivenExceptionMatches(exc, PyExc_SystemExit)) {
    Py_INCREF(type);
    Py_INCREF(exc);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
    PyErr_PrintEx(1);
  }
  Py_INCREF(type);
  Py_INCREF(exc);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
  PyObject* where = PyUnicode_FromString("c_portal.callback_wrapper");
  PyErr_WriteUnraisable(where != NULL ? where : Py_None);
  Py_XDECREF(where);
}

/* Python runs signal handlers on the main thread only, between bytecodes:
 * while the main thread waits in the library (py_vxi_run, vxi_poll) none
 * could run, Ctrl-C included. The interpreter's C-level handler also writes
 * the signal's number to its wake-up fd. While the main thread waits in the
 * library, that fd is the relay's socket, whose reader (a plain C thread,
 * made once) wakes the wait; the main thread then runs the handlers itself
 * and waits on. Bytes are passed on to the wake-up fd set before (an event
 * loop's). */
struct VexoSignalRelay {
  int fds[2] = {-1, -1};
  std::atomic<int> previous{-1};
};
static VexoSignalRelay* vexo_relay = NULL; /* made once, never freed: its thread lives on */

static void* vexo_relay_main(void* arg) {
  VexoSignalRelay* relay = (VexoSignalRelay*)arg;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = read(relay->fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NULL;
    const int previous = relay->previous.load();
    if (previous >= 0) {
      const ssize_t ignored = write(previous, buf, (size_t)n);
      (void)ignored;
    }
    vexo_interrupt_pollers();
  }
}

/* The relay's end for the interpreter's wake-up fd, made on first use; -1
 * when none could be made (signal handlers then wait for the library's wait
 * to end). Main thread, lock held. */
static inline int vexo_relay_fd(void) {
  if (vexo_relay == NULL) {
    VexoSignalRelay* relay = new VexoSignalRelay;
    pthread_t thread;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, relay->fds) != 0) {
      delete relay;
      return -1;
    }
    fcntl(relay->fds[1], F_SETFL, fcntl(relay->fds[1], F_GETFL) | O_NONBLOCK);
    if (pthread_create(&thread, NULL, vexo_relay_main, relay) != 0) {
      close(relay->fds[0]);
      close(relay->fds[1]);
      delete relay;
      return -1;
    }
    pthread_detach(thread);
    vexo_relay = relay;
  }
  return vexo_relay->fds[1];
}

/* The wake-up fd that the relay replaced, to pass the bytes on to. A wait
 * nested in a callback of an outer one keeps the outer's. */
static inline void vexo_relay_note_previous(int previous) {
  if (vexo_relay != NULL && previous != vexo_relay->fds[1]) vexo_relay->previous.store(previous);
}

/* Runs on the main thread, with the lock, when its wait in vxi_run was
 * interrupted: the module's step runs the signal handlers. */
typedef void (*vexo_python_step_t)(void);
static vexo_python_step_t vexo_signal_step = NULL;
static inline void vexo_set_signal_step(vexo_python_step_t step) { vexo_signal_step = step; }

static void vexo_wait_interrupted(void) {
  PyThreadState* state = vexo_waiting_state;
  if (state == NULL || vexo_signal_step == NULL || vexo_is_exiting()) return;
  PyEval_RestoreThread(state);
  vexo_signal_step();
  PyEval_SaveThread();
}

/* For waits that return to Python by themselves once interrupted
 * (vxi_poll): nothing to do on the way. */
static void vexo_wait_interrupted_quietly(void) {}

#endif
