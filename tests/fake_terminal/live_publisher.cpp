#include "live_publisher.h"

#include <MQTTAsync.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vexotest {

using std::chrono::seconds;

// The outcome of one connection attempt, handed from Paho's thread to the
// publishing thread.
struct LivePublisher::ConnectWait {
  std::mutex mu;
  std::condition_variable done;
  int result = 0;  // 0 pending, 1 connected, -1 failed
  int code = 0;

  static void on_success(void* context, MQTTAsync_successData*) { static_cast<ConnectWait*>(context)->finish(1, 0); }
  static void on_failure(void* context, MQTTAsync_failureData* data) {
    static_cast<ConnectWait*>(context)->finish(-1, data ? data->code : 0);
  }
  void finish(int r, int c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      result = r;
      code = c;
    }
    done.notify_all();
  }
};

namespace {

struct DisconnectWait {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;

  static void on_success(void* context, MQTTAsync_successData*) { static_cast<DisconnectWait*>(context)->finish(); }
  static void on_failure(void* context, MQTTAsync_failureData*) { static_cast<DisconnectWait*>(context)->finish(); }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    done.notify_all();
  }
};

}  // namespace

LivePublisher::LivePublisher(const std::string& broker_address)
    : address_("tcp://" + broker_address), connect_wait_(std::make_unique<ConnectWait>()) {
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
    stopping_ = true;
  }
  queued_.notify_all();
  thread_.join();

  MQTTAsync client = client_;
  if (MQTTAsync_isConnected(client)) {
    DisconnectWait wait;
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 1000;
    options.onSuccess = DisconnectWait::on_success;
    options.onFailure = DisconnectWait::on_failure;
    options.context = &wait;
    if (MQTTAsync_disconnect(client, &options) == MQTTASYNC_SUCCESS) {
      std::unique_lock<std::mutex> lock(wait.mu);
      wait.done.wait_for(lock, seconds(5), [&] { return wait.finished; });
    }
  }
  MQTTAsync_destroy(&client);
}

void LivePublisher::publish(std::string topic, std::string payload) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace_back(std::move(topic), std::move(payload));
  }
  queued_.notify_all();
}

void LivePublisher::run() {
  for (;;) {
    std::pair<std::string, std::string> message;
    {
      std::unique_lock<std::mutex> lock(mu_);
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is sent
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!ensure_connected() || !send(message.first, message.second))
      std::fprintf(stderr, "fake_terminal_server: message on %s not published\n", message.first.c_str());
  }
}

// Connects on first use and again after the broker went away; the terminal
// keeps serving whatever the broker does.
bool LivePublisher::ensure_connected() {
  MQTTAsync client = client_;
  if (MQTTAsync_isConnected(client)) return true;

  ConnectWait& wait = *connect_wait_;
  {
    std::lock_guard<std::mutex> lock(wait.mu);
    wait.result = 0;
  }
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.keepAliveInterval = 20;
  options.cleansession = 1;
  options.connectTimeout = 3;
  options.onSuccess = ConnectWait::on_success;
  options.onFailure = ConnectWait::on_failure;
  options.context = &wait;
  int rc = MQTTAsync_connect(client, &options);
  if (rc != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "fake_terminal_server: cannot start connecting to %s (code %d)\n", address_.c_str(), rc);
    return false;
  }
  std::unique_lock<std::mutex> lock(wait.mu);
  if (!wait.done.wait_for(lock, seconds(5), [&] { return wait.result != 0; })) {
    std::fprintf(stderr, "fake_terminal_server: no answer from the broker at %s\n", address_.c_str());
    return false;
  }
  if (wait.result < 0) {
    std::fprintf(stderr, "fake_terminal_server: cannot connect to the broker at %s (code %d)\n", address_.c_str(),
                 wait.code);
    return false;
  }
  return true;
}

bool LivePublisher::send(const std::string& topic, const std::string& payload) {
  MQTTAsync client = client_;
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = const_cast<char*>(payload.data());
  message.payloadlen = static_cast<int>(payload.size());
  message.qos = 0;
  message.retained = 0;
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  int rc = MQTTAsync_sendMessage(client, topic.c_str(), &message, &options);
  if (rc != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "fake_terminal_server: publishing on %s refused (code %d)\n", topic.c_str(), rc);
    return false;
  }
  // Waiting for each message keeps them in order on the wire and makes the
  // destructor's drain mean "sent".
  rc = MQTTAsync_waitForCompletion(client, options.token, 3000);
  if (rc != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "fake_terminal_server: publishing on %s did not complete (code %d)\n", topic.c_str(), rc);
    return false;
  }
  return true;
}

}  // namespace vexotest
