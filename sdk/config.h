// Process-wide configuration: the access token, the discovery address and
// what discovery learnt (the trading endpoint and the broker).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace discovery {
namespace api {
class Services;
}
}  // namespace discovery

class CConfig {
 public:
  CConfig();
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  // Null is ignored. Any other address, the current one included, makes the
  // next call that needs the server run discovery again.
  void set_discovery_addr(const char* address);
  // "bearer " followed by `token`; null is ignored.
  void set_token(const char* token);

  bool isQueryAddrSuccess() const { return query_addr_success_.load(std::memory_order_acquire); }

  // Runs discovery unless it has already succeeded for the current discovery
  // address: 0 on success, else 1001 (unreachable), 1000 (token refused) or
  // 1010. Callers that arrive while a discovery of the same address with the
  // same token runs wait for it and return its outcome, success or failure.
  // A caller whose address or token was set after the running discovery
  // began runs one of its own: that answer is not its answer. An answer
  // for an address set again while it was asked is dropped, and its
  // callers ask the address set now. No caller takes longer than one
  // discovery's deadline (1010 when it passes).
  int query_data_service_addr();

  // Copies for readers on other threads.
  std::string authorization() const;
  std::string rpc_addr() const;
  std::string broker_addr() const;
  std::string discovery_addr() const;

  // Never written: vxi_get_version returns it, the empty text.
  const std::string version_text;

 private:
  // What one discovery asks, read together so that they belong to one
  // discovery address.
  struct Request {
    std::string address;
    std::string authorization;
    uint64_t generation;
  };
  using Clock = std::chrono::steady_clock;
  // What discover_once() and discover() return for an answer dropped
  // because the address was set again meanwhile; never a caller's code.
  static constexpr int kAnswerDropped = -1;

  Request current_request() const;
  // Joins the discovery under way for the current address and token, or
  // runs one: its code, or kAnswerDropped. Sets the caller's deadline on
  // its first call.
  int discover_once(std::optional<Clock::time_point>& deadline_of_caller);
  // One discovery call: its code, or kAnswerDropped.
  int discover(const Request& request, Clock::time_point deadline);
  // False when the answer was dropped: `generation` is no longer current.
  bool store_discovered(discovery::api::Services& services, uint64_t generation);

  // Guards the texts below and the generation.
  mutable std::mutex mutex_;
  std::string authorization_;
  std::string rpc_addr_;
  std::string broker_addr_;
  std::string discovery_addr_;
  // Counts changes of the discovery address, so that a discovery that ran
  // against an address replaced meanwhile does not count as done.
  uint64_t generation_ = 0;
  std::atomic<bool> query_addr_success_{false};

  // A discovery under way or done, and the callers that share its outcome.
  struct Attempt {
    uint64_t generation;         // of the discovery address it asks
    std::string authorization;   // it sends
    Clock::time_point deadline;  // its caller's, and so its call's
    bool done = false;           // guarded by discovery_mutex_
    int outcome = 0;             // guarded by discovery_mutex_: its code (or kAnswerDropped), once done
  };
  // The newest discovery: callers of its generation join it while it runs.
  // An older one may still run; its own callers hold it.
  std::mutex discovery_mutex_;
  std::condition_variable discovery_done_;
  std::shared_ptr<Attempt> attempt_;  // guarded by discovery_mutex_
};

// The one instance. It is never destroyed: the keep-alive and the live-message
// threads read it until the very end of the process.
CConfig* get_config();
extern CConfig& g_config;

// get_uri: 0 and `out` set to "address:port" when `name` is in the answer
// with an address and a port, -1 (logged, `out` unchanged) otherwise.
int get_uri(discovery::api::Services& services, const char* name, std::string& out);
std::string make_uri(std::string address, std::string port);

// True when `target` is "host:port" with neither part empty.
bool has_host_and_port(const std::string& target);

// Deadline of the discovery call, in seconds.
constexpr int kDiscoveryDeadlineSeconds = 30;
