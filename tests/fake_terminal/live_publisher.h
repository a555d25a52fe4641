// Publishes live messages to an MQTT broker the way the terminal server
// does, so that a strategy in another process sees its orders' status events
// arrive over the broker it discovered.
//
// Only the fake terminal program uses this; the in-process FakeTerminal
// library stays free of any broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vexotest {

class LivePublisher {
 public:
  // How long the destructor lets what is still queued go out.
  static constexpr std::chrono::milliseconds kStopGrace{300};
  // How long the destructor waits for the broker to see the disconnect.
  static constexpr std::chrono::milliseconds kDisconnectWait{200};
  // After a failed connection attempt, messages are dropped for this long
  // before the broker is tried again.
  static constexpr std::chrono::milliseconds kRetryAfter{1000};

  // `broker_address` is "host:port". Nothing is connected until the first
  // message is sent, so a broker that starts later, or never, is no error.
  explicit LivePublisher(const std::string& broker_address);
  // Sends what it can of what is still queued within kStopGrace, reports
  // the rest on standard error, then disconnects: returns well within a
  // second whatever the broker does.
  ~LivePublisher();
  LivePublisher(const LivePublisher&) = delete;
  LivePublisher& operator=(const LivePublisher&) = delete;

  // Queues one message at QoS 0 and returns at once: a caller answering a
  // gRPC call must not wait for the broker. Messages go out in the order
  // queued, from a thread of their own, without waiting for one another.
  // A message the broker cannot be reached for is reported on standard
  // error and dropped: a status kept until the broker is back would reach
  // strategies long after the run that caused it.
  void publish(std::string topic, std::string payload);

 private:
  struct Message {
    std::string topic;
    std::string payload;
  };
  enum class Sent { ok, disconnected, failed };

  // On the publishing thread.
  void run();
  bool connect();
  Sent send(const Message& message);
  // Waits until Paho has written what it was handed, then disconnects.
  void finish();
  template <class Done>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Done done);

  // Paho's callbacks, run on Paho's threads; each takes mu_.
  struct Callbacks;

  const std::string address_;  // "tcp://host:port"
  void* client_ = nullptr;     // MQTTAsync; used only by the publishing thread until it ends

  // Paho is never called with mu_ held: its callbacks take mu_ on Paho's
  // threads, which may wait for the lock Paho's call holds.
  std::mutex mu_;
  std::condition_variable changed_;
  struct State {
    std::deque<Message> queue;
    // Set when stopping: what is not sent by then is dropped.
    std::optional<std::chrono::steady_clock::time_point> stop_by;
    int connect_result = 0;  // of the current attempt: 0 pending, 1 connected, -1 failed
    int connect_code = 0;
    std::size_t unwritten = 0;  // handed to Paho, not yet written to the broker
    bool disconnect_done = false;
  } state_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vexotest
