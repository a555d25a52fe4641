// The fake terminal is what every SDK test stands on, so its answers, its
// records and its lifetime are checked here through real gRPC clients.
#include "fake_terminal.h"
#include "mosquitto_broker.h"

#include "discovery.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

#include <MQTTAsync.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn below, so the spawned program starts with the same environment as the test
// process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using vexotest::FakeTerminal;
using vexotest::Outcome;
using Clock = std::chrono::steady_clock;

// One channel shared by all three stubs. The channel is declared first so that it is built before
// the stubs that are made from it; reordering these members would hand the stubs an empty channel.
struct Stubs {
  explicit Stubs(const std::string& address)
      : channel(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
        discovery_stub(channel),
        trade_stub(channel),
        tradegw_stub(channel) {}
  std::shared_ptr<grpc::Channel> channel;
  discovery::api::DiscoveryService::Stub discovery_stub;
  trade::api::TradeService::Stub trade_stub;
  tradegw::api::TradegwService::Stub tradegw_stub;
};

// A caller that wants a deadline or metadata passes its own context. Otherwise the call uses
// `own`, a fresh context for this call, because a ClientContext serves one call only.
grpc::Status get_cash(Stubs& s, const std::string& account, core::api::Cashes* out,
                      grpc::ClientContext* ctx = nullptr) {
  grpc::ClientContext own;
  trade::api::GetCashReq req;
  req.set_account_id(account);
  return s.trade_stub.GetCash(ctx ? ctx : &own, req, out);
}

core::api::Cash cash_of(const std::string& account, double available) {
  core::api::Cash c;
  c.set_account_id(account);
  c.set_available(available);
  return c;
}

// Every status made here reports State_CONNECTED, so two results differ only by account id, which
// is all the list tests compare.
core::api::AccountStatus status_of(const std::string& account) {
  core::api::AccountStatus s;
  s.set_account_id(account);
  s.mutable_status()->set_state(core::api::ConnectionStatus::State_CONNECTED);
  return s;
}

// The fake is declared before the stubs, so it is already serving when the stubs connect to its
// address. On teardown the stubs go first, then the fake.
class FakeTerminalTest : public ::testing::Test {
 protected:
  FakeTerminal fake;
  Stubs stubs{fake.address()};
};

// --- every served RPC: scripted outcomes in order, then the default ------

struct RpcCase {
  // The key used to script and query the fake, and the name of the parameterised test.
  std::string method;
  // The full gRPC path the fake is expected to record for this method, "/service/method".
  std::string path;
  std::function<grpc::Status(Stubs&, grpc::ClientContext*)> call;
};

// gtest uses this to print a case as its method name rather than as raw bytes.
void PrintTo(const RpcCase& c, std::ostream* os) { *os << c.method; }

// A case calling `fn` of one of the stubs with an empty request.
template <class Stub, class Req, class Rsp>
RpcCase rpc_case(const std::string& service, const std::string& method,
                 Stub Stubs::*stub,
                 grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rsp*)) {
  // The member pointers are captured by value. The request and response stay empty, because these
  // cases check only status codes and the call records, not what is answered.
  return {method, "/" + service + "/" + method, [stub, fn](Stubs& s, grpc::ClientContext* c) {
            Req req;
            Rsp rsp;
            return ((s.*stub).*fn)(c, req, &rsp);
          }};
}

// Each RPC the fake serves gets one row. A method missing here goes unchecked by ServedRpc.
const std::vector<RpcCase> kRpcCases = {
    rpc_case("discovery.api.DiscoveryService", "GetServices", &Stubs::discovery_stub,
             &discovery::api::DiscoveryService::Stub::GetServices),
    rpc_case("trade.api.TradeService", "PlaceOrders", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::PlaceOrders),
    rpc_case("trade.api.TradeService", "CancelOrders", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::CancelOrders),
    rpc_case("trade.api.TradeService", "CancelAllOrders", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::CancelAllOrders),
    rpc_case("trade.api.TradeService", "CloseAllPositions", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::CloseAllPositions),
    rpc_case("trade.api.TradeService", "GetCash", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::GetCash),
    rpc_case("trade.api.TradeService", "GetPositions", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::GetPositions),
    rpc_case("trade.api.TradeService", "GetIntradayOrders", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::GetIntradayOrders),
    rpc_case("trade.api.TradeService", "GetUnfinishedOrders", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::GetUnfinishedOrders),
    rpc_case("trade.api.TradeService", "GetIntradayExecrpts", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::GetIntradayExecrpts),
    rpc_case("trade.api.TradeService", "GetAccountStatus", &Stubs::trade_stub,
             &trade::api::TradeService::Stub::GetAccountStatus),
    rpc_case("tradegw.api.TradegwService", "GetAccountStatuses", &Stubs::tradegw_stub,
             &tradegw::api::TradegwService::Stub::GetAccountStatuses),
};

class ServedRpc : public FakeTerminalTest, public ::testing::WithParamInterface<RpcCase> {};

// Two failures are queued. The third call finds the queue empty and gets the method's default,
// which must be OK for every method listed above.
TEST_P(ServedRpc, AnswersScriptedOutcomesInOrderThenDefault) {
  const RpcCase& rpc = GetParam();
  fake.script(rpc.method, {Outcome::fail(StatusCode::UNAVAILABLE, "down " + rpc.method),
                           Outcome::fail(StatusCode::UNAUTHENTICATED, "who are you")});
  std::vector<grpc::Status> got;
  // Each call gets a fresh context. A ClientContext cannot be reused after a call.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    got.push_back(rpc.call(stubs, &ctx));
  }
  EXPECT_EQ(got[0].error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(got[0].error_message(), "down " + rpc.method);
  EXPECT_EQ(got[1].error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(got[1].error_message(), "who are you");
  EXPECT_TRUE(got[2].ok()) << got[2].error_code() << " " << got[2].error_message();
  // Both scripted outcomes were used up, one per call, leaving none behind for a later test.
  EXPECT_EQ(fake.pending_outcomes(rpc.method), 0u);

  // Every call is recorded, whether it failed or not, so three calls give three records, each
  // under this method and path.
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.method, rpc.method);
    EXPECT_EQ(c.path, rpc.path);
  }
}

// The generator names each instance after its method. Method names are plain identifiers, so they
// make valid and unique gtest names.
INSTANTIATE_TEST_SUITE_P(All, ServedRpc, ::testing::ValuesIn(kRpcCases),
                         [](const auto& info) { return info.param.method; });

// --- delays ------------------------------------------------------------

TEST_F(FakeTerminalTest, DelayIsWaitedBeforeAnswering) {
  // The reply is built by a lambda called on the spot, so that one expression can carry it into
  // the script with its delay.
  fake.script("GetCash", Outcome::reply([] {
                core::api::Cashes c;
                *c.add_data() = cash_of("a", 5);
                return c;
              }()).after(300ms));
  core::api::Cashes rsp;
  auto start = Clock::now();
  ASSERT_TRUE(get_cash(stubs, "a", &rsp).ok());
  // At least the scripted 300 ms passed before the answer came, so the delay was waited before
  // replying, not after.
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_EQ(rsp.data_size(), 1);
  EXPECT_EQ(rsp.data(0).available(), 5);
}

TEST_F(FakeTerminalTest, DelayLongerThanTheDeadlineGivesDeadlineExceeded) {
  // The 30 s delay far outlasts the 200 ms deadline. The 5 s bound checked below shows that the
  // client gave up at its deadline rather than waiting out the delay.
  fake.script("GetCash", Outcome::ok().after(30s));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
  core::api::Cashes rsp;
  auto start = Clock::now();
  EXPECT_EQ(get_cash(stubs, "a", &rsp, &ctx).error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(Clock::now() - start, 5s);
}

// The fake is held in a unique_ptr so that it can be destroyed while a 60 s delayed call is still
// being served.
TEST(FakeTerminalLifetime, DestructorCutsShortADelayedCall) {
  auto fake = std::make_unique<FakeTerminal>();
  Stubs stubs(fake->address());
  fake->script("GetCash", Outcome::ok().after(60s));
  auto pending = std::async(std::launch::async, [&] {
    core::api::Cashes rsp;
    return get_cash(stubs, "a", &rsp);
  });
  // Destruction waits until the call has reached the fake. Otherwise the reset could come before
  // the call, and it would show nothing about cutting a delay short.
  ASSERT_TRUE(fake->wait_for_calls("GetCash", 1, 5s));
  auto start = Clock::now();
  // Destroying the fake must end the pending call well before its 60 s delay.
  fake.reset();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // The cut-short call ends in an error, not in the delayed OK.
  EXPECT_FALSE(pending.get().ok());
}

// --- answers -------------------------------------------------------------

TEST_F(FakeTerminalTest, PerAccountOutcomesSelectByAccountIdAndPersist) {
  // Account a gets a fixed answer, b a fixed failure, and c, with nothing set, falls to the
  // method's default. Two rounds show that per-account outcomes are not used up as queued ones
  // are.
  core::api::Cashes a_cash, fallback;
  *a_cash.add_data() = cash_of("a", 100);
  *fallback.add_data() = cash_of("someone", 1);
  fake.set_account_answer("GetCash", "a", a_cash);
  fake.set_account_outcome("GetCash", "b", Outcome::fail(StatusCode::UNAVAILABLE, "b is down"));
  fake.set_default("GetCash", Outcome::reply(fallback));

  for (int round = 0; round < 2; ++round) {
    core::api::Cashes rsp;
    ASSERT_TRUE(get_cash(stubs, "a", &rsp).ok());
    EXPECT_EQ(rsp.SerializeAsString(), a_cash.SerializeAsString());
    auto failed = get_cash(stubs, "b", &rsp);
    EXPECT_EQ(failed.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(failed.error_message(), "b is down");
    // Cleared so that the comparison below sees only what the call for c filled in.
    rsp.Clear();
    ASSERT_TRUE(get_cash(stubs, "c", &rsp).ok());
    EXPECT_EQ(rsp.SerializeAsString(), fallback.SerializeAsString());
  }

  // A queued outcome goes before the account's own, once.
  fake.script("GetCash", Outcome::fail(StatusCode::INTERNAL));
  core::api::Cashes rsp;
  EXPECT_EQ(get_cash(stubs, "a", &rsp).error_code(), StatusCode::INTERNAL);
  // The second call finds the queue empty again and gets a's own answer, showing the queued
  // failure was used once.
  EXPECT_TRUE(get_cash(stubs, "a", &rsp).ok());
}

// Builds one AccountStatuses holding a connected status for each given id, in the order given.
TEST_F(FakeTerminalTest, ListRequestsJoinTheNamedAccountsAnswersInRequestOrder) {
  auto statuses = [](std::initializer_list<const char*> ids) {
    core::api::AccountStatuses s;
    for (const char* id : ids) *s.add_data() = status_of(id);
    return s;
  };
  fake.set_account_answer("GetAccountStatuses", "a", statuses({"a"}));
  fake.set_account_answer("GetAccountStatuses", "c", statuses({"c", "c2"}));
  fake.set_default("GetAccountStatuses", Outcome::reply(statuses({"default"})));

  auto ask = [&](std::initializer_list<const char*> ids, core::api::AccountStatuses* rsp) {
    grpc::ClientContext ctx;
    tradegw::api::GetAccountStatusesReq req;
    for (const char* id : ids) req.add_account_ids(id);
    return stubs.tradegw_stub.GetAccountStatuses(&ctx, req, rsp);
  };
  auto ids_of = [](const core::api::AccountStatuses& s) {
    std::vector<std::string> ids;
    for (const auto& st : s.data()) ids.push_back(st.account_id());
    return ids;
  };

  core::api::AccountStatuses rsp;
  // Asking for c, b and a joins c's two entries, then a's one. b has no answer of its own and adds
  // nothing, and the default is not used because some named account was answered.
  ASSERT_TRUE(ask({"c", "b", "a"}, &rsp).ok());
  EXPECT_EQ(ids_of(rsp), (std::vector<std::string>{"c", "c2", "a"}));
  rsp.Clear();
  // An empty id list gives the method's default.
  ASSERT_TRUE(ask({}, &rsp).ok());
  EXPECT_EQ(ids_of(rsp), (std::vector<std::string>{"default"}));
  rsp.Clear();
  // Only unknown ids also give the default.
  ASSERT_TRUE(ask({"x"}, &rsp).ok());
  EXPECT_EQ(ids_of(rsp), (std::vector<std::string>{"default"}));

  // Once b has a failure outcome, any request naming b fails with it, even though a has an answer.
  fake.set_account_outcome("GetAccountStatuses", "b", Outcome::fail(StatusCode::PERMISSION_DENIED, "no b"));
  auto failed = ask({"a", "b"}, &rsp);
  EXPECT_EQ(failed.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(failed.error_message(), "no b");
}

// The first order carries its own cl_ord_id and a Filled status. The second carries only a symbol,
// so the checks below show which fields the fake keeps and which it fills in.
TEST_F(FakeTerminalTest, PlaceOrdersEchoesOrdersWithIdsAndHookSeesThem) {
  core::api::Orders req;
  auto* mine = req.add_data();
  mine->set_cl_ord_id("mine");
  mine->set_status(core::api::OrderStatus_Filled);
  mine->set_symbol("SHSE.600000");
  req.add_data()->set_symbol("SZSE.000001");

  std::vector<std::string> hooked;
  // The hook sees the request and may change the answer before it is sent. Its edit to the second
  // order shows up in the reply.
  fake.on_place_orders([&](const core::api::Orders& request, core::api::Orders& answer) {
    hooked.push_back(request.data(1).symbol());
    answer.mutable_data(1)->set_ord_rej_reason_detail("from hook");
  });

  grpc::ClientContext ctx;
  core::api::Orders rsp;
  ASSERT_TRUE(stubs.trade_stub.PlaceOrders(&ctx, req, &rsp).ok());
  ASSERT_EQ(rsp.data_size(), 2);
  EXPECT_EQ(rsp.data(0).cl_ord_id(), "mine");
  EXPECT_EQ(rsp.data(0).status(), core::api::OrderStatus_Filled);
  EXPECT_EQ(rsp.data(0).symbol(), "SHSE.600000");
  // Each order gets a distinct non-empty order_id. The second order also gets a generated
  // cl_ord_id and status New, because it set neither.
  EXPECT_FALSE(rsp.data(0).order_id().empty());
  EXPECT_FALSE(rsp.data(1).cl_ord_id().empty());
  EXPECT_NE(rsp.data(1).order_id(), rsp.data(0).order_id());
  EXPECT_EQ(rsp.data(1).status(), core::api::OrderStatus_New);
  EXPECT_EQ(rsp.data(1).ord_rej_reason_detail(), "from hook");
  EXPECT_EQ(hooked, std::vector<std::string>{"SZSE.000001"});

  // A failed placement answers nothing, so there is nothing to hook.
  fake.script("PlaceOrders", Outcome::fail(StatusCode::UNAVAILABLE));
  grpc::ClientContext ctx2;
  EXPECT_FALSE(stubs.trade_stub.PlaceOrders(&ctx2, req, &rsp).ok());
  // Still one entry: the failed call did not reach the hook.
  EXPECT_EQ(hooked.size(), 1u);
}

// Each of these is rejected: a method the fake does not serve, and replies of the wrong message
// type for a queue, a default and an account answer.
TEST(FakeTerminalScripting, RejectsWhatCouldNeverBeAnswered) {
  FakeTerminal fake;
  EXPECT_THROW(fake.script("Login", Outcome::ok()), std::invalid_argument);
  EXPECT_THROW(fake.script("GetCash", Outcome::reply(core::api::Orders())), std::invalid_argument);
  EXPECT_THROW(fake.set_default("GetAccountStatus", Outcome::reply(core::api::AccountStatuses())),
               std::invalid_argument);
  EXPECT_THROW(fake.set_account_answer("PlaceOrders", "a", core::api::Orders()),
               std::invalid_argument);
  // The rejected script left nothing queued behind.
  EXPECT_EQ(fake.pending_outcomes("GetCash"), 0u);
}

// --- records -----------------------------------------------------------

TEST_F(FakeTerminalTest, RecordsRequestMetadataAndDeadlineAsSent) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "bearer tok");
  ctx.AddMetadata("sdk-version", "3.0.10");
  // An empty value is still sent and must be recorded as one empty string, not dropped.
  ctx.AddMetadata("sdk-lang", "");
  ctx.AddMetadata("sdk-arch", "x64");
  ctx.AddMetadata("sdk-os", "linux");
  ctx.AddMetadata("x-twice", "first");
  // A repeated key is recorded with both values, in the order they were added.
  ctx.AddMetadata("x-twice", "second");
  const auto deadline = std::chrono::system_clock::now() + 30s;
  ctx.set_deadline(deadline);
  trade::api::GetCashReq req;
  req.set_account_id("acc-1");
  req.set_channel_id("ch");
  core::api::Cashes rsp;
  ASSERT_TRUE(stubs.trade_stub.GetCash(&ctx, req, &rsp).ok());

  auto calls = fake.calls("GetCash");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.request, req.SerializeAsString());
  EXPECT_EQ(c.request_as<trade::api::GetCashReq>().account_id(), "acc-1");

  const std::pair<const char*, const char*> expected[] = {
      {"authorization", "bearer tok"}, {"sdk-version", "3.0.10"}, {"sdk-lang", ""},
      {"sdk-arch", "x64"},             {"sdk-os", "linux"}};
  for (const auto& [key, value] : expected)
    EXPECT_EQ(c.metadata_values(key), std::vector<std::string>{value}) << key;
  EXPECT_EQ(c.metadata_values("x-twice"), (std::vector<std::string>{"first", "second"}));
  // Nothing but what the client put on its context.
  EXPECT_EQ(c.metadata.size(), 7u);
  // Only keys the client set are recorded, even though gRPC sends its own headers as well.
  for (const auto& [key, value] : c.metadata) EXPECT_NE(key, "user-agent");

  ASSERT_TRUE(c.deadline.has_value());
  // The recorded deadline is within one second of the one set, on either side.
  EXPECT_LT(*c.deadline - deadline, 1s);
  EXPECT_LT(deadline - *c.deadline, 1s);
  ASSERT_TRUE(c.time_remaining.has_value());
  // About 30 s was left when the call arrived. The bounds leave room for time spent on the way and
  // for clock rounding.
  EXPECT_GT(*c.time_remaining, 25s);
  EXPECT_LT(*c.time_remaining, 31s);
}

TEST_F(FakeTerminalTest, CallWithoutDeadlineRecordsNone) {
  grpc::ClientContext ctx;
  core::api::AccountStatus rsp;
  ASSERT_TRUE(stubs.trade_stub.GetAccountStatus(&ctx, {}, &rsp).ok());
  auto calls = fake.calls("GetAccountStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].deadline.has_value());
  EXPECT_FALSE(calls[0].time_remaining.has_value());
  // An empty request serialises to no bytes, so the recorded request is empty.
  EXPECT_TRUE(calls[0].request.empty());
  EXPECT_TRUE(calls[0].metadata.empty());
}

TEST_F(FakeTerminalTest, WaitForCallsWakesOnArrivalAndTimesOutOtherwise) {
  auto start = Clock::now();
  // With no call made, the wait times out and returns false only after its full 100 ms.
  EXPECT_FALSE(fake.wait_for_calls("GetCash", 1, 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);

  // Three concurrent callers. Their answers are not checked, only that the fake counts each
  // arrival.
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([this] {
      core::api::Cashes rsp;
      get_cash(stubs, "a", &rsp);
    });
  EXPECT_TRUE(fake.wait_for_calls("GetCash", 3, 10s));
  for (auto& t : callers) t.join();
  // Only three calls were made, so asking for four times out quickly.
  EXPECT_FALSE(fake.wait_for_calls("GetCash", 4, 10ms));
  EXPECT_EQ(fake.call_count("GetCash"), 3u);
  // Clearing the records resets the count that wait_for_calls and call_count read.
  fake.clear_calls();
  EXPECT_EQ(fake.call_count("GetCash"), 0u);
}

// --- discovery ----------------------------------------------------------

struct DiscoveryCase {
  const char* name;
  const char* broker;                             // FakeTerminal::Options::broker_address
  // May be null; when set, it adjusts the fake after construction and before the call.
  std::function<void(FakeTerminal&)> configure;
  // The names put on the GetServices request. Only these may be answered.
  std::vector<std::string> asked;
  // name -> "address:port"; "SELF" stands for the fake's own address.
  std::map<std::string, std::string> expected;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

// The rows cover: no broker gives only the rpc entry; a broker adds sub; withdrawing rpc leaves
// sub; announcing rpc elsewhere replaces the fake's own address; and an announced name that was
// not asked for stays out of the answer.
const DiscoveryCase kDiscoveryCases[] = {
    {"RpcOnlyByDefault", "", nullptr, {"term-serv-rpc", "term-serv-sub"}, {{"term-serv-rpc", "SELF"}}},
    {"BothWithBroker", "127.0.0.1:1883", nullptr, {"term-serv-rpc", "term-serv-sub"},
     {{"term-serv-rpc", "SELF"}, {"term-serv-sub", "127.0.0.1:1883"}}},
    {"RpcWithdrawn", "127.0.0.1:1883", [](FakeTerminal& f) { f.withdraw("term-serv-rpc"); },
     {"term-serv-rpc", "term-serv-sub"}, {{"term-serv-sub", "127.0.0.1:1883"}}},
    {"RpcMovedElsewhere", "",
     [](FakeTerminal& f) { f.announce("term-serv-rpc", "127.0.0.1", "7002"); },
     {"term-serv-rpc", "term-serv-sub"}, {{"term-serv-rpc", "127.0.0.1:7002"}}},
    {"OnlyAskedNamesAnswered", "127.0.0.1:1883",
     [](FakeTerminal& f) { f.announce("other", "127.0.0.1", "1"); }, {"term-serv-sub"},
     {{"term-serv-sub", "127.0.0.1:1883"}}},
};

class DiscoveryAnswers : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryAnswers, AsConfigured) {
  const DiscoveryCase& dc = GetParam();
  FakeTerminal::Options options;
  options.broker_address = dc.broker;
  FakeTerminal fake(options);
  if (dc.configure) dc.configure(fake);
  Stubs stubs(fake.address());

  grpc::ClientContext ctx;
  discovery::api::GetServicesReq req;
  for (const auto& n : dc.asked) req.add_names(n);
  discovery::api::Services rsp;
  ASSERT_TRUE(stubs.discovery_stub.GetServices(&ctx, req, &rsp).ok());

  std::map<std::string, std::string> got;
  // The answer is a map from name to service. Each entry must also carry its own name, and it is
  // flattened to "address:port" for comparison.
  for (const auto& [key, service] : rsp.data()) {
    EXPECT_EQ(service.name(), key);
    got[key] = service.address() + ":" + service.port();
  }
  auto expected = dc.expected;
  // The fake's own address is known only once it serves, so "SELF" is filled in here.
  for (auto& [key, value] : expected)
    if (value == "SELF") value = fake.address();
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryAnswers, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- connection ----------------------------------------------------------

// The SDK's channel pings every 3 s whether or not a call is running; a
// server on gRPC's defaults answers such pings with GOAWAY after a few.
// Pinging faster here shows the same within a few seconds.
TEST_F(FakeTerminalTest, KeepAlivePingsDoNotCloseTheConnection) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1500);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 9000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging on an idle connection instead of stopping after two pings.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = grpc::CreateCustomChannel(fake.address(), grpc::InsecureChannelCredentials(), args);
  trade::api::TradeService::Stub stub(channel);
  grpc::ClientContext ctx;
  core::api::AccountStatus rsp;
  ASSERT_TRUE(stub.GetAccountStatus(&ctx, {}, &rsp).ok());
  // The call has brought the channel to READY, so any later change of state would mean the server
  // closed the connection.
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  // False means the channel stayed READY for all 6 s, which covers about four pings at 1.5 s.
  EXPECT_FALSE(channel->WaitForStateChange(GRPC_CHANNEL_READY,
                                           std::chrono::system_clock::now() + 6s))
      << "channel left READY: " << channel->GetState(false);
}

// --- the standalone program ----------------------------------------------

// Reads one line from `fd`, waiting at most `timeout` in all.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // The line is returned without its newline. Whatever was read before a timeout or end of input
  // is returned as is.
  std::string line;
  const auto until = Clock::now() + timeout;
  char ch;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The timeout is rounded up by 1 ms, so that a remainder under a millisecond does not become a
    // zero timeout that spins. A timeout or error goes back to the clock check.
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    // A read of 0 bytes, at end of input when the program has ended or closed its output, also
    // ends the line.
    if (read(fd, &ch, 1) != 1 || ch == '\n') break;
    line += ch;
  }
  return line;
}

// Waits for `pid` to end; -1 when it is still running after `timeout`.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG every 20 ms and returns the raw wait status, for WIFEXITED and WEXITSTATUS.
  const auto until = Clock::now() + timeout;
  int status = 0;
  while (Clock::now() < until) {
    // Once waitpid returns the pid, the child is reaped, so it must not be waited for again.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// The fake terminal program, started with `args`; killed if it is still
// running when this goes.
class ServerProcess {
 public:
  // FAKE_TERMINAL_SERVER is both the path spawned and argv[0]. The argv pointers point into
  // `args`, which outlives the spawn.
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), FAKE_TERMINAL_SERVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // If the pipe cannot be made, pid_ stays -1 and first_line_ stays empty, so address() is empty
    // and callers report it.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes stdout. Both original ends are closed there, so
    // stdout is the only thing holding the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    if (posix_spawn(&pid_, FAKE_TERMINAL_SERVER, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so that the read below sees end of input when the child
    // exits, instead of blocking for the whole 20 s.
    close(out[1]);
    if (pid_ > 0) first_line_ = read_line(out[0], 20s);
    close(out[0]);
  }
  // Kills and reaps a program that stop() did not see end, so that no child outlives its test.
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // What the program printed first; "listening 127.0.0.1:PORT" once serving.
  const std::string& first_line() const { return first_line_; }
  // "127.0.0.1:PORT", or empty when the program is not serving.
  std::string address() const {
    const std::string prefix = "listening ";
    const std::string address = first_line_.rfind(prefix, 0) == 0 ? first_line_.substr(prefix.size()) : "";
    return address.rfind("127.0.0.1:", 0) == 0 && address.size() > 10 ? address : "";
  }
  std::string port() const { return address().substr(10); }

  // Sends `sig`, then waits at most `timeout` for the program to end: its
  // wait status, or nothing while it still runs.
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout) {
    // Once the exit is reaped, pid_ is cleared so the destructor neither kills nor waits again.
    // While the program still runs, pid_ is kept for the destructor to kill.
    kill(pid_, sig);
    const int status = wait_exit(pid_, timeout);
    if (status == -1) return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

TEST(FakeTerminalServerProgram, AnswersDiscoveryAndStopsOnSigterm) {
  ServerProcess program({"0", "127.0.0.1:1883"});
  // A program that did not serve is recorded as a failure, not an assertion, so the stop below
  // still runs and is checked.
  if (!program.address().empty()) {
    const std::string port = program.port();
    Stubs stubs(program.address());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    discovery::api::GetServicesReq req;
    req.add_names("term-serv-rpc");
    req.add_names("term-serv-sub");
    discovery::api::Services rsp;
    auto status = stubs.discovery_stub.GetServices(&ctx, req, &rsp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // at() throws if a name is missing from the answer, and gtest reports that as a failure.
    EXPECT_EQ(rsp.data().at("term-serv-rpc").address(), "127.0.0.1");
    // The rpc service must be announced on the port the program printed.
    EXPECT_EQ(rsp.data().at("term-serv-rpc").port(), port);
    EXPECT_EQ(rsp.data().at("term-serv-sub").address(), "127.0.0.1");
    EXPECT_EQ(rsp.data().at("term-serv-sub").port(), "1883");
  } else {
    ADD_FAILURE() << "first line of the program: \"" << program.first_line() << "\"";
  }

  // A SIGTERM must end the program with exit code 0, not by the signal.
  const auto status = program.stop(SIGTERM, 20s);
  ASSERT_TRUE(status.has_value()) << "the program did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A listener on 127.0.0.1 that never accepts: a connection to it is made
// (the kernel completes it), but no MQTT broker ever answers on it.
class SilentListener {
 public:
  // port_ is declared before fd_, so its zero is set first and then overwritten by
  // listen_on_loopback. Declared after fd_, its default would wipe out the port.
  SilentListener() : fd_(vexotest::listen_on_loopback(16, port_)) {}
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_;
};

// Places `per_account` orders for each account, one client thread per
// account placing its orders one after another, so that each account's
// orders have an order to keep.
void place_orders(const std::string& address, const std::vector<std::string>& accounts, int per_account) {
  // One channel serves all the client threads. Each thread copies its account, and names each
  // order "account-i", so its messages can be matched later.
  Stubs stubs(address);
  std::vector<std::thread> clients;
  for (const auto& account : accounts)
    clients.emplace_back([&stubs, account, per_account] {
      for (int i = 0; i < per_account; ++i) {
        core::api::Orders req;
        core::api::Order& order = *req.add_data();
        order.set_account_id(account);
        order.set_cl_ord_id(account + "-" + std::to_string(i));
        order.set_symbol("SHSE.600000");
        order.set_volume(100);
        order.set_price(10.5);
        grpc::ClientContext ctx;
        // Each call is bounded, so a program that stops answering fails the test instead of
        // hanging it.
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        core::api::Orders rsp;
        const auto status = stubs.trade_stub.PlaceOrders(&ctx, req, &rsp);
        EXPECT_TRUE(status.ok()) << account << " order " << i << ": " << status.error_message();
      }
    });
  for (auto& c : clients) c.join();
}

// --- the program stops promptly whatever it is doing ---------------------

enum class Doing { idle, call_in_flight, after_burst, waiting_for_silent_broker };

struct StopCase {
  const char* name;
  int signal;
  Doing doing;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Each state is paired with both SIGTERM and SIGINT, giving eight rows.
const StopCase kStopCases[] = {
    {"SigtermIdle", SIGTERM, Doing::idle},
    {"SigintIdle", SIGINT, Doing::idle},
    {"SigtermCallInFlight", SIGTERM, Doing::call_in_flight},
    {"SigintCallInFlight", SIGINT, Doing::call_in_flight},
    {"SigtermAfterBurst", SIGTERM, Doing::after_burst},
    {"SigintAfterBurst", SIGINT, Doing::after_burst},
    {"SigtermWaitingForSilentBroker", SIGTERM, Doing::waiting_for_silent_broker},
    {"SigintWaitingForSilentBroker", SIGINT, Doing::waiting_for_silent_broker},
};

class FakeTerminalServerStop : public ::testing::TestWithParam<StopCase> {};

// Scripts and test runs stop the program and go on to the next test; one
// that lingers holds up the run, and one still publishing disturbs the
// next test's strategies. Well within a second is the aim, and a healthy
// stop takes a few hundred milliseconds at most; 1.5 s leaves room for a
// loaded machine and still shows a stop that waits out a backlog (tens of
// seconds) or a broker (seconds).
TEST_P(FakeTerminalServerStop, ExitsZeroWithinABoundOfTheSignal) {
  const StopCase& sc = GetParam();
  // A broker is started for every row. For the silent-broker row, the program is instead pointed
  // at a listener that never speaks MQTT.
  vexotest::Broker broker;
  SilentListener silent;
  const std::string broker_address =
      sc.doing == Doing::waiting_for_silent_broker ? silent.address() : broker.address();
  // "--delay" holds GetCash calls unanswered, so in the call-in-flight row the stop has to end a
  // call that would otherwise still be waiting.
  ServerProcess program({"--fill", "--delay", "GetCash:60000", "0", broker_address});
  ASSERT_FALSE(program.address().empty()) << "first line of the program: \"" << program.first_line() << "\"";

  Stubs stubs(program.address());
  std::future<grpc::Status> held;
  switch (sc.doing) {
    case Doing::idle:
      break;
    case Doing::call_in_flight: {
      // Connecting first means the sleep below is spent carrying the call to the program, not
      // setting up the channel.
      ASSERT_TRUE(stubs.channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
      held = std::async(std::launch::async, [&stubs] {
        core::api::Cashes rsp;
        return get_cash(stubs, "no-orders", &rsp);
      });
      // Time for the call to reach the program; were it still on the way,
      // the row would only be weaker, not wrong.
      std::this_thread::sleep_for(300ms);
      break;
    }
    case Doing::after_burst:
      // 300 messages to publish, all queued by the time the last call returns.
      place_orders(program.address(), {"a", "b", "c", "d"}, 25);
      break;
    case Doing::waiting_for_silent_broker:
      // Its statuses wait for a broker that will never answer.
      place_orders(program.address(), {"a"}, 1);
      break;
  }

  // Sends the signal and allows 1.5 s. If the program is still running after that, the destructor
  // kills it.
  const auto status = program.stop(sc.signal, 1500ms);
  ASSERT_TRUE(status.has_value()) << "still running 1.5 s after the signal";
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // `held` is valid only in the call-in-flight row. That call must end with an error once the
  // program stops.
  if (held.valid()) {
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(held.get().ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeTerminalServerStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the program publishes a burst promptly and in order -----------------

// An MQTT client of the test's own, subscribed to every account's topics,
// keeping what arrives in the order it arrives.
class Subscriber {
 public:
  // One message as the broker delivered it.
  struct Received {
    std::string topic;
    std::string payload;
  };

  // Arrival callbacks are set before connecting, so nothing delivered right after the subscription
  // is missed. The connect is polled for up to 10 s (1000 × 10 ms), and the subscription at QoS 0
  // is awaited for up to 10 s.
  explicit Subscriber(const std::string& broker_address) {
    MQTTAsync_create(&client_, ("tcp://" + broker_address).c_str(), "fake-terminal-test-subscriber",
                     MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTAsync_setCallbacks(client_, this, nullptr, &Subscriber::arrived, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 1;
    if (MQTTAsync_connect(client_, &options) != MQTTASYNC_SUCCESS) return;
    for (int i = 0; i < 1000 && !MQTTAsync_isConnected(client_); ++i) std::this_thread::sleep_for(10ms);
    MQTTAsync_responseOptions subscribe = MQTTAsync_responseOptions_initializer;
    // subscribed_ is true only if the subscribe request was both accepted and completed. A failed
    // connect returns earlier and leaves it false.
    subscribed_ = MQTTAsync_subscribe(client_, "pb/accounts/#", 0, &subscribe) == MQTTASYNC_SUCCESS &&
                  MQTTAsync_waitForCompletion(client_, subscribe.token, 10000) == MQTTASYNC_SUCCESS;
  }
  // The disconnect is polled for up to 1 s (100 × 10 ms) before the client is destroyed.
  ~Subscriber() {
    if (MQTTAsync_isConnected(client_)) {
      MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
      MQTTAsync_disconnect(client_, &options);
      for (int i = 0; i < 100 && MQTTAsync_isConnected(client_); ++i) std::this_thread::sleep_for(10ms);
    }
    MQTTAsync_destroy(&client_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool subscribed() const { return subscribed_; }

  // What arrived once `n` messages have, or by `deadline`.
  std::vector<Received> wait_for(std::size_t n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_.wait_until(lock, deadline, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  // Runs on Paho's thread. Returning 1 tells Paho the message was taken, so this callback frees
  // the message and topic itself.
  static int arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    auto& self = *static_cast<Subscriber*>(context);
    {
      std::lock_guard<std::mutex> lock(self.mu_);
      // Paho passes a topic length of 0 when the topic is null-terminated. The payload is copied
      // before the message is freed.
      self.received_.push_back({topic_len > 0 ? std::string(topic, topic_len) : std::string(topic),
                                std::string(static_cast<const char*>(message->payload), message->payloadlen)});
    }
    self.arrived_.notify_all();
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
  }

  MQTTAsync client_ = nullptr;
  bool subscribed_ = false;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Received> received_;  // guarded by mu_
};

// Each order a strategy places comes back as three messages: the order
// accepted, its fill, the order filled. A strategy reads them as they come,
// so all of them must come while it still runs, and in the order of the
// orders it placed.
TEST(FakeTerminalServerProgram, PublishesABurstPromptlyAndInOrder) {
  // The test's subscriber must see every message even if it reads slowly
  // for a moment; the broker's default would drop beyond 1000 queued.
  vexotest::Broker broker("allow_anonymous true\nmax_queued_messages 0\n");
  // Subscribed before the program starts, so nothing it publishes can go out before the
  // subscription exists.
  Subscriber subscriber(broker.address());
  ASSERT_TRUE(subscriber.subscribed());
  ServerProcess program({"--fill", "0", broker.address()});
  ASSERT_FALSE(program.address().empty()) << "first line of the program: \"" << program.first_line() << "\"";

  const std::vector<std::string> accounts = {"a", "b", "c", "d"};
  const int per_account = 50;
  place_orders(program.address(), accounts, per_account);
  // 4 accounts × 50 orders × 3 messages = 600 messages.
  const std::size_t expected = accounts.size() * per_account * 3;
  // The messages are on their way before the last call returns; a few
  // seconds is ample on any machine, while the fault took most of a minute.
  const auto received = subscriber.wait_for(expected, Clock::now() + 5s);
  EXPECT_EQ(received.size(), expected) << "messages arrived within 5 s of the last order";

  // Per account, what each message says: its kind, the order's id and,
  // for an order, its status.
  std::map<std::string, std::vector<std::string>> got;
  const std::string prefix = "pb/accounts/";
  for (const auto& r : received) {
    // For example, "pb/accounts/b/execrpt" has its last slash after "b", giving account "b" and
    // kind "execrpt".
    const auto slash = r.topic.rfind('/');
    // The slash must lie past the prefix, so the account part is never empty.
    ASSERT_TRUE(r.topic.rfind(prefix, 0) == 0 && slash > prefix.size()) << r.topic;
    const std::string account = r.topic.substr(prefix.size(), slash - prefix.size());
    const std::string kind = r.topic.substr(slash + 1);
    // Order messages are told apart by status, so New and Filled for one order read differently.
    // Any other kind is parsed as an ExecRpt.
    if (kind == "order") {
      core::api::Order o;
      ASSERT_TRUE(o.ParseFromString(r.payload)) << r.topic;
      got[account].push_back("order " + o.cl_ord_id() + " " + core::api::OrderStatus_Name(o.status()));
    } else {
      core::api::ExecRpt e;
      ASSERT_TRUE(e.ParseFromString(r.payload)) << r.topic;
      got[account].push_back(kind + " " + e.cl_ord_id());
    }
  }
  for (const auto& account : accounts) {
    std::vector<std::string> want;
    // Each order is expected to yield three messages in order: accepted as New, its execution
    // report, then Filled.
    for (int i = 0; i < per_account; ++i) {
      const std::string id = account + "-" + std::to_string(i);
      want.push_back("order " + id + " OrderStatus_New");
      want.push_back("execrpt " + id);
      want.push_back("order " + id + " OrderStatus_Filled");
    }
    // Whatever came, came in order; what did not is reported above.
    const auto& seen = got[account];
    // want is cut to the length seen, so messages that never came are not reported twice. Any
    // wrong, extra or reordered message still fails the comparison.
    want.resize(std::min(want.size(), seen.size()));
    EXPECT_EQ(seen, want) << "account " << account;
  }
}

}  // namespace
