#include "live.h"

#include "account.pb.h"
#include "common.pb.h"
#include "config.h"
#include "errors.h"
#include "exit_gate.h"
#include "live_connection.h"
#include "log.h"
#include "poll_interrupt.h"
#include "record_convert.h"
#include "vexocsdk.h"
#include "vexotrade_csdk.h"
#include "worker.h"

#include <boost/chrono.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

std::atomic<bool> g_running{true};
bool g_isstarting = false;
int32_t g_result_start = -1;
// Never destroyed: an MQTT thread may report an outcome while the process
// exits.
boost::mutex& g_monitor_start = *new boost::mutex;
boost::condition_variable_any& g_condition_start = *new boost::condition_variable_any;

namespace {

// Guarded by g_monitor_start: set when this start's outcome has arrived, so
// that an early outcome is kept and a spurious wake-up is told apart.
bool start_reported = false;
// Guarded by g_monitor_start: the round whose success (that of every round
// up to it) is the waiting start's, none before it knows; and the most
// rounds a reported success covered.
uint64_t start_ticket = std::numeric_limits<uint64_t>::max();
uint64_t rounds_covered = 0;
// Guarded by g_monitor_start: the failures numbered above the mark are the
// waiting start's own (see start_failure_mark), none until it has its
// attempt; and the highest number reported, for a failure reported before
// the start set its mark.
uint64_t start_mark = std::numeric_limits<uint64_t>::max();
uint64_t latest_failure = 0;

using Deadline = std::chrono::steady_clock::time_point;

// Every stop counts one more (under g_monitor_start); a run loop polls only
// while the count is the one it started under, so a stop ends exactly the
// loops before it and never a later start's, and a start that a stop
// overtook fails instead of leaving the library half started.
std::atomic<uint64_t> stop_epoch{0};

// Guarded by g_monitor_start: the epoch whose run loop polls (or is about to).
constexpr uint64_t kNoLoop = std::numeric_limits<uint64_t>::max();
uint64_t polling_epoch = kNoLoop;

// Guarded by g_monitor_start: run loops that have not ended, counted by the
// epoch they poll for. A loop begins to poll only once every loop of an
// earlier epoch has ended (the callback that saw "stop" may still be running
// on the old one), so that events reach the callbacks one at a time and in
// order across a stop and the next start.
std::map<uint64_t, int>& loops_alive = *new std::map<uint64_t, int>;
boost::condition_variable_any& loops_changed = *new boost::condition_variable_any;

// One start (or vxi_init) at a time, so that a start's connection and its
// undoing never mix with another start's. Never taken by a stop or by the
// MQTT library's threads: a stop never waits for a start.
std::mutex& start_mutex = *new std::mutex;

// What init_live() returns when a stop came while it connected, when the
// worker's thread could not be made, or when the process is exiting.
constexpr int kNotStarted = -1;

// The program's callbacks run inside this gate. Exit runs the program's
// static destructors, which a callback still running would race with: exit
// waits a bounded time for it to return, then goes on (a callback that never
// returns must not hang the exit).
CExitGate callback_gate;
constexpr std::chrono::milliseconds kCallbackDrainLimit{2000};
// Callbacks under way on this thread: a callback that itself calls exit must
// not be waited for by its own exit.
thread_local int callbacks_on_this_thread = 0;

// Set by a binding (vexo_set_poll_interrupt) on a thread whose waits may be
// interrupted for work of its own; null on every other thread.
thread_local vexo_poll_hook poll_hook = nullptr;

struct CallbackScope {
  CallbackScope() { ++callbacks_on_this_thread; }
  ~CallbackScope() { --callbacks_on_this_thread; }
};

void on_process_exit() {
  // Runs before the program's static objects and the library's own are
  // destroyed: from here on the background threads (MQTT callbacks, worker,
  // run loop) touch nothing, and no new callback starts.
  live_set_exiting();
  g_work.stop();
  g_running = false;
  callback_gate.close(kCallbackDrainLimit, callbacks_on_this_thread);
}

void register_exit_hook() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(on_process_exit); });
}

// Counts a run loop of `epoch` as alive; g_monitor_start held.
void register_loop_locked(uint64_t epoch) { ++loops_alive[epoch]; }

// Ends the life of a run loop of `epoch`, and wakes whoever waits for it.
void unregister_loop(uint64_t epoch) {
  {
    boost::lock_guard<boost::mutex> lock(g_monitor_start);
    // Another loop of the same epoch (a program's vxi_run) may poll on.
    if (--loops_alive[epoch] <= 0) {
      loops_alive.erase(epoch);
      if (polling_epoch == epoch) polling_epoch = kNoLoop;
    }
  }
  loops_changed.notify_all();
}

// Ends a run loop's life, also when its thread is ended by a forced unwind.
class LoopLife {
 public:
  explicit LoopLife(uint64_t epoch) : epoch_(epoch) {}
  ~LoopLife() { unregister_loop(epoch_); }
  LoopLife(const LoopLife&) = delete;
  LoopLife& operator=(const LoopLife&) = delete;

  // Waits until no loop of an earlier epoch is alive; false when this
  // loop's epoch was stopped meanwhile (or the process exits).
  bool wait_for_turn() {
    boost::unique_lock<boost::mutex> lock(g_monitor_start);
    for (;;) {
      if (stop_epoch.load() != epoch_ || live_exiting()) return false;
      if (loops_alive.empty() || loops_alive.begin()->first >= epoch_) return true;
      loops_changed.wait_for(lock, boost::chrono::milliseconds(100));
    }
  }

 private:
  const uint64_t epoch_;
};

bool deliver(CLiveMessage& message);

// One poll: 0 when an event was delivered, -1 when none came within the
// second (or a stop since `woken_after` ended the wait),
// CLiveMessageQueue::kInterrupted when the wait was interrupted.
int poll_once(uint64_t woken_after = CLiveMessageQueue::kMarkAtStart) {
  CLiveMessage message;
  const int got = g_message_queue.pop_front(message, 1000, poll_hook != nullptr, woken_after);
  if (got != 0) return got;
  return deliver(message) ? 0 : -1;
}

// The loop of `epoch`, registered by the caller. It ends after the poll under
// way once a stop came; the "stop" event that the stop topic queued then
// still reaches the program, from this loop.
int run_loop(uint64_t epoch, void* own_client) {
  LoopLife life(epoch);
  if (life.wait_for_turn()) {
    for (;;) {
      // Marked before the test: a stop after the test wakes the poll it
      // then begins, so the loop ends at once, not a second later.
      const uint64_t mark = g_message_queue.wake_mark();
      if (!g_running || stop_epoch.load() != epoch || live_exiting()) break;
      if (poll_once(mark) == CLiveMessageQueue::kInterrupted && poll_hook != nullptr) poll_hook();
    }
  }
  if (live_exiting()) return 0;
  CLiveMessage stop_event;
  bool stop_queued;
  {
    boost::lock_guard<boost::mutex> lock(g_monitor_start);
    stop_queued = g_message_queue.pop_front_named("stop", stop_event);
  }
  if (stop_queued) deliver(stop_event);
  _vxi_destroy_connection_if(own_client);
  g_running = true;
  return 0;
}

// The stop; with `announce` (the stop topic), the "stop" event goes ahead of
// every queued event once the stop has happened, so that a program reacting
// to it finds the library stopped and may start it again at once.
void stop_live(bool announce) {
  g_work.stop();
  _vxi_destroy_connection();
  {
    boost::lock_guard<boost::mutex> lock(g_monitor_start);
    ++stop_epoch;
    g_running = false;
    // A start still waiting learns at once that it was stopped.
    if (g_isstarting) {
      start_reported = true;
      g_condition_start.notify_all();
    }
    if (announce) post_front_single_live_message("stop", nullptr, 0);
  }
  // So does a start that waits for a stopped client's attempt to end: it
  // makes no client.
  stop_seen_by_connects();
  loops_changed.notify_all();
  // Every waiting poller looks at once: a run loop ends now rather than at
  // the end of its wait for an event.
  g_message_queue.wake_all();
}

// Undoes what a start set going (the worker and the connection of `client`)
// when it fails after all: the library stays stopped, and no connection
// fills the queue with events that nothing polls.
void undo_start(void* client) {
  g_work.stop();
  _vxi_destroy_connection_if(client);
}

// Discovery, the connection and the worker, for a start of `epoch`; once
// discovery is done, `deadline` is the end of the start's time, and once
// the start has its attempt, `failure_mark` is where its failures begin
// (see start_failure_mark). When a stop came meanwhile, or the worker's
// thread could not be made, what this call started is undone and
// kNotStarted returned: the library stays stopped. A start that finds the
// process exiting starts nothing.
int init_live(uint64_t epoch, Deadline& deadline, uint64_t& failure_mark) {
  int code = g_config.query_data_service_addr();
  if (code != 0) return code;
  deadline = std::chrono::steady_clock::now() + kStartWait;
  // The process is exiting: no new client, no worker. (A start just past
  // this test still makes them; what it reads outlives the exit.)
  if (live_exiting()) return kNotStarted;
  register_exit_hook();
  // A new start begins a new life of the loop, also after a stop that no
  // run loop has seen yet.
  g_running = true;
  VEXO_LOG_INFO("start connect msg service ...");
  LiveConnect connect;
  connect.deadline = deadline;
  connect.stopped = [epoch] { return stop_epoch.load() != epoch; };
  if (connect_live(connect) != 0) {
    // Overtaken by a stop, not failed: nothing was connected after it.
    if (connect.stopped()) return kNotStarted;
    VEXO_LOG_ERROR("connect msg service fail!");
    return static_cast<int>(VXI_MSG_CONNECT_FAILED);
  }
  void* const client = connect.client;
  failure_mark = connect.failure_mark;
  try {
    g_work.start();
  } catch (const std::exception& e) {
    // At the system's thread limit. Without the worker no reconnection would
    // ever run: the start fails, and the next one tries again.
    VEXO_LOG_ERROR("worker thread not started: " << e.what());
    undo_start(client);
    return kNotStarted;
  }
  bool stopped;
  {
    boost::lock_guard<boost::mutex> lock(g_monitor_start);
    stopped = stop_epoch.load() != epoch;
  }
  if (stopped) {
    undo_start(client);
    return kNotStarted;
  }
  return 0;
}

uint64_t current_epoch() {
  boost::lock_guard<boost::mutex> lock(g_monitor_start);
  return stop_epoch.load();
}

template <class Msg, class Rec, class Convert>
void dispatch_record(vxi_data_cb cb, const char* name, const void* data, int len, Convert convert) {
  Msg msg;
  if (!msg.ParseFromArray(data, len)) return;
  Rec record;
  convert(msg, record);
  cb(name, &record, static_cast<int>(sizeof(Rec)));
}

template <class F>
void guarded_callback(const char* name, F&& call) {
  contain_exceptions_with(0, [&] {
    call();
    return 0;
  }, [name](const char* what) { VEXO_LOG_ERROR("event callback for " << name << " threw: " << what); });
}

// g_monitor_start held.
void start_outcome_arrived() {
  if (!g_isstarting) return;
  start_reported = true;
  g_condition_start.notify_all();
}

// The waiting start has its attempt: from here on, the failures numbered
// above `mark` are its own, those found since and reported already too.
void count_start_failures_from(uint64_t mark) {
  boost::lock_guard<boost::mutex> lock(g_monitor_start);
  start_mark = mark;
  if (latest_failure > mark) start_outcome_arrived();
}

}  // namespace

void report_start_failure(uint64_t failure) {
  boost::lock_guard<boost::mutex> lock(g_monitor_start);
  latest_failure = std::max(latest_failure, failure);
  // Found before the start had its attempt: a connection, attempt or round
  // that ended before it is nothing to it.
  if (failure <= start_mark) return;
  start_outcome_arrived();
}

void report_start_success(uint64_t covered) {
  boost::lock_guard<boost::mutex> lock(g_monitor_start);
  rounds_covered = std::max(rounds_covered, covered);
  // Rounds made before the start's own: accounts logged in since may not
  // be subscribed. And the start's first outcome is its outcome.
  if (covered < start_ticket || start_reported) return;
  g_result_start = 0;
  start_outcome_arrived();
}

void handle_c_event(const char* name, void* data, int len) {
  vxi_data_cb cb = g_data_cb.load();
  if (cb == nullptr) return;
  if (std::strcmp(name, "core.api.Cash") == 0) {
    dispatch_record<core::api::Cash, Cash>(cb, name, data, len, copy_msg_to_cash);
  } else if (std::strcmp(name, "core.api.Position") == 0) {
    dispatch_record<core::api::Position, Position>(cb, name, data, len, copy_msg_to_position);
  } else if (std::strcmp(name, "core.api.Order") == 0) {
    dispatch_record<core::api::Order, Order>(cb, name, data, len, copy_msg_to_order);
  } else if (std::strcmp(name, "core.api.ExecRpt") == 0) {
    dispatch_record<core::api::ExecRpt, ExecRpt>(cb, name, data, len, copy_msg_to_execrpt);
  } else if (std::strcmp(name, "core.api.AccountStatus") == 0) {
    dispatch_record<core::api::AccountStatus, AccountStatus>(cb, name, data, len, copy_msg_to_account_status);
  } else {
    cb(name, data, len);
  }
}

void handle_c_event(CLiveMessage& message) { handle_c_event(message.name, message.data, message.len); }

int vxi_init(void) {
  return vxi_guard("vxi_init", static_cast<int>(VXI_MSG_CONNECT_FAILED), [] {
    std::lock_guard<std::mutex> one_start(start_mutex);
    Deadline deadline;
    uint64_t failure_mark = 0;
    const int code = init_live(current_epoch(), deadline, failure_mark);
    return code == kNotStarted ? static_cast<int>(VXI_MSG_CONNECT_FAILED) : code;
  });
}

namespace {

// Waits (g_monitor_start held) until `deadline` at the latest for the
// outcome of the start of `epoch`: true when its subscription succeeded and
// no stop came since the start began.
bool wait_for_start_outcome(boost::unique_lock<boost::mutex>& lock, uint64_t epoch, Deadline deadline) {
  while (!start_reported) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    g_condition_start.wait_for(lock, boost::chrono::nanoseconds(std::chrono::nanoseconds(left).count()));
  }
  g_isstarting = false;
  // A stop since this start began has already dropped the connection: 0 now
  // would leave the program believing it is started.
  return g_result_start == 0 && stop_epoch.load() == epoch;
}

// Waits for the outcome of the start of `epoch`, `lock` then holding
// g_monitor_start: true when every filter of the accounts logged in as its
// round was made is granted and no stop came since the start began. On a
// connection that was up before the start (`ask`), the start first asks for
// those it has neither been granted nor has under way, accounts logged in
// since included; one that the start makes or waits for asks for them all
// once up, covering `ticket`. So 0 from a start means the events of every
// account logged in before it arrive. An account logged in while the round
// runs is not asked for by it (a login alone subscribes nothing): the next
// round asks for its filters, that of the next start, of a retry or of the
// next connection.
// g_isstarting is set.
bool subscribe_and_wait(void* client, bool ask, uint64_t ticket, uint64_t epoch, Deadline deadline,
                        boost::unique_lock<boost::mutex>& lock) {
  const int rc = ask ? subscribe_for_start(client, ticket) : 0;
  lock.lock();
  if (rc < 0) {
    g_isstarting = false;
    return false;
  }
  start_ticket = ticket;
  // Granted already, or by a success that came before the ticket was known.
  if (!start_reported && (rc == 1 || rounds_covered >= ticket)) {
    g_result_start = 0;
    start_reported = true;
  }
  return wait_for_start_outcome(lock, epoch, deadline);
}

}  // namespace

int vxi_start(void) {
  return vxi_guard("vxi_start", -1, [] {
    if (get_account_ids().empty()) return static_cast<int>(VXI_INVALID_ACCOUNT_ID);
    std::lock_guard<std::mutex> one_start(start_mutex);
    // Asked of the MQTT library before g_monitor_start is taken: its
    // callbacks take that lock while they hold the library's own.
    const bool connected = mqtt_client_subscribed(current_mqtt_client());
    uint64_t epoch;
    bool started;
    {
      boost::lock_guard<boost::mutex> lock(g_monitor_start);
      epoch = stop_epoch.load();
      started = polling_epoch == epoch && connected;
      g_result_start = -1;
      g_isstarting = true;
      start_ticket = std::numeric_limits<uint64_t>::max();
      // Nothing found before the start has its attempt is its failure: what
      // fails while its discovery runs is followed by the attempt it waits for.
      start_mark = std::numeric_limits<uint64_t>::max();
      start_reported = false;
    }
    uint64_t ticket = 0;
    const bool up = mqtt_client_up(current_mqtt_client(), ticket);
    // Already started and connected: no second connection and no second loop.
    if (started) {
      count_start_failures_from(start_failure_mark());
      boost::unique_lock<boost::mutex> lock(g_monitor_start, boost::defer_lock);
      const Deadline deadline = std::chrono::steady_clock::now() + kStartWait;
      return subscribe_and_wait(current_mqtt_client(), true, ticket, epoch, deadline, lock) ? 0 : -1;
    }
    Deadline deadline;
    uint64_t failure_mark = 0;
    const int code = init_live(epoch, deadline, failure_mark);
    if (code != 0) {
      boost::lock_guard<boost::mutex> lock(g_monitor_start);
      g_isstarting = false;
      return code;
    }
    count_start_failures_from(failure_mark);
    void* client = current_mqtt_client();
    bool start_loop = false;
    {
      boost::unique_lock<boost::mutex> lock(g_monitor_start, boost::defer_lock);
      if (!subscribe_and_wait(client, up, ticket, epoch, deadline, lock)) return -1;
      // Marked here, not in the thread, so that a start right after this
      // one finds the loop and starts no second one.
      if (polling_epoch != epoch) {
        polling_epoch = epoch;
        register_loop_locked(epoch);
        start_loop = true;
      }
    }
    // A std::thread, not a boost::thread: the loop's thread may be ended by
    // a forced unwind (the Python interpreter ends threads that ask for its
    // lock while it shuts down), which Boost's thread bookkeeping does not
    // survive: it frees its record and then reads it again at thread exit.
    if (start_loop) {
      try {
        std::thread([epoch, client] { run_loop(epoch, client); }).detach();
      } catch (const std::system_error& e) {
        // At the system's thread limit. A loop left registered that never
        // runs would hold every later loop back and make a stop wait for it
        // for good: it goes, with the rest of this start, and the next start
        // makes them anew.
        VEXO_LOG_ERROR("run thread not started: " << e.what());
        unregister_loop(epoch);
        undo_start(client);
        return -1;
      }
    }
    return 0;
  });
}

int vxi_stop(void) {
  vxi_guard_void("vxi_stop", [] { stop_live(false); });
  return 0;
}

void stop_requested_by_broker() { stop_live(true); }

void wait_for_stopped_loops() {
  // On a thread that delivers events the wait would be for itself.
  if (callbacks_on_this_thread > 0) return;
  boost::unique_lock<boost::mutex> lock(g_monitor_start);
  const uint64_t epoch = stop_epoch.load();
  while (!loops_alive.empty() && loops_alive.begin()->first < epoch && !live_exiting()) {
    loops_changed.wait_for(lock, boost::chrono::milliseconds(100));
  }
}

namespace {

// Hands one event to the program's callbacks and gives its chunk back;
// false when the process is exiting and the callbacks were not called.
bool deliver(CLiveMessage& message) {
  // The chunk goes back to the pool whatever the callbacks do.
  struct ChunkGuard {
    void* chunk;
    ~ChunkGuard() { FreeBuffer(chunk); }
  } guard{message.data};
  const CExitGate::Pass pass{callback_gate};
  if (!pass) return false;
  const CallbackScope scope;
  // A throwing callback costs the program this one delivery, not the loop.
  guarded_callback(message.name, [&] {
    if (vxi_data_pb_cb pb = g_data_pb_cb.load()) pb(message.name, message.data, message.len);
  });
  guarded_callback(message.name, [&] { handle_c_event(message); });
  return true;
}

}  // namespace

int vxi_poll(void) { return poll_once() == 0 ? 0 : -1; }

vexo_poll_hook vexo_set_poll_interrupt(vexo_poll_hook hook) {
  const vexo_poll_hook before = poll_hook;
  poll_hook = hook;
  return before;
}

void vexo_interrupt_pollers(void) { g_message_queue.interrupt(); }

int vxi_run(void) {
  vxi_guard_void("vxi_run", [] {
    uint64_t epoch;
    {
      boost::lock_guard<boost::mutex> lock(g_monitor_start);
      epoch = stop_epoch.load();
      polling_epoch = epoch;
      register_loop_locked(epoch);
    }
    run_loop(epoch, current_mqtt_client());
  });
  return 0;
}
