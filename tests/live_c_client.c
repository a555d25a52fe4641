/* A strategy program in plain C: starts the library against the discovery
 * address given, counts the events it receives and leaves by returning from
 * main while still started, so that the library's threads meet process exit.
 *   live_c_client DISCOVERY_ADDR ACCOUNT WANTED_EVENTS
 * Exit code 0 when WANTED_EVENTS events arrived, 2 when vxi_start failed, 3 on
 * time-out. */
#include "vexotrade_csdk.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counted on the library's event thread, read by main. */
static atomic_int events = 0;
static atomic_int orders = 0;

static void on_event(const char* type_name, void* data, int len) {
  (void)data;
  (void)len;
  if (strcmp(type_name, "core.api.Order") == 0) ++orders;
  ++events;
}

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  int wanted = atoi(argv[3]);
  vxi_set_serv_addr(argv[1]);
  vxi_set_token("tok");
  vxi_set_event_callback(on_event);
  if (vxi_login(argv[2]) != 0) return 2;
  if (vxi_start() != 0) return 2;
  vxi_set_timer(1);
  vxi_set_timer(2);
  for (int i = 0; i < 1000 && atomic_load(&events) < wanted; ++i) usleep(10000);
  printf("events %d orders %d\n", atomic_load(&events), atomic_load(&orders));
  fflush(stdout);
  return atomic_load(&events) >= wanted ? 0 : 3;
}
