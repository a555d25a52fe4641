// A program that leaves while its own event callback is still running, or
// from inside the callback: exit must wait (a bounded time) for a callback in
// progress before the program's static objects are destroyed, and must not
// wait for the callback that called exit itself.
//   exit_callback_client MODE DISCOVERY_ADDR ACCOUNT
// MODE:
//   c-busy    a C callback fills a global container for a while; main returns
//             as soon as it has begun.
//   cxx-busy  the same in an event method of a vexotrade::Trade receiver
//             that lives as long as the program.
//   c-exit    the C callback calls exit(5); prints "exiting" first.
// Exit code 0 (5 for c-exit) unless the start failed (2), the callback never
// ran (3) or the arguments are wrong (64).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "vexotrade.h"
#include "vexotrade_csdk.h"

namespace {

std::atomic<bool> callback_began{false};

// Fills `into` for about 600 ms.
void keep_busy(std::map<int, std::string>& into) {
  callback_began = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) into[i % 4096] = std::string(64, 'x');
}

class BusyReceiver : public vexotrade::Trade {
 public:
  void on_trade_data_connected() override;
};

// A static object of the program, made after the receiver: exit destroys it
// first, so a callback still running then would write into freed memory.
std::map<int, std::string>& filled() {
  static std::map<int, std::string> container;
  return container;
}

void BusyReceiver::on_trade_data_connected() { keep_busy(filled()); }

void busy_callback(const char* type, void*, int) {
  if (std::strcmp(type, "timer") == 0 && !callback_began.exchange(true)) keep_busy(filled());
}

void exiting_callback(const char* type, void*, int) {
  if (std::strcmp(type, "timer") != 0) return;
  std::printf("exiting\n");
  std::fflush(stdout);
  std::exit(5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string mode = argv[1];
  vxi_set_serv_addr(argv[2]);
  vxi_set_token("tok");
  if (mode == "cxx-busy") {
    // Made before the start and never destroyed before exit: the program's
    // receiver for its whole life.
    static BusyReceiver receiver;
    (void)receiver;
  } else if (mode == "c-busy") {
    vxi_set_event_callback(busy_callback);
  } else if (mode == "c-exit") {
    vxi_set_event_callback(exiting_callback);
  } else {
    return 64;
  }
  filled();
  if (vxi_login(argv[3]) != 0 || vxi_start() != 0) return 2;
  vxi_set_timer(20);
  for (int i = 0; i < 500 && !callback_began; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!callback_began) return 3;
  return 0;
}
