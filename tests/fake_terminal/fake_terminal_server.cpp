// The fake terminal as a program of its own, for tests and scripts that
// drive the SDK from another process (the Python module's tests, the demo).
//
//   fake_terminal_server [--fill] [--delay METHOD:MS]... [PORT [BROKER_HOST:BROKER_PORT]]
//
// PORT 0 (the default) picks a free port. Once serving, prints
// "listening 127.0.0.1:PORT" on one line of standard output; the broker,
// when given, is announced as term-serv-sub, and every order a PlaceOrders
// call accepts is then published to it on "pb/accounts/<account>/order", as
// the real terminal reports an order's status to the account's strategies.
//
// --fill makes the terminal behave like a market that takes everything:
// each accepted order with a volume is filled at once at its price (10.00
// when it has none), which is published as an execution report on
// "pb/accounts/<account>/execrpt" and the filled order on the order topic;
// the account's order, unfinished-order, execution-report and cash queries
// then answer from what it placed (cash starts at 1,000,000.00). Without it
// every query answers empty, which the tests of the query calls rely on.
//
// --delay METHOD:MS makes METHOD's default answer wait MS milliseconds, so a
// test can hold a call open (answers --fill keeps per account are not
// delayed). Repeatable; METHOD is an RPC name such as GetCash.
//
// Stops on SIGTERM or SIGINT within a second, calls in progress cut short,
// and exits 0.
#include "fake_terminal.h"
#include "live_publisher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

namespace {

using vexotest::FakeTerminal;
using vexotest::LivePublisher;

constexpr double kStartingCash = 1000000.0;
constexpr double kPriceWithoutLimit = 10.0;

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--fill] [--delay METHOD:MS]... [PORT [BROKER_HOST:BROKER_PORT]]\n", self);
  return 2;
}

// "DIGITS" within [0, max], or false.
bool parse_number(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || n > max) return false;
  *out = n;
  return true;
}

std::string account_topic(const std::string& account_id, const char* kind) {
  return "pb/accounts/" + account_id + "/" + kind;
}

void stamp(google::protobuf::Timestamp* at) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now);
  at->set_seconds(s.count());
  at->set_nanos(static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - s).count()));
}

bool finished(int status) {
  return status == core::api::OrderStatus_Filled || status == core::api::OrderStatus_Canceled ||
         status == core::api::OrderStatus_Rejected || status == core::api::OrderStatus_Expired;
}

// --fill: fills accepted orders at once and keeps each account's orders,
// execution reports and cash, which become the account's query answers.
class InstantFills {
 public:
  InstantFills(FakeTerminal& terminal, LivePublisher* publisher) : terminal_(terminal), publisher_(publisher) {}

  void fill(const core::api::Order& accepted) {
    std::lock_guard<std::mutex> lock(mu_);
    Account& account = account_of(accepted.account_id(), accepted.account_name());
    core::api::Order& order = *account.orders.add_data();
    order.CopyFrom(accepted);

    if (order.volume() > 0) {
      const double price = order.price() > 0 ? order.price() : kPriceWithoutLimit;
      const double amount = price * static_cast<double>(order.volume());

      core::api::ExecRpt& report = *account.reports.add_data();
      report.set_strategy_id(order.strategy_id());
      report.set_account_id(order.account_id());
      report.set_account_name(order.account_name());
      report.set_cl_ord_id(order.cl_ord_id());
      report.set_order_id(order.order_id());
      report.set_exec_id("fake-exec-" + std::to_string(next_exec_++));
      report.set_symbol(order.symbol());
      report.set_position_effect(order.position_effect());
      report.set_side(order.side());
      report.set_exec_type(core::api::ExecType_Trade);
      report.set_price(price);
      report.set_volume(order.volume());
      report.set_amount(amount);
      stamp(report.mutable_created_at());

      order.set_status(core::api::OrderStatus_Filled);
      order.set_filled_volume(order.volume());
      order.set_filled_vwap(price);
      order.set_filled_amount(amount);
      stamp(order.mutable_updated_at());

      core::api::Cash& cash = account.cash;
      const double signed_amount = order.side() == core::api::OrderSide_Sell ? -amount : amount;
      cash.set_available(cash.available() - signed_amount);
      cash.set_balance(cash.balance() - signed_amount);
      cash.set_market_value(cash.market_value() + signed_amount);
      cash.set_cum_trade(cash.cum_trade() + amount);
      cash.set_last_trade(amount);
      stamp(cash.mutable_updated_at());

      if (publisher_) {
        publisher_->publish(account_topic(order.account_id(), "execrpt"), report.SerializeAsString());
        publisher_->publish(account_topic(order.account_id(), "order"), order.SerializeAsString());
      }
    }
    answer_queries(order.account_id(), account);
  }

 private:
  struct Account {
    core::api::Orders orders;
    core::api::ExecRpts reports;
    core::api::Cash cash;
  };

  Account& account_of(const std::string& id, const std::string& name) {
    auto [it, made] = accounts_.try_emplace(id);
    if (made) {
      core::api::Cash& cash = it->second.cash;
      cash.set_account_id(id);
      cash.set_account_name(name);
      cash.set_nav(kStartingCash);
      cash.set_available(kStartingCash);
      cash.set_balance(kStartingCash);
      stamp(cash.mutable_created_at());
      stamp(cash.mutable_updated_at());
    }
    return it->second;
  }

  void answer_queries(const std::string& id, const Account& account) {
    core::api::Orders unfinished;
    for (const auto& o : account.orders.data())
      if (!finished(o.status())) *unfinished.add_data() = o;
    core::api::Cashes cashes;
    *cashes.add_data() = account.cash;
    terminal_.set_account_answer("GetIntradayOrders", id, account.orders);
    terminal_.set_account_answer("GetUnfinishedOrders", id, unfinished);
    terminal_.set_account_answer("GetIntradayExecrpts", id, account.reports);
    terminal_.set_account_answer("GetCash", id, cashes);
  }

  FakeTerminal& terminal_;
  LivePublisher* publisher_;
  std::mutex mu_;
  std::map<std::string, Account> accounts_;  // guarded by mu_
  unsigned long long next_exec_ = 1;         // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  bool fill = false;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (std::strcmp(argv[first], "--fill") == 0) {
      fill = true;
    } else if (std::strcmp(argv[first], "--delay") == 0 && first + 1 < argc) {
      const std::string spec = argv[++first];
      const auto colon = spec.find(':');
      long ms = 0;
      if (colon == std::string::npos || colon == 0 ||
          !parse_number(spec.c_str() + colon + 1, 24L * 3600 * 1000, &ms))
        return usage(argv[0]);
      delays.emplace_back(spec.substr(0, colon), std::chrono::milliseconds(ms));
    } else {
      return usage(argv[0]);
    }
  }
  const int positional = argc - first;
  if (positional > 2) return usage(argv[0]);
  FakeTerminal::Options options;
  if (positional > 0) {
    long port = 0;
    if (!parse_number(argv[first], 65535, &port)) return usage(argv[0]);
    options.port = static_cast<int>(port);
  }
  if (positional > 1) options.broker_address = argv[first + 1];

  // Blocked before gRPC and Paho start their threads, so they inherit the
  // mask and the signals are left to the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    FakeTerminal terminal(options);
    // An unknown method name throws, which ends the program below.
    for (const auto& [method, delay] : delays) terminal.set_default(method, vexotest::Outcome::ok().after(delay));
    // The hook below uses these two; the terminal is shut down explicitly
    // before they go, so no PlaceOrders call is still running by then.
    std::unique_ptr<LivePublisher> publisher;
    if (!options.broker_address.empty()) publisher = std::make_unique<LivePublisher>(options.broker_address);
    std::unique_ptr<InstantFills> fills;
    if (fill) fills = std::make_unique<InstantFills>(terminal, publisher.get());

    terminal.on_place_orders([&publisher, &fills](const core::api::Orders&, core::api::Orders& answer) {
      for (const auto& accepted : answer.data()) {
        if (publisher) {
          core::api::Order status = accepted;
          if (!status.has_created_at()) stamp(status.mutable_created_at());
          if (!status.has_updated_at()) stamp(status.mutable_updated_at());
          publisher->publish(account_topic(status.account_id(), "order"), status.SerializeAsString());
        }
        if (fills && accepted.status() == core::api::OrderStatus_New) fills->fill(accepted);
      }
    });

    std::printf("listening %s\n", terminal.address().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    terminal.shutdown();
    // The publisher's destructor then sends what it can of what is still
    // queued, within a bound that keeps the whole stop under a second.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_terminal_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
