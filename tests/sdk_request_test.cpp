// The request side of the C interface against the fake terminal on
// 127.0.0.1: discovery, call metadata and deadlines, status mapping, order
// rules, query retries and filters, account status, keep-alive, and the
// bounds of the return buffer.
//
// Every test case runs in a process of its own (library state is per
// process); run them through ctest.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "config.h"
#include "discovery.service.pb.h"
#include "fake_terminal.h"
#include "keep_alive.h"
#include "sdk_test_util.h"
#include "thread_failure.h"
#include "trade.service.pb.h"
#include "tradegw.service.pb.h"
#include "vexocsdk.h"
#include "vexotrade_csdk.h"

namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using vexotest::FakeTerminal;
using vexotest::log_contains;
using vexotest::log_messages;
using vexotest::order_of;
using vexotest::orders_of;
using vexotest::Outcome;
using vexotest::RecordedCall;

// Runs the C interface's request calls against an in-process fake terminal and checks what reaches
// it, what comes back and what gets logged. The Sdk fixture points discovery at the fake before
// each test, and its login helper sets a token before vxi_login, which runs discovery and stores
// the known accounts. Tables of call, status, account-list and filter cases feed
// value-parameterised suites, so each rule is checked across every call it covers. Each test
// drives a public vxi_ function, then reads the fake's recorded requests, metadata and remaining
// deadlines, the library's log, its extended error text and g_config. list_of copies a repeated
// protobuf string field into a vector so EXPECT_EQ can compare it.
std::vector<std::string> list_of(const google::protobuf::RepeatedPtrField<std::string>& items) {
  return {items.begin(), items.end()};
}

// Fixture shared by most tests: it owns one FakeTerminal, which serves both discovery and the
// trading methods, and aims the library at it before each test body.
class Sdk : public ::testing::Test {
 protected:
  // Runs before the body, so even tests that never call login reach this fake when a call triggers
  // discovery.
  void SetUp() override { vxi_set_serv_addr(term.address().c_str()); }

  // Token, then discovery; `ids` become the known accounts (null: none).
  void login(const char* ids = "A", const char* token = "tok") {
    // The token comes before vxi_login because login runs discovery, and discovery sends the token
    // as its authorization header.
    vxi_set_token(token);
    // An ASSERT failure here ends only this helper; the calling test keeps running with whatever
    // state login left.
    ASSERT_EQ(0, vxi_login(ids));
  }

  // Fetches the newest recorded call of a method; an empty list is reported as a test failure, and
  // a default RecordedCall is returned rather than indexing an empty vector.
  RecordedCall last_call(const std::string& method) {
    const auto calls = term.calls(method);
    EXPECT_FALSE(calls.empty()) << method;
    return calls.empty() ? RecordedCall{} : calls.back();
  }

  FakeTerminal term;
};

// ---- every remote call: metadata, deadline, status mapping ------------------

struct CallCase {
  // The RPC name as the fake records it, used both to count calls and to fetch the last one.
  const char* method;
  // What the interface returns for a failure that has no mapping of its own; all the order and
  // query calls share one value, and account status has another.
  int default_code;
  std::function<int()> call;  // the interface call, for account "A"
};

// Lets gtest name a CallCase by its method in failure output instead of dumping its bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.method; }

// Serialises one order for account A and sends it through the message form; only the return code
// is used, and the output pointers are dropped.
int place_one_order() {
  const std::string req = orders_of({order_of("A", "SHSE.600000")}).SerializeAsString();
  char* out = nullptr;
  int len = 0;
  return vxi_place_order_pb(req.data(), static_cast<int>(req.size()), &out, &len);
}

// One entry per remote call except discovery, each in its record form for account A;
// GetAccountStatuses is the only entry whose default failure code differs.
const CallCase kCalls[] = {
    {"PlaceOrders", 1013, place_one_order},
    {"CancelOrders", 1013,
     [] {
       // Zero-initialised, so every fixed-size char field is terminated after the strcpy calls and
       // all other fields are zero.
       Order order{};
       std::strcpy(order.account_id, "A");
       std::strcpy(order.cl_ord_id, "c1");
       return vxi_cancel_orders(&order, 1);
     }},
    {"CancelAllOrders", 1013, [] { return vxi_cancel_all_orders("A"); }},
    {"CloseAllPositions", 1013,
     [] {
       // Left uninitialised: the call only needs somewhere to write, and the tests using this
       // table read just the return code.
       Order* out;
       int n;
       return vxi_close_all_positions("A", &out, &n);
     }},
    {"GetIntradayOrders", 1013,
     [] {
       Order* out;
       int n;
       // Null symbol and client-id filters ask for every intraday order of A.
       return vxi_get_orders("A", nullptr, nullptr, &out, &n);
     }},
    {"GetUnfinishedOrders", 1013,
     [] {
       Order* out;
       int n;
       return vxi_get_unfinished_orders("A", &out, &n);
     }},
    {"GetCash", 1013,
     [] {
       Cash* out;
       int n;
       return vxi_get_cash("A", &out, &n);
     }},
    {"GetPositions", 1013,
     [] {
       Position* out;
       int n;
       // A null symbol and side 0 put no filter on the positions.
       return vxi_get_positions("A", nullptr, 0, &out, &n);
     }},
    {"GetIntradayExecrpts", 1013,
     [] {
       ExecRpt* out;
       int n;
       return vxi_get_execution_reports("A", nullptr, 0, &out, &n);
     }},
    {"GetAccountStatuses", 1019,
     [] {
       AccountStatus* out;
       int n;
       return vxi_get_account_status("A", &out, &n);
     }},
};

// Each instance combines the fixture with one CallCase, so a single test body runs once for every
// remote call.
class EveryCall : public Sdk, public ::testing::WithParamInterface<CallCase> {};

TEST_P(EveryCall, CarriesTokenIdentificationAndA30SecondDeadline) {
  login("A", "tok-1");
  // The metadata expected below shows language and OS passed through as given and the version
  // prefixed with "vexotrade-"; sdk-arch is 64 without being set here.
  vxi_set_version("4.1", "c++", nullptr, "linux-test");
  ASSERT_EQ(0, GetParam().call());
  const RecordedCall call = last_call(GetParam().method);
  // An exact comparison, so any extra header the library adds would fail every instance.
  EXPECT_EQ((vexotest::Metadata{{"authorization", "bearer tok-1"},
                                {"sdk-arch", "64"},
                                {"sdk-lang", "c++"},
                                {"sdk-os", "linux-test"},
                                {"sdk-version", "vexotrade-4.1"}}),
            call.metadata);
  // time_remaining is the deadline as the fake saw it on arrival; a window of 25 to 31 s brackets
  // a 30 s deadline.
  ASSERT_TRUE(call.time_remaining.has_value());
  EXPECT_GT(*call.time_remaining, 25s);
  EXPECT_LT(*call.time_remaining, 31s);  // two clocks: allow a little over
}

TEST_P(EveryCall, FailsWithoutSendingWhileTheTokenIsNotPrintable) {
  login("A");
  // The CR LF makes the token unprintable; the call must return 1000 itself instead of putting
  // this text into a header.
  vxi_set_token("tok\r\nx-injected: 1");
  EXPECT_EQ(1000, GetParam().call());
  EXPECT_EQ(0u, term.call_count(GetParam().method));
  // The log line carries status 16, gRPC's number for UNAUTHENTICATED, even though no server
  // answered.
  EXPECT_FALSE(log_messages("ERROR", std::string(GetParam().method) + ": 16, ").empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryCall, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.method); });

// One gRPC status and message that the fake fails with, plus the code the interface should map
// them to.
struct StatusCase {
  const char* name;
  StatusCode status;
  const char* message;
  int code;  // 0: the call's default code
};

// The text "429" in the message decides between 1023 and the call's default, for CANCELLED and
// RESOURCE_EXHAUSTED only; DEADLINE_EXCEEDED gives 1022 even with "429" in its text. Example:
// "quota used up" has no 429, so PlaceOrders expects 1013 and GetAccountStatuses 1019.
const StatusCase kStatuses[] = {
    {"DeadlineExceeded", StatusCode::DEADLINE_EXCEEDED, "slow 429", 1022},
    {"Unauthenticated", StatusCode::UNAUTHENTICATED, "who are you", 1000},
    {"Cancelled429", StatusCode::CANCELLED, "HTTP 429 Too Many Requests", 1023},
    {"Exhausted429", StatusCode::RESOURCE_EXHAUSTED, "rate limited (429)", 1023},
    {"ExhaustedOther", StatusCode::RESOURCE_EXHAUSTED, "quota used up", 0},
    {"CancelledOther", StatusCode::CANCELLED, "gone", 0},
    {"Unavailable", StatusCode::UNAVAILABLE, "down for maintenance", 0},  // 1001 is discovery's only
    {"Internal", StatusCode::INTERNAL, "内部错误", 0},
};

// Crosses every call with every status: 10 calls by 8 statuses make 80 instances.
class StatusMapping : public Sdk, public ::testing::WithParamInterface<std::tuple<CallCase, StatusCase>> {};

TEST_P(StatusMapping, MapsTheStatusKeepsTheMessageAndLogsIt) {
  const CallCase& call = std::get<0>(GetParam());
  const StatusCase& status = std::get<1>(GetParam());
  login("A");
  // set_default makes every later call of this method fail this way until it is replaced.
  term.set_default(call.method, Outcome::fail(status.status, status.message));
  // Before any failure the extended error text is empty.
  EXPECT_STREQ("", vxi_get_ext_errormsg());

  // A zero code in the table falls back to the call's own default, so Internal on
  // GetAccountStatuses expects 1019.
  EXPECT_EQ(status.code != 0 ? status.code : call.default_code, call.call());
  EXPECT_STREQ(status.message, vxi_get_ext_errormsg());
  // The logged line is the method, the numeric status, then the message unchanged, e.g. "GetCash:
  // 13, 内部错误" for INTERNAL.
  const std::string line =
      std::string(call.method) + ": " + std::to_string(static_cast<int>(status.status)) + ", " + status.message;
  EXPECT_FALSE(log_messages("ERROR", line).empty()) << line;

  // A later success leaves the text of the failure.
  term.set_default(call.method, Outcome::ok());
  EXPECT_EQ(0, call.call());
  // The success did not clear the extended text: it still holds the last failure's message.
  EXPECT_STREQ(status.message, vxi_get_ext_errormsg());
}

INSTANTIATE_TEST_SUITE_P(Table, StatusMapping, ::testing::Combine(::testing::ValuesIn(kCalls), ::testing::ValuesIn(kStatuses)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).method) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(Sdk, ExtendedTextOfALongMessageIsCutOnACharacterBoundary) {
  login("A");
  // Each 错 is three UTF-8 bytes, so the text is 1 + 400 × 3 bytes.
  std::string message = "x";
  for (int i = 0; i < 400; ++i) message += "错";  // 1201 bytes
  term.set_default("PlaceOrders", Outcome::fail(StatusCode::INTERNAL, message));
  EXPECT_EQ(1013, place_one_order());
  // 1021 bytes is "x" plus 340 whole characters (1 + 340 × 3); a cut at 1022 or 1023 bytes would
  // end inside a character.
  EXPECT_EQ(message.substr(0, 1021), vxi_get_ext_errormsg());
}

// ---- discovery ----------------------------------------------------------------

TEST_F(Sdk, DiscoveryAsksBothNamesWithOnlyTheAuthorizationOnce) {
  // Two logins and then a call: discovery runs once, and the second login only replaces the
  // account list.
  vxi_set_token("tok");
  ASSERT_EQ(0, vxi_login("A"));
  ASSERT_EQ(0, vxi_login("B"));
  ASSERT_EQ(0, place_one_order());
  // A single GetServices served both logins and the order.
  ASSERT_EQ(1u, term.call_count("GetServices"));
  const RecordedCall call = last_call("GetServices");
  // Both service names are asked in one request, in this order.
  EXPECT_EQ((std::vector<std::string>{"term-serv-rpc", "term-serv-sub"}),
            list_of(call.request_as<discovery::api::GetServicesReq>().names()));
  // Discovery carries the authorization alone, without the sdk-* headers the other calls send.
  EXPECT_EQ((vexotest::Metadata{{"authorization", "bearer tok"}}), call.metadata);
  ASSERT_TRUE(call.time_remaining.has_value());
  EXPECT_GT(*call.time_remaining, 25s);
  EXPECT_LT(*call.time_remaining, 31s);  // two clocks: allow a little over

  // Each discovery logs the library's version line once.
  EXPECT_EQ(1u, log_messages("INFO", "vexotrade-version: 3.0.10 2023-06-14").size());
  // The fake announces the rpc service at its own address, which becomes g_config.rpc_addr.
  EXPECT_EQ(1u, log_messages("INFO", "term-serv-rpc = " + term.address()).size());
  // The fake announces no subscription service: its absence is logged as an error, yet discovery
  // succeeds and broker_addr stays empty.
  EXPECT_EQ(1u, log_messages("ERROR", "term-serv-sub is not found!").size());
  EXPECT_EQ(term.address(), g_config.rpc_addr());
  EXPECT_EQ("", g_config.broker_addr());
}

TEST_F(Sdk, DiscoveryBeforeAnyTokenSendsAnEmptyAuthorization) {
  // No token was ever set, yet discovery still sends the authorization header, with an empty
  // value.
  ASSERT_EQ(0, vxi_login("A"));
  EXPECT_EQ((vexotest::Metadata{{"authorization", ""}}), last_call("GetServices").metadata);
  ASSERT_EQ(0, place_one_order());
  // Later calls also carry one empty authorization value rather than dropping the header.
  EXPECT_EQ((std::vector<std::string>{""}), last_call("PlaceOrders").metadata_values("authorization"));
}

TEST_F(Sdk, DiscoveryRunsAgainOnlyAfterADiscoveryAddress) {
  login("A");
  // Changing the token alone does not make the next call rediscover.
  vxi_set_token("other");
  ASSERT_EQ(0, place_one_order());
  EXPECT_EQ(1u, term.call_count("GetServices"));
  // A null address does not count as setting one, so no rediscovery follows.
  vxi_set_serv_addr(nullptr);
  ASSERT_EQ(0, place_one_order());
  EXPECT_EQ(1u, term.call_count("GetServices"));
  vxi_set_serv_addr(term.address().c_str());  // the same address still counts
  ASSERT_EQ(0, place_one_order());
  // Any address set, even the same text, makes the next call run discovery again.
  EXPECT_EQ(2u, term.call_count("GetServices"));
  // One version line per discovery: two in all.
  EXPECT_EQ(2u, log_messages("INFO", "vexotrade-version: ").size());
}

// A discovery failure and the code it maps to; only UNAVAILABLE and UNAUTHENTICATED have codes of
// their own, and every other status in the table gives 1010.
struct DiscoveryFailure {
  const char* name;
  StatusCode status;
  int code;
};

const DiscoveryFailure kDiscoveryFailures[] = {
    {"Unavailable", StatusCode::UNAVAILABLE, 1001},
    {"Unauthenticated", StatusCode::UNAUTHENTICATED, 1000},
    {"Internal", StatusCode::INTERNAL, 1010},
    {"NotFound", StatusCode::NOT_FOUND, 1010},
    {"DeadlineExceeded", StatusCode::DEADLINE_EXCEEDED, 1010},
};

class DiscoveryFails : public Sdk, public ::testing::WithParamInterface<DiscoveryFailure> {};

TEST_P(DiscoveryFails, MapsByItsOwnRuleAndKeepsTheFormerState) {
  // The first discovery succeeds and makes X the known account list.
  login("X");
  // Leaves a failure text behind, to show that the discovery failure later does not replace it.
  term.set_default("PlaceOrders", Outcome::fail(StatusCode::INTERNAL, "earlier failure"));
  ASSERT_EQ(1013, place_one_order());

  // Setting the address again makes the next login rediscover, and that discovery fails.
  vxi_set_serv_addr(term.address().c_str());
  term.set_default("GetServices", Outcome::fail(GetParam().status, "no directory"));
  // The failed login keeps X: accounts are stored only when discovery succeeds.
  EXPECT_EQ(GetParam().code, vxi_login("Y"));
  EXPECT_EQ(std::vector<std::string>{"X"}, get_account_ids());
  // Discovery failures are logged but leave the extended error text alone.
  EXPECT_STREQ("earlier failure", vxi_get_ext_errormsg());
  EXPECT_EQ(1u, log_messages("ERROR", "GetServices: " + std::to_string(static_cast<int>(GetParam().status)) +
                                          ", no directory")
                    .size());
  // Every call that needs the server fails the same way and sends nothing.
  const size_t orders_before = term.call_count("PlaceOrders");
  // Calls that need the server return the discovery's code instead of their own default, and the
  // fake records no new PlaceOrders and no GetCash.
  EXPECT_EQ(GetParam().code, place_one_order());
  Cash* cash;
  int n;
  EXPECT_EQ(GetParam().code, vxi_get_cash("X", &cash, &n));
  EXPECT_EQ(orders_before, term.call_count("PlaceOrders"));
  EXPECT_EQ(0u, term.call_count("GetCash"));
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryFails, ::testing::ValuesIn(kDiscoveryFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// No fixture and no fake here; nothing listens on port 1 of the loopback, so the channel reports
// UNAVAILABLE (14) and login returns 1001.
TEST(SdkDiscovery, NoDiscoveryServiceGives1001) {
  vxi_set_serv_addr("127.0.0.1:1");
  EXPECT_EQ(1001, vxi_login("A"));
  // The failed login stored no accounts.
  EXPECT_TRUE(get_account_ids().empty());
  EXPECT_EQ(1u, log_messages("INFO", "vexotrade-version: 3.0.10 2023-06-14").size());
  EXPECT_EQ(1u, log_messages("ERROR", "GetServices: 14, ").size());
}

TEST_F(Sdk, DiscoveryThatNeverAnswersEndsAfter30SecondsForEveryWaiter) {
  // Callers that arrive while the one discovery runs wait for it and share
  // its outcome: none waits more than one deadline, one call is made and
  // one failure logged.
  term.set_default("GetServices", Outcome::ok().after(90s));
  // Measured from before the release, so each duration includes the time spent waiting on go.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  // -1 marks a caller that never wrote its result.
  std::vector<int> codes(16, -1);
  std::vector<std::chrono::steady_clock::duration> took(codes.size());
  // Released together, so that they meet at the start of the discovery.
  std::atomic<bool> go{false};
  for (size_t i = 0; i < codes.size(); ++i) {
    // Each thread spins on go, so all 16 enter vxi_login at nearly the same moment.
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      codes[i] = vxi_login("A");
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < codes.size(); ++i) {
    // The shared result is 1010, discovery's code for DEADLINE_EXCEEDED: the fake answers after 90
    // s, long past a 30 s deadline.
    EXPECT_EQ(1010, codes[i]) << "caller " << i;
    // At least 29 s shows no waiter gave up before the deadline; under 40 s shows none waited
    // through a second deadline of its own.
    EXPECT_GE(took[i], 29s) << "caller " << i;
    EXPECT_LT(took[i], 40s) << "caller " << i;
  }
  EXPECT_EQ(1u, term.call_count("GetServices"));
  // Status 4 is DEADLINE_EXCEEDED, logged once for all 16 callers.
  EXPECT_EQ(1u, log_messages("ERROR", "GetServices: 4, ").size());
}

TEST_F(Sdk, ConcurrentFirstCallsRunOneDiscovery) {
  // A 300 ms answer keeps the discovery open while all eight threads arrive.
  term.set_default("GetServices", Outcome::ok().after(300ms));
  vxi_set_token("tok");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread logs in and places; any non-zero code counts as a failure.
      if (vxi_login("A") != 0) ++failures;
      if (place_one_order() != 0) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(1u, term.call_count("GetServices"));
  // Every thread's order was sent, each on the one discovery's result.
  EXPECT_EQ(8u, term.call_count("PlaceOrders"));
}

// A discovery is under way when another thread changes what it asks with
// (the address, or the token) and logs in: the slow answer speaks for the
// former settings, so the second caller runs a discovery of its own.
struct ChangeMeanwhile {
  const char* name;
  // Sets how the fake answers GetServices before the test starts.
  void (*script)(FakeTerminal& term);
  // Runs on the test thread once the slow GetServices has reached the fake.
  void (*change)();
  int first;    // the slow discovery's code
  int second;   // the second caller's
  bool done;    // discovery counts as done afterwards
};

// Address: the new address has nothing listening, so both callers get 1001 and discovery stays
// undone. Token: the first answer is a slow UNAUTHENTICATED and the next is ok, so the first
// caller gets 1000 and the second 0.
const ChangeMeanwhile kChangesMeanwhile[] = {
    // The first caller asks again too, at the address now set.
    {"Address", [](FakeTerminal& term) { term.set_default("GetServices", Outcome::ok().after(1500ms)); },
     [] { vxi_set_serv_addr("127.0.0.1:1"); }, 1001, 1001, false},
    {"Token",
     [](FakeTerminal& term) {
       // script queues outcomes in order: the first GetServices gets the slow failure, the next
       // one the success.
       term.script("GetServices", {Outcome::fail(StatusCode::UNAUTHENTICATED, "old token").after(1500ms), Outcome::ok()});
     },
     [] { vxi_set_token("new"); }, 1000, 0, true},
};

void PrintTo(const ChangeMeanwhile& c, std::ostream* os) { *os << c.name; }

class DiscoveryChangedMeanwhile : public Sdk, public ::testing::WithParamInterface<ChangeMeanwhile> {};

TEST_P(DiscoveryChangedMeanwhile, TheSecondCallerAsksItsOwn) {
  GetParam().script(term);
  vxi_set_token("tok");
  int first = -1;
  // The first login runs on its own thread and blocks in the slow discovery.
  std::thread slow([&] { first = vxi_login("A"); });
  // Waits until that GetServices has arrived, so the change lands while it is under way.
  ASSERT_TRUE(term.wait_for_calls("GetServices", 1, 5s));
  GetParam().change();
  // Made while the first discovery is still open; per the table it does not just take that
  // discovery's outcome.
  EXPECT_EQ(GetParam().second, vxi_login("B"));
  slow.join();
  EXPECT_EQ(GetParam().first, first);
  // Whether discovery counts as done once both callers have finished.
  EXPECT_EQ(GetParam().done, g_config.isQueryAddrSuccess());
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryChangedMeanwhile, ::testing::ValuesIn(kChangesMeanwhile),
                         [](const auto& info) { return std::string(info.param.name); });

// The address is set again while a query's own discovery runs, to the same
// text or to another live terminal: the answer that comes back speaks for
// the former setting and is dropped, and the query asks again at the address
// now set rather than going on without a trading endpoint.
class DiscoveryOvertaken : public Sdk, public ::testing::WithParamInterface<bool> {};

TEST_P(DiscoveryOvertaken, TheQueryAsksAgainAtTheAddressNowSet) {
  // A second live terminal, used as the new address when the parameter is false.
  FakeTerminal other;
  // Only term is slowed; other answers discovery at once.
  term.set_default("GetServices", Outcome::ok().after(1500ms));
  vxi_set_token("tok");
  int code = -1;
  // A query whose own first call starts the slow discovery.
  std::thread query([&] {
    Cash* cash;
    int n;
    code = vxi_get_cash("A", &cash, &n);
  });
  ASSERT_TRUE(term.wait_for_calls("GetServices", 1, 5s));
  // true: the same address text again; false: another terminal's address.
  FakeTerminal& now = GetParam() ? term : other;
  vxi_set_serv_addr(now.address().c_str());
  query.join();
  // The query succeeds: it rediscovered at the address now set and sent its one GetCash there.
  EXPECT_EQ(0, code);
  EXPECT_EQ(1u, now.call_count("GetCash"));
  EXPECT_TRUE(g_config.isQueryAddrSuccess());
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryOvertaken, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "SameAddress" : "AnotherTerminal");
});

// Ways for discovery to leave the trading endpoint unknown: not answered at
// all, or answered without an address or a port.
struct UnknownEndpointCase {
  const char* name;
  // true: the fake stops announcing term-serv-rpc at all; false: it announces address and port
  // exactly as given.
  bool withdrawn;
  const char* address;
  const char* port;
};

const UnknownEndpointCase kUnknownEndpoints[] = {
    {"NotAnswered", true, "", ""},
    {"EmptyAddressAndPort", false, "", ""},
    {"EmptyAddress", false, "", "7001"},
    {"EmptyPort", false, "127.0.0.1", ""},
};

void PrintTo(const UnknownEndpointCase& c, std::ostream* os) { *os << c.name; }

class UnknownEndpoint : public Sdk, public ::testing::WithParamInterface<UnknownEndpointCase> {};

TEST_P(UnknownEndpoint, MakesNoChannelUntilDiscoveryNamesOne) {
  const UnknownEndpointCase& c = GetParam();
  if (c.withdrawn) {
    // The fake then leaves term-serv-rpc out of its discovery answer.
    term.withdraw("term-serv-rpc");
  } else {
    term.announce("term-serv-rpc", c.address, c.port);
  }
  // Login still returns 0: a missing endpoint is logged, not returned as a failure.
  login("A");
  EXPECT_EQ(1u, log_messages("ERROR", "term-serv-rpc is not found!").size());
  // Discovery counts as done even though the rpc address it left is empty.
  EXPECT_TRUE(g_config.isQueryAddrSuccess());
  EXPECT_EQ("", g_config.rpc_addr());
  // Without an endpoint the order fails with its default code, logs UNAVAILABLE (14), names
  // term-serv-rpc in the extended text, and makes no channel.
  EXPECT_EQ(1013, place_one_order());
  EXPECT_FALSE(log_messages("ERROR", "PlaceOrders: 14, ").empty());
  EXPECT_NE(std::string::npos, std::string(vxi_get_ext_errormsg()).find("term-serv-rpc"));
  EXPECT_EQ(nullptr, peek_term_srv_channel());

  // Once discovery names the endpoint, a later call makes the channel.
  term.announce("term-serv-rpc", "127.0.0.1", std::to_string(term.port()));
  vxi_set_serv_addr(term.address().c_str());
  EXPECT_EQ(0, place_one_order());
  // The channel now exists, and the order reached the fake once.
  EXPECT_NE(nullptr, peek_term_srv_channel());
  EXPECT_EQ(1u, term.call_count("PlaceOrders"));
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownEndpoint, ::testing::ValuesIn(kUnknownEndpoints),
                         [](const auto& info) { return std::string(info.param.name); });

// A rediscovery that announces an empty address and port leaves the former endpoint in place, so
// the order still reaches term.
TEST_F(Sdk, RediscoveryWithoutAnAddressKeepsTheFormerEndpoint) {
  login("A");
  term.announce("term-serv-rpc", "", "");
  vxi_set_serv_addr(term.address().c_str());
  EXPECT_EQ(0, place_one_order());
  EXPECT_EQ(2u, term.call_count("GetServices"));
  EXPECT_EQ(term.address(), g_config.rpc_addr());
  EXPECT_EQ(1u, term.call_count("PlaceOrders"));
}

TEST_F(Sdk, AccountStatusRunsNoDiscoveryAndMakesTheChannelLater) {
  AccountStatus* out;
  int n;
  // Before any login, account status returns its default 1019 without running discovery or sending
  // anything.
  EXPECT_EQ(1019, vxi_get_account_status(nullptr, &out, &n));
  EXPECT_EQ(0u, term.call_count("GetServices"));
  EXPECT_EQ(0u, term.call_count("GetAccountStatuses"));

  login("A");
  // After login this call makes the channel; a null account list sends the known accounts, here
  // just A.
  EXPECT_EQ(0, vxi_get_account_status(nullptr, &out, &n));
  EXPECT_EQ(1u, term.call_count("GetServices"));
  EXPECT_EQ(std::vector<std::string>{"A"},
            list_of(last_call("GetAccountStatuses").request_as<tradegw::api::GetAccountStatusesReq>().account_ids()));
}

TEST_F(Sdk, TheChannelKeepsTheFirstTradingEndpoint) {
  login("A");
  ASSERT_EQ(0, place_one_order());
  // A second fake, whose discovery will name itself as the trading endpoint.
  FakeTerminal second;
  // Forces the next call to rediscover against the second fake.
  vxi_set_serv_addr(second.address().c_str());
  ASSERT_EQ(0, place_one_order());
  // Discovery ran at the new address and rpc_addr moved to it, yet both orders went to term: the
  // channel made first is kept.
  EXPECT_EQ(1u, second.call_count("GetServices"));
  EXPECT_EQ(second.address(), g_config.rpc_addr());
  EXPECT_EQ(2u, term.call_count("PlaceOrders"));
  EXPECT_EQ(0u, second.call_count("PlaceOrders"));
}

TEST_F(Sdk, DiscoveryWithAnUnprintableTokenFailsLocally) {
  // \x01 is a control character; discovery refuses it locally with 1000 and logs UNAUTHENTICATED
  // (16).
  vxi_set_token("tok\x01");
  EXPECT_EQ(1000, vxi_login("A"));
  EXPECT_EQ(0u, term.call_count("GetServices"));
  EXPECT_EQ(1u, log_messages("ERROR", "GetServices: 16, ").size());
}

struct LoginCase {
  const char* text;
  std::vector<std::string> ids;
};

class LoginIds : public Sdk, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginIds, SplitsAtEveryCommaKeepingEmptyIds) {
  // Logs in with "old" first, so the null case can show the former list kept.
  ASSERT_EQ(0, vxi_login("old"));
  ASSERT_EQ(0, vxi_login(GetParam().text));
  EXPECT_EQ(GetParam().ids, get_account_ids());
}

// Login splits at every comma and keeps empty items; "" gives one empty id; null leaves the former
// list unchanged.
INSTANTIATE_TEST_SUITE_P(Table, LoginIds,
                         ::testing::Values(LoginCase{"a,b", {"a", "b"}}, LoginCase{"a,,b", {"a", "", "b"}},
                                           LoginCase{"", {""}}, LoginCase{",a,", {"", "a", ""}},
                                           LoginCase{nullptr, {"old"}}));

// ---- order calls ----------------------------------------------------------------

TEST_F(Sdk, PlaceFillsTheOneKnownAccountAndAddsTheOriginProperties) {
  login("A");
  // The first order has no account; the second names Z, which is not a known account.
  core::api::Orders orders = orders_of({order_of("", "SHSE.600000"), order_of("Z", "SZSE.000001")});
  (*orders.mutable_data(1)->mutable_properties())["origin_product"] = "mine";
  (*orders.mutable_data(1)->mutable_properties())["origin_module"] = "";
  // The combined flag and the list-level properties must reach the request unchanged.
  orders.set_is_combined(1);
  (*orders.mutable_properties())["batch"] = "7";
  const std::string req = orders.SerializeAsString();
  char* out = nullptr;
  // Starts at -1, so success must write the length.
  int len = -1;
  ASSERT_EQ(0, vxi_place_order_pb(req.data(), static_cast<int>(req.size()), &out, &len));

  const auto sent = last_call("PlaceOrders").request_as<core::api::Orders>();
  ASSERT_EQ(2, sent.data_size());
  // The empty account is filled from the one known account, A.
  EXPECT_EQ("A", sent.data(0).account_id());
  EXPECT_EQ("Z", sent.data(1).account_id());  // kept, although not known
  // Missing origin properties are filled with "VEXOLAB" and "API"; those already present are kept
  // as given, even when empty.
  EXPECT_EQ("VEXOLAB", sent.data(0).properties().at("origin_product"));
  EXPECT_EQ("API", sent.data(0).properties().at("origin_module"));
  EXPECT_EQ("mine", sent.data(1).properties().at("origin_product"));
  EXPECT_EQ("", sent.data(1).properties().at("origin_module"));
  EXPECT_EQ(1, sent.is_combined());
  EXPECT_EQ("7", sent.properties().at("batch"));

  // The answer is written into this thread's return buffer and out points at it.
  EXPECT_EQ(get_returnbuf(), out);
  core::api::Orders answer;
  ASSERT_TRUE(answer.ParseFromArray(out, len));
  ASSERT_EQ(2, answer.data_size());
  // The fake gives its own client order ids, starting from fake-cl-1.
  EXPECT_EQ("fake-cl-1", answer.data(0).cl_ord_id());
}

TEST_F(Sdk, PlaceRecordsComeBackAsRecords) {
  login("A");
  // The first order has no account, the second names B.
  Order orders[2] = {};
  std::strcpy(orders[0].symbol, "SHSE.600000");
  orders[0].volume = 100;
  orders[0].price = 10.5;
  std::strcpy(orders[1].account_id, "B");
  std::strcpy(orders[1].symbol, "SZSE.000001");
  orders[1].side = 2;
  Order* out = nullptr;
  int count = -1;
  // The fourth argument, 1, turns up as is_combined in the request.
  ASSERT_EQ(0, vxi_place_order(orders, 2, 1, &out, &count));
  ASSERT_EQ(2, count);
  // The record form writes Order records into the same return buffer.
  EXPECT_EQ(reinterpret_cast<Order*>(get_returnbuf()), out);
  EXPECT_STREQ("A", out[0].account_id);
  EXPECT_STREQ("SHSE.600000", out[0].symbol);
  EXPECT_EQ(100, out[0].volume);
  EXPECT_EQ(10.5, out[0].price);
  // Status 1 comes from the fake's answer, converted back into the record.
  EXPECT_EQ(1, out[0].status);
  EXPECT_STREQ("fake-cl-1", out[0].cl_ord_id);
  EXPECT_STREQ("B", out[1].account_id);
  EXPECT_EQ(2, out[1].side);
  EXPECT_EQ(1, last_call("PlaceOrders").request_as<core::api::Orders>().is_combined());

  // No orders: an empty list still goes out.
  ASSERT_EQ(0, vxi_place_order(nullptr, 0, 0, &out, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, last_call("PlaceOrders").request_as<core::api::Orders>().data_size());
}

// Cancel fills an empty account from the one known account but, unlike place, adds no origin
// properties.
TEST_F(Sdk, CancelFillsTheAccountButAddsNoProperties) {
  login("A");
  Order order{};
  std::strcpy(order.cl_ord_id, "c1");
  ASSERT_EQ(0, vxi_cancel_orders(&order, 1));
  const auto sent = last_call("CancelOrders").request_as<core::api::Orders>();
  ASSERT_EQ(1, sent.data_size());
  EXPECT_EQ("A", sent.data(0).account_id());
  EXPECT_TRUE(sent.data(0).properties().empty());
}

struct AccountRuleCase {
  const char* name;
  // Null makes login keep the list it started with, which holds no accounts.
  const char* known;  // login text, null: no account known
  std::function<int()> call;
  const char* method;
};

void PrintTo(const AccountRuleCase& c, std::ostream* os) { *os << c.name; }

// Two orders, the second with no account; with two accounts or none known, the empty account
// cannot be filled, so the whole call is refused.
int place_two_one_without_account() {
  const std::string req = orders_of({order_of("A", "S1"), order_of("", "S2")}).SerializeAsString();
  // Sentinel values show that a refused call writes neither output.
  char* out = reinterpret_cast<char*>(0x1);
  int len = 77;
  const int code = vxi_place_order_pb(req.data(), static_cast<int>(req.size()), &out, &len);
  EXPECT_EQ(reinterpret_cast<char*>(0x1), out);
  EXPECT_EQ(77, len);
  return code;
}

int cancel_one_without_account() {
  const std::string req = orders_of({order_of("", "S2")}).SerializeAsString();
  return vxi_cancel_orders_pb(req.data(), static_cast<int>(req.size()));
}

// Close-all with an empty account while nothing is known is refused like the orders above.
int close_all_of_nobody() {
  Order* out = reinterpret_cast<Order*>(0x1);
  int n = 77;
  const int code = vxi_close_all_positions("", &out, &n);
  EXPECT_EQ(reinterpret_cast<Order*>(0x1), out);
  EXPECT_EQ(77, n);
  return code;
}

// Each case pairs a known-account setup with a call that leaves an account empty.
const AccountRuleCase kAccountRules[] = {
    {"PlaceWithTwoKnown", "A,B", place_two_one_without_account, "PlaceOrders"},
    {"PlaceWithNoneKnown", nullptr, place_two_one_without_account, "PlaceOrders"},
    {"CancelWithTwoKnown", "A,B", cancel_one_without_account, "CancelOrders"},
    {"CancelWithNoneKnown", nullptr, cancel_one_without_account, "CancelOrders"},
    {"CloseAllWithNoneKnown", nullptr, close_all_of_nobody, "CloseAllPositions"},
};

class AccountRule : public Sdk, public ::testing::WithParamInterface<AccountRuleCase> {};

TEST_P(AccountRule, Gives1020AndSendsNothing) {
  // login(nullptr) passes a null id list.
  login(GetParam().known);
  EXPECT_EQ(1020, GetParam().call());
  EXPECT_EQ(0u, term.call_count(GetParam().method));
}

INSTANTIATE_TEST_SUITE_P(Table, AccountRule, ::testing::ValuesIn(kAccountRules),
                         [](const auto& info) { return std::string(info.param.name); });

struct AccountListCase {
  const char* name;
  const char* known;
  const char* given;
  std::vector<std::string> sent;
};

void PrintTo(const AccountListCase& c, std::ostream* os) { *os << c.name; }

// Null or empty takes every known account; a given list is split at commas with empty items
// skipped, unlike login; with none known and none given, an empty list is sent.
const AccountListCase kAccountLists[] = {
    {"NullTakesAllKnown", "A,B", nullptr, {"A", "B"}},
    {"EmptyTakesAllKnown", "A,B", "", {"A", "B"}},
    {"GivenSkipsEmptyItems", "A", "a,,b", {"a", "b"}},
    {"NoneKnownNoneGiven", nullptr, nullptr, {}},
};

class CancelAll : public Sdk, public ::testing::WithParamInterface<AccountListCase> {};

TEST_P(CancelAll, NamesTheGivenOrEveryKnownAccount) {
  login(GetParam().known);
  ASSERT_EQ(0, vxi_cancel_all_orders(GetParam().given));
  EXPECT_EQ(GetParam().sent,
            list_of(last_call("CancelAllOrders").request_as<trade::api::CancelAllOrdersReq>().account_ids()));
}

INSTANTIATE_TEST_SUITE_P(Table, CancelAll, ::testing::ValuesIn(kAccountLists),
                         [](const auto& info) { return std::string(info.param.name); });

class CloseAll : public Sdk, public ::testing::WithParamInterface<AccountListCase> {};

TEST_P(CloseAll, NamesTheGivenOrEveryKnownAccountAndAnswersRecords) {
  login(GetParam().known);
  // The fake answers close-all with one order, close-1, which must come back as a record.
  core::api::Orders closing = orders_of({order_of("A", "SHSE.600000", "close-1")});
  term.set_default("CloseAllPositions", Outcome::reply(closing));
  Order* out = nullptr;
  int n = 0;
  ASSERT_EQ(0, vxi_close_all_positions(GetParam().given, &out, &n));
  EXPECT_EQ(GetParam().sent,
            list_of(last_call("CloseAllPositions").request_as<trade::api::CloseAllPositionsReq>().account_ids()));
  ASSERT_EQ(1, n);
  EXPECT_STREQ("close-1", out[0].cl_ord_id);
}

// Only the first three cases: for close-all, an empty account with nothing known is refused (see
// CloseAllWithNoneKnown) instead of sending an empty list.
INSTANTIATE_TEST_SUITE_P(Table, CloseAll, ::testing::ValuesIn(kAccountLists, kAccountLists + 3),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sdk, PlaceFailureGivesTheBufferAndZeroLength) {
  login("A");
  // A single scripted outcome: only the next PlaceOrders fails.
  term.script("PlaceOrders", Outcome::fail(StatusCode::DEADLINE_EXCEEDED, "late"));
  const std::string req = orders_of({order_of("A", "S")}).SerializeAsString();
  char* out = nullptr;
  int len = 5;
  // Unlike the refused calls, a failed place still points out at the buffer and sets the length to
  // 0.
  EXPECT_EQ(1022, vxi_place_order_pb(req.data(), static_cast<int>(req.size()), &out, &len));
  EXPECT_EQ(get_returnbuf(), out);
  EXPECT_EQ(0, len);
}

// ---- queries ----------------------------------------------------------------------

core::api::Cashes cashes_of(const std::string& account, int n) {
  core::api::Cashes cashes;
  for (int i = 0; i < n; ++i) {
    auto* cash = cashes.add_data();
    cash->set_account_id(account);
    cash->set_available(i);
  }
  return cashes;
}

TEST_F(Sdk, QueryRetriesFiveTimesAndTheFirstFailingAccountEndsEachAttempt) {
  login("A,B");
  // A always answers, while B fails with UNAVAILABLE on every call.
  term.set_account_answer("GetCash", "A", cashes_of("A", 1));
  term.set_account_outcome("GetCash", "B", Outcome::fail(StatusCode::UNAVAILABLE, "B is down"));
  // Sentinels show that a failed query writes neither output.
  Cash* out = reinterpret_cast<Cash*>(0x1);
  int n = 77;
  EXPECT_EQ(1013, vxi_get_cash(nullptr, &out, &n));
  EXPECT_EQ(reinterpret_cast<Cash*>(0x1), out);
  EXPECT_EQ(77, n);
  const auto calls = term.calls("GetCash");
  // Five attempts of A then B make 10 calls; each attempt stops at B, its first failing account.
  ASSERT_EQ(10u, calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(i % 2 == 0 ? "A" : "B", calls[i].request_as<trade::api::GetCashReq>().account_id()) << i;
  }
  // One error line per attempt, with status 14.
  EXPECT_EQ(5u, log_messages("ERROR", "GetCash: 14, B is down").size());
  // The retries reuse the first discovery.
  EXPECT_EQ(1u, term.call_count("GetServices"));
}

TEST_F(Sdk, QueryThatRecoversReturnsTheJoinedAnswerOfItsLastAttempt) {
  login("A,B");
  term.set_account_answer("GetCash", "A", cashes_of("A", 2));
  term.set_account_answer("GetCash", "B", cashes_of("B", 1));
  // The first GetCash succeeds, the second fails, and later calls fall back to the default
  // success.
  term.script("GetCash", {Outcome::ok(), Outcome::fail(StatusCode::INTERNAL, "hiccup")});
  Cash* out = nullptr;
  int n = 0;
  ASSERT_EQ(0, vxi_get_cash(nullptr, &out, &n));
  EXPECT_EQ(4u, term.call_count("GetCash"));  // A, B (failed), then A, B
  // Only the last attempt is returned: 2 items from A plus 1 from B make 3, not the 5 that keeping
  // the first attempt's A answer would give.
  ASSERT_EQ(3, n);
  EXPECT_STREQ("A", out[0].account_id);
  // out[1] is A's second item, whose available is 1.
  EXPECT_EQ(1.0, out[1].available);
  EXPECT_STREQ("B", out[2].account_id);
}

struct JoinCase {
  const char* method;
  std::function<void(FakeTerminal&, const std::string&)> answer;  // one item for the account
  std::function<int(std::vector<std::string>&)> call;             // the record form; item account ids
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.method; }

// Returns a setter that gives the fake a one-item answer tagged with the account, for that
// account's requests to method.
template <class Answer>
std::function<void(FakeTerminal&, const std::string&)> answer_with_account(const char* method) {
  return [method](FakeTerminal& term, const std::string& account) {
    Answer answer;
    answer.add_data()->set_account_id(account);
    term.set_account_answer(method, account, answer);
  };
}

// Collects account_id from the first n records so results of every record type compare the same
// way.
template <class Record>
std::vector<std::string> record_accounts(Record* records, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(records[i].account_id);
  return ids;
}

// Each call passes a null or empty account, so the known accounts are asked.
const JoinCase kJoins[] = {
    {"GetIntradayOrders", answer_with_account<core::api::Orders>("GetIntradayOrders"),
     [](std::vector<std::string>& ids) {
       Order* out;
       int n;
       const int code = vxi_get_orders(nullptr, nullptr, nullptr, &out, &n);
       if (code == 0) ids = record_accounts(out, n);
       return code;
     }},
    {"GetUnfinishedOrders", answer_with_account<core::api::Orders>("GetUnfinishedOrders"),
     [](std::vector<std::string>& ids) {
       Order* out;
       int n;
       const int code = vxi_get_unfinished_orders("", &out, &n);
       if (code == 0) ids = record_accounts(out, n);
       return code;
     }},
    {"GetCash", answer_with_account<core::api::Cashes>("GetCash"),
     [](std::vector<std::string>& ids) {
       Cash* out;
       int n;
       const int code = vxi_get_cash(nullptr, &out, &n);
       if (code == 0) ids = record_accounts(out, n);
       return code;
     }},
    {"GetPositions", answer_with_account<core::api::Positions>("GetPositions"),
     [](std::vector<std::string>& ids) {
       Position* out;
       int n;
       const int code = vxi_get_positions(nullptr, nullptr, 0, &out, &n);
       if (code == 0) ids = record_accounts(out, n);
       return code;
     }},
    {"GetIntradayExecrpts", answer_with_account<core::api::ExecRpts>("GetIntradayExecrpts"),
     [](std::vector<std::string>& ids) {
       ExecRpt* out;
       int n;
       const int code = vxi_get_execution_reports(nullptr, nullptr, 0, &out, &n);
       if (code == 0) ids = record_accounts(out, n);
       return code;
     }},
};

class QueryJoin : public Sdk, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(QueryJoin, AsksEveryKnownAccountInOrderAndJoinsTheAnswers) {
  // Answers are set in A, B, C order, but the joined answer follows the login order B, A, C.
  login("B,A,C");
  for (const char* account : {"A", "B", "C"}) GetParam().answer(term, account);
  std::vector<std::string> ids;
  ASSERT_EQ(0, GetParam().call(ids));
  EXPECT_EQ((std::vector<std::string>{"B", "A", "C"}), ids);
  EXPECT_EQ(3u, term.call_count(GetParam().method));
}

// Nothing is known and none is named: success with zero records and no call.
TEST_P(QueryJoin, WithNoAccountAnywhereMakesNoCallAndAnswersNothing) {
  login(nullptr);
  // Preset so the test can tell that a success with zero records overwrote it.
  std::vector<std::string> ids{"untouched"};
  ASSERT_EQ(0, GetParam().call(ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(0u, term.call_count(GetParam().method));
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryJoin, ::testing::ValuesIn(kJoins),
                         [](const auto& info) { return std::string(info.param.method); });

TEST_F(Sdk, QueryMessageFormWithNoAccountGivesAnEmptyAnswer) {
  login(nullptr);
  char* out = nullptr;
  int len = -1;
  // Message form with an empty request and no account: success with a zero length in the return
  // buffer.
  ASSERT_EQ(0, vxi_get_orders_pb("", 0, &out, &len));
  EXPECT_EQ(get_returnbuf(), out);
  EXPECT_EQ(0, len);
}

TEST_F(Sdk, PositionsAskTheNamedAccountAloneWithSymbolAndSide) {
  login("A,B");
  Position* out;
  int n;
  // Z is not known but is asked alone; symbol and side go straight into the request.
  ASSERT_EQ(0, vxi_get_positions("Z", "SHSE.600000", 2, &out, &n));
  ASSERT_EQ(1u, term.call_count("GetPositions"));
  const auto sent = last_call("GetPositions").request_as<trade::api::GetPositionsReq>();
  EXPECT_EQ("Z", sent.account_id());
  EXPECT_EQ("SHSE.600000", sent.symbol());
  EXPECT_EQ(2, sent.side());
}

// The parsed request's fields are copied into one request per known account, each with its own
// account_id.
TEST_F(Sdk, UnfinishedOrdersAndCashSendTheParsedRequestPerAccount) {
  login("A,B");
  trade::api::GetCashReq request;
  request.set_account_name("named");
  request.set_channel_id("ch");
  (*request.mutable_properties())["k"] = "v";
  const std::string req = request.SerializeAsString();
  char* out;
  int len;
  ASSERT_EQ(0, vxi_get_cash_pb(req.data(), static_cast<int>(req.size()), &out, &len));
  const auto calls = term.calls("GetCash");
  ASSERT_EQ(2u, calls.size());
  for (size_t i = 0; i < 2; ++i) {
    const auto sent = calls[i].request_as<trade::api::GetCashReq>();
    EXPECT_EQ(i == 0 ? "A" : "B", sent.account_id());
    EXPECT_EQ("named", sent.account_name());
    EXPECT_EQ("ch", sent.channel_id());
    EXPECT_EQ("v", sent.properties().at("k"));
  }
}

TEST_F(Sdk, RequestThatDoesNotParseGives1011WithoutACall) {
  login("A");
  char* out = reinterpret_cast<char*>(0x1);
  int len = 77;
  // Bytes that do not parse as the request give 1011 with no call sent and both outputs untouched.
  EXPECT_EQ(1011, vxi_get_cash_pb("\xff", 1, &out, &len));
  EXPECT_EQ(1011, vxi_place_order_pb("\x0a\x05", 2, &out, &len));
  EXPECT_EQ(reinterpret_cast<char*>(0x1), out);
  EXPECT_EQ(77, len);
  EXPECT_EQ(0u, term.call_count("GetCash"));
  EXPECT_EQ(0u, term.call_count("PlaceOrders"));
}

// Four orders of A: SA twice (c1 and c4), SB (c2) and SC (c3).
core::api::Orders intraday_orders() {
  return orders_of({order_of("A", "SA", "c1"), order_of("A", "SB", "c2"), order_of("A", "SC", "c3"),
                    order_of("A", "SA", "c4")});
}

struct OrderFilterCase {
  const char* name;
  const char* symbols;
  const char* cl_ord_ids;
  std::vector<std::string> expected;  // cl_ord_ids of the answer
};

void PrintTo(const OrderFilterCase& c, std::ostream* os) { *os << c.name; }

class OrderFilter : public Sdk, public ::testing::WithParamInterface<OrderFilterCase> {};

// Filters are applied locally: the request must equal, byte for byte, one that holds only the
// account id.
TEST_P(OrderFilter, ReturnsWhatWasAskedForButAsksForEverything) {
  login("A");
  term.set_account_answer("GetIntradayOrders", "A", intraday_orders());
  Order* out;
  int n;
  ASSERT_EQ(0, vxi_get_orders("A", GetParam().symbols, GetParam().cl_ord_ids, &out, &n));
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(out[i].cl_ord_id);
  EXPECT_EQ(GetParam().expected, got);

  const auto sent = last_call("GetIntradayOrders").request_as<trade::api::GetIntradayOrdersReq>();
  trade::api::GetIntradayOrdersReq expected;
  expected.set_account_id("A");
  EXPECT_EQ(expected.SerializeAsString(), sent.SerializeAsString());
}

// Empty items in the lists are skipped; the answer keeps the terminal's order whatever the id
// list's order; symbols and ids must both match; empty texts filter nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, OrderFilter,
    ::testing::Values(OrderFilterCase{"NoFilter", nullptr, nullptr, {"c1", "c2", "c3", "c4"}},
                      OrderFilterCase{"Symbols", "SA,,SB", nullptr, {"c1", "c2", "c4"}},
                      OrderFilterCase{"ClientIds", nullptr, "c3,c1", {"c1", "c3"}},
                      OrderFilterCase{"Both", "SA", "c2,c4", {"c4"}},
                      OrderFilterCase{"EmptyTexts", "", "", {"c1", "c2", "c3", "c4"}},
                      OrderFilterCase{"NothingMatches", "SZ", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message form filters by symbol SC to c3, copies account_name into the request and sends no
// client ids.
TEST_F(Sdk, OrdersMessageFormFiltersAndCopiesTheAccountName) {
  login("A");
  term.set_account_answer("GetIntradayOrders", "A", intraday_orders());
  trade::api::GetOrdersReq request;
  request.set_account_name("acc-name");
  request.add_symbols("SC");
  const std::string req = request.SerializeAsString();
  char* out;
  int len;
  ASSERT_EQ(0, vxi_get_orders_pb(req.data(), static_cast<int>(req.size()), &out, &len));
  core::api::Orders answer;
  ASSERT_TRUE(answer.ParseFromArray(out, len));
  ASSERT_EQ(1, answer.data_size());
  EXPECT_EQ("c3", answer.data(0).cl_ord_id());
  const auto sent = last_call("GetIntradayOrders").request_as<trade::api::GetIntradayOrdersReq>();
  EXPECT_EQ("A", sent.account_id());
  EXPECT_EQ("acc-name", sent.account_name());
  EXPECT_EQ(0, sent.cl_ord_ids_size());
}

struct ExecFilterCase {
  const char* name;
  const char* cl_ord_id;
  int exec_type;
  std::vector<std::string> expected;  // exec ids
};

void PrintTo(const ExecFilterCase& c, std::ostream* os) { *os << c.name; }

class ExecRptFilter : public Sdk, public ::testing::WithParamInterface<ExecFilterCase> {};

TEST_P(ExecRptFilter, ReturnsWhatWasAskedForButAsksForEverything) {
  login("A");
  core::api::ExecRpts rpts;
  // Three reports: e1 and e2 for c1, with types 15 and 1, and e3 for c2, with type 15.
  const std::tuple<const char*, const char*, int> items[] = {{"e1", "c1", 15}, {"e2", "c1", 1}, {"e3", "c2", 15}};
  for (const auto& item : items) {
    auto* rpt = rpts.add_data();
    rpt->set_account_id("A");
    rpt->set_exec_id(std::get<0>(item));
    rpt->set_cl_ord_id(std::get<1>(item));
    rpt->set_exec_type(std::get<2>(item));
  }
  term.set_account_answer("GetIntradayExecrpts", "A", rpts);
  ExecRpt* out;
  int n;
  ASSERT_EQ(0, vxi_get_execution_reports("A", GetParam().cl_ord_id, GetParam().exec_type, &out, &n));
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(out[i].exec_id);
  EXPECT_EQ(GetParam().expected, got);

  const auto sent = last_call("GetIntradayExecrpts").request_as<trade::api::GetIntradayExecrptsReq>();
  trade::api::GetIntradayExecrptsReq expected;
  expected.set_account_id("A");
  // As with orders, the filters never reach the request.
  EXPECT_EQ(expected.SerializeAsString(), sent.SerializeAsString());
}

// A null or empty id and exec_type 0 filter nothing; when both are given a report must match both,
// so only e1 remains.
INSTANTIATE_TEST_SUITE_P(Table, ExecRptFilter,
                         ::testing::Values(ExecFilterCase{"NoFilter", nullptr, 0, {"e1", "e2", "e3"}},
                                           ExecFilterCase{"ClientId", "c1", 0, {"e1", "e2"}},
                                           ExecFilterCase{"ExecType", "", 15, {"e1", "e3"}},
                                           ExecFilterCase{"Both", "c1", 15, {"e1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sdk, AccountStatusNamesTheGivenOrKnownAccountsAndConvertsTheAnswer) {
  // Nothing known, so the empty account below sends no ids at all.
  login(nullptr);
  core::api::AccountStatuses statuses;
  auto* status = statuses.add_data();
  status->set_account_id("A");
  // A carries state 3 and error 7 "broken"; B carries no status at all.
  status->mutable_status()->set_state(3);
  status->mutable_status()->mutable_error()->set_code(7);
  status->mutable_status()->mutable_error()->set_info("broken");
  statuses.add_data()->set_account_id("B");
  term.set_default("GetAccountStatuses", Outcome::reply(statuses));

  AccountStatus* out = nullptr;
  int n = 0;
  // An empty account with none known sends an empty id list.
  ASSERT_EQ(0, vxi_get_account_status("", &out, &n));
  EXPECT_EQ(0, last_call("GetAccountStatuses").request_as<tradegw::api::GetAccountStatusesReq>().account_ids_size());
  ASSERT_EQ(2, n);
  EXPECT_STREQ("A", out[0].account_id);
  EXPECT_EQ(3, out[0].state);
  EXPECT_EQ(7, out[0].error_code);
  EXPECT_STREQ("broken", out[0].error_msg);
  // B, which had no status, converts to state 0.
  EXPECT_EQ(0, out[1].state);

  // A given list skips empty items.
  ASSERT_EQ(0, vxi_get_account_status("a,,b", &out, &n));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}),
            list_of(last_call("GetAccountStatuses").request_as<tradegw::api::GetAccountStatusesReq>().account_ids()));
}

// Account ids travel as UTF-8 text: the record forms refuse one that is not
// with 1011 before anything is sent.
struct NotUtf8Case {
  const char* method;
  std::function<int(const char* account)> call;
};

void PrintTo(const NotUtf8Case& c, std::ostream* os) { *os << c.method; }

// Every record-form call that takes account text, each mapped to the method the fake would see.
const NotUtf8Case kNotUtf8Accounts[] = {
    {"GetIntradayOrders", [](const char* a) { Order* o; int n; return vxi_get_orders(a, nullptr, nullptr, &o, &n); }},
    {"GetUnfinishedOrders", [](const char* a) { Order* o; int n; return vxi_get_unfinished_orders(a, &o, &n); }},
    {"GetCash", [](const char* a) { Cash* o; int n; return vxi_get_cash(a, &o, &n); }},
    {"GetPositions", [](const char* a) { Position* o; int n; return vxi_get_positions(a, nullptr, 0, &o, &n); }},
    {"GetIntradayExecrpts",
     [](const char* a) { ExecRpt* o; int n; return vxi_get_execution_reports(a, nullptr, 0, &o, &n); }},
    {"CancelAllOrders", [](const char* a) { return vxi_cancel_all_orders(a); }},
    {"CloseAllPositions", [](const char* a) { Order* o; int n; return vxi_close_all_positions(a, &o, &n); }},
    {"GetAccountStatuses", [](const char* a) { AccountStatus* o; int n; return vxi_get_account_status(a, &o, &n); }},
};

class NotUtf8Account : public Sdk, public ::testing::WithParamInterface<NotUtf8Case> {};

TEST_P(NotUtf8Account, IsRefusedWith1011WithoutACall) {
  login("A");
  // The text is not valid UTF-8; each call refuses it with 1011 before sending.
  EXPECT_EQ(1011, GetParam().call("A\xff\xfe"));
  EXPECT_EQ(0u, term.call_count(GetParam().method));
}

INSTANTIATE_TEST_SUITE_P(Table, NotUtf8Account, ::testing::ValuesIn(kNotUtf8Accounts),
                         [](const auto& info) { return std::string(info.param.method); });

// Unlike the queries, account status is not retried: one call, its default code, and both outputs
// untouched.
TEST_F(Sdk, AccountStatusIsNotRetried) {
  login("A");
  term.set_default("GetAccountStatuses", Outcome::fail(StatusCode::UNAVAILABLE, "gw down"));
  char* out = reinterpret_cast<char*>(0x1);
  int len = 77;
  EXPECT_EQ(1019, vxi_get_account_status_pb("", 0, &out, &len));
  EXPECT_EQ(1u, term.call_count("GetAccountStatuses"));
  EXPECT_EQ(reinterpret_cast<char*>(0x1), out);
  EXPECT_EQ(77, len);
}

// ---- lengths, null pointers and the return buffer ----------------------------------

struct MessageCall {
  const char* method;
  // All four-argument message forms share this shape.
  int (*call)(const char*, int, char**, int*);
};

void PrintTo(const MessageCall& c, std::ostream* os) { *os << c.method; }

// Adapters give the cancel calls, which take no outputs, the same shape; the output arguments are
// ignored.
int cancel_orders_pb(const char* req, int len, char**, int*) { return vxi_cancel_orders_pb(req, len); }
int cancel_all_orders_pb(const char* req, int len, char**, int*) { return vxi_cancel_all_orders_pb(req, len); }

const MessageCall kMessageCalls[] = {
    {"PlaceOrders", vxi_place_order_pb},
    {"CancelOrders", cancel_orders_pb},
    {"CancelAllOrders", cancel_all_orders_pb},
    {"CloseAllPositions", vxi_close_all_positions_pb},
    {"GetIntradayOrders", vxi_get_orders_pb},
    {"GetUnfinishedOrders", vxi_get_unfinished_orders_pb},
    {"GetCash", vxi_get_cash_pb},
    {"GetPositions", vxi_get_positions_pb},
    {"GetIntradayExecrpts", vxi_get_execution_reports_pb},
    {"GetAccountStatuses", vxi_get_account_status_pb},
};

class MessageForm : public Sdk, public ::testing::WithParamInterface<MessageCall> {};

TEST_P(MessageForm, NegativeLengthOrMissingBytesGive1011AndSendNothing) {
  login("A");
  const std::string req = trade::api::GetCashReq().SerializeAsString();
  char* out = reinterpret_cast<char*>(0x1);
  int len = 77;
  // A negative length or null bytes with a non-zero length both give 1011, touch neither output
  // and send nothing.
  EXPECT_EQ(1011, GetParam().call("", -1, &out, &len));
  EXPECT_EQ(1011, GetParam().call(nullptr, 4, &out, &len));
  EXPECT_EQ(reinterpret_cast<char*>(0x1), out);
  EXPECT_EQ(77, len);
  EXPECT_EQ(0u, term.call_count(GetParam().method));
}

TEST_P(MessageForm, NullOutPointersAreNeverWritten) {
  login("A");
  // An empty request is valid for every call: A is the one known account.
  EXPECT_EQ(0, GetParam().call(nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(1u, term.call_count(GetParam().method));
}

INSTANTIATE_TEST_SUITE_P(Calls, MessageForm, ::testing::ValuesIn(kMessageCalls),
                         [](const auto& info) { return std::string(info.param.method); });

// Record forms with null outputs still make the call and return 0.
TEST_F(Sdk, RecordFormsWithNullOutPointersStillSucceed) {
  login("A");
  EXPECT_EQ(0, vxi_get_cash("A", nullptr, nullptr));
  EXPECT_EQ(0, vxi_get_orders("A", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, vxi_get_account_status("A", nullptr, nullptr));
  // Zero records from a null array are fine, but a null array with a count of 2 or 1 is refused
  // with 1011.
  EXPECT_EQ(0, vxi_place_order(nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(1011, vxi_place_order(nullptr, 2, 0, nullptr, nullptr));
  EXPECT_EQ(1011, vxi_cancel_orders(nullptr, 1));
}

TEST_F(Sdk, RecordsThatWouldOverrunTheReturnBufferAreRefused) {
  login("A");
  core::api::Orders many;
  // The number of whole Order records the return buffer holds.
  const size_t fit = kReturnBufLen / sizeof(Order);
  // <= makes fit + 1 orders, one more record than fits, while the serialised empty orders stay
  // small.
  for (size_t i = 0; i <= fit; ++i) many.add_data();
  term.set_account_answer("GetIntradayOrders", "A", many);

  char* bytes = nullptr;
  int len = 0;
  ASSERT_EQ(0, vxi_get_orders_pb("", 0, &bytes, &len));  // as bytes it fits
  // The message form returns the answer's full serialised size.
  EXPECT_EQ(static_cast<int>(many.ByteSizeLong()), len);

  Order* out = reinterpret_cast<Order*>(0x1);
  int n = 77;
  // The record form refuses the answer with 1013, touches neither output, and its extended text
  // mentions the return buffer.
  EXPECT_EQ(1013, vxi_get_orders("A", nullptr, nullptr, &out, &n));
  EXPECT_EQ(reinterpret_cast<Order*>(0x1), out);
  EXPECT_EQ(77, n);
  EXPECT_NE(std::string::npos, std::string(vxi_get_ext_errormsg()).find("return buffer"));
}

// Starts with the padding equal to the target and removes each overshoot caused by the tag and
// length bytes around it; because those lengths are varints that can shrink as the padding
// shrinks, the size is measured again until it is exact. Example: if the wrapping adds 6 bytes,
// the next pass pads bytes - 6.
core::api::Orders orders_of_size(size_t bytes) {
  // One order whose rejection text pads the serialized list to `bytes`.
  core::api::Orders orders;
  auto* order = orders.add_data();
  size_t pad = bytes;
  for (;;) {
    order->set_ord_rej_reason_detail(std::string(pad, 'x'));
    const size_t size = orders.ByteSizeLong();
    if (size == bytes) return orders;
    pad -= size - bytes;
  }
}

// ---- results of calls on several threads -------------------------------------

// One call for the thread's own account and symbol; true when it succeeded
// and its results are that thread's own, read at once.
struct ThreadCallCase {
  const char* name;
  // Takes the thread's own account and symbol and returns true only when the call succeeded and
  // its results match them.
  std::function<bool(const std::string& account, const std::string& symbol)> call;
};

void PrintTo(const ThreadCallCase& c, std::ostream* os) { *os << c.name; }

// The record form of place and of cash, plus the message form of place.
const ThreadCallCase kThreadCalls[] = {
    {"PlaceRecords",
     [](const std::string& account, const std::string& symbol) {
       // Zeroed first so the copied strings end inside their fields.
       Order order;
       std::memset(&order, 0, sizeof order);
       std::strcpy(order.symbol, symbol.c_str());
       std::strcpy(order.account_id, account.c_str());
       Order* out = nullptr;
       int count = 0;
       // Reads the result straight after the call, before this thread's next call can overwrite
       // its buffer.
       return vxi_place_order(&order, 1, 0, &out, &count) == 0 && count == 1 && symbol == out[0].symbol &&
              account == out[0].account_id;
     }},
    {"CashRecords",
     [](const std::string& account, const std::string&) {
       Cash* out = nullptr;
       int count = 0;
       return vxi_get_cash(account.c_str(), &out, &count) == 0 && count == 1 && account == out[0].account_id;
     }},
    {"PlaceMessage",
     [](const std::string& account, const std::string& symbol) {
       const std::string req = orders_of({order_of(account, symbol)}).SerializeAsString();
       char* out = nullptr;
       int len = 0;
       core::api::Orders answer;
       return vxi_place_order_pb(req.data(), static_cast<int>(req.size()), &out, &len) == 0 &&
              answer.ParseFromArray(out, len) && answer.data_size() == 1 && answer.data(0).symbol() == symbol &&
              answer.data(0).account_id() == account;
     }},
};

class ResultsOfThreads : public Sdk, public ::testing::WithParamInterface<ThreadCallCase> {};

TEST_P(ResultsOfThreads, AreEachCallersOwn) {
  // One account per thread, T0 through T3.
  const std::vector<std::string> accounts = {"T0", "T1", "T2", "T3"};
  login("T0,T1,T2,T3");
  for (const std::string& account : accounts) {
    core::api::Cashes cash;
    cash.add_data()->set_account_id(account);
    // Each account's cash answer carries its own id, so mixed results would show as a mismatch.
    term.set_account_answer("GetCash", account, cash);
  }
  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  // All threads stop together after 1.5 s.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < accounts.size(); ++i) {
    threads.emplace_back([&, i] {
      // Distinct symbols, SHSE.600000 through SHSE.600003, so placed orders from different threads
      // differ too.
      const std::string symbol = "SHSE.60000" + std::to_string(i);
      while (std::chrono::steady_clock::now() < end) {
        ++calls;
        if (!GetParam().call(accounts[i], symbol)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Any result that belonged to another thread counts here.
  EXPECT_EQ(0, wrong.load()) << "of " << calls.load() << " calls";
  // At least 100 calls, so the threads really overlapped.
  EXPECT_GT(calls.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(Table, ResultsOfThreads, ::testing::ValuesIn(kThreadCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SdkReturnBuffer, EachThreadHasItsOwnAndKeepsIt) {
  char* here = get_returnbuf();
  char* there = nullptr;
  // Another thread's buffer is a different address.
  std::thread([&] { there = get_returnbuf(); }).join();
  EXPECT_NE(here, there);
  // The same thread gets back the same pointer.
  EXPECT_EQ(here, get_returnbuf());
}

TEST(SdkReturnBuffer, GoesBackToTheSystemWhenItsThreadEnds) {
  // Threads one after the other, as a pool that renews its threads: each
  // one's buffer, written to its end, must be unmapped once the thread is
  // gone, not kept by the heap for later ones.
  const long page = sysconf(_SC_PAGESIZE);
  for (int round = 0; round < 3; ++round) {
    char* buffer = nullptr;
    std::thread([&] {
      buffer = get_returnbuf();
      // Writing the whole buffer makes its pages resident, so only unmapping can make them
      // disappear.
      std::memset(buffer, 1, kReturnBufLen);
    }).join();
    unsigned char resident = 0;
    // On Linux, mincore fails with ENOMEM when the range is not mapped: the buffer went back to
    // the system with its thread.
    EXPECT_EQ(-1, mincore(buffer, static_cast<size_t>(page), &resident)) << "round " << round << ": still mapped";
    EXPECT_EQ(ENOMEM, errno) << "round " << round;
  }
}

// A program's own thread-local object, made before its thread's first call,
// whose destructor makes one more call (a per-thread logger flushing a last
// query, say): the call is answered, and the buffer it was answered in still
// goes back when the thread ends. The threads run one after the other.
std::atomic<int> last_queries_answered{0};
// The buffer address that the destructor's call was answered in, or null.
std::atomic<char*> last_query_buffer{nullptr};

// Its destructor makes one more cash query for A and counts it when it answers one item for A.
struct LastQueryAtThreadEnd {
  ~LastQueryAtThreadEnd() {
    Cash* cash = nullptr;
    int n = 0;
    if (vxi_get_cash("A", &cash, &n) == 0 && n == 1 && std::strcmp(cash->account_id, "A") == 0) ++last_queries_answered;
    // Stored even when the call failed, so the check below sees a null pointer and skips it.
    last_query_buffer = reinterpret_cast<char*>(cash);
  }
};
// thread_local objects are destroyed in reverse order of construction, so anything made later by
// the thread's first library call is gone before this destructor runs.
thread_local LastQueryAtThreadEnd last_query;

TEST_F(Sdk, ACallFromAThreadLocalDestructorGivesItsBufferBackWithItsThread) {
  login("A");
  core::api::Cashes cash;
  cash.add_data()->set_account_id("A");
  term.set_account_answer("GetCash", "A", cash);
  const long page = sysconf(_SC_PAGESIZE);
  // 50 threads, run one after another.
  constexpr int kThreads = 50;
  int still_mapped = 0;
  for (int i = 0; i < kThreads; ++i) {
    // Cleared so a thread whose destructor never ran leaves nothing behind.
    last_query_buffer = nullptr;
    std::thread([] {
      (void)&last_query;  // made before the thread's first call
      Cash* out = nullptr;
      int n = 0;
      EXPECT_EQ(0, vxi_get_cash("A", &out, &n));
    }).join();
    unsigned char resident = 0;
    const auto address = reinterpret_cast<uintptr_t>(last_query_buffer.load());
    // Rounds down to the page start, e.g. with 4096-byte pages 0x7f001234 becomes 0x7f001000.
    void* first_page = reinterpret_cast<void*>(address & ~static_cast<uintptr_t>(page - 1));
    // Success means the page is still mapped after the thread ended.
    if (address != 0 && mincore(first_page, static_cast<size_t>(page), &resident) == 0) ++still_mapped;
  }
  // Every destructor's last query was answered.
  EXPECT_EQ(kThreads, last_queries_answered.load());
  // Another thread of the process may map a freed buffer's place before it
  // is looked at; a buffer kept for good stays with every thread.
  EXPECT_LE(still_mapped, 2) << "of " << kThreads << " threads' last buffers";
}

TEST_F(Sdk, JoinedAnswerLargerThanTheReturnBufferIsRefusedWithoutRetrying) {
  login("A,B");
  // 11 << 20 is 11 MiB per account; joined they make 22 MiB.
  term.set_account_answer("GetIntradayOrders", "A", orders_of_size(11 << 20));
  term.set_account_answer("GetIntradayOrders", "B", orders_of_size(11 << 20));
  char* out = reinterpret_cast<char*>(0x1);
  int len = 77;
  EXPECT_EQ(1013, vxi_get_orders_pb("", 0, &out, &len));
  EXPECT_EQ(reinterpret_cast<char*>(0x1), out);
  EXPECT_EQ(77, len);
  // Each account asked once: an answer too large for the buffer is not retried.
  EXPECT_EQ(2u, term.call_count("GetIntradayOrders"));
  EXPECT_EQ(1u, log_messages("ERROR", "GetIntradayOrders: the answer needs").size());
}

TEST_F(Sdk, AnswersUpToTheReturnBufferSizeAreAccepted) {
  login("A");
  // 15 << 20 is 15,728,640 bytes, returned whole.
  term.set_default("PlaceOrders", Outcome::reply(orders_of_size(15 << 20)));
  char* out = nullptr;
  int len = 0;
  const std::string req = orders_of({order_of("A", "S")}).SerializeAsString();
  ASSERT_EQ(0, vxi_place_order_pb(req.data(), static_cast<int>(req.size()), &out, &len));
  EXPECT_EQ(15 << 20, len);
}

TEST_F(Sdk, TheChannelsOwnSizeRefusalIsNotTakenForRateLimiting) {
  login("A");
  // The size shows in gRPC's refusal text and contains "429" on purpose.
  term.set_default("PlaceOrders", Outcome::reply(orders_of_size(21429000)));
  // The channel refuses the size with RESOURCE_EXHAUSTED (8); the text contains 429, but the code
  // is the default 1013, not 1023.
  EXPECT_EQ(1013, place_one_order());
  const std::string text = vxi_get_ext_errormsg();
  EXPECT_NE(std::string::npos, text.find("429")) << text;
  EXPECT_FALSE(log_messages("ERROR", "PlaceOrders: 8, ").empty());
}

// ---- keep-alive --------------------------------------------------------------------

TEST_F(Sdk, KeepAliveIsSilentUntilDiscoveryAndTheChannelThenCallsEverySecond) {
  vxi_set_token("tok");
  // The token has started keep-alive, but without discovery nothing is called.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(0, vxi_login("A"));
  // Even after discovery nothing is called until a call makes the channel.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(0u, term.call_count("GetAccountStatus"));

  // This call makes the channel, after which keep-alive calls follow.
  ASSERT_EQ(0, place_one_order());
  ASSERT_TRUE(term.wait_for_calls("GetAccountStatus", 3, 15s));
  const RecordedCall call = term.calls("GetAccountStatus").front();
  // An empty request body.
  EXPECT_EQ("", call.request);
  EXPECT_EQ((std::vector<std::string>{"bearer tok"}), call.metadata_values("authorization"));
  EXPECT_EQ((std::vector<std::string>{"vexotrade-3.0.2"}), call.metadata_values("sdk-version"));
  // Five headers, like the other calls.
  EXPECT_EQ(5u, call.metadata.size());
  // A 3 s deadline, seen through two clocks and a busy machine: the bounds
  // tell it from the 30 s of the order calls, nothing finer.
  ASSERT_TRUE(call.time_remaining.has_value());
  EXPECT_GT(*call.time_remaining, 1s);
  EXPECT_LT(*call.time_remaining, 4s);
}

TEST_F(Sdk, KeepAliveLogsAWarningPerFailedCall) {
  login("A");
  ASSERT_EQ(0, place_one_order());
  // A 10 s delay against keep-alive's short deadline makes each call fail with DEADLINE_EXCEEDED
  // (4).
  term.set_default("GetAccountStatus", Outcome::ok().after(10s));
  EXPECT_TRUE(vexotest::wait_for_log("WARN", "keepalive fail: 4, ", 8s));
  // Keep-alive failures only warn; the extended error text stays empty.
  EXPECT_STREQ("", vxi_get_ext_errormsg());
}

TEST_F(Sdk, KeepAliveSkipsAnUnprintableTokenWithoutShowingIt) {
  login("A");
  ASSERT_EQ(0, place_one_order());
  ASSERT_TRUE(term.wait_for_calls("GetAccountStatus", 1, 3s));
  // \x02 makes the token unprintable.
  vxi_set_token("SECRET\x02VALUE");
  EXPECT_TRUE(vexotest::wait_for_log("WARN", "keepalive skipped", 3s));
  const size_t calls = term.call_count("GetAccountStatus");
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(term.call_count("GetAccountStatus"), calls + 1);  // at most one already under way
  // The skip is warned once, not on every tick.
  EXPECT_EQ(1u, log_messages("WARN", "keepalive skipped").size());
  // Neither part of the token appears in any log line.
  EXPECT_FALSE(log_contains("SECRET"));
  EXPECT_FALSE(log_contains("VALUE"));
}

TEST(SdkKeepAlive, OnlyTheFirstTokenStartsTheThread) {
  // Without the fixture and before any token, no keep-alive exists.
  EXPECT_EQ(nullptr, g_pkeep_alive);
  // Even a null token starts the thread, with an empty authorization.
  EXPECT_EQ(0, vxi_set_token(nullptr));
  CKeepAlive* first = g_pkeep_alive;
  EXPECT_NE(nullptr, first);
  EXPECT_EQ("", g_config.authorization());
  // A second token replaces the authorization but starts no second thread.
  EXPECT_EQ(0, vxi_set_token("t"));
  EXPECT_EQ(first, g_pkeep_alive);
  EXPECT_EQ("bearer t", g_config.authorization());
  // An empty token still gets the "bearer " prefix.
  EXPECT_EQ(0, vxi_set_token(""));
  EXPECT_EQ("bearer ", g_config.authorization());
}

TEST(SdkKeepAlive, AKeepAliveThatCannotBeStartedFailsTheCallAndTheNextTriesAgain) {
  // Test helpers make one thread creation fail, picked out by the thread routine of a throwaway
  // std::thread.
  vexotest::fail_thread_creation(vexotest::thread_routine_of([] { std::thread([] {}).join(); }));
  // The token is stored all the same, while the call returns -1 and logs that keep-alive did not
  // start.
  EXPECT_EQ(-1, vxi_set_token("t"));
  EXPECT_EQ(1, vexotest::failed_thread_creations());
  EXPECT_EQ(nullptr, g_pkeep_alive);
  EXPECT_EQ("bearer t", g_config.authorization());
  EXPECT_EQ(1u, log_messages("ERROR", "keepalive thread not started: ").size());
  // The next token call tries again and starts it.
  EXPECT_EQ(0, vxi_set_token("t"));
  EXPECT_NE(nullptr, g_pkeep_alive);
}

// ---- the token in logs, and exit while working -------------------------------------

TEST_F(Sdk, TheTokenNeverReachesTheLog) {
  const char* token = "TOPSECRET-4711";
  vxi_set_token(token);
  // A single scripted refusal: only the first discovery is refused.
  term.script("GetServices", Outcome::fail(StatusCode::UNAUTHENTICATED, "refused"));
  EXPECT_EQ(1000, vxi_login("A"));
  // The next discovery takes the default success.
  ASSERT_EQ(0, vxi_login("A"));
  term.set_default("PlaceOrders", Outcome::fail(StatusCode::UNAUTHENTICATED, "refused"));
  EXPECT_EQ(1000, place_one_order());
  term.set_default("GetAccountStatus", Outcome::fail(StatusCode::UNAUTHENTICATED, "refused"));
  // Keep-alive sees the refusal too, as status 16.
  EXPECT_TRUE(vexotest::wait_for_log("WARN", "keepalive fail: 16, ", 4s));
  // An unprintable token: the call refuses it locally with 1000.
  vxi_set_token("TOPSECRET\x01");
  EXPECT_EQ(1000, place_one_order());
  // In all these failures no log line carries the token.
  EXPECT_FALSE(log_contains("TOPSECRET"));
}

TEST_F(Sdk, ExitingWhileCallsAreUnderWayDoesNotCrash) {
  // The threadsafe style runs the death statement in a fresh run of the binary, which matters
  // because the parent already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child leaves four detached threads looping over queries and version changes against 200 ms
  // answers, then exits while calls are in flight; exit code 0 is expected, with any output.
  EXPECT_EXIT(
      {
        login("A");
        place_one_order();
        term.set_default("GetCash", Outcome::ok().after(200ms));
        term.set_default("GetAccountStatus", Outcome::ok().after(200ms));
        for (int i = 0; i < 4; ++i) {
          std::thread([] {
            for (;;) {
              Cash* out;
              int n;
              vxi_get_cash("A", &out, &n);
              vxi_set_version("5.0", "c", nullptr, nullptr);
            }
          }).detach();
        }
        std::this_thread::sleep_for(1500ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- a whole session, as a C++ strategy program makes it ----------------------------

TEST_F(Sdk, WholeSessionPlacesCancelsClosesAndQueries) {
  core::api::Cashes cash;
  cash.add_data()->set_account_id("S1");
  term.set_account_answer("GetCash", "S1", cash);
  // Version "3.0.10" for language "c++", with no OS given.
  vxi_set_version("3.0.10", "c++", nullptr, nullptr);
  vxi_set_token("session");
  ASSERT_EQ(0, vxi_login("S1"));

  Order order{};
  std::strcpy(order.symbol, "SHSE.600000");
  order.volume = 200;
  Order* placed = nullptr;
  int n = 0;
  ASSERT_EQ(0, vxi_place_order(&order, 1, 0, &placed, &n));
  ASSERT_EQ(1, n);
  // Copied out, because the next call reuses the return buffer that placed points into.
  Order mine = placed[0];
  EXPECT_EQ(0, vxi_cancel_orders(&mine, 1));
  EXPECT_EQ(0, vxi_cancel_all_orders(nullptr));
  Order* closed;
  EXPECT_EQ(0, vxi_close_all_positions(nullptr, &closed, &n));
  Order* orders;
  EXPECT_EQ(0, vxi_get_orders(nullptr, nullptr, nullptr, &orders, &n));
  EXPECT_EQ(0, vxi_get_unfinished_orders(nullptr, &orders, &n));
  Cash* cashes;
  EXPECT_EQ(0, vxi_get_cash(nullptr, &cashes, &n));
  // The fake's one-item cash answer for S1.
  EXPECT_EQ(1, n);
  Position* positions;
  EXPECT_EQ(0, vxi_get_positions(nullptr, nullptr, 0, &positions, &n));
  ExecRpt* rpts;
  EXPECT_EQ(0, vxi_get_execution_reports(nullptr, nullptr, 0, &rpts, &n));
  AccountStatus* statuses;
  EXPECT_EQ(0, vxi_get_account_status(nullptr, &statuses, &n));

  const auto cancelled = last_call("CancelOrders").request_as<core::api::Orders>();
  ASSERT_EQ(1, cancelled.data_size());
  // The cancel sent the client order id the place answered with.
  EXPECT_EQ(mine.cl_ord_id, cancelled.data(0).cl_ord_id());
  for (const char* method : {"PlaceOrders", "CancelOrders", "CancelAllOrders", "CloseAllPositions",
                             "GetIntradayOrders", "GetUnfinishedOrders", "GetCash", "GetPositions",
                             "GetIntradayExecrpts", "GetAccountStatuses"}) {
    // Each method reached the fake exactly once, and each carried sdk-lang "c++".
    EXPECT_EQ(1u, term.call_count(method)) << method;
    EXPECT_EQ((std::vector<std::string>{"c++"}), last_call(method).metadata_values("sdk-lang")) << method;
  }
  // The only errors logged are for the missing subscription service.
  for (const std::string& error : log_messages("ERROR", "")) {
    EXPECT_EQ("term-serv-sub is not found!", error);  // the fake announces no broker
  }
}

}  // namespace
