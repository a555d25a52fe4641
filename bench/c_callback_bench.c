/*
 * The C side of the event callback benchmark (python_callback_bench.py runs
 * it next to the same loop in Python): the library's run thread delivers
 * live events into a plain C callback that does the least a strategy could,
 * so the driver can set its rate against the Python callback's.
 *
 *   vexo_c_callback_bench TERMINAL_ADDRESS
 *
 * It talks to the driver in lines. Out: "started" once logged in and
 * subscribed, "warm" at the first warm-up event (a Cash event), "armed" after
 * each "arm", "result COUNT FIRST_NS LAST_NS DONE" at the end of each phase.
 * In: "arm N TIMEOUT_S" resets the counters for a phase of N Order events;
 * "go" opens the gate: until then the first Order event waits inside the
 * callback, so that a driver which publishes before "go" measures the drain
 * of a full queue rather than the broker's pace. EOF ends the program.
 * Times are CLOCK_MONOTONIC nanoseconds, the clock Python's monotonic_ns
 * reads, so both sides' figures share one time base.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vexotrade_csdk.h"

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond;
static int g_gate_open; /* guarded by g_mu */
static int g_done;      /* guarded by g_mu */
/* Written by the run thread alone; main reads them when a phase ends, which
 * past a deadline may be while the run thread still counts. Relaxed atomics:
 * a single writer needs no locked instructions on the per-event path. */
static atomic_int g_warm;
static atomic_long g_target;
static atomic_long g_count;
static atomic_llong g_first_ns;
static atomic_llong g_last_ns;

#define LOAD(v) atomic_load_explicit(&(v), memory_order_relaxed)
#define STORE(v, x) atomic_store_explicit(&(v), (x), memory_order_relaxed)

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void on_event(const char* type_name, void* data, int len) {
  long count;
  (void)data;
  (void)len;
  if (strcmp(type_name, "core.api.Order") != 0) {
    if (!LOAD(g_warm)) {
      pthread_mutex_lock(&g_mu);
      STORE(g_warm, 1);
      pthread_cond_broadcast(&g_cond);
      pthread_mutex_unlock(&g_mu);
    }
    return;
  }
  count = LOAD(g_count) + 1;
  STORE(g_count, count);
  if (count == 1) {
    pthread_mutex_lock(&g_mu);
    while (!g_gate_open) pthread_cond_wait(&g_cond, &g_mu);
    pthread_mutex_unlock(&g_mu);
    STORE(g_first_ns, now_ns());
  }
  if (count == LOAD(g_target)) {
    STORE(g_last_ns, now_ns());
    pthread_mutex_lock(&g_mu);
    g_done = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_mu);
  }
}

static void say(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static void die(const char* what, int code) {
  fprintf(stderr, "c callback bench: %s (%d: %s)\n", what, code, code ? vxi_strerror(code) : "");
  exit(1);
}

static struct timespec deadline_after(double seconds) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ns = ts.tv_nsec + (long long)(seconds * 1e9);
  ts.tv_sec += (time_t)(ns / 1000000000LL);
  ts.tv_nsec = (long)(ns % 1000000000LL);
  return ts;
}

int main(int argc, char** argv) {
  char line[256];
  double timeout_s = 60;
  pthread_condattr_t attr;
  int rc;

  if (argc != 2) {
    fprintf(stderr, "usage: %s TERMINAL_ADDRESS\n", argv[0]);
    return 2;
  }
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g_cond, &attr);

  vxi_set_serv_addr(argv[1]);
  vxi_set_token("bench-token");
  vxi_set_event_callback_pb(on_event);
  if ((rc = vxi_login("A")) != 0) die("login failed", rc);
  if ((rc = vxi_start()) != 0) die("start failed", rc);
  say("started");

  pthread_mutex_lock(&g_mu);
  while (!LOAD(g_warm)) pthread_cond_wait(&g_cond, &g_mu);
  pthread_mutex_unlock(&g_mu);
  say("warm");

  while (fgets(line, sizeof line, stdin)) {
    long n = 0;
    if (sscanf(line, "arm %ld %lf", &n, &timeout_s) == 2) {
      pthread_mutex_lock(&g_mu);
      g_gate_open = 0;
      g_done = 0;
      STORE(g_target, n);
      STORE(g_count, 0);
      STORE(g_first_ns, 0);
      STORE(g_last_ns, 0);
      pthread_mutex_unlock(&g_mu);
      say("armed");
    } else if (strncmp(line, "go", 2) == 0) {
      struct timespec until = deadline_after(timeout_s);
      int done;
      long count;
      long long first, last;
      pthread_mutex_lock(&g_mu);
      g_gate_open = 1;
      pthread_cond_broadcast(&g_cond);
      while (!g_done && pthread_cond_timedwait(&g_cond, &g_mu, &until) == 0) {
      }
      done = g_done;
      /* Past the deadline the run thread may still be counting: the
       * figures are then a lower bound, reported as not done. */
      count = LOAD(g_count);
      first = LOAD(g_first_ns);
      last = done ? LOAD(g_last_ns) : now_ns();
      pthread_mutex_unlock(&g_mu);
      printf("result %ld %lld %lld %d\n", count, first, last, done);
      fflush(stdout);
    }
  }
  vxi_stop();
  return 0;
}
