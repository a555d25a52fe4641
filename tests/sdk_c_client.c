/*
 * A strategy program in plain C: logs in with the discovery address given as
 * its only argument, places, cancels and closes out orders and runs every
 * query. Exits 0 when every step gave what it should, 1 otherwise, naming
 * the failed step on standard error.
 */
#include <stdio.h>
#include <string.h>

#include "vexotrade_csdk.h"

static int failures = 0;

static void expect_code(const char* step, int code) {
  if (code != 0) {
    fprintf(stderr, "%s: code %d (%s), %s\n", step, code, vxi_strerror(code), vxi_get_ext_errormsg());
    ++failures;
  }
}

static void expect(const char* step, int ok) {
  if (!ok) {
    fprintf(stderr, "%s: unexpected result\n", step);
    ++failures;
  }
}

int main(int argc, char** argv) {
  Order order;
  Order placed;
  Order* out = NULL;
  Cash* cash = NULL;
  Position* positions = NULL;
  ExecRpt* rpts = NULL;
  AccountStatus* statuses = NULL;
  int count = -1;

  if (argc != 2) {
    fprintf(stderr, "usage: %s DISCOVERY_ADDRESS\n", argv[0]);
    return 2;
  }
  expect("c version", strcmp(vxi_get_c_version(), "3.0.10") == 0);
  expect("strerror", strcmp(vxi_strerror(1020), "无效的ACCOUNT_ID") == 0);

  vxi_set_version("c-client-1", "C", NULL, NULL);
  expect_code("set token", vxi_set_token("c-token"));
  vxi_set_serv_addr(argv[1]);
  expect_code("login", vxi_login("C1"));

  memset(&order, 0, sizeof order);
  strcpy(order.symbol, "SHSE.600000");
  order.side = 1;
  order.order_type = 1;
  order.volume = 100;
  order.price = 10.5;
  expect_code("place order", vxi_place_order(&order, 1, 0, &out, &count));
  expect("placed count", count == 1);
  if (count != 1) return 1;
  expect("placed account", strcmp(out[0].account_id, "C1") == 0);
  expect("placed id", strncmp(out[0].cl_ord_id, "fake-cl-", 8) == 0);
  expect("placed volume", out[0].volume == 100 && out[0].price == 10.5);
  placed = out[0];

  expect_code("cancel order", vxi_cancel_orders(&placed, 1));
  expect_code("cancel all", vxi_cancel_all_orders(NULL));
  expect_code("close all", vxi_close_all_positions("", &out, &count));
  expect_code("orders", vxi_get_orders(NULL, "SHSE.600000", NULL, &out, &count));
  expect_code("unfinished orders", vxi_get_unfinished_orders("C1", &out, &count));
  expect_code("cash", vxi_get_cash(NULL, &cash, &count));
  expect("cash count", count == 1 && strcmp(cash[0].account_id, "C1") == 0 && cash[0].available == 1000.0);
  expect_code("positions", vxi_get_positions(NULL, NULL, 0, &positions, &count));
  expect_code("execution reports", vxi_get_execution_reports(NULL, NULL, 0, &rpts, &count));
  expect_code("account status", vxi_get_account_status(NULL, &statuses, &count));

  /* A request the library refuses before asking anybody. */
  expect("bad length", vxi_cancel_orders_pb("", -1) == 1011);

  return failures == 0 ? 0 : 1;
}
