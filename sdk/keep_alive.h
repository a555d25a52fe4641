// Background thread that keeps the connection to the trading endpoint in use.
#pragma once

#include <atomic>
#include <memory>

#include "trade.service.grpc.pb.h"

class CKeepAlive {
 public:
  // Starts the detached thread that runs run(); returns at once. Throws
  // std::system_error when no thread can be started.
  void start();
  // The thread's body: once a second, when discovery has succeeded and the
  // trading channel exists, calls GetAccountStatus with a 3-second deadline.
  // Returns only after stop().
  void run();
  // Ends run() after its current beat; called when the process exits.
  void stop();

 private:
  void beat(std::unique_ptr<trade::api::TradeService::Stub>& stub, bool& token_warned);

  std::atomic<bool> stopped_{false};
};

// Made and started by the first vxi_set_token; never freed.
extern CKeepAlive* g_pkeep_alive;

// Starts the keep-alive thread unless it already runs: false when it could
// not be started (logged; the next call tries again).
bool start_keep_alive_once();

int MySleep(int ms);
