// A plain C strategy program, run as a process of its own against the fake
// terminal: the C interface must be usable from C, end to end.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "common.pb.h"
#include "fake_terminal.h"
#include "trade.service.pb.h"

// Passed to posix_spawn so the C program inherits this test's environment.
extern char** environ;

namespace {

TEST(CClient, LogsInPlacesCancelsClosesAndQueries) {
  vexotest::FakeTerminal term;
  core::api::Cashes cash;
  cash.add_data()->set_account_id("C1");
  cash.mutable_data(0)->set_available(1000.0);
  // This cash answer matches what the C program checks: one record for C1 with 1000 available.
  term.set_account_answer("GetCash", "C1", cash);

  const std::string address = term.address();
  // argv must end with a null pointer; SDK_C_CLIENT is both the path spawned and argv[0].
  char* argv[] = {const_cast<char*>(SDK_C_CLIENT), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, SDK_C_CLIENT, nullptr, nullptr, argv, environ));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Fails if the child died from a signal rather than exiting; the exit status is meaningful only
  // after this.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  // Every call the C program made must carry the token and version it set, each sent exactly once.
  for (const char* method : {"PlaceOrders", "CancelOrders", "CancelAllOrders", "CloseAllPositions",
                             "GetIntradayOrders", "GetUnfinishedOrders", "GetCash", "GetPositions",
                             "GetIntradayExecrpts", "GetAccountStatuses"}) {
    ASSERT_LE(1u, term.call_count(method)) << method;
    const auto call = term.calls(method).front();
    EXPECT_EQ((std::vector<std::string>{"bearer c-token"}), call.metadata_values("authorization")) << method;
    EXPECT_EQ((std::vector<std::string>{"vexotrade-c-client-1"}), call.metadata_values("sdk-version")) << method;
  }
  const auto placed = term.calls("PlaceOrders").front().request_as<core::api::Orders>();
  ASSERT_EQ(1, placed.data_size());
  EXPECT_EQ("C1", placed.data(0).account_id());
  // These properties are added by the library; the C program never sets them.
  EXPECT_EQ("VEXOLAB", placed.data(0).properties().at("origin_product"));
  EXPECT_EQ("API", placed.data(0).properties().at("origin_module"));
  const auto cancelled = term.calls("CancelOrders").front().request_as<core::api::Orders>();
  ASSERT_EQ(1, cancelled.data_size());
  // The C program cancels the order it got back from placing it, so the fake's first assigned id
  // must return unchanged.
  EXPECT_EQ("fake-cl-1", cancelled.data(0).cl_ord_id());
  const auto closing = term.calls("CloseAllPositions").front().request_as<trade::api::CloseAllPositionsReq>();
  // Called with an empty account, yet the request still carries one account id.
  EXPECT_EQ(1, closing.account_ids_size());
}

}  // namespace
