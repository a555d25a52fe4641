// Process exit while the library is at work: programs that return from main
// (or call exit) while library threads log, the keep-alive fails, or an event
// callback runs, must end with their own exit code, never a crash or a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "account.pb.h"
#include "child_process.h"
#include "fake_terminal.h"
#include "mosquitto_broker.h"

namespace {

using std::chrono::milliseconds;
using vexotest::Child;
using vexotest::describe_status;

constexpr milliseconds kExitLimit{15000};

vexotest::FakeTerminal::Options announcing(const vexotest::Broker& broker) {
  vexotest::FakeTerminal::Options options;
  options.broker_address = broker.address();
  return options;
}

// A fake terminal that answers account "A"'s cash with one record.
struct CashTerminal {
  CashTerminal() {
    core::api::Cashes cash;
    cash.add_data()->set_account_id("A");
    term.set_account_answer("GetCash", "A", cash);
  }
  vexotest::FakeTerminal term;
};

// A mosquitto broker and a fake terminal whose discovery names it.
struct BrokerAndTerminal {
  vexotest::Broker broker;
  vexotest::FakeTerminal term{announcing(broker)};
};

TEST(Exit, WhileAThreadLogsInAgainAndAgain) {
  // Discovery against a closed port fails at once and logs an ERROR line each
  // time, so the thread is nearly always inside the logger when main returns.
  for (int run = 0; run < 20; ++run) {
    const int sleep_ms = 100 + (run * 47) % 300;
    Child child({EXIT_C_CLIENT, "login-loop", std::to_string(sleep_ms)});
    const int status = child.wait(kExitLimit);
    EXPECT_EQ("exit 0", describe_status(status)) << "run " << run << ", main returned after " << sleep_ms << " ms";
  }
}

TEST(Exit, WhileTheKeepAliveFailsWithASlowTeardown) {
  for (int run = 0; run < 10; ++run) {
    vexotest::FakeTerminal term;
    Child child({EXIT_C_CLIENT, "keepalive", term.address()});
    ASSERT_EQ("ready", child.read_line(milliseconds(10000))) << "run " << run;
    term.shutdown();  // from now on every keep-alive beat fails and logs
    child.write_line("go");
    ASSERT_EQ("leaving", child.read_line(milliseconds(10000))) << "run " << run;
    // The child's last output waits for us: its exit ends only once we read,
    // well after the libraries' teardown, with the keep-alive still beating.
    const milliseconds teardown(1000 + run * 50);
    std::this_thread::sleep_for(teardown);
    child.drain(kExitLimit);
    const int status = child.wait(kExitLimit);
    EXPECT_EQ("exit 0", describe_status(status)) << "run " << run << ", teardown " << teardown.count() << " ms";
  }
}

TEST(Exit, ACallFromAnExitHandlerStillHasItsReturnBuffer) {
  // The main thread's thread-local objects go before the program's atexit
  // handlers run; a query made there must still find a buffer to answer in.
  const CashTerminal cash;
  Child child({EXIT_C_CLIENT, "query-at-exit", cash.term.address()});
  EXPECT_EQ("at exit: 0 1", child.read_line(milliseconds(10000)));
  EXPECT_EQ("exit 0", describe_status(child.wait(kExitLimit)));
}

TEST(Exit, WhileAThreadStopsAndStartsAgainAndAgain) {
  // Main returns while a start is under way: what the start reads (the MQTT
  // client id among it) must outlive it, or the start must not begin.
  const BrokerAndTerminal live;
  for (int run = 0; run < 20; ++run) {
    const int sleep_ms = 100 + (run * 173) % 400;
    Child child({EXIT_C_CLIENT, "restart-loop", live.term.address(), std::to_string(sleep_ms)});
    const int status = child.wait(kExitLimit);
    EXPECT_EQ("exit 0", describe_status(status)) << "run " << run << ", main returned after " << sleep_ms << " ms";
  }
}

// A result the main thread got is read after main returned, by the
// program's own exit-time code: its buffer must still be there.
class ResultAtExit : public ::testing::TestWithParam<const char*> {};

TEST_P(ResultAtExit, IsStillReadable) {
  const CashTerminal cash;
  Child child({EXIT_RESULT_CLIENT, GetParam(), cash.term.address()});
  EXPECT_EQ("kept: A", child.read_line(milliseconds(10000)));
  EXPECT_EQ("exit 0", describe_status(child.wait(kExitLimit)));
}

INSTANTIATE_TEST_SUITE_P(ReadBy, ResultAtExit, ::testing::Values("atexit", "static"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "atexit" ? "AtexitHandler" : "StaticDestructor";
                         });

class ExitDuringCallback : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitDuringCallback, WaitsForTheCallbackBeforeTheProgramsStaticsGo) {
  const BrokerAndTerminal live;
  for (int run = 0; run < 3; ++run) {
    Child child({EXIT_CALLBACK_CLIENT, GetParam(), live.term.address(), "A"});
    EXPECT_EQ("exit 0", describe_status(child.wait(kExitLimit))) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, ExitDuringCallback, ::testing::Values("c-busy", "cxx-busy"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "c-busy" ? "CCallback" : "CxxReceiver";
                         });

TEST(Exit, CalledFromACallbackDoesNotWaitForThatCallback) {
  const BrokerAndTerminal live;
  Child child({EXIT_CALLBACK_CLIENT, "c-exit", live.term.address(), "A"});
  ASSERT_EQ("exiting", child.read_line(milliseconds(10000)));
  // Exit waits up to two seconds for callbacks in progress; waiting for the
  // one that called exit would always take the whole two seconds.
  EXPECT_EQ("exit 5", describe_status(child.wait(milliseconds(1500))));
}

}  // namespace
