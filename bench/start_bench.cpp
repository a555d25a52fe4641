// How long vxi_start takes for a program logged in with many accounts, on a
// mosquitto of its own where every account has a retained order event: the
// start subscribes two topic filters per account and returns once all are
// granted. And whether each account's retained event then reaches the
// program's event callback.
//
//   vexo_start_bench [RUNS [ACCOUNTS...]]
//
// RUNS starts per account count (5 by default); account counts 1, 2000,
// 20000 and 50000 by default. Per count: vxi_start's time (median, min, max),
// its return codes, the median time per subscribed filter, the accounts whose
// event arrived within 30 s after vxi_start returned 0, and the median time
// from calling vxi_start to the last of them. Uses the C interface only, so
// that it builds against older versions of the library too.
//
// Next to each start, a bare Paho client subscribes the same filters the way
// the library does, one per request with at most 256 unanswered, each answer
// sending the next request from its callback: what one filter per request
// costs at the MQTT library and the broker, whatever the library does
// around it.
#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account.pb.h"
#include "live_setup.h"
#include "vexotrade_csdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using vexobench::die;
using vexobench::percentile;

constexpr auto kArrivalWait = 30s;
constexpr const char* kPrefix = "acct";

std::string account_id(size_t i) { return kPrefix + std::to_string(i); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Which accounts' events arrived in the current run, filled on the library's
// thread. Atomic throughout: an event of a stopped run may still come in.
struct Arrivals {
  std::unique_ptr<std::atomic<bool>[]> seen;
  size_t size = 0;
  std::atomic<size_t> distinct{0};
  std::atomic<Clock::rep> last{0};  // when the latest new account's event came

  void reset() {
    for (size_t i = 0; i < size; ++i) seen[i] = false;
    distinct = 0;
    last = 0;
  }
};

Arrivals g_arrivals;

void on_event(const char* name, void* data, int len) {
  if (std::strcmp(name, "core.api.Order") != 0) return;
  core::api::Order order;
  if (!order.ParseFromArray(data, len)) return;
  const std::string& id = order.account_id();
  if (id.compare(0, std::strlen(kPrefix), kPrefix) != 0) return;
  const size_t i = std::strtoul(id.c_str() + std::strlen(kPrefix), nullptr, 10);
  if (i >= g_arrivals.size || g_arrivals.seen[i].exchange(true)) return;
  g_arrivals.last = Clock::now().time_since_epoch().count();
  ++g_arrivals.distinct;
}

// A Paho client of its own, connected; `on_message` takes what the broker
// delivers to it.
MQTTAsync connect_paho(const std::string& address, const char* id, MQTTAsync_messageArrived* on_message) {
  MQTTAsync client;
  const std::string uri = "tcp://" + address;
  if (MQTTAsync_create(&client, uri.c_str(), id, MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS)
    die("cannot make a Paho client");
  MQTTAsync_setCallbacks(client, nullptr, nullptr, on_message, nullptr);
  std::atomic<int> connected{0};  // 1 connected, -1 refused
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 20;
  opts.cleansession = 1;
  opts.onSuccess = [](void* c, MQTTAsync_successData*) { *static_cast<std::atomic<int>*>(c) = 1; };
  opts.onFailure = [](void* c, MQTTAsync_failureData*) { *static_cast<std::atomic<int>*>(c) = -1; };
  opts.context = &connected;
  if (MQTTAsync_connect(client, &opts) != MQTTASYNC_SUCCESS) die("Paho client cannot connect");
  for (int i = 0; i < 1000 && connected == 0; ++i) std::this_thread::sleep_for(10ms);
  if (connected != 1) die("Paho client did not connect");
  return client;
}

void close_paho(MQTTAsync client) {
  MQTTAsync_disconnectOptions bye = MQTTAsync_disconnectOptions_initializer;
  bye.timeout = 1000;
  MQTTAsync_disconnect(client, &bye);
  for (int i = 0; i < 100 && MQTTAsync_isConnected(client); ++i) std::this_thread::sleep_for(10ms);
  MQTTAsync_destroy(&client);
}

int drop_message(void*, char* topic, int, MQTTAsync_message* message) {
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

// Publishes one retained order event for each of the accounts 0 to n-1, at
// QoS 1, and returns once the broker has acknowledged every one: it then
// holds them all. The client is gone on return, so that the library's is the
// only MQTT client in the process while vxi_start is timed.
void publish_retained(const std::string& address, size_t n) {
  struct Progress {
    std::atomic<size_t> acked{0};
    std::atomic<bool> failed{false};
  } progress;
  MQTTAsync client = connect_paho(address, "start-bench-publisher", drop_message);

  MQTTAsync_responseOptions sent = MQTTAsync_responseOptions_initializer;
  sent.onSuccess = [](void* p, MQTTAsync_successData*) { ++static_cast<Progress*>(p)->acked; };
  sent.onFailure = [](void* p, MQTTAsync_failureData*) { static_cast<Progress*>(p)->failed = true; };
  sent.context = &progress;
  for (size_t i = 0; i < n; ++i) {
    core::api::Order order;
    order.set_account_id(account_id(i));
    const std::string payload = order.SerializeAsString();
    const std::string topic = "pb/accounts/" + account_id(i) + "/order";
    int rc;
    // The client's command queue may be momentarily full.
    while ((rc = MQTTAsync_send(client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, 1,
                                &sent)) != MQTTASYNC_SUCCESS) {
      if (rc != MQTTASYNC_MAX_BUFFERED_MESSAGES) die("publish failed");
      std::this_thread::sleep_for(1ms);
    }
  }
  const auto begun = Clock::now();
  while (progress.acked < n && !progress.failed && seconds_since(begun) < 60) std::this_thread::sleep_for(10ms);
  if (progress.acked < n) die("the broker did not acknowledge every retained event");

  close_paho(client);
}

// The bare Paho client's subscription: the accounts' filters in the
// library's order, each answer sending the next one.
class BareSubscription {
 public:
  static constexpr size_t kWindow = 256;

  explicit BareSubscription(size_t accounts) {
    for (size_t i = 0; i < accounts; ++i) {
      filters_.push_back("pb/users/+/accounts/" + account_id(i) + "/+");
      filters_.push_back("pb/accounts/" + account_id(i) + "/+");
    }
  }

  // Seconds until every filter was granted; negative when one was not.
  double run(const std::string& address) {
    client_ = connect_paho(address, "start-bench-bare", drop_message);
    next_ = answered_ = 0;
    failed_ = false;
    const auto begun = Clock::now();
    for (size_t i = 0; i < kWindow; ++i) send_next();
    while (answered_ < filters_.size() && !failed_ && seconds_since(begun) < 60) std::this_thread::sleep_for(100us);
    const double took = answered_ == filters_.size() && !failed_ ? seconds_since(begun) : -1;
    close_paho(client_);
    return took;
  }

 private:
  void send_next() {
    const size_t i = next_++;
    if (i >= filters_.size()) return;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = [](void* self, MQTTAsync_successData* answer) {
      auto* bare = static_cast<BareSubscription*>(self);
      if (answer->alt.qos == 0x80) bare->failed_ = true;
      ++bare->answered_;
      bare->send_next();
    };
    opts.onFailure = [](void* self, MQTTAsync_failureData*) { static_cast<BareSubscription*>(self)->failed_ = true; };
    opts.context = this;
    if (MQTTAsync_subscribe(client_, filters_[i].c_str(), 0, &opts) != MQTTASYNC_SUCCESS) failed_ = true;
  }

  std::vector<std::string> filters_;
  MQTTAsync client_ = nullptr;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> answered_{0};
  std::atomic<bool> failed_{false};
};

struct Run {
  double bare;     // seconds the bare client took, negative when refused
  int rc;
  double start;    // seconds in vxi_start
  size_t arrived;  // accounts whose event came
  double last;     // seconds from calling vxi_start to the last of them; 0 for none
};

Run measure(size_t accounts) {
  g_arrivals.reset();
  const auto begun = Clock::now();
  Run run{};
  run.rc = vxi_start();
  run.start = seconds_since(begun);
  // A failed start runs no loop: nothing would be delivered.
  const auto until = Clock::now() + (run.rc == 0 ? kArrivalWait : Clock::duration::zero());
  while (g_arrivals.distinct < accounts && Clock::now() < until) std::this_thread::sleep_for(1ms);
  run.arrived = g_arrivals.distinct;
  const Clock::time_point last{Clock::duration(g_arrivals.last.load())};
  if (run.arrived > 0) run.last = std::chrono::duration<double>(last - begun).count();
  return run;
}

// "0 x5", or "0 x3, -1 x2".
std::string codes(const std::vector<Run>& runs) {
  std::map<int, int> seen;
  for (const Run& r : runs) ++seen[r.rc];
  std::string text;
  for (const auto& [rc, n] : seen) text += (text.empty() ? "" : ", ") + std::to_string(rc) + " x" + std::to_string(n);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<size_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<size_t>(std::max(1, std::atoi(argv[i]))));
  if (counts.empty()) counts = {1, 2000, 20000, 50000};
  const size_t most = *std::max_element(counts.begin(), counts.end());
  g_arrivals.seen.reset(new std::atomic<bool>[most]());
  g_arrivals.size = most;

  // The broker sends an account's retained event as soon as its filter is
  // granted: tens of thousands to one client in one burst. No cap on what it
  // queues for a client, so that it never drops part of the burst and every
  // event missing is one the library lost.
  vexobench::LiveSetup live(on_event, "max_queued_messages 0\n");
  publish_retained(live.broker.address(), most);

  std::printf("%-9s %4s %9s %7s %10s %9s %9s\n", "accounts", "run", "bare s", "code", "start s", "arrived", "last s");
  std::vector<std::vector<Run>> results;
  for (size_t accounts : counts) {
    std::string login;
    for (size_t i = 0; i < accounts; ++i) login += (i ? "," : "") + account_id(i);
    if (vxi_login(login.c_str()) != 0) die("login failed");
    BareSubscription bare(accounts);
    results.emplace_back();
    for (int r = 0; r < runs; ++r) {
      const double bare_seconds = bare.run(live.broker.address());
      Run run = measure(accounts);
      run.bare = bare_seconds;
      results.back().push_back(run);
      std::printf("%-9zu %4d %9.3f %7d %10.3f %9zu %9.3f\n", accounts, r + 1, run.bare, run.rc, run.start,
                  run.arrived, run.last);
      std::fflush(stdout);
      vxi_stop();
      // The stopped client is destroyed in the background, and a new one
      // takes a second longer to connect while an old one still exists: the
      // pause lets it go, so that every run starts alike.
      std::this_thread::sleep_for(1500ms);
    }
  }

  std::printf("\nvxi_start with every account's retained order event at the broker, %d run(s) per count, "
              "events awaited %lld s after vxi_start returned 0\n",
              runs, static_cast<long long>(kArrivalWait.count()));
  std::printf("%-9s %8s %9s %9s %-14s %9s %9s %9s %9s %12s %9s\n", "accounts", "filters", "bare s", "bare us/f",
              "codes", "median s", "min s", "max s", "us/f", "arrived min", "last s");
  for (size_t c = 0; c < counts.size(); ++c) {
    std::vector<double> bares, starts, lasts;
    size_t arrived = counts[c];
    for (const Run& r : results[c]) {
      if (r.bare >= 0) bares.push_back(r.bare);
      starts.push_back(r.start);
      if (r.rc != 0) continue;
      lasts.push_back(r.last);
      arrived = std::min(arrived, r.arrived);
    }
    const double filters = 2.0 * static_cast<double>(counts[c]);
    const double bare = percentile(bares, 0.5);
    const double median = percentile(starts, 0.5);
    std::printf("%-9zu %8.0f %9.3f %9.2f %-14s %9.3f %9.3f %9.3f %9.2f %12s %9.3f\n", counts[c], filters, bare,
                bare * 1e6 / filters, codes(results[c]).c_str(), median, percentile(starts, 0), percentile(starts, 1),
                median * 1e6 / filters, lasts.empty() ? "-" : std::to_string(arrived).c_str(), percentile(lasts, 0.5));
  }
  std::printf("bare: the bare Paho client's subscription of the same filters (median; 0 when every run was "
              "refused); codes: vxi_start's return codes and how many runs gave each; us/f: median time per filter; "
              "arrived min: the fewest accounts, over the runs that returned 0, whose event reached the callback; "
              "last s: median time from calling vxi_start to the last of them\n");
  return 0;
}
