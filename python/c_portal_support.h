/* C helpers for c_portal that Cython cannot express directly: the
 * interpreter's finalising test under its version's name, and the count of
 * event callbacks in flight that the exit hook waits for. */
#ifndef VEXO_C_PORTAL_SUPPORT_H
#define VEXO_C_PORTAL_SUPPORT_H

#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vexotrade_csdk.h"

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
