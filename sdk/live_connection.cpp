#include "live_connection.h"

#include "config.h"
#include "errors.h"
#include "live.h"
#include "log.h"
#include "vexocsdk.h"
#include "vexotrade_csdk.h"
#include "worker.h"

#include <uuid/uuid.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

// Never destroyed: a start still under way on another thread while the
// process exits reads it.
std::string& g_mqtt_client_id = *new std::string;
char* g_sdk_info = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// One MQTT client of the library, from its creation to its destruction. The
// id and the handle are set before the client is registered and never change;
// every other field is guarded by Clients::mutex.
struct MqttLink {
  void* id = nullptr;  // its name outside this unit, and its callbacks' context
  MQTTAsync handle = nullptr;

  // Its connection attempt started and not answered yet, by the number of
  // its claim (0 for none): one at a time, and even once the client is
  // dropped, one that may still get through.
  uint64_t attempt = 0;
  int attempt_version = 0;  // the MQTT version the latest attempt asked for
  // The broker refused MQTT 3.1.1 for its version: the next attempt asks
  // for 3.1, and the one after it for 3.1.1 again.
  bool fall_back = false;

  // The connection, while the client is current.
  bool connected = false;     // from its success to its loss
  Clock::time_point lost_at;  // when its loss was last reported
  bool loss_found = false;    // the loss of the connection up now, or last up, is found
  bool subscribed = false;    // every filter wanted was granted once no round was under way
  bool send_due = false;      // the keeper is to send what the window lets go
  bool retry_due = false;     // a retry of the subscription is scheduled for this connection
  uint64_t connections = 0;   // connections made: the number of the latest
  Clock::time_point connected_at;

  // The subscription of the connection. The filters of the logged-in
  // accounts as last asked for, and how many of them are not granted yet.
  std::unordered_set<std::string> filters_wanted;
  size_t wanted_missing = 0;
  // The filters granted, and those a round under way asks for and has no
  // answer for yet: a round asks only for filters in neither, so none is
  // granted twice (the broker would send its retained events again).
  std::unordered_set<std::string> filters_subscribed;
  std::unordered_set<std::string> filters_pending;
  // The filters refused and not granted since. A refusal holds back no
  // other filter: its round sends the rest all the same, and the broker
  // grants them at once. The retry, a second after a refusal when none is
  // scheduled already, asks for what is neither granted nor under way, which
  // after a whole round is the refused filters alone, with those of
  // accounts logged in since; it asks for the refused ones last.
  std::unordered_set<std::string> filters_refused;
  // Rounds not over yet: one is over once it sent all its filters and every
  // request it sent was answered. The last one over completes the
  // subscription when every filter wanted is granted; a failure is reported
  // at once.
  size_t rounds_live = 0;
  // Rounds with filters not sent yet, in the order they were made.
  std::deque<std::shared_ptr<SubscribeRound>> rounds_waiting;
  // Subscription requests the MQTT library holds, not answered yet, by
  // their address (their answer's context): at most kSubscribeWindow. Those
  // of a lost connection stay until it answers them: it fails those it
  // wrote, and sends the others on the next connection.
  std::unordered_map<const SubscribeRequest*, std::unique_ptr<SubscribeRequest>> requests;

  MqttLink() { requests.reserve(kSubscribeWindow); }

  // Takes `request` from those the client holds; false when it holds it not.
  bool take(const SubscribeRequest* request, std::unique_ptr<SubscribeRequest>& taken) {
    const auto it = requests.find(request);
    if (it == requests.end()) return false;
    taken = std::move(it->second);
    requests.erase(it);
    return true;
  }
  // The filters of the logged-in accounts, asked for now.
  void want(const std::vector<std::string>& filters) {
    filters_wanted.clear();
    filters_wanted.insert(filters.begin(), filters.end());
    wanted_missing = 0;
    for (const std::string& filter : filters_wanted) wanted_missing += filters_subscribed.count(filter) == 0;
    if (wanted_missing > 0) subscribed = false;
  }
  // The requests a lost connection left with the MQTT library, not yet taken
  // over by a round of the connection up now; their filters count as under
  // way from here on.
  std::vector<SubscribeRequest*> carried_over() {
    std::vector<SubscribeRequest*> carried;
    for (const auto& held : requests) {
      if (!held.second->round->ended) continue;
      carried.push_back(held.second.get());
      filters_pending.insert(held.second->filter);
    }
    return carried;
  }
  // Queues a round of `filters`, none of them granted or pending, that
  // takes over the `carried` requests: their answers are its own.
  void queue_round(std::vector<std::string> filters, const std::vector<SubscribeRequest*>& carried) {
    auto round = std::make_shared<SubscribeRound>(std::move(filters));
    filters_pending.insert(round->filters.begin(), round->filters.end());
    round->in_flight = carried.size();
    for (SubscribeRequest* request : carried) request->round = round;
    ++rounds_live;
    if (!round->filters.empty()) queue(round);
  }
  void queue(const std::shared_ptr<SubscribeRound>& round) {
    if (round->queued) return;
    round->queued = true;
    rounds_waiting.push_back(round);
  }
  // The next filter's request, now held, while the window has room; null
  // when it is full or nothing waits. Nothing changes when it throws.
  SubscribeRequest* next_request() {
    while (requests.size() < kSubscribeWindow && !rounds_waiting.empty()) {
      const std::shared_ptr<SubscribeRound> round = rounds_waiting.front();
      if (round->sent == round->filters.size()) {
        round->queued = false;
        rounds_waiting.pop_front();
        continue;
      }
      auto request = std::make_unique<SubscribeRequest>(
          SubscribeRequest{id, round->filters[round->sent], round, connections});
      SubscribeRequest* held = request.get();
      requests.emplace(held, std::move(request));
      ++round->in_flight;
      if (++round->sent == round->filters.size()) {
        round->queued = false;
        rounds_waiting.pop_front();
      }
      return held;
    }
    return nullptr;
  }

  // How a request ended: its filter granted, refused by the broker, or the
  // request lost with its connection (the MQTT library failed it).
  enum class Answer { granted, refused, lost };
  // What an answer comes to, acted on once the clients' lock is released.
  struct Outcome {
    // `failed` the first time a round is refused, to be reported once
    // however many of its filters are; `failed_again` for a later refusal
    // in it; `lost` for the first request lost as its connection ends, when
    // the loss is not reported yet; `succeeded` when the answer completes
    // the subscription.
    enum class Report { none, succeeded, failed, failed_again, lost } report = Report::none;
    uint64_t retry_on = 0;  // the connection whose retry is to be scheduled; 0 for none
    uint64_t failure = 0;   // the failure a waiting start hears of (see Clients::failures); 0 for none
    bool fails_start() const {
      return report == Report::failed || report == Report::failed_again || report == Report::lost;
    }
  };
  // The answer to a request of the client, taken. A refusal fails the
  // request's round, which still sends the rest of its filters: the broker
  // grants each filter on its own. The retry asks for the refused ones a
  // second later. One retry at a time: a refusal while one is scheduled
  // leaves it to that one, and one after it ran schedules the next. A lost
  // request is no refusal. Its filter is asked for by the round of the next
  // connection: it is that round's own when the request was carried over to
  // the connection up now and never reached it (the MQTT library wrote it
  // on an earlier one, and failed it as this one came up). The first
  // request lost as the connection up now ends is how its loss is found,
  // when it comes before the loss is reported: that fails the waiting
  // start, once; the others come too late to be anyone's.
  Outcome answered(const SubscribeRequest& request, Answer answer) {
    SubscribeRound& round = *request.round;
    --round.in_flight;
    Outcome outcome;
    if (round.ended) return outcome;
    filters_pending.erase(request.filter);
    switch (answer) {
      case Answer::granted:
        if (filters_subscribed.insert(request.filter).second && filters_wanted.count(request.filter) > 0)
          --wanted_missing;
        filters_refused.erase(request.filter);
        break;
      case Answer::refused:
        filters_refused.insert(request.filter);
        outcome.report = round.failed ? Outcome::Report::failed_again : Outcome::Report::failed;
        round.failed = true;
        outcome.retry_on = schedule_retry();
        break;
      case Answer::lost:
        if (request.connection == connections) {  // the next connection asks
          if (!loss_found) outcome.report = Outcome::Report::lost;
          loss_found = true;
          break;
        }
        round.filters.push_back(request.filter);
        filters_pending.insert(request.filter);
        queue(request.round);
        break;
    }
    if (round.in_flight > 0 || round.sent < round.filters.size()) return outcome;
    if (--rounds_live > 0 || answer == Answer::refused || wanted_missing > 0) return outcome;
    subscribed = true;
    outcome.report = Outcome::Report::succeeded;
    return outcome;
  }
  // The connection whose retry is now scheduled, or 0 when one is already.
  uint64_t schedule_retry() {
    if (retry_due) return 0;
    retry_due = true;
    return connections;
  }
  // Marks the keeper's sending due when filters wait and the window has
  // room; true when the keeper must be woken for it.
  bool want_sending() {
    if (send_due || rounds_waiting.empty() || requests.size() >= kSubscribeWindow) return false;
    send_due = true;
    return true;
  }
  // The end of a connection: nothing is wanted, granted or pending any
  // more, and its rounds are over, the filters they had still to send no
  // longer asked for. The requests the MQTT library holds stay: the next
  // connection takes over those it does not fail.
  void end_connection() {
    connected = false;
    loss_found = true;
    subscribed = false;
    retry_due = false;
    filters_wanted.clear();
    wanted_missing = 0;
    filters_subscribed.clear();
    filters_pending.clear();
    filters_refused.clear();
    for (const auto& round : rounds_waiting) {
      round->queued = false;
      round->ended = true;
    }
    rounds_waiting.clear();
    for (const auto& held : requests) held.second->round->ended = true;
    rounds_live = 0;
  }
  // A new connection, nothing subscribed on it yet.
  void begin_connection() {
    end_connection();
    loss_found = false;
    connected = true;
    ++connections;
    connected_at = Clock::now();
  }

  // Its end, once a stop dropped it.
  bool dropped = false;
  bool disconnect_due = false;        // for the keeper to request
  bool disconnect_in_flight = false;  // requested, not answered yet
  int users = 0;                      // ClientUse objects on it
};

// The library's clients: the current one and the dropped ones not destroyed
// yet.
struct Clients {
  // Guards everything here, the clients' state included. Never held while
  // calling into the MQTT library: the library runs every callback under its
  // own process-wide lock, and the callbacks take this one, so the other
  // order would deadlock.
  std::mutex mutex;
  // Notified when a client may have work for the keeper, and when one is
  // destroyed.
  std::condition_variable changed;
  std::vector<std::unique_ptr<MqttLink>> links;
  MqttLink* current = nullptr;
  uint64_t last_id = 0;
  uint64_t attempt_seq = 0;       // only the latest scheduled attempt acts
  uint64_t attempts_claimed = 0;  // numbers connection attempts as they are claimed
  uint64_t rounds_made = 0;       // numbers subscription rounds in the order they are made
  // Numbers the failures a waiting start hears of (a failed attempt, a
  // connection lost with requests of it failed, a refusal, nothing to
  // subscribe) in the order they are found. A start is failed only by those
  // found after it began.
  uint64_t failures = 0;
  uint64_t failure_found() { return ++failures; }

  // The client named `id` if it is not destroyed yet; mutex held.
  MqttLink* find(void* id) const {
    for (const auto& link : links)
      if (id != nullptr && link->id == id) return link.get();
    return nullptr;
  }
  bool is_current(void* id) const { return id != nullptr && current != nullptr && current->id == id; }
  // True when a dropped client's attempt may still get through: a client
  // made now would connect with the same client id, and whichever CONNECT
  // the broker takes last keeps the session.
  bool dropped_attempt_in_flight() const {
    for (const auto& link : links)
      if (link.get() != current && link->attempt != 0) return true;
    return false;
  }
};

Clients& clients = *new Clients;

// Serializes vxi_connect, so that two starts make one client. Callbacks and
// the keeper never take it, so it may be held while calling into the library
// or waiting for the keeper.
std::mutex& connect_mutex = *new std::mutex;

std::atomic<bool> exiting{false};

// How long a start waits for the dropped clients to be destroyed before it
// makes its own client anyway (whose connection then takes a second longer).
// A disconnect takes milliseconds. A dropped client whose attempt still
// waits for the broker's answer may take seconds (the connect time-out):
// that one is waited out all the same, within the start's own time, since
// it would take the session of a client made before it gets through.
constexpr std::chrono::seconds kDroppedClientsWait{2};
// How long after a loss the next attempt waits before it calls the MQTT
// library. The library's own handling of the loss goes on for a moment
// after it reported it, and an attempt started meanwhile is failed at once
// ("socket error"), before any connection was tried: the program would
// hear of a failure that is none, and the reconnection would take a second
// longer. Next to the second the library takes to connect, the wait adds
// little.
constexpr std::chrono::milliseconds kLossSettle{100};
// The CONNACK code of a broker that does not speak the protocol version
// asked for.
constexpr int kRefusedProtocolVersion = 1;

// Our own call into the MQTT library with a client's handle, from outside
// the client's callbacks: the keeper destroys no client while one is held.
// Taken only on the current client; false when `id` is not current.
class ClientUse {
 public:
  explicit ClientUse(void* id) {
    std::lock_guard<std::mutex> lock(clients.mutex);
    if (!clients.is_current(id)) return;
    link_ = clients.current;
    ++link_->users;
  }
  ~ClientUse() {
    if (link_ == nullptr) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(clients.mutex);
      last = --link_->users == 0 && link_->dropped;
    }
    if (last) clients.changed.notify_all();
  }
  ClientUse(const ClientUse&) = delete;
  ClientUse& operator=(const ClientUse&) = delete;

  explicit operator bool() const { return link_ != nullptr; }
  MQTTAsync handle() const { return link_->handle; }
  // Its state is read under Clients::mutex, and may be dropped meanwhile.
  MqttLink* link() const { return link_; }

 private:
  MqttLink* link_ = nullptr;
};

bool is_current(void* client) {
  std::lock_guard<std::mutex> lock(clients.mutex);
  return clients.is_current(client);
}

void post_error(int code) {
  char text[256] = {0};
  int n = std::snprintf(text, sizeof text, "%d|%s", code, vxi_strerror(code));
  if (n < 0) return;
  post_back_single_live_message("error", text, std::min<int>(n, sizeof text - 1));
}

using Answer = MqttLink::Answer;
using Report = MqttLink::Outcome::Report;

// MqttLink::answered, with the failure it comes to numbered; Clients::mutex
// held.
MqttLink::Outcome answer_locked(MqttLink& link, const SubscribeRequest& request, Answer answer) {
  MqttLink::Outcome outcome = link.answered(request, answer);
  if (outcome.fails_start()) outcome.failure = clients.failure_found();
  return outcome;
}

void start_to_subscribe(void* client, uint64_t connection, int delay_seconds);

// Every filter wanted on the connection is granted, as of the rounds made
// up to `covered`: the subscription holds.
void subscription_succeeded(uint64_t covered) {
  VEXO_LOG_INFO("subscribe msg successful!");
  report_start_success(covered);
}

// What an answer came to (see MqttLink::answered), acted on once the
// clients' lock is released.
void act_on_answer(void* client, const MqttLink::Outcome& outcome, uint64_t covered) {
  // First: the connection counts on it as scheduled.
  if (outcome.retry_on != 0) start_to_subscribe(client, outcome.retry_on, 1);
  switch (outcome.report) {
    case Report::none:
      break;
    case Report::succeeded:
      subscription_succeeded(covered);
      break;
    case Report::failed:
      VEXO_LOG_ERROR("subscribe msg fail!");
      // Events would be lost while "td-connected" says all is well: tell
      // the program, and the retry tries again.
      post_error(VXI_MSG_CONNECT_FAILED);
      report_start_failure(outcome.failure);
      break;
    case Report::failed_again:  // reported with its round's first refusal
    case Report::lost:          // the loss of the connection is reported
      report_start_failure(outcome.failure);
      break;
  }
}

// Queues a round on `link`, the current client, of the filters of the
// logged-in accounts that its connection has neither been granted nor has
// under way, for the keeper to send; the round takes over the requests a
// lost connection left. 0 when the outcome is to come, from a success that
// covers `ticket`: the round queued, the rounds under way when nothing else
// is missing, or, while the connection is not up yet, the round it makes
// once up. -2, logged, when there is no filter to subscribe at all (no
// account, or none usable); -4 when every filter is granted (the connection
// is then subscribed, as of `ticket`). Clients::mutex held.
int subscribe_locked(MqttLink& link, uint64_t& ticket) {
  // Read under the lock, so that what is wanted is the latest: a round of
  // older accounts made after one of newer ones would take them back.
  std::vector<std::string> filters = build_topic_filters(get_account_ids());
  if (filters.empty()) {
    VEXO_LOG_ERROR("subscribe msg fail! no account topic to subscribe");
    return -2;
  }
  ticket = clients.rounds_made;
  if (!link.connected) {
    ++ticket;
    return 0;
  }
  const std::vector<SubscribeRequest*> carried = link.carried_over();
  link.want(filters);
  // Each once: an account logged in twice has its events once.
  std::unordered_set<std::string> seen;
  filters.erase(std::remove_if(filters.begin(), filters.end(),
                               [&link, &seen](const std::string& f) {
                                 return link.filters_subscribed.count(f) > 0 || link.filters_pending.count(f) > 0 ||
                                        !seen.insert(f).second;
                               }),
                filters.end());
  std::stable_partition(filters.begin(), filters.end(),
                        [&link](const std::string& f) { return link.filters_refused.count(f) == 0; });
  if (filters.empty() && carried.empty()) {
    if (link.rounds_live > 0 || link.wanted_missing > 0) return 0;
    link.subscribed = true;
    return -4;
  }
  ticket = ++clients.rounds_made;
  link.queue_round(std::move(filters), carried);
  link.want_sending();
  return 0;
}

// subscribe_locked on `client`; -3 when a stop has dropped it meanwhile.
int subscribe_on(void* client, uint64_t& ticket) {
  int rc;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    if (!clients.is_current(client)) return -3;
    rc = subscribe_locked(*clients.current, ticket);
  }
  if (rc == 0) clients.changed.notify_all();  // the keeper may have filters to send
  return rc;
}

// What the round of a connection or of a retry came to, reported once the
// clients' lock is released.
struct Subscribing {
  int rc = 0;            // subscribe_locked's
  uint64_t covered = 0;  // its ticket
  uint64_t failure = 0;  // numbered when there is nothing to subscribe
};

// subscribe_locked for a connection or a retry; Clients::mutex held. What
// cannot be done costs the subscription, never the process.
Subscribing subscribe_round_locked(MqttLink& link) {
  Subscribing made;
  made.rc = contain_exceptions("subscription", -2, [&link, &made] { return subscribe_locked(link, made.covered); });
  if (made.rc == -2) made.failure = clients.failure_found();
  return made;
}

void report_subscribing(const Subscribing& made) {
  if (made.rc == -2) {
    // Retrying cannot help; the waiting start learns it at once.
    report_start_failure(made.failure);
  } else if (made.rc == -4) {
    // Granted meanwhile by another round: what subscribing them all again
    // would have come to.
    subscription_succeeded(made.covered);
  }
}

// The retry of `connection`: it asks for the filters neither granted nor
// under way. A later connection subscribes anew, and may schedule a retry
// of its own.
void handler_to_subscribe(void* client, uint64_t connection, boost::asio::deadline_timer* timer) {
  delete timer;
  if (exiting) return;
  Subscribing made;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink* link = clients.current;
    if (!clients.is_current(client) || link->connections != connection || !link->connected) return;
    link->retry_due = false;
    made = subscribe_round_locked(*link);
  }
  if (made.rc == 0) clients.changed.notify_all();
  report_subscribing(made);
}

// Schedules the retry that `connection` counts on as scheduled. When that
// cannot be done (no memory for the timer), the failure is logged and the
// connection counts on none, so that its next refusal schedules one. It
// never throws: it runs in the MQTT library's callbacks, and the failure
// the caller reports next must still be reported.
void start_to_subscribe(void* client, uint64_t connection, int delay_seconds) {
  const bool scheduled = contain_exceptions("subscription retry", false, [&] {
    auto timer = std::make_unique<boost::asio::deadline_timer>(g_work.get_ioservice());
    timer->expires_from_now(boost::posix_time::seconds(delay_seconds));
    timer->async_wait([client, connection, waiting = timer.get()](const boost::system::error_code&) {
      handler_to_subscribe(client, connection, waiting);
    });
    timer.release();  // the handler deletes it
    return true;
  });
  if (scheduled) return;
  std::lock_guard<std::mutex> lock(clients.mutex);
  if (clients.is_current(client) && clients.current->connections == connection) clients.current->retry_due = false;
}

// Sends the filters waiting on `client` while its window has room; the
// keeper's, so that requests go out in the order their filters were queued.
void send_subscriptions(void* client) {
  const ClientUse use(client);
  if (!use) return;
  MqttLink* link = use.link();
  for (;;) {
    SubscribeRequest* request;
    {
      std::lock_guard<std::mutex> lock(clients.mutex);
      if (link != clients.current) return;
      request = link->next_request();
    }
    if (request == nullptr) return;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = on_mqtt_subcrible;
    opts.onFailure = on_mqtt_subcrible_failure;
    opts.context = request;
    // Once sent, the request is its answer's: it may be gone already.
    const int rc = MQTTAsync_subscribe(use.handle(), request->filter.c_str(), 0, &opts);
    if (rc == MQTTASYNC_SUCCESS) continue;
    // Not connected: the connection was lost since the request was taken,
    // and the request too (see MqttLink::answered). Any other refusal
    // counts as the broker's.
    const Answer answer = rc == MQTTASYNC_DISCONNECTED ? Answer::lost : Answer::refused;
    MqttLink::Outcome outcome;
    uint64_t covered = 0;
    bool connection_ending;
    {
      std::lock_guard<std::mutex> lock(clients.mutex);
      std::unique_ptr<SubscribeRequest> unsent;
      if (!link->take(request, unsent) || link != clients.current) return;
      outcome = answer_locked(*link, *unsent, answer);
      covered = clients.rounds_made;
      // The rest would meet the same end until the loss is reported.
      connection_ending = answer == Answer::lost && unsent->connection == link->connections;
    }
    act_on_answer(client, outcome, covered);
    if (connection_ending) return;
  }
}

void on_mqtt_disconnected(void* context, MQTTAsync_successData*);
void on_mqtt_disconnect_failure(void* context, MQTTAsync_failureData*);

// The keeper: makes the calls into the MQTT library that a callback must not
// make, and destroys dropped clients.
//
// The library runs each callback under its process-wide lock, so that a
// client's destruction waits for a callback of it under way. But a callback
// that calls into the library gives that lock up for the rest of the
// callback and for the library's own code after it: a client destroyed
// meanwhile would be used after it was freed. So no callback calls into the
// library; each leaves such work here. The keeper runs on a thread of its
// own, never one of the library's (whose last client's destruction waits for
// the library's threads to end), and holds no lock while it calls the
// library. It destroys a client only once the client is dropped, no attempt
// or disconnect of it awaits its answer (after the disconnect's answer the
// library calls none of the client's callbacks any more), and no ClientUse
// holds it.
enum class Job { none, send, disconnect, destroy };

// The next job and its client; Clients::mutex held.
Job next_job(MqttLink*& link) {
  if (clients.current != nullptr && clients.current->send_due) {
    link = clients.current;
    return Job::send;
  }
  for (const auto& l : clients.links) {
    if (!l->dropped || l->users > 0 || l->attempt != 0 || l->disconnect_in_flight) continue;
    link = l.get();
    return l->disconnect_due ? Job::disconnect : Job::destroy;
  }
  return Job::none;
}

void keep_clients() {
  std::unique_lock<std::mutex> lock(clients.mutex);
  for (;;) {
    MqttLink* link = nullptr;
    Job job = Job::none;
    clients.changed.wait(lock, [&] { return !exiting && (job = next_job(link)) != Job::none; });
    // Only the keeper destroys a client: `link` outlives the unlocked calls.
    if (job == Job::send) {
      link->send_due = false;
      void* const id = link->id;
      lock.unlock();
      // What cannot be done (no memory, no timer for the retry) costs this
      // subscription, never the process: an exception must not leave the
      // keeper's thread.
      contain_exceptions_void("subscription", [id] { send_subscriptions(id); });
      lock.lock();
    } else if (job == Job::disconnect) {
      link->disconnect_due = false;
      link->disconnect_in_flight = true;
      MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
      opts.onSuccess = on_mqtt_disconnected;
      opts.onFailure = on_mqtt_disconnect_failure;
      opts.context = link->id;
      lock.unlock();
      const int rc = MQTTAsync_disconnect(link->handle, &opts);
      lock.lock();
      // Not connected (lost, or never made): no answer comes.
      if (rc != MQTTASYNC_SUCCESS) link->disconnect_in_flight = false;
    } else {
      MQTTAsync handle = link->handle;
      lock.unlock();
      // Fails the client's unanswered requests: their callbacks run here,
      // and still find the client.
      MQTTAsync_destroy(&handle);
      lock.lock();
      auto& links = clients.links;
      links.erase(std::remove_if(links.begin(), links.end(), [&](const auto& l) { return l.get() == link; }),
                  links.end());
      clients.changed.notify_all();
    }
  }
}

// Starts the keeper unless it runs; throws std::system_error when no thread
// can be made (the next client's start tries again). Not std::call_once: a
// call whose function throws may leave the flag blocking every later call.
void start_keeper() {
  static std::mutex& mutex = *new std::mutex;
  static bool started = false;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  if (started) return;
  std::thread(keep_clients).detach();
  started = true;
}

// A new Paho client for "tcp://" + address whose callbacks get `context`,
// or null when the address does not fit or the MQTT library refuses it.
MQTTAsync create_mqtt_client(const std::string& address, void* context) {
  char uri[128] = {0};
  int n = std::snprintf(uri, sizeof uri, "tcp://%s", address.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof uri) {
    VEXO_LOG_ERROR("msg server address too long: " << address);
    return nullptr;
  }
  MQTTAsync client = nullptr;
  int rc = MQTTAsync_create(&client, uri, get_mqtt_client_id().c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS || client == nullptr) {
    VEXO_LOG_ERROR("create msg client fail, return code " << rc);
    return nullptr;
  }
  MQTTAsync_setCallbacks(client, context, on_mqtt_connlost, on_mqtt_msgarrvd, nullptr);
  return client;
}

// Makes the current client; connect_mutex held, no client current. Null
// when the caller was stopped meanwhile, and, logged, when a dropped
// client's attempt is still under way at the deadline.
void* open_client(const std::string& address, const LiveConnect& connect) {
  start_keeper();
  auto link = std::make_unique<MqttLink>();
  const auto stopped = [&connect] { return connect.stopped && connect.stopped(); };
  {
    std::unique_lock<std::mutex> lock(clients.mutex);
    link->id = reinterpret_cast<void*>(static_cast<uintptr_t>(++clients.last_id));
    // No client is current: each one left was dropped, and the keeper is
    // destroying it.
    clients.changed.wait_until(lock, std::min(connect.deadline, Clock::now() + kDroppedClientsWait),
                               [&stopped] { return stopped() || clients.links.empty(); });
    const bool attempts_ended = clients.changed.wait_until(
        lock, connect.deadline, [&stopped] { return stopped() || !clients.dropped_attempt_in_flight(); });
    // A client made now would connect after the stop, with our client id.
    if (stopped()) return nullptr;
    if (!attempts_ended) {
      VEXO_LOG_ERROR("a stopped msg client is still connecting, no new connection made");
      return nullptr;
    }
  }
  link->handle = create_mqtt_client(address, link->id);
  if (link->handle == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    // Nor after a stop that came while the MQTT library made it.
    if (!stopped()) {
      clients.current = link.get();
      clients.links.push_back(std::move(link));
      return clients.current->id;
    }
  }
  MQTTAsync_destroy(&link->handle);  // never connected: no callback of it can run
  return nullptr;
}

}  // namespace

bool mqtt_client_up(void* client, uint64_t& ticket) {
  std::lock_guard<std::mutex> lock(clients.mutex);
  if (clients.is_current(client) && clients.current->connected) return true;
  ticket = clients.rounds_made + 1;
  return false;
}

uint64_t start_failure_mark() {
  std::lock_guard<std::mutex> lock(clients.mutex);
  return clients.failures;
}

int subscribe_for_start(void* client, uint64_t& ticket) {
  const int rc = subscribe_on(client, ticket);
  if (rc == -4) return 1;
  if (rc == 0) return 0;
  return -1;
}

bool live_exiting() { return exiting.load(); }
void live_set_exiting() { exiting = true; }

const std::string& get_mqtt_client_id() {
  static std::once_flag once;
  std::call_once(once, [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37] = {0};
    uuid_unparse_lower(uuid, text);
    std::string id(text);
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    g_mqtt_client_id = id;
  });
  return g_mqtt_client_id;
}

int vxi_connect() {
  LiveConnect connect;
  connect.deadline = std::chrono::steady_clock::now() + kStartWait;
  return connect_live(connect);
}

int connect_live(LiveConnect& connect) {
  try {
    const std::string addr = g_config.broker_addr();
    std::lock_guard<std::mutex> serial(connect_mutex);
    void* client = current_mqtt_client();
    if (client == nullptr) {
      if (addr.empty()) {
        VEXO_LOG_ERROR("no msg server address known");
        return VXI_MSG_CONNECT_FAILED;
      }
      client = open_client(addr, connect);
      if (client == nullptr) return VXI_MSG_CONNECT_FAILED;
    }
    // An attempt under way, or the connection up: its outcome is on its
    // way already, and a second attempt would only knock the first off.
    const int rc = async_connect_to_mqtt(client, &connect.failure_mark);
    if (rc != 0 && rc != kAttemptUnderWay) return VXI_MSG_CONNECT_FAILED;
    connect.client = client;
    return 0;
  } catch (const std::exception& e) {
    VEXO_LOG_ERROR("vxi_connect: " << e.what());
    return VXI_MSG_CONNECT_FAILED;
  }
}

void stop_seen_by_connects() {
  // Taken so that a wait that just found no stop is asleep before the
  // notification, not about to sleep through it.
  { std::lock_guard<std::mutex> lock(clients.mutex); }
  clients.changed.notify_all();
}

int async_connect_to_mqtt(void* client, uint64_t* failure_mark) {
  {
    static std::once_flag once;
    std::call_once(once, [] {
      SdkIdentification id = sdk_identification();
      g_sdk_info = new char[256]();
      std::snprintf(g_sdk_info, 256, "sdk-lang=%s|sdk-version=%s|sdk-arch=%s|sdk-os=%s", id.language.c_str(),
                    id.version.c_str(), id.arch.c_str(), id.os.c_str());
    });
  }
  const ClientUse use(client);
  if (!use) return -1;
  const std::string password = g_config.authorization();
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 20;
  opts.cleansession = 1;
  opts.connectTimeout = 5;
  opts.username = g_sdk_info;
  opts.password = password.c_str();
  opts.onSuccess = on_mqtt_connect;
  opts.onFailure = on_mqtt_connect_failure;
  opts.context = client;
  uint64_t claim;
  Clock::time_point settled;
  {
    // Checked and claimed in one step, so that of two callers (a start and
    // the reconnection) one makes the attempt; the other makes none, and a
    // start waits for its outcome.
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink& link = *use.link();
    if (&link != clients.current) return -1;
    // What failed before this step is no failure of the caller's attempt.
    if (failure_mark != nullptr) *failure_mark = clients.failures;
    if (link.attempt != 0 || link.connected) return kAttemptUnderWay;
    claim = link.attempt = ++clients.attempts_claimed;
    ++clients.attempt_seq;  // it supersedes any attempt scheduled
    // Asked for by name: the MQTT library's default makes attempts of its
    // own after a failure and after a loss, without our callbacks.
    link.attempt_version = link.fall_back ? MQTTVERSION_3_1 : MQTTVERSION_3_1_1;
    link.fall_back = false;
    opts.MQTTVersion = link.attempt_version;
    settled = link.lost_at + kLossSettle;
  }
  if (Clock::now() < settled) {
    std::this_thread::sleep_until(settled);
    // A stop meanwhile dropped the client: the attempt is no more wanted.
    std::lock_guard<std::mutex> lock(clients.mutex);
    if (use.link() != clients.current) {
      if (use.link()->attempt == claim) use.link()->attempt = 0;
      return -1;
    }
  }
  int rc = MQTTAsync_connect(use.handle(), &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    {
      std::lock_guard<std::mutex> lock(clients.mutex);
      if (use.link()->attempt == claim) use.link()->attempt = 0;
    }
    std::printf("Failed to start connect, return code %d\n", rc);
    std::fflush(stdout);
    // A second later, whoever made it: a start's attempt supersedes the
    // reconnection that was scheduled.
    start_to_connect(client, 1);
    return -1;
  }
  return 0;
}

std::vector<std::string> build_topic_filters(const std::vector<std::string>& account_ids) {
  std::vector<std::string> filters;
  for (const std::string& id : account_ids) {
    if (id.find_first_of("+#") != std::string::npos) {
      VEXO_LOG_ERROR("account id \"" << id << "\" contains + or #, its topics are not subscribed");
      continue;
    }
    std::string users = "pb/users/+/accounts/" + id + "/+";
    std::string accounts = "pb/accounts/" + id + "/+";
    if (users.size() > 1023) {
      VEXO_LOG_ERROR("account id too long for a topic, its topics are not subscribed");
      continue;
    }
    filters.push_back(std::move(users));
    filters.push_back(std::move(accounts));
  }
  return filters;
}

int subscribe_all_trade_topic() {
  uint64_t ticket;
  const int rc = subscribe_on(current_mqtt_client(), ticket);
  return rc == 0 || rc == -4 ? 0 : -1;
}

namespace {

// Forgets the current client, or only `own` when that is given and current,
// and leaves its disconnect and destruction to the keeper.
void drop_client(void* own) {
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink* link = clients.current;
    if (link == nullptr || (own != nullptr && link->id != own)) return;
    clients.current = nullptr;
    link->dropped = true;
    link->disconnect_due = true;
    link->send_due = false;
  }
  clients.changed.notify_all();
}

// The answer to the keeper's disconnect, either way: no callback of the
// client follows.
void disconnect_answered(void* context) {
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink* link = clients.find(context);
    if (link == nullptr) return;
    link->disconnect_in_flight = false;
  }
  clients.changed.notify_all();
}

void on_mqtt_disconnected(void* context, MQTTAsync_successData*) { disconnect_answered(context); }
void on_mqtt_disconnect_failure(void* context, MQTTAsync_failureData*) { disconnect_answered(context); }

}  // namespace

void _vxi_destroy_connection() { drop_client(nullptr); }

void _vxi_destroy_connection_if(void* own) {
  if (own != nullptr) drop_client(own);
}

void* current_mqtt_client() {
  std::lock_guard<std::mutex> lock(clients.mutex);
  return clients.current != nullptr ? clients.current->id : nullptr;
}

int mqtt_clients_alive() {
  std::lock_guard<std::mutex> lock(clients.mutex);
  return static_cast<int>(clients.links.size());
}

bool mqtt_client_subscribed(void* client) {
  const ClientUse use(client);
  if (!use) return false;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    if (use.link() != clients.current || !use.link()->subscribed) return false;
  }
  return MQTTAsync_isConnected(use.handle()) != 0;
}

namespace {

// Runs the scheduled attempt numbered `attempt` on the worker, `delay` from
// now (at once when it is not positive). Never throws: it runs in the MQTT
// library's callbacks, and on the worker. What cannot be scheduled (no
// memory for the handler or its timer) is logged, and no attempt runs.
void schedule_attempt(void* client, uint64_t attempt, Clock::duration delay) {
  contain_exceptions_void("reconnection", [&] {
    auto& io = g_work.get_ioservice();
    if (delay <= Clock::duration::zero()) {
      io.post([client, attempt] { handler_to_connect(client, nullptr, attempt); });
      return;
    }
    auto timer = std::make_unique<boost::asio::deadline_timer>(io);
    timer->expires_from_now(
        boost::posix_time::microseconds(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()));
    timer->async_wait([client, attempt, waiting = timer.get()](const boost::system::error_code&) {
      handler_to_connect(client, waiting, attempt);
    });
    timer.release();  // the handler deletes it
  });
}

}  // namespace

void start_to_connect(void* client, int delay_seconds) {
  uint64_t attempt;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    if (!clients.is_current(client)) return;
    attempt = ++clients.attempt_seq;
  }
  schedule_attempt(client, attempt, std::chrono::seconds(delay_seconds));
}

uint64_t latest_connect_attempt() {
  std::lock_guard<std::mutex> lock(clients.mutex);
  return clients.attempt_seq;
}

void handler_to_connect(void* client, boost::asio::deadline_timer* timer, uint64_t attempt) {
  delete timer;
  if (exiting) return;
  Clock::duration unsettled;
  {
    // Scheduled for a client a stop dropped, or superseded by a newer attempt.
    std::lock_guard<std::mutex> lock(clients.mutex);
    if (!clients.is_current(client) || attempt != clients.attempt_seq) return;
    unsettled = clients.current->lost_at + kLossSettle - Clock::now();
  }
  // Right after a loss: the attempt waits on a timer, not on the worker's
  // thread, which the program's timers share.
  if (unsettled > Clock::duration::zero()) {
    schedule_attempt(client, attempt, unsettled);
    return;
  }
  async_connect_to_mqtt(client);
}

namespace {

// Whose a connection attempt's answer is: the current client's, a dropped
// client's, or one destroyed already.
enum class Attempted { gone, dropped, current };

// Marks the attempt of `context`'s client answered and hands the client, and
// whose it is, to `then` under the lock; the keeper may have work after.
template <class Then>
Attempted attempt_answered(void* context, Then&& then) {
  Attempted whose;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink* link = clients.find(context);
    if (link == nullptr) return Attempted::gone;
    link->attempt = 0;
    whose = link == clients.current ? Attempted::current : Attempted::dropped;
    then(*link, whose);
  }
  clients.changed.notify_all();
  return whose;
}

}  // namespace

void on_mqtt_connect(void* context, MQTTAsync_successData*) {
  if (exiting) return;
  Subscribing made;
  const Attempted whose = attempt_answered(context, [&made](MqttLink& link, Attempted whose) {
    if (whose == Attempted::dropped) {
      // A dropped client that still got through would hold our client id
      // and knock the current one off: the keeper lets it go again.
      link.disconnect_due = true;
      return;
    }
    VEXO_LOG_INFO("connect msg server successful!");
    VEXO_LOG_INFO("start subscribe msg ...");
    link.begin_connection();
    // Made here, with the connection: an answer to a request carried over
    // from the last one must find the round it belongs to.
    made = subscribe_round_locked(link);
  });
  if (whose != Attempted::current) return;
  post_back_single_live_message("td-connected", nullptr, 0);
  report_subscribing(made);
}

void on_mqtt_connect_failure(void* context, MQTTAsync_failureData* response) {
  if (exiting) return;
  // A broker of MQTT 3.1 refuses 3.1.1 for its version. That is no failure:
  // the next attempt, at once, asks for 3.1.
  const bool version_refused = response != nullptr && response->code == kRefusedProtocolVersion;
  bool fall_back = false;
  uint64_t failure = 0;
  const Attempted whose =
      attempt_answered(context, [version_refused, &fall_back, &failure](MqttLink& link, Attempted whose) {
        if (whose != Attempted::current) return;
        fall_back = version_refused && link.attempt_version == MQTTVERSION_3_1_1;
        link.fall_back = fall_back;
        if (!fall_back) failure = clients.failure_found();
      });
  if (whose != Attempted::current) return;
  if (fall_back) {
    VEXO_LOG_INFO("msg server refused MQTT 3.1.1, connecting with MQTT 3.1");
    start_to_connect(context, 0);
    return;
  }
  VEXO_LOG_ERROR("connect msg server fail, start connect to msg server ...");
  post_error(VXI_MSG_CONNECT_FAILED);
  start_to_connect(context, 1);
  report_start_failure(failure);
}

void on_mqtt_connlost(void* context, char* cause) {
  (void)cause;
  if (exiting) return;
  bool current;
  bool short_lived = false;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink* link = clients.find(context);
    if (link == nullptr) return;
    current = link == clients.current;
    if (current) {
      link->lost_at = Clock::now();
      short_lived = link->lost_at - link->connected_at < std::chrono::seconds(1);
    } else {
      link->disconnect_in_flight = false;  // nothing left to answer
    }
    link->end_connection();
    link->attempt = 0;  // none can be under way while it was connected
  }
  if (!current) {
    clients.changed.notify_all();  // the keeper may go on with it
    return;
  }
  VEXO_LOG_ERROR("msg server lost, start connect to msg server ...");
  post_error(VXI_MSG_DISCONNECTED);
  post_back_single_live_message("td-disconnected", nullptr, 0);
  // A broker that drops us right after accepting us would otherwise see an
  // endless burst of reconnections.
  start_to_connect(context, short_lived ? 1 : 0);
}

namespace {

// The answer to the request `context`, taken from the client that holds it
// and deleted. An answer to a request of a client that is not current, or
// to one the client does not hold, changes nothing.
void subscription_answered(void* context, Answer answer) {
  auto* const request = static_cast<SubscribeRequest*>(context);
  if (request == nullptr) return;
  void* const client = request->client;
  MqttLink::Outcome outcome;
  uint64_t covered = 0;
  bool wake_keeper = false;
  {
    std::lock_guard<std::mutex> lock(clients.mutex);
    MqttLink* link = clients.find(client);
    std::unique_ptr<SubscribeRequest> taken;
    const bool held = link != nullptr && link->take(request, taken);
    if (!held) taken.reset(request);  // handed over by the caller
    if (exiting || !held || link != clients.current) return;
    outcome = answer_locked(*link, *taken, answer);
    covered = clients.rounds_made;
    // Its place in the window is free.
    wake_keeper = link->want_sending();
  }
  if (wake_keeper) clients.changed.notify_all();
  act_on_answer(client, outcome, covered);
}

}  // namespace

void on_mqtt_subcrible(void* context, MQTTAsync_successData* response) {
  // A one-filter request's answer holds its one grant: 0, 1 or 2, the
  // quality of service granted. Anything else is no grant: the broker's
  // refusal, or, from a broken broker that answered the one filter with
  // several codes, the address of the list the MQTT library made of them.
  const bool granted = response != nullptr && response->alt.qos >= 0 && response->alt.qos <= 2;
  subscription_answered(context, granted ? Answer::granted : Answer::refused);
}

void on_mqtt_subcrible_failure(void* context, MQTTAsync_failureData* response) {
  // The broker's refusal of the one filter comes here, as its code. Any
  // other failure is the MQTT library's own: it failed the request as its
  // connection ended (written and not answered, or written onto the broken
  // connection).
  const bool refused = response != nullptr && response->code == MQTT_BAD_SUBSCRIBE;
  subscription_answered(context, refused ? Answer::refused : Answer::lost);
}

const char* classify_topic(const char* topic) {
  if (topic == nullptr) return nullptr;
  if (std::strstr(topic, "/order")) return "core.api.Order";
  if (std::strstr(topic, "/execrpt")) return "core.api.ExecRpt";
  if (std::strstr(topic, "/position")) return "core.api.Position";
  if (std::strstr(topic, "/cash")) return "core.api.Cash";
  if (std::strstr(topic, "/stop")) return "stop";
  if (std::strstr(topic, "/accounts") && std::strstr(topic, "/status")) return "core.api.AccountStatus";
  return nullptr;
}

void convert_mqtt_message(MQTTAsync_message* message, CLiveMessage& out) {
  int len = message->payloadlen > 0 ? message->payloadlen : 0;
  out.len = len;
  // Longer than a chunk: an exact-size block, never a cut payload.
  out.data = MallocBuffer(static_cast<size_t>(len));
  if (len > 0) std::memcpy(out.data, message->payload, static_cast<size_t>(len));
}

int on_mqtt_msgarrvd(void* context, char* topic, int, MQTTAsync_message* message) {
  contain_exceptions_void("message intake", [&] {
    if (exiting || !is_current(context)) return;
    const char* type = classify_topic(topic);
    if (type && std::strcmp(type, "stop") == 0) {
      stop_requested_by_broker();
    } else if (type) {
      CLiveMessage live;
      std::memset(live.name, 0, sizeof live.name);
      std::strncpy(live.name, type, sizeof live.name - 1);
      convert_mqtt_message(message, live);
      g_message_queue.post_back(live);
    }
  });
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}
