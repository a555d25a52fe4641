// A starting point for a C++ strategy on vexotrade::Trade.
//
//   cpp_strategy TOKEN DISCOVERY_HOST:PORT [ACCOUNT_ID]
//
// It logs in one account, starts the live connection, places one limit
// order, prints the events that come back (order status, execution reports,
// connection state, a timer tick), queries the account's orders and cash,
// and stops. Exits 0 when the order was accepted and its status arrived.
#include "vexotrade.h"       // vexotrade::Trade and the records
#include "vexotrade_csdk.h"  // vxi_set_timer, vxi_strerror and the raw event callback

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// What the events tell main(). Events arrive on the library's run thread
// until stop() returns.
struct Progress {
  std::mutex mu;
  std::condition_variable changed;
  bool ticked = false;
  std::set<std::string> seen, done;  // orders with a status event, with a final one
};

Progress& progress() {
  static Progress* p = new Progress;
  return *p;
}

// One lock keeps the lines of both threads whole.
void say(const char* format, ...) {
  static std::mutex* print_mutex = new std::mutex;
  std::lock_guard<std::mutex> lock(*print_mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* status_name(int status) {
  switch (status) {
    case 1: return "New";
    case 2: return "PartiallyFilled";
    case 3: return "Filled";
    case 5: return "Canceled";
    case 6: return "PendingCancel";
    case 8: return "Rejected";
    case 10: return "PendingNew";
    case 12: return "Expired";
    default: return "Other";
  }
}

bool is_final(int status) { return status == 3 || status == 5 || status == 8 || status == 12; }

const char* side_name(int side) { return side == 1 ? "buy" : side == 2 ? "sell" : "?"; }

class DemoStrategy : public vexotrade::Trade {
 public:
  explicit DemoStrategy(const char* token) : vexotrade::Trade(token) {}

  void on_order_status(Order* o) override {
    say("order status: cl_ord_id=%s %s %s %lld @ %.2f status=%s filled=%lld", o->cl_ord_id, o->symbol,
        side_name(o->side), static_cast<long long>(o->volume), o->price, status_name(o->status),
        static_cast<long long>(o->filled_volume));
    Progress& p = progress();
    std::lock_guard<std::mutex> lock(p.mu);
    p.seen.insert(o->cl_ord_id);
    if (is_final(o->status)) p.done.insert(o->cl_ord_id);
    p.changed.notify_all();
  }

  void on_execution_report(ExecRpt* r) override {
    say("execution report: exec_id=%s cl_ord_id=%s %s %s %lld @ %.2f amount=%.2f", r->exec_id, r->cl_ord_id,
        r->symbol, side_name(r->side), static_cast<long long>(r->volume), r->price, r->amount);
  }

  void on_account_status(AccountStatus* s) override {
    say("account status: %s state=%d %s", s->account_id, s->state, s->error_msg);
  }

  void on_error(int code, const char* message) override { say("error: %d %s", code, message); }
  void on_trade_data_connected() override { say("connection: connected"); }
  void on_trade_data_disconnected() override { say("connection: disconnected"); }

  // The timer tick is not one of Trade's events; it comes through the raw
  // (message-level) callback, which sees every event before Trade does.
  static void on_raw_event(const char* type_name, void* data, int len) {
    if (std::strcmp(type_name, "timer") != 0) return;
    say("timer tick: %.*s", len, static_cast<const char*>(data));
    Progress& p = progress();
    std::lock_guard<std::mutex> lock(p.mu);
    p.ticked = true;
    p.changed.notify_all();
  }
};

// Waits until the order has a final status and a timer tick came, or
// `timeout` is over; true when at least one status of the order arrived.
bool wait_for_order(const std::string& cl_ord_id, std::chrono::seconds timeout) {
  Progress& p = progress();
  std::unique_lock<std::mutex> lock(p.mu);
  p.changed.wait_for(lock, timeout, [&] { return p.ticked && p.done.count(cl_ord_id) > 0; });
  return p.seen.count(cl_ord_id) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s TOKEN DISCOVERY_HOST:PORT [ACCOUNT_ID]\n", argv[0]);
    return 2;
  }
  const char* token = argv[1];
  const char* discovery = argv[2];
  const char* account = argc > 3 ? argv[3] : "demo-account";

  // Configure: token (the constructor sets it), discovery address, events.
  DemoStrategy strategy(token);
  strategy.set_endpoint(discovery);
  vxi_set_event_callback_pb(DemoStrategy::on_raw_event);
  vxi_set_timer(1000);
  say("vexotrade %s, discovery at %s, account %s", get_version(), discovery, account);

  // Log in (runs discovery) and start the live connection.
  int code = strategy.login(account);
  if (code != 0) {
    say("login failed: %d %s", code, vxi_strerror(code));
    return 1;
  }
  code = strategy.start();
  if (code != 0) {
    // -1: the broker connection or the subscription did not come up.
    say("start failed: %d %s", code, code == -1 ? "no live connection" : vxi_strerror(code));
    return 1;
  }
  say("started");

  // Buy 100 at 10.50, limit order, opening a position. The answer is the
  // order as the server accepted it (status 8 and a reason when refused).
  Order placed = strategy.order_volume("SHSE.600000", 100, 1 /* buy */, 1 /* limit */, 1 /* open */, 10.5);
  const bool accepted = placed.status != 8;
  if (accepted)
    say("placed: cl_ord_id=%s order_id=%s %s %s %lld @ %.2f status=%s filled=%lld", placed.cl_ord_id,
        placed.order_id, placed.symbol, side_name(placed.side), static_cast<long long>(placed.volume), placed.price,
        status_name(placed.status), static_cast<long long>(placed.filled_volume));
  else
    say("order refused: %s", placed.ord_rej_reason_detail);
  const bool got_status = accepted && wait_for_order(placed.cl_ord_id, std::chrono::seconds(10));
  if (accepted && !got_status) say("no status event for %s within 10 s", placed.cl_ord_id);

  // Query: the account's orders of today and its cash. Arrays belong to the
  // caller and are freed with release().
  vexotrade::DataArray<Order>* orders = strategy.get_orders(account);
  if (orders->status() == 0) {
    say("orders of %s: %d", account, orders->count());
    for (int i = 0; i < orders->count(); ++i) {
      const Order* o = orders->at(i);
      say("  %s %s %s %lld @ %.2f status=%s filled=%lld", o->cl_ord_id, o->symbol, side_name(o->side),
          static_cast<long long>(o->volume), o->price, status_name(o->status),
          static_cast<long long>(o->filled_volume));
    }
  } else {
    say("order query failed: %d %s", orders->status(), vxi_strerror(orders->status()));
  }
  orders->release();

  Cash cash;
  code = strategy.get_cash(cash, account);
  if (code == 0)
    say("cash of %s: nav=%.2f available=%.2f market_value=%.2f", account, cash.nav, cash.available,
        cash.market_value);
  else
    say("cash query failed: %d %s", code, vxi_strerror(code));

  strategy.stop();
  say("stopped");
  return accepted && got_status ? 0 : 1;
}
