/* C++ helpers for c_portal that Cython cannot express directly: the
 * interpreter's finalising test under its version's name, the entry the
 * library calls for every event (with the thread states it runs in), the
 * count of event callbacks in flight that the exit hook waits for, and the
 * watch that turns Ctrl-C into a stop while py_vxi_run waits. */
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
#include <vector>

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
 * with the interpreter lock held), so that the exit hook can free them. */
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

/* With the lock held and no callback in flight: frees the states of the
 * library's threads (a sub-interpreter cannot end while it has states of
 * other threads). Their threads never use them again: the module is exiting. */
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
 * reported as ignored in "c_portal.callback_wrapper". Lock held. */
static void vexo_report_callback_exception(PyObject* exc) {
  PyObject* type = (PyObject*)Py_TYPE(exc);
  Py_INCREF(type);
  Py_INCREF(exc);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
  PyErr_PrintEx(1);
  Py_INCREF(type);
  Py_INCREF(exc);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
  PyObject* where = PyUnicode_FromString("c_portal.callback_wrapper");
  PyErr_WriteUnraisable(where != NULL ? where : Py_None);
  Py_XDECREF(where);
}

/* Python runs signal handlers on the main thread only, between bytecodes,
 * while vxi_run waits in C: on the main thread Ctrl-C would never end the
 * loop. The interpreter's C-level handler also writes the signal's number to
 * its wake-up fd; while py_vxi_run waits on the main thread, that fd is one
 * end of a socket pair whose other end a plain C thread reads: SIGINT stops
 * the library, and py_vxi_run raises KeyboardInterrupt once vxi_run returns.
 * Bytes are passed on to a wake-up fd set before (an event loop's). */
typedef struct {
  int fds[2];
  int previous;
  pthread_t thread;
} vexo_interrupt_watch;

static void* vexo_interrupt_watch_main(void* arg) {
  vexo_interrupt_watch* w = (vexo_interrupt_watch*)arg;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = read(w->fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NULL;
    if (w->previous >= 0) {
      ssize_t ignored = write(w->previous, buf, (size_t)n);
      (void)ignored;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGINT) vxi_stop();
    }
  }
}

/* The socket pair; the interpreter's wake-up fd is set to fds[1] by the
 * caller (signal.set_wakeup_fd, on the main thread). 0 on success. */
static inline int vexo_interrupt_watch_open(vexo_interrupt_watch* w) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, w->fds) != 0) return -1;
  fcntl(w->fds[1], F_SETFL, fcntl(w->fds[1], F_GETFL) | O_NONBLOCK);
  w->previous = -1;
  return 0;
}

/* Starts the reader; `previous` is the wake-up fd set before ours. */
static inline int vexo_interrupt_watch_run(vexo_interrupt_watch* w, int previous) {
  w->previous = previous;
  return pthread_create(&w->thread, NULL, vexo_interrupt_watch_main, w) == 0 ? 0 : -1;
}

/* Once the interpreter's wake-up fd is no longer ours. */
static inline void vexo_interrupt_watch_close(vexo_interrupt_watch* w, int started) {
  shutdown(w->fds[0], SHUT_RDWR);
  if (started) pthread_join(w->thread, NULL);
  close(w->fds[0]);
  close(w->fds[1]);
}

#endif
