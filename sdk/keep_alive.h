// Background thread that keeps the connection to the trading endpoint in use.
#pragma once

class CKeepAlive {
 public:
  // Starts the detached thread that runs run(); returns at once. Throws
  // std::system_error when no thread can be started.
  void start();
  // The thread's body: once a second, when discovery has succeeded and the
  // trading channel exists, calls GetAccountStatus with a 3-second deadline.
  // Never returns.
  void run();
};

// Made and started by the first vxi_set_token; never freed.
extern CKeepAlive* g_pkeep_alive;

// Starts the keep-alive thread unless it already runs. A start that fails is
// logged and tried again by the next call.
void start_keep_alive_once();

int MySleep(int ms);
