/*
 * For bindings of the kit to other languages (the Python module): a thread
 * that waits in vxi_poll or vxi_run can be woken to do work of its own
 * language, such as running a signal handler, and then go on waiting.
 * Not part of the public interface.
 */
#ifndef VEXO_POLL_INTERRUPT_H
#define VEXO_POLL_INTERRUPT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vexo_poll_hook)(void);

/* Marks the calling thread's waits in vxi_poll and vxi_run as interruptible
 * (`hook` not null) or not (null); returns the hook set before. An
 * interrupted vxi_poll returns -1 at once; vxi_run calls `hook` on its
 * thread after an interrupted wait and then polls on. */
vexo_poll_hook vexo_set_poll_interrupt(vexo_poll_hook hook);

/* Ends at once the current or next wait of a thread marked interruptible.
 * Not for signal handlers: it takes the queue's lock. */
void vexo_interrupt_pollers(void);

#ifdef __cplusplus
}
#endif

#endif
