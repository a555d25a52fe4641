/*
 * Runs the library's deferred work on one Asio loop. start() launches a detached thread that stays
 * in run() until stop(). threads_mutex guards the thread count and the stopping flag, so a restart
 * waits for a thread that is still leaving the loop. User timers are heap objects that re-arm from
 * their own handler and post a "timer" live message on each expiry.
 */
#include "worker.h"

#include "errors.h"
#include "live_queue.h"
#include "log.h"
#include "vexotrade_csdk.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <cstdio>
#include <ctime>
#include <exception>

CWorker& g_work = *new CWorker();

// Holding work keeps service.run() from returning while no handler is queued, so the thread stays
// until stop().
CWorker::CWorker() : work(service) {}

void CWorker::start() {
  boost::unique_lock<boost::mutex> lock(threads_mutex);
  if (threads > 0 && !stopping) return;  // already running: one thread at a time
  while (threads > 0) threads_done.wait(lock);
  // Only reached with threads at 0, so the old thread has already decremented in run() and the
  // reset below cannot race it.
  stopping = false;
  // Clears the stopped state that stop() left; without it the new thread's run() would return at
  // once.
  service.reset();
  ++threads;
  try {
    boost::thread([this] { run(); }).detach();
  } catch (...) {
    --threads;
    throw;
  }
}

void CWorker::run() {
  // A handler that throws costs its own work, not the loop.
  bool finished = false;
  // service.run() is entered again each time contain_exceptions gives back its fallback false
  // instead of the lambda's true.
  while (!finished) finished = contain_exceptions("worker handler", false, [this] {
    service.run();
    return true;
  });
  boost::lock_guard<boost::mutex> lock(threads_mutex);
  --threads;
  threads_done.notify_all();
}

void CWorker::stop() {
  boost::lock_guard<boost::mutex> lock(threads_mutex);
  stopping = true;
  service.stop();
}

int CWorker::running_threads() {
  boost::lock_guard<boost::mutex> lock(threads_mutex);
  return threads;
}

void CWorker::set_timer(int interval) {
  if (interval <= 0) {
    VEXO_LOG_WARN("vxi_set_timer: interval " << interval << " ms ignored, it must be positive");
    return;
  }
  // Lives as long as the loop: user timers are never removed.
  arm_timer(new boost::asio::deadline_timer(service), interval);
}

void CWorker::arm_timer(boost::asio::deadline_timer* timer, int interval) {
  timer->expires_from_now(boost::posix_time::milliseconds(interval));
  timer->async_wait([this, timer, interval](const boost::system::error_code& ec) { handler_timer(timer, interval, ec); });
}

int format_timer_payload(char* out, size_t size, int interval, long long now) {
  int n = std::snprintf(out, size, "%d|%lld", interval, now);
  if (n < 0) return 0;
  // snprintf reports the untruncated length, so it is clamped to size - 1: with size 4, interval
  // 1000 and now 5, "1000|5" gives n 6 and a result of 3.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

void CWorker::handler_timer(boost::asio::deadline_timer* timer, int interval, const boost::system::error_code&) {
  char payload[64] = {0};
  int len = format_timer_payload(payload, sizeof payload, interval, static_cast<long long>(std::time(nullptr)));
  post_back_single_live_message("timer", payload, len);
  // Counted from now, not from the last expiry.
  arm_timer(timer, interval);
}

void CWorker::start_strategy_status() { handler_strategy_status(new boost::asio::deadline_timer(service), {}); }

void CWorker::handler_strategy_status(boost::asio::deadline_timer* timer, const boost::system::error_code&) {
  timer->expires_from_now(boost::posix_time::seconds(5));
  timer->async_wait([this, timer](const boost::system::error_code& ec) { handler_strategy_status(timer, ec); });
}

extern "C" void vxi_set_timer(int interval_ms) {
  vxi_guard_void("vxi_set_timer", [&] { g_work.set_timer(interval_ms); });
}
