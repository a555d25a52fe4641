// Publishes live messages to an MQTT broker the way the terminal server
// does, so that a strategy in another process sees its orders' status events
// arrive over the broker it discovered.
//
// Only the fake terminal program uses this; the in-process FakeTerminal
// library stays free of any broker.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vexotest {

class LivePublisher {
 public:
  // `broker_address` is "host:port". Nothing is connected until the first
  // message is sent, so a broker that starts later, or never, is no error.
  explicit LivePublisher(const std::string& broker_address);
  // Sends what is still queued (each message waits at most a few seconds
  // for the broker), then disconnects.
  ~LivePublisher();
  LivePublisher(const LivePublisher&) = delete;
  LivePublisher& operator=(const LivePublisher&) = delete;

  // Queues one message at QoS 0 and returns at once: a caller answering a
  // gRPC call must not wait for the broker. Messages go out in the order
  // queued, from a thread of their own. A message the broker cannot be
  // reached for is reported on standard error and dropped.
  void publish(std::string topic, std::string payload);

 private:
  void run();
  bool ensure_connected();
  bool send(const std::string& topic, const std::string& payload);

  struct ConnectWait;

  std::string address_;  // "tcp://host:port"
  void* client_ = nullptr;
  // The outcome of the current connection attempt; outlives the client, so
  // a late answer from Paho always has somewhere to go.
  std::unique_ptr<ConnectWait> connect_wait_;

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::pair<std::string, std::string>> queue_;  // guarded by mu_
  bool stopping_ = false;                                  // guarded by mu_
  std::thread thread_;
};

}  // namespace vexotest
