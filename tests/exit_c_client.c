/* A strict C program that leaves while the library's threads are busy
 * logging: the library must let it exit at any moment, cleanly.
 *   exit_c_client login-loop SLEEP_MS
 *     a thread logs in again and again against a discovery address where
 *     nothing listens; main returns after SLEEP_MS.
 *   exit_c_client keepalive DISCOVERY_ADDR
 *     logs in, makes one call (which makes the trading channel), prints
 *     "ready" and waits for a line on standard input (sent once the test has
 *     stopped the terminal), lets the keep-alive fail for a while, prints
 *     "leaving" and returns from main with a large unwritten output: the C library writes
 *     it out at the very end of exit, after every library's teardown, and
 *     that takes as long as the reader (the test) lets it, so that the
 *     keep-alive's "keepalive fail" lines meet the end of the exit.
 *   exit_c_client query-at-exit DISCOVERY_ADDR
 *     logs in and queries its cash, then queries it again from an atexit
 *     handler, which runs after the main thread's thread-local objects are
 *     gone, and prints "at exit: CODE COUNT".
 *   exit_c_client restart-loop DISCOVERY_ADDR SLEEP_MS
 *     logs in and starts; a thread stops and starts the library again and
 *     again, a few milliseconds apart; main returns after SLEEP_MS, mostly
 *     while a start is under way.
 * Exit code 0 unless the set-up failed (2) or the arguments are wrong (64). */
#define _POSIX_C_SOURCE 200809L

#include "vexotrade_csdk.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static void* login_again_and_again(void* unused) {
  (void)unused;
  for (;;) vxi_login("A");
  return NULL;
}

/* Larger than a pipe holds. */
#define PENDING_OUTPUT (256 * 1024)
static char output_buffer[PENDING_OUTPUT + 4096];

static int login_loop(long sleep) {
  pthread_t thread;
  vxi_set_serv_addr("127.0.0.1:1");
  if (pthread_create(&thread, NULL, login_again_and_again, NULL) != 0) return 2;
  sleep_ms(sleep);
  return 0;
}

static int keepalive(const char* discovery) {
  Cash* cash = NULL;
  int count = 0;
  char line[16];
  vxi_set_serv_addr(discovery);
  vxi_set_token("tok");
  if (vxi_login("A") != 0) return 2;
  if (vxi_get_cash("A", &cash, &count) != 0) return 2;
  printf("ready\n");
  fflush(stdout);
  if (fgets(line, sizeof line, stdin) == NULL) return 2;
  /* The keep-alive beats once a second: let it fail at least once. */
  sleep_ms(1100);
  printf("leaving\n");
  fflush(stdout);
  setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  for (int i = 0; i < PENDING_OUTPUT / 64; ++i) {
    printf("%063d\n", i);
  }
  return 0;
}

static void query_again(void) {
  Cash* cash = NULL;
  int count = 0;
  const int code = vxi_get_cash("A", &cash, &count);
  printf("at exit: %d %d\n", code, count);
  fflush(stdout);
}

static void* restart_again_and_again(void* seed) {
  unsigned int state = *(unsigned int*)seed;
  for (;;) {
    vxi_stop();
    sleep_ms(rand_r(&state) % 30);
    vxi_start();
    sleep_ms(rand_r(&state) % 50);
  }
  return NULL;
}

static int restart_loop(const char* discovery, long sleep) {
  static unsigned int seed;
  pthread_t thread;
  seed = (unsigned int)sleep;
  vxi_set_serv_addr(discovery);
  vxi_set_token("tok");
  if (vxi_login("A") != 0 || vxi_start() != 0) return 2;
  if (pthread_create(&thread, NULL, restart_again_and_again, &seed) != 0) return 2;
  sleep_ms(sleep);
  return 0;
}

static int query_at_exit(const char* discovery) {
  Cash* cash = NULL;
  int count = 0;
  vxi_set_serv_addr(discovery);
  vxi_set_token("tok");
  if (vxi_login("A") != 0 || vxi_get_cash("A", &cash, &count) != 0) return 2;
  if (atexit(query_again) != 0) return 2;
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "login-loop") == 0) return login_loop(atol(argv[2]));
  if (argc == 3 && strcmp(argv[1], "keepalive") == 0) return keepalive(argv[2]);
  if (argc == 3 && strcmp(argv[1], "query-at-exit") == 0) return query_at_exit(argv[2]);
  if (argc == 4 && strcmp(argv[1], "restart-loop") == 0) return restart_loop(argv[2], atol(argv[3]));
  return 64;
}
