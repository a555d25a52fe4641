/* C helpers for c_portal that Cython cannot express directly: the
 * interpreter's finalising test under its version's name, and the count of
 * event callbacks in flight that the exit hook waits for. */
#ifndef VEXO_C_PORTAL_SUPPORT_H
#define VEXO_C_PORTAL_SUPPORT_H

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
#define vexo_py_finalizing() Py_IsFinalizing()
#else
#define vexo_py_finalizing() _Py_IsFinalizing()
#endif

/* Set once by the exit hook; from then on events are dropped before they
 * ask for the interpreter lock. */
static int vexo_exiting = 0;
/* Callbacks that passed the exiting test and have not returned yet. */
static int vexo_callbacks_in_flight = 0;

static inline int vexo_is_exiting(void) { return __atomic_load_n(&vexo_exiting, __ATOMIC_SEQ_CST); }
static inline void vexo_set_exiting(void) { __atomic_store_n(&vexo_exiting, 1, __ATOMIC_SEQ_CST); }
static inline void vexo_callback_enter(void) { __atomic_add_fetch(&vexo_callbacks_in_flight, 1, __ATOMIC_SEQ_CST); }
static inline void vexo_callback_leave(void) { __atomic_sub_fetch(&vexo_callbacks_in_flight, 1, __ATOMIC_SEQ_CST); }
static inline int vexo_callbacks_running(void) {
  return __atomic_load_n(&vexo_callbacks_in_flight, __ATOMIC_SEQ_CST);
}

/* The library calls back on its own run thread, which Python does not know.
 * Without a lasting thread state there, every event would make and free one
 * (a fresh mapping each time on 3.11), which costs far more than the callback.
 * The first event on a thread makes its state and keeps it; later events only
 * take and give back the interpreter lock. */
static inline void vexo_adopt_thread(void) {
  static __thread int adopted = 0;
  if (!adopted) {
    PyGILState_Ensure();
    PyEval_SaveThread();
    adopted = 1;
  }
}

#endif
