// The live side where memory runs out, against a real mosquitto started by
// each test and the fake terminal for discovery. Every test case runs in its
// own process: library state is process-wide.
#include "alloc_failure.h"
#include "fake_terminal.h"
#include "live_connection.h"
#include "live_queue.h"
#include "mosquitto_broker.h"
#include "sdk_test_util.h"
#include "vexotrade_csdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Scheduling the next attempt allocates: the handler posted at once, or the
// timer of one a second later and its wait. It runs in the MQTT library's
// callbacks, which no exception may unwind: where memory runs out, the
// failure is logged, nothing it made is kept, no attempt stays claimed, and
// the next start connects. The test's thread stands in for the MQTT
// library's, after a failed attempt.
struct ScheduleCase {
  const char* name;
  int delay_seconds;
  int allocations_before;  // made before the one that fails
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class UnschedulableAttempt : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(UnschedulableAttempt, IsLoggedAndTheNextStartConnects) {
  vexotest::Broker broker;
  broker.stop();
  vexotest::FakeTerminal::Options options;
  options.broker_address = broker.address();
  vexotest::FakeTerminal terminal(options);
  vxi_set_serv_addr(terminal.address().c_str());
  vxi_set_token("tok");
  ASSERT_EQ(vxi_login("A"), 0);
  const size_t before = g_message_queue.size();
  ASSERT_EQ(vxi_connect(), 0);  // refused at once: nothing listens
  for (int i = 0; i < 50 && g_message_queue.size() == before; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(g_message_queue.size(), before) << "the attempt has not failed";
  std::this_thread::sleep_for(200ms);  // its failure has scheduled the next

  vexotest::fail_allocations(1, GetParam().allocations_before);
  EXPECT_NO_THROW(start_to_connect(current_mqtt_client(), GetParam().delay_seconds));
  vexotest::fail_allocations(0);
  ASSERT_EQ(vexotest::failed_allocations(), 1) << "the scheduling made fewer allocations";
  EXPECT_FALSE(vexotest::log_messages("ERROR", "reconnection: unexpected failure").empty());

  broker.start();
  EXPECT_EQ(vxi_start(), 0);
  vxi_stop();
  // Destroyed before the exit, so that the AddressSanitizer build's leak
  // check sees only what was lost.
  for (int i = 0; i < 50 && mqtt_clients_alive() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mqtt_clients_alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(LiveConnection, UnschedulableAttempt,
                         ::testing::Values(ScheduleCase{"AtOnce", 0, 0}, ScheduleCase{"ASecondLater", 1, 0},
                                           ScheduleCase{"ASecondLaterOnceItsTimerIsMade", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
