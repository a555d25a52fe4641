#include "live_publisher.h"

#include <MQTTAsync.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vexotest {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

// Paho gives up a connection attempt after this long; the publishing thread
// waits a little longer so that Paho's own answer is the one it sees.
constexpr int kConnectTimeoutSeconds = 3;
constexpr seconds kConnectWait{kConnectTimeoutSeconds + 1};
// How often the publishing thread looks again while Paho's buffer is full,
// in case room is made without a callback.
constexpr milliseconds kFullRetry{20};

}  // namespace

struct LivePublisher::Callbacks {
  template <class Change>
  static void update(void* context, Change change) {
    auto& self = *static_cast<LivePublisher*>(context);
    {
      std::lock_guard<std::mutex> lock(self.mu_);
      change(self.state_);
    }
    self.changed_.notify_all();
  }

  static void connected(void* context, MQTTAsync_successData*) {
    update(context, [](State& s) { s.connect_result = 1; });
  }
  static void connect_failed(void* context, MQTTAsync_failureData* data) {
    const int code = data ? data->code : 0;
    update(context, [code](State& s) {
      s.connect_result = -1;
      s.connect_code = code;
    });
  }
  // At QoS 0 Paho reports a message done once it is written to the socket.
  static void written(void* context, MQTTAsync_successData*) {
    update(context, [](State& s) { --s.unwritten; });
  }
  static void write_failed(void* context, MQTTAsync_failureData* data) {
    std::fprintf(stderr, "fake_terminal_server: a message was lost on the way to the broker (code %d)\n",
                 data ? data->code : 0);
    update(context, [](State& s) { --s.unwritten; });
  }
  static void disconnected(void* context, MQTTAsync_successData*) {
    update(context, [](State& s) { s.disconnect_done = true; });
  }
  static void disconnect_failed(void* context, MQTTAsync_failureData*) {
    update(context, [](State& s) { s.disconnect_done = true; });
  }
};

LivePublisher::LivePublisher(const std::string& broker_address) : address_("tcp://" + broker_address) {
  // Unique per process, so two fake terminals on one broker do not throw
  // each other off.
  const std::string client_id = "vexo-fake-terminal-" + std::to_string(getpid());
  MQTTAsync client = nullptr;
  const int rc = MQTTAsync_create(&client, address_.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS)
    throw std::runtime_error("cannot make an MQTT client for " + address_ + " (code " + std::to_string(rc) + ")");
  client_ = client;
  thread_ = std::thread([this] { run(); });
}

LivePublisher::~LivePublisher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.stop_by = steady_clock::now() + kStopGrace;
  }
  changed_.notify_all();
  thread_.join();
  MQTTAsync client = client_;
  MQTTAsync_destroy(&client);
}

void LivePublisher::publish(std::string topic, std::string payload) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.queue.push_back({std::move(topic), std::move(payload)});
  }
  changed_.notify_all();
}

// Waits, mu_ held, until `done` holds; false when `deadline` comes first,
// or the stopping deadline, whichever is earlier.
template <class Done>
bool LivePublisher::wait_until(std::unique_lock<std::mutex>& lock, steady_clock::time_point deadline, Done done) {
  while (!done()) {
    // Setting stop_by notifies, so a deadline that moves closer is seen.
    const auto until = state_.stop_by ? std::min(deadline, *state_.stop_by) : deadline;
    if (steady_clock::now() >= until) return false;
    changed_.wait_until(lock, until);
  }
  return true;
}

void LivePublisher::run() {
  std::optional<steady_clock::time_point> failed_at;  // of the last connection attempt that failed
  for (;;) {
    Message message;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return state_.stop_by || !state_.queue.empty(); });
      if (state_.queue.empty()) break;  // stopping, and everything is handed on
      if (state_.stop_by && steady_clock::now() >= *state_.stop_by) {
        std::fprintf(stderr, "fake_terminal_server: stopping; %zu queued messages not published\n",
                     state_.queue.size());
        state_.queue.clear();
        break;
      }
      message = std::move(state_.queue.front());
      state_.queue.pop_front();
    }

    // A connection found lost when sending is made again once.
    Sent sent = Sent::disconnected;
    for (int attempt = 0; attempt < 2 && sent == Sent::disconnected; ++attempt) {
      if (!MQTTAsync_isConnected(client_)) {
        // While the broker is away, messages are dropped at once instead of
        // each waiting for a connection attempt of its own.
        if (failed_at && steady_clock::now() - *failed_at < kRetryAfter) break;
        if (!connect()) {
          failed_at = steady_clock::now();
          break;
        }
        failed_at.reset();
      }
      sent = send(message);
    }
    if (sent != Sent::ok)
      std::fprintf(stderr, "fake_terminal_server: message on %s not published\n", message.topic.c_str());
  }
  finish();
}

// Connects on first use and again after the broker went away; the terminal
// keeps serving whatever the broker does.
bool LivePublisher::connect() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.connect_result = 0;
  }
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.keepAliveInterval = 20;
  options.cleansession = 1;
  options.connectTimeout = kConnectTimeoutSeconds;
  options.onSuccess = Callbacks::connected;
  options.onFailure = Callbacks::connect_failed;
  options.context = this;
  const int rc = MQTTAsync_connect(client_, &options);
  if (rc != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "fake_terminal_server: cannot start connecting to %s (code %d)\n", address_.c_str(), rc);
    return false;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!wait_until(lock, steady_clock::now() + kConnectWait, [&] { return state_.connect_result != 0; })) {
    if (state_.stop_by)
      std::fprintf(stderr, "fake_terminal_server: stopping before the broker at %s answered\n", address_.c_str());
    else
      std::fprintf(stderr, "fake_terminal_server: no answer from the broker at %s\n", address_.c_str());
    return false;
  }
  if (state_.connect_result < 0) {
    std::fprintf(stderr, "fake_terminal_server: cannot connect to the broker at %s (code %d)\n", address_.c_str(),
                 state_.connect_code);
    return false;
  }
  return true;
}

// Hands the message to Paho without waiting for it to be written: Paho
// writes what it is handed in order, so waiting would only slow a burst
// down to one message per wait.
LivePublisher::Sent LivePublisher::send(const Message& m) {
  for (;;) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(m.payload.data());
    message.payloadlen = static_cast<int>(m.payload.size());
    message.qos = 0;
    message.retained = 0;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = Callbacks::written;
    options.onFailure = Callbacks::write_failed;
    options.context = this;
    {
      // Counted first: Paho may report it written before sendMessage returns.
      std::lock_guard<std::mutex> lock(mu_);
      ++state_.unwritten;
    }
    const int rc = MQTTAsync_sendMessage(client_, m.topic.c_str(), &message, &options);
    if (rc == MQTTASYNC_SUCCESS) return Sent::ok;

    std::unique_lock<std::mutex> lock(mu_);
    --state_.unwritten;
    if (rc == MQTTASYNC_DISCONNECTED) return Sent::disconnected;
    if (rc != MQTTASYNC_MAX_BUFFERED_MESSAGES) {
      std::fprintf(stderr, "fake_terminal_server: publishing on %s refused (code %d)\n", m.topic.c_str(), rc);
      return Sent::failed;
    }
    // Paho's buffer is full: wait for room rather than drop the message or
    // let a later one overtake it.
    const std::size_t full = state_.unwritten;
    wait_until(lock, steady_clock::now() + kFullRetry, [&] { return state_.unwritten < full; });
    if (state_.stop_by && steady_clock::now() >= *state_.stop_by) return Sent::failed;
  }
}

void LivePublisher::finish() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Only reached when stopping, so stop_by is set.
    if (!wait_until(lock, *state_.stop_by, [&] { return state_.unwritten == 0; }))
      std::fprintf(stderr, "fake_terminal_server: stopping; %zu messages not yet written to the broker\n",
                   state_.unwritten);
  }
  if (!MQTTAsync_isConnected(client_)) return;
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = 0;  // nothing at QoS 0 waits for an acknowledgement
  options.onSuccess = Callbacks::disconnected;
  options.onFailure = Callbacks::disconnect_failed;
  options.context = this;
  if (MQTTAsync_disconnect(client_, &options) != MQTTASYNC_SUCCESS) return;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, kDisconnectWait, [&] { return state_.disconnect_done; });
}

}  // namespace vexotest
