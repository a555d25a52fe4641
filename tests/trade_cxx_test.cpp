// The C++ class: event dispatch to the receiving instance and its life, and
// its order and query methods against the fake terminal on 127.0.0.1 (and
// once against a real mosquitto for the live events).
//
// Library state is per process; ctest runs every case in a process of its
// own.
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <boost/thread/thread.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "account.pb.h"
#include "fake_terminal.h"
#include "live_connection.h"
#include "mosquitto_broker.h"
#include "thread_failure.h"
#include "trade_cxx.h"
#include "vexocsdk.h"
#include "vexotrade.h"
#include "vexotrade_csdk.h"

namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using vexotest::FakeTerminal;
using vexotest::Outcome;

// What reached an instance's event methods, one text per call.
class Recorder : public vexotrade::Trade {
 public:
  Recorder() = default;
  explicit Recorder(const char* token) : Trade(token) {}

  void on_order_status(Order* o) override { add(std::string("order ") + o->cl_ord_id); }
  void on_execution_report(ExecRpt* r) override { add(std::string("execrpt ") + r->exec_id); }
  void on_account_status(AccountStatus* s) override { add(std::string("status ") + s->account_id); }
  void on_error(int code, const char* message) override { add("error " + std::to_string(code) + " " + message); }
  void on_trade_data_connected() override { add("connected"); }
  void on_trade_data_disconnected() override { add("disconnected"); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // True once `call` was made `times` times.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout, long times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count(calls_.begin(), calls_.end(), call) >= times; });
  }

 private:
  void add(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A payload as the poller hands it over: records in suitably aligned memory.
struct Payload {
  std::shared_ptr<std::max_align_t[]> bytes;
  int len = 0;

  static Payload text(const std::string& t) {
    Payload p;
    p.len = static_cast<int>(t.size());
    p.bytes.reset(new std::max_align_t[t.size() / sizeof(std::max_align_t) + 1]());
    std::memcpy(p.bytes.get(), t.data(), t.size());
    return p;
  }
  template <typename T>
  static Payload record(std::function<void(T&)> fill) {
    T r;
    std::memset(&r, 0, sizeof r);
    fill(r);
    return text(std::string(reinterpret_cast<const char*>(&r), sizeof r));
  }
};

void send(const char* event, const Payload& p) { onData(event, p.bytes.get(), p.len); }

struct DispatchCase {
  const char* name;
  const char* event;
  Payload payload;
  std::vector<std::string> expected;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

std::vector<DispatchCase> dispatch_table() {
  return {
      {"Order", "core.api.Order", Payload::record<Order>([](Order& o) { std::strcpy(o.cl_ord_id, "c1"); }),
       {"order c1"}},
      {"ExecRpt", "core.api.ExecRpt", Payload::record<ExecRpt>([](ExecRpt& r) { std::strcpy(r.exec_id, "e1"); }),
       {"execrpt e1"}},
      {"AccountStatus", "core.api.AccountStatus",
       Payload::record<AccountStatus>([](AccountStatus& s) { std::strcpy(s.account_id, "A"); }), {"status A"}},
      {"ErrorConnectionLost", "error", Payload::text("1101|交易消息服务断开"), {"error 1101 交易消息服务断开"}},
      {"ErrorSplitAtFirstBar", "error", Payload::text("1100|first|second"), {"error 1100 first|second"}},
      {"ErrorEmptyMessage", "error", Payload::text("1100|"), {"error 1100 "}},
      {"ErrorCodeNotANumber", "error", Payload::text("abc|m"), {"error 0 m"}},
      {"ErrorWithoutBar", "error", Payload::text("1100 no bar"), {}},
      {"Connected", "td-connected", Payload::text(""), {"connected"}},
      {"Disconnected", "td-disconnected", Payload::text(""), {"disconnected"}},
      {"CashIgnored", "core.api.Cash", Payload::record<Cash>([](Cash&) {}), {}},
      {"PositionIgnored", "core.api.Position", Payload::record<Position>([](Position&) {}), {}},
      {"TimerIgnored", "timer", Payload::text("1000|1700000000"), {}},
      {"StopIgnored", "stop", Payload::text(""), {}},
      {"NamesMatchExactly", "Error", Payload::text("1100|x"), {}},
      {"NoPrefixMatch", "core.api.OrderX", Payload::record<Order>([](Order&) {}), {}},
  };
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, ReachesTheMatchingMethod) {
  Recorder receiver;
  send(GetParam().event, GetParam().payload);
  EXPECT_EQ(receiver.calls(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Events, Dispatch, ::testing::ValuesIn(dispatch_table()),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

// ---- the receiving instance and its life ------------------------------------

const Payload kNone = Payload::text("");

TEST(Receiver, LastConstructedReceives) {
  Recorder first;
  Recorder second;
  send("td-connected", kNone);
  EXPECT_TRUE(first.calls().empty());
  EXPECT_EQ(second.calls(), std::vector<std::string>{"connected"});
  EXPECT_EQ(g_strategy, &second);
}

TEST(Receiver, DestroyedReceiverIsNeverCalled) {
  Recorder* gone = new Recorder;
  delete gone;
  EXPECT_EQ(g_strategy, nullptr);
  // A call into the freed instance would be caught by the address sanitizer.
  send("td-connected", kNone);
  send("core.api.Order", Payload::record<Order>([](Order&) {}));
}

TEST(Receiver, DestroyingAnotherInstanceKeepsTheReceiver) {
  auto earlier = std::make_unique<Recorder>();
  Recorder receiver;
  earlier.reset();
  send("td-connected", kNone);
  EXPECT_EQ(receiver.calls(), std::vector<std::string>{"connected"});
}

// A strategy class with state that copies as a value does.
class Copyable : public vexotrade::Trade {
 public:
  void on_trade_data_connected() override { ++connected; }
  int connected = 0;
};

TEST(Receiver, ACopyIsNeverTheReceiverAndGoesWithoutUnregistering) {
  static_assert(std::is_copy_constructible<vexotrade::Trade>::value, "a strategy class may be copied");
  static_assert(std::is_copy_assignable<vexotrade::Trade>::value, "a strategy class may be assigned");
  Copyable original;
  auto copy = std::make_unique<Copyable>(original);
  EXPECT_EQ(g_strategy, &original);
  send("td-connected", kNone);
  EXPECT_EQ(original.connected, 1);
  EXPECT_EQ(copy->connected, 0);
  copy.reset();
  EXPECT_EQ(g_strategy, &original);

  // Constructed later: the receiver, and assigning to it changes nothing.
  Copyable later;
  later = original;
  EXPECT_EQ(later.connected, 1);
  EXPECT_EQ(g_strategy, &later);
  send("td-connected", kNone);
  EXPECT_EQ(later.connected, 2);
  EXPECT_EQ(original.connected, 1);
}

std::vector<std::string> g_self_deleting_calls;

class SelfDeleting : public vexotrade::Trade {
  void on_trade_data_connected() override {
    g_self_deleting_calls.push_back("connected");
    delete this;
  }
  void on_trade_data_disconnected() override { g_self_deleting_calls.push_back("disconnected"); }
};

TEST(Receiver, EventMethodMayDeleteItsInstance) {
  new SelfDeleting;
  send("td-connected", kNone);
  send("td-disconnected", kNone);
  EXPECT_EQ(g_self_deleting_calls, std::vector<std::string>{"connected"});
  EXPECT_EQ(g_strategy, nullptr);
}

// Destroying the receiver from another thread while one of its event
// methods runs waits for that method to return before the memory goes. The
// derived part is already destroyed by then, so the method touches only
// state outside the instance.
std::promise<void> g_entered;
std::shared_future<void> g_release;
std::atomic<bool> g_left{false};

class Blocking : public vexotrade::Trade {
  void on_trade_data_connected() override {
    g_entered.set_value();
    g_release.wait();
    g_left = true;
  }
};

TEST(Receiver, DestructorWaitsForRunningEventMethod) {
  std::promise<void> release;
  g_release = release.get_future().share();
  std::future<void> entered = g_entered.get_future();
  auto* receiver = new Blocking;

  std::thread poller([] { send("td-connected", kNone); });
  entered.wait();
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    delete receiver;
    deleted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(deleted.load()) << "freed while its event method was still running";
  release.set_value();
  deleter.join();
  poller.join();
  EXPECT_TRUE(g_left.load());
  EXPECT_TRUE(deleted.load());
}

TEST(Receiver, ConstructionSetsTheCxxIdentification) {
  Recorder receiver;
  EXPECT_STREQ(get_version(), "3.0.10");
  const SdkIdentification id = sdk_identification();
  EXPECT_EQ(id.version, "vexotrade-3.0.10");
  EXPECT_EQ(id.language, "c++");
  EXPECT_EQ(id.arch, "64");  // left as it was
  EXPECT_EQ(id.os, "linux-x86_64");
}

// ---- against the fake terminal ------------------------------------------------

class TradeAgainstTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    trade.set_endpoint(term.address().c_str());
    ASSERT_EQ(trade.login("A"), 0);
  }

  core::api::Order sent_order() {
    const auto calls = term.calls("PlaceOrders");
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    const auto orders = calls.back().request_as<core::api::Orders>();
    EXPECT_EQ(orders.data_size(), 1);
    EXPECT_EQ(orders.is_combined(), 0);
    core::api::Order o = orders.data_size() > 0 ? orders.data(0) : core::api::Order();
    o.clear_properties();  // the library's own origin marks
    return o;
  }

  FakeTerminal term;
  Recorder trade{"tok"};
};

struct OrderCase {
  const char* name;
  std::function<Order(vexotrade::Trade&)> place;
  std::function<void(core::api::Order&)> expected;  // besides account "A"
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

const std::string k31(31, 's');

std::vector<OrderCase> order_table() {
  return {
      {"Volume", [](vexotrade::Trade& t) { return t.order_volume("SHSE.600000", 100, 1, 1, 1, 10.5, "A"); },
       [](core::api::Order& o) {
         o.set_symbol("SHSE.600000");
         o.set_order_style(1);
         o.set_volume(100);
         o.set_side(1);
         o.set_order_type(1);
         o.set_position_effect(1);
         o.set_price(10.5);
       }},
      {"Value", [](vexotrade::Trade& t) { return t.order_value("SZSE.000001", 5000.5, 2, 2, 2, 0, nullptr); },
       [](core::api::Order& o) {
         o.set_symbol("SZSE.000001");
         o.set_order_style(2);
         o.set_value(5000.5);
         o.set_side(2);
         o.set_order_type(2);
         o.set_position_effect(2);
       }},
      {"Percent", [](vexotrade::Trade& t) { return t.order_percent("SHSE.600000", 0.25, 1, 2, 3, 9.5, "A"); },
       [](core::api::Order& o) {
         o.set_symbol("SHSE.600000");
         o.set_order_style(3);
         o.set_percent(0.25);
         o.set_side(1);
         o.set_order_type(2);
         o.set_position_effect(3);
         o.set_price(9.5);
       }},
      {"TargetVolume", [](vexotrade::Trade& t) { return t.order_target_volume("SHSE.600000", 500, 1, 1, 10.5); },
       [](core::api::Order& o) {
         o.set_symbol("SHSE.600000");
         o.set_order_style(4);
         o.set_target_volume(500);
         o.set_position_side(1);
         o.set_order_type(1);
         o.set_price(10.5);
       }},
      {"TargetValue",
       [](vexotrade::Trade& t) { return t.order_target_value("SHSE.600000", 8000.5, 2, 2, 3.0, "A"); },
       [](core::api::Order& o) {
         o.set_symbol("SHSE.600000");
         o.set_order_style(5);
         o.set_target_value(8000.5);
         o.set_position_side(2);
         o.set_order_type(2);
         o.set_price(3.0);
       }},
      {"TargetPercent", [](vexotrade::Trade& t) { return t.order_target_percent("SHSE.600000", 0.5, 1, 1, 0, "A"); },
       [](core::api::Order& o) {
         o.set_symbol("SHSE.600000");
         o.set_order_style(6);
         o.set_target_percent(0.5);
         o.set_position_side(1);
         o.set_order_type(1);
       }},
      {"PlaceOrder",
       [](vexotrade::Trade& t) { return t.place_order("SHSE.600000", 300, 2, 1, 2, 9.9, 3, 4, 9.5, "A"); },
       [](core::api::Order& o) {
         o.set_symbol("SHSE.600000");
         o.set_order_style(1);
         o.set_volume(300);
         o.set_side(2);
         o.set_order_type(1);
         o.set_position_effect(2);
         o.set_price(9.9);
         o.set_order_duration(3);
         o.set_order_qualifier(4);
         o.set_stop_price(9.5);
       }},
      {"LongestSymbol", [](vexotrade::Trade& t) { return t.order_volume(k31.c_str(), 1, 1, 1, 1); },
       [](core::api::Order& o) {
         o.set_symbol(k31);
         o.set_order_style(1);
         o.set_volume(1);
         o.set_side(1);
         o.set_order_type(1);
         o.set_position_effect(1);
       }},
  };
}

class OrderMethods : public TradeAgainstTerminal, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderMethods, SendOneRecordWithItsStyleAndFields) {
  const Order answered = GetParam().place(trade);
  core::api::Order expected;
  expected.set_account_id("A");  // named, or the only known account
  GetParam().expected(expected);
  const core::api::Order sent = sent_order();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(sent, expected))
      << "sent:\n" << sent.DebugString() << "expected:\n" << expected.DebugString();
  // The server's answer comes back: the fake terminal accepts it as New.
  EXPECT_EQ(answered.status, 1);
  EXPECT_STREQ(answered.cl_ord_id, "fake-cl-1");
  EXPECT_EQ(std::string(answered.symbol), expected.symbol());
}

INSTANTIATE_TEST_SUITE_P(Styles, OrderMethods, ::testing::ValuesIn(order_table()),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST_F(TradeAgainstTerminal, OrderRefusedByServerCarriesItsMessageCut) {
  const std::string message = std::string(120, 'x') + std::string(80, 'y');
  term.script("PlaceOrders", Outcome::fail(StatusCode::INTERNAL, message));
  const Order r = trade.order_volume("SHSE.600000", 100, 1, 1, 1, 10.5, "A");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(std::string(r.ord_rej_reason_detail), message.substr(0, 127));
  // Nothing of the request is carried over.
  EXPECT_STREQ(r.symbol, "");
  EXPECT_STREQ(r.account_id, "");
  EXPECT_EQ(r.volume, 0);
  EXPECT_EQ(r.price, 0);
}

TEST_F(TradeAgainstTerminal, OrderWithoutKnownAccountIsRejected) {
  ASSERT_EQ(trade.login("A,B"), 0);  // two accounts: none to pick for an order naming none
  const Order r = trade.order_volume("SHSE.600000", 100, 1, 1, 1, 10.5);
  EXPECT_EQ(r.status, 8);
  EXPECT_STREQ(r.ord_rej_reason_detail, "无效的ACCOUNT_ID");
  EXPECT_EQ(term.call_count("PlaceOrders"), 0u);
}

// Texts that do not fit their record field are refused, never cut: cut
// short they could name another instrument, order or account.
TEST_F(TradeAgainstTerminal, TooLongTextsAreRefusedWithoutSending) {
  const std::string symbol32(32, 's'), id64(64, 'i');
  struct Refusal {
    const char* what;
    std::function<Order()> place;
    const char* detail;
  };
  const Refusal refusals[] = {
      {"order symbol", [&] { return trade.order_volume(symbol32.c_str(), 1, 1, 1, 1, 0, "A"); }, "消息包解析错误"},
      {"order account", [&] { return trade.order_target_value("SHSE.600000", 1, 1, 1, 0, id64.c_str()); },
       "无效的ACCOUNT_ID"},
      {"place_order symbol", [&] { return trade.place_order(symbol32.c_str(), 1, 1, 1, 1, 0, 0, 0, 0, "A"); },
       "消息包解析错误"},
      {"place_order account",
       [&] { return trade.place_order("SHSE.600000", 1, 1, 1, 1, 0, 0, 0, 0, id64.c_str()); }, "无效的ACCOUNT_ID"},
  };
  for (const Refusal& r : refusals) {
    const Order o = r.place();
    EXPECT_EQ(o.status, 8) << r.what;
    EXPECT_STREQ(o.ord_rej_reason_detail, r.detail) << r.what;
  }
  EXPECT_EQ(trade.order_cancel(id64.c_str(), "A"), 1011);
  EXPECT_EQ(trade.order_cancel("c1", id64.c_str()), 1020);
  EXPECT_EQ(term.call_count("PlaceOrders"), 0u);
  EXPECT_EQ(term.call_count("CancelOrders"), 0u);
}

TEST_F(TradeAgainstTerminal, CancelsReachTheServer) {
  const std::string id63(63, 'c');
  EXPECT_EQ(trade.order_cancel(id63.c_str(), "A"), 0);
  ASSERT_EQ(term.call_count("CancelOrders"), 1u);
  const auto cancelled = term.calls("CancelOrders")[0].request_as<core::api::Orders>();
  ASSERT_EQ(cancelled.data_size(), 1);
  EXPECT_EQ(cancelled.data(0).cl_ord_id(), id63);
  EXPECT_EQ(cancelled.data(0).account_id(), "A");

  EXPECT_EQ(trade.order_cancel_all(), 0);
  EXPECT_EQ(term.call_count("CancelAllOrders"), 1u);

  term.set_default("CancelOrders", Outcome::fail(StatusCode::INTERNAL, "no"));
  EXPECT_EQ(trade.order_cancel("c1"), 1013);
}

core::api::Cashes cashes(std::initializer_list<std::pair<const char*, double>> items) {
  core::api::Cashes out;
  for (const auto& i : items) {
    auto* c = out.add_data();
    c->set_account_id(i.first);
    c->set_nav(i.second);
  }
  return out;
}

TEST_F(TradeAgainstTerminal, GetCashEdges) {
  Cash cash;
  std::memset(&cash, 0xAB, sizeof cash);

  // Answered without any record: 0 and an all-zero record.
  EXPECT_EQ(trade.get_cash(cash, "A"), 0);
  const Cash zero{};
  EXPECT_EQ(std::memcmp(&cash, &zero, sizeof cash), 0);

  // Several accounts: the first one's record.
  ASSERT_EQ(trade.login("A,B"), 0);
  term.set_account_answer("GetCash", "A", cashes({{"A", 1.5}}));
  term.set_account_answer("GetCash", "B", cashes({{"B", 2.5}}));
  EXPECT_EQ(trade.get_cash(cash), 0);
  EXPECT_STREQ(cash.account_id, "A");
  EXPECT_EQ(cash.nav, 1.5);

  // A failure leaves the record as it was.
  term.set_default("GetCash", Outcome::fail(StatusCode::INTERNAL, "down"));
  term.set_account_outcome("GetCash", "A", Outcome::fail(StatusCode::INTERNAL, "down"));
  const Cash before = cash;
  EXPECT_EQ(trade.get_cash(cash, "A"), 1013);
  EXPECT_EQ(std::memcmp(&cash, &before, sizeof cash), 0);
}

core::api::AccountStatuses statuses(std::initializer_list<const char*> ids) {
  core::api::AccountStatuses out;
  for (const char* id : ids) {
    auto* s = out.add_data();
    s->set_account_id(id);
    s->mutable_status()->set_state(3);
  }
  return out;
}

TEST_F(TradeAgainstTerminal, GetAccountStatusEdges) {
  AccountStatus status;
  std::memset(&status, 0xAB, sizeof status);
  const AccountStatus untouched = status;

  EXPECT_EQ(trade.get_account_status("A", status), 1020);  // answered, but no record
  EXPECT_EQ(std::memcmp(&status, &untouched, sizeof status), 0);

  term.script("GetAccountStatuses", Outcome::fail(StatusCode::UNAVAILABLE, "gone"));
  EXPECT_EQ(trade.get_account_status("A", status), 1019);
  EXPECT_EQ(std::memcmp(&status, &untouched, sizeof status), 0);

  term.script("GetAccountStatuses", Outcome::reply(statuses({"A", "B"})));
  EXPECT_EQ(trade.get_account_status("A", status), 0);
  EXPECT_STREQ(status.account_id, "A");
  EXPECT_EQ(status.state, 3);
}

struct QueryCase {
  const char* name;
  const char* method;  // the RPC that fails
  int code;
  std::function<std::pair<int, int>(vexotrade::Trade&, bool&)> run;  // status, count; data null?
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::pair<int, int> inspect(vexotrade::DataArray<T>* array, bool& data_null) {
  const std::pair<int, int> out{array->status(), array->count()};
  data_null = array->data() == nullptr;
  array->release();
  return out;
}

std::vector<QueryCase> failing_queries() {
  return {
      {"CloseAll", "CloseAllPositions", 1013, [](vexotrade::Trade& t, bool& n) { return inspect(t.order_close_all(), n); }},
      {"Orders", "GetIntradayOrders", 1013, [](vexotrade::Trade& t, bool& n) { return inspect(t.get_orders("A"), n); }},
      {"Unfinished", "GetUnfinishedOrders", 1013,
       [](vexotrade::Trade& t, bool& n) { return inspect(t.get_unfinished_orders(), n); }},
      {"ExecRpts", "GetIntradayExecrpts", 1013,
       [](vexotrade::Trade& t, bool& n) { return inspect(t.get_execution_reports("A"), n); }},
      {"Positions", "GetPositions", 1013, [](vexotrade::Trade& t, bool& n) { return inspect(t.get_position(), n); }},
      {"AccountStatuses", "GetAccountStatuses", 1019,
       [](vexotrade::Trade& t, bool& n) { return inspect(t.get_all_account_status(), n); }},
  };
}

class FailedQueries : public TradeAgainstTerminal, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(FailedQueries, GiveTheCodeAndNoData) {
  term.set_default(GetParam().method, Outcome::fail(StatusCode::INTERNAL, "down"));
  bool data_null = false;
  const auto [status, count] = GetParam().run(trade, data_null);
  EXPECT_EQ(status, GetParam().code);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(data_null);
}

INSTANTIATE_TEST_SUITE_P(Queries, FailedQueries, ::testing::ValuesIn(failing_queries()),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

TEST_F(TradeAgainstTerminal, QueryArraysOwnTheirRecords) {
  core::api::Positions positions;
  for (const char* symbol : {"SHSE.600000", "SZSE.000001"}) positions.add_data()->set_symbol(symbol);
  term.set_account_answer("GetPositions", "A", positions);

  vexotrade::DataArray<Position>* got = trade.get_position("A");
  // Another call writes the library's return buffer; the array is unaffected.
  vexotrade::DataArray<Order>* none = trade.get_orders("A");
  ASSERT_EQ(got->status(), 0);
  ASSERT_EQ(got->count(), 2);
  EXPECT_STREQ(got->at(0)->symbol, "SHSE.600000");
  EXPECT_STREQ(got->at(1)->symbol, "SZSE.000001");
  EXPECT_EQ(got->at(2), nullptr);
  EXPECT_EQ(none->status(), 0);
  EXPECT_EQ(none->count(), 0);
  EXPECT_NE(none->data(), nullptr);
  got->release();
  none->release();
}

// Order queries on one thread, account-status queries and cancels on
// another: every result is whole, none mixed with the other call's records.
TEST_F(TradeAgainstTerminal, TwoThreadsShareTheReturnBufferSafely) {
  core::api::Orders orders;
  for (int i = 0; i < 3; ++i) orders.add_data()->set_symbol("ORD");
  term.set_account_answer("GetIntradayOrders", "A", orders);
  term.set_default("GetAccountStatuses", Outcome::reply(statuses({"S1", "S2"})));

  constexpr int kRounds = 40;
  std::atomic<int> bad{0};
  std::thread locked([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto* a = trade.get_orders("A");
      bool ok = a->status() == 0 && a->count() == 3;
      for (int k = 0; ok && k < a->count(); ++k) ok = std::strcmp(a->at(k)->symbol, "ORD") == 0;
      if (!ok) ++bad;
      a->release();
    }
  });
  std::thread unlocked([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto* s = trade.get_all_account_status();
      bool ok = s->status() == 0 && s->count() == 2 && std::strcmp(s->at(0)->account_id, "S1") == 0 &&
                std::strcmp(s->at(1)->account_id, "S2") == 0;
      AccountStatus one{};
      ok = ok && trade.get_account_status("A", one) == 0 && std::strcmp(one.account_id, "S1") == 0;
      ok = ok && trade.order_cancel("c1", "A") == 0;
      if (!ok) ++bad;
      s->release();
    }
  });
  locked.join();
  unlocked.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- live events from a real broker ---------------------------------------------

using vexotest::Broker;

// A mosquitto of the test's own and a terminal that announces it.
struct LiveTerminal {
  static FakeTerminal::Options announcing(const Broker& broker) {
    FakeTerminal::Options options;
    options.broker_address = broker.address();
    return options;
  }
  Broker broker;
  FakeTerminal term{announcing(broker)};
};

// Logs the strategy in as account "A" and starts it: true when both worked.
bool log_in_and_start(vexotrade::Trade& strategy, FakeTerminal& term) {
  strategy.set_endpoint(term.address().c_str());
  return strategy.login("A") == 0 && strategy.start() == 0;
}

TEST(LiveStrategy, TradesAndReceivesItsEvents) {
  LiveTerminal live;
  Broker& broker = live.broker;
  FakeTerminal& term = live.term;
  Recorder strategy("tok");
  ASSERT_TRUE(log_in_and_start(strategy, term));
  ASSERT_TRUE(strategy.wait_for("connected", 10s));

  const Order placed = strategy.order_volume("SHSE.600000", 100, 1, 1, 1, 10.5);
  EXPECT_EQ(placed.status, 1);
  EXPECT_EQ(term.call_count("PlaceOrders"), 1u);

  core::api::Order order;
  order.set_account_id("A");
  order.set_cl_ord_id(placed.cl_ord_id);
  core::api::ExecRpt report;
  report.set_account_id("A");
  report.set_exec_id("x1");
  core::api::AccountStatus status;
  status.set_account_id("A");
  const std::pair<std::string, std::pair<std::string, std::string>> events[] = {
      {"order " + std::string(placed.cl_ord_id), {"pb/accounts/A/order", order.SerializeAsString()}},
      {"execrpt x1", {"pb/users/U/accounts/A/execrpt", report.SerializeAsString()}},
      {"status A", {"pb/accounts/A/status", status.SerializeAsString()}},
  };
  for (const auto& e : events) {
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      broker.publish(e.second.first, e.second.second);
      seen = strategy.wait_for(e.first, 500ms);
    }
    EXPECT_TRUE(seen) << e.first;
  }
  strategy.stop();
}

TEST(LiveStrategy, StopEndsTheWaitingRunLoopAtOnce) {
  // With no event flowing the run loop sleeps in its wait for one; stop()
  // waits for the loop to end, so the stop must wake it rather than let it
  // sleep the rest of its second (then half the stops take over half a
  // second). Two slow rounds are allowed to a machine that stalls.
  LiveTerminal live;
  Recorder strategy("tok");
  strategy.set_endpoint(live.term.address().c_str());
  ASSERT_EQ(0, strategy.login("A"));
  int slow = 0;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(0, strategy.start()) << "round " << round;
    // Delivered by the run loop, which then waits for the next event.
    ASSERT_TRUE(strategy.wait_for("connected", 10s, round + 1)) << "round " << round;
    const auto begun = std::chrono::steady_clock::now();
    strategy.stop();
    if (std::chrono::steady_clock::now() - begun >= 500ms) ++slow;
  }
  EXPECT_LE(slow, 2) << "stops of half a second or more, of 20";
}

// The threads a start makes: the one that disconnects and destroys stopped
// MQTT clients (a std::thread, made by the first start), the worker's (a
// boost::thread) and the run loop's (a std::thread). At the system's thread
// limit the start fails; nothing of it may hold the next start's events back
// or make stop() wait for a loop that never ran.
struct StartThreadCase {
  const char* name;
  vexotest::ThreadRoutine (*routine)();
  bool after_a_first_start;  // so that the run loop's is the first std::thread
  int code;                  // of the start that cannot make it
};
vexotest::ThreadRoutine std_thread_routine() {
  return vexotest::thread_routine_of([] { std::thread([] {}).join(); });
}
vexotest::ThreadRoutine boost_thread_routine() {
  return vexotest::thread_routine_of([] { boost::thread([] {}).join(); });
}
const StartThreadCase kStartThreads[] = {
    {"ClientKeeper", std_thread_routine, false, 1100},
    {"Worker", boost_thread_routine, false, -1},
    {"RunLoop", std_thread_routine, true, -1},
};

void PrintTo(const StartThreadCase& c, std::ostream* os) { *os << c.name; }

class StartThreadFails : public ::testing::TestWithParam<StartThreadCase> {};

TEST_P(StartThreadFails, TheStartFailsAndTheNextDeliversAndStops) {
  LiveTerminal live;
  Recorder strategy("tok");
  strategy.set_endpoint(live.term.address().c_str());
  ASSERT_EQ(0, strategy.login("A"));
  if (GetParam().after_a_first_start) {
    ASSERT_EQ(0, strategy.start());
    strategy.stop();
  }
  vexotest::fail_thread_creation(GetParam().routine());
  EXPECT_EQ(GetParam().code, strategy.start());
  EXPECT_EQ(1, vexotest::failed_thread_creations());
  // Left stopped: no connection fills the queue with events nothing polls.
  EXPECT_EQ(nullptr, current_mqtt_client()) << "the failed start kept its connection";

  ASSERT_EQ(0, strategy.start());
  core::api::Order order;
  order.set_account_id("A");
  order.set_cl_ord_id("c1");
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    live.broker.publish("pb/accounts/A/order", order.SerializeAsString());
    seen = strategy.wait_for("order c1", 500ms);
  }
  EXPECT_TRUE(seen) << "no event after the failed start";
  strategy.stop();  // the test times out if it waits for a loop that never ran
}

INSTANTIATE_TEST_SUITE_P(Threads, StartThreadFails, ::testing::ValuesIn(kStartThreads),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes its time over every order status and tells whether one is running.
class SlowReceiver : public vexotrade::Trade {
 public:
  explicit SlowReceiver(const char* token) : Trade(token) {}
  void on_order_status(Order*) override {
    running = true;
    ++calls;
    std::this_thread::sleep_for(200ms);
    running = false;
  }
  std::atomic<bool> running{false};
  std::atomic<int> calls{0};
};

TEST(LiveStrategy, NoEventMethodRunsOnceStopHasReturned) {
  // A receiver may be destroyed right after stop(): nothing may still be
  // running in it, or start in it, from the library's run thread.
  LiveTerminal live;
  SlowReceiver strategy("tok");
  ASSERT_TRUE(log_in_and_start(strategy, live.term));
  core::api::Order order;
  order.set_account_id("A");
  for (int i = 0; i < 40 && !strategy.running; ++i) {
    live.broker.publish("pb/accounts/A/order", order.SerializeAsString());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(strategy.running.load()) << "no order status arrived";
  strategy.stop();
  EXPECT_FALSE(strategy.running.load());
  const int handled = strategy.calls.load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(handled, strategy.calls.load());
}

}  // namespace
