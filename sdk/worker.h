// The library's deferred work: MQTT reconnection attempts and the user's
// periodic "timer" events, on one Asio event loop that one detached thread
// runs while the library is started.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

class CWorker {
 public:
  CWorker();
  CWorker(const CWorker&) = delete;
  CWorker& operator=(const CWorker&) = delete;

  // Makes sure exactly one thread runs the loop. When one already does,
  // nothing happens. When a stopped loop's thread is still finishing its
  // handler, waits for it before the loop's stopped state is cleared: a
  // reset under a running thread would leave that thread running on.
  void start();
  // Runs the loop on the calling thread until stop(); an exception thrown by
  // a handler is logged and the loop goes on.
  void run();
  // Stops the loop; every thread running it returns. Scheduled handlers and
  // timers stay scheduled for the next start().
  void stop();
  boost::asio::io_service& get_ioservice() { return service; }

  // Adds one periodic "timer" event every `interval` ms. An interval of 0 or
  // less is refused with a WARN: it would expire continuously and flood the
  // queue.
  void set_timer(int interval);
  void handler_timer(boost::asio::deadline_timer* timer, int interval, const boost::system::error_code& ec);

  // A 5-second timer that only re-arms itself; nothing starts it.
  void start_strategy_status();
  void handler_strategy_status(boost::asio::deadline_timer* timer, const boost::system::error_code& ec);

  // Number of threads inside run() right now.
  int running_threads();

 private:
  // Sets a user timer to expire `interval` ms from now, then handler_timer.
  void arm_timer(boost::asio::deadline_timer* timer, int interval);

  boost::asio::io_service service;
  boost::asio::io_service::work work;

  boost::mutex threads_mutex;
  boost::condition_variable_any threads_done;
  int threads = 0;        // threads inside run()
  bool stopping = false;  // stop() seen since the last start()
};

// Never destroyed, like the queue: a detached loop thread may be inside
// run() while the process exits.
extern CWorker& g_work;

// The "timer" payload: the interval in decimal, "|", `now` in whole seconds.
// Writes at most `size` bytes (NUL included); returns the text's length.
int format_timer_payload(char* out, size_t size, int interval, long long now);
