// Live event delivery through the library (vxi_start's run loop and the
// message-level callback) next to a bare Paho asynchronous subscriber, on one
// mosquitto started here on a free 127.0.0.1 port. Both sides receive the
// same stream from the same publisher, one side at a time, alternating in
// rounds so that drift of the machine hits both alike.
//
//   vexo_live_bench [ROUNDS [BURST [PACED]]]
//
// Per side and round: events/s over a burst published as fast as the
// publisher can, and publish-to-callback latency p50/p99 over a stream paced
// at 2000/s. Prints each round, then the medians over the rounds of each
// side's figures and of the library's throughput ratio and latency
// differences against the bare subscriber of the same round.
#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "live_setup.h"
#include "vexotrade_csdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kTopic = "pb/accounts/A/order";
constexpr size_t kPayload = 200;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

using vexobench::die;
using vexobench::percentile;

// Arrival times by sequence number, filled by whichever side is measured.
struct Recorder {
  std::vector<int64_t> sent;
  std::vector<int64_t> arrived;
  std::atomic<size_t> count{0};
  std::atomic<int64_t> first{0}, last{0};

  void reset(size_t n) {
    sent.assign(n, 0);
    arrived.assign(n, 0);
    count = 0;
    first = 0;
    last = 0;
  }
  void on_payload(const void* data, int len) {
    const int64_t t = now_ns();
    if (len < static_cast<int>(sizeof(uint64_t))) return;
    uint64_t seq;
    std::memcpy(&seq, data, sizeof seq);
    if (seq >= arrived.size() || arrived[seq] != 0) return;  // a warm-up or late message
    arrived[seq] = t;
    if (count.fetch_add(1) == 0) first = t;
    last = t;
  }
};

Recorder g_rec;
std::atomic<bool> g_warm{false};

void on_library_event(const char* name, void* data, int len) {
  if (std::strcmp(name, "core.api.Order") != 0) return;
  g_warm = true;
  g_rec.on_payload(data, len);
}

int on_bare_message(void*, char* topic, int, MQTTAsync_message* m) {
  g_warm = true;
  g_rec.on_payload(m->payload, m->payloadlen);
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

// A Paho asynchronous client that waits for its connection and, when asked,
// for its subscription.
class PahoClient {
 public:
  PahoClient(const std::string& address, const char* id, bool subscriber) {
    std::string uri = "tcp://" + address;
    if (MQTTAsync_create(&client_, uri.c_str(), id, MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS)
      die("cannot make a client");
    MQTTAsync_setCallbacks(client_, this, nullptr, subscriber ? on_bare_message : on_ignore, nullptr);
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = 20;
    opts.cleansession = 1;
    opts.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<PahoClient*>(self)->done_ = 1; };
    opts.onFailure = [](void* self, MQTTAsync_failureData*) { static_cast<PahoClient*>(self)->done_ = -1; };
    opts.context = this;
    if (MQTTAsync_connect(client_, &opts) != MQTTASYNC_SUCCESS || !wait()) die("cannot connect");
    if (!subscriber) return;
    MQTTAsync_responseOptions sub = MQTTAsync_responseOptions_initializer;
    sub.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<PahoClient*>(self)->done_ = 1; };
    sub.onFailure = [](void* self, MQTTAsync_failureData*) { static_cast<PahoClient*>(self)->done_ = -1; };
    sub.context = this;
    done_ = 0;
    if (MQTTAsync_subscribe(client_, "pb/accounts/A/+", 0, &sub) != MQTTASYNC_SUCCESS || !wait())
      die("cannot subscribe");
  }
  ~PahoClient() {
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 1000;
    MQTTAsync_disconnect(client_, &opts);
    for (int i = 0; i < 100 && MQTTAsync_isConnected(client_); ++i) std::this_thread::sleep_for(10ms);
    MQTTAsync_destroy(&client_);
  }
  MQTTAsync handle() { return client_; }

 private:
  static int on_ignore(void*, char* topic, int, MQTTAsync_message* m) {
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
  }
  bool wait() {
    for (int i = 0; i < 1000 && done_ == 0; ++i) std::this_thread::sleep_for(10ms);
    return done_ == 1;
  }
  MQTTAsync client_ = nullptr;
  std::atomic<int> done_{0};
};

void publish(PahoClient& pub, uint64_t seq) {
  char payload[kPayload];
  std::memset(payload, 'x', sizeof payload);
  std::memcpy(payload, &seq, sizeof seq);
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = payload;
  m.payloadlen = static_cast<int>(sizeof payload);
  m.qos = 0;
  if (seq < g_rec.sent.size()) g_rec.sent[seq] = now_ns();
  int rc;
  // The client's command queue may be momentarily full during a burst.
  while ((rc = MQTTAsync_sendMessage(pub.handle(), kTopic, &m, nullptr)) != MQTTASYNC_SUCCESS) {
    if (rc != MQTTASYNC_MAX_BUFFERED_MESSAGES) die("publish failed");
    std::this_thread::sleep_for(100us);
  }
}

// Publishes warm-up messages (outside the recorded range) until one arrives:
// the subscription is then live end to end.
void warm_up(PahoClient& pub) {
  g_rec.reset(0);
  g_warm = false;
  for (int i = 0; i < 500 && !g_warm; ++i) {
    publish(pub, UINT64_MAX);
    std::this_thread::sleep_for(10ms);
  }
  if (!g_warm) die("the subscriber receives nothing");
  std::this_thread::sleep_for(100ms);
}

// One side's figures of one round.
struct Round {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
};

struct Side {
  const char* name;
  size_t lost = 0;
  std::vector<Round> rounds;
};

bool wait_count(size_t n, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  while (g_rec.count < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return g_rec.count >= n;
}

void measure(PahoClient& pub, Side& side, size_t burst, size_t paced) {
  Round round;
  warm_up(pub);
  g_rec.reset(burst);
  for (uint64_t i = 0; i < burst; ++i) publish(pub, i);
  wait_count(burst, 20s);
  const size_t got = g_rec.count;
  side.lost += burst - got;
  if (got > 1) round.rate = (got - 1) / ((g_rec.last - g_rec.first) / 1e9);

  std::this_thread::sleep_for(200ms);
  g_rec.reset(paced);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < paced; ++i) {
    std::this_thread::sleep_until(start + i * 500us);
    publish(pub, i);
  }
  wait_count(paced, 10s);
  side.lost += paced - g_rec.count;
  std::vector<double> micros;
  for (size_t i = 0; i < paced; ++i)
    if (g_rec.arrived[i] != 0) micros.push_back((g_rec.arrived[i] - g_rec.sent[i]) / 1e3);
  round.p50 = percentile(micros, 0.50);
  round.p99 = percentile(micros, 0.99);
  side.rounds.push_back(round);
}

template <class F>
double median_of(const std::vector<Round>& rounds, F figure) {
  std::vector<double> values;
  for (const Round& r : rounds) values.push_back(figure(r));
  return percentile(values, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const size_t burst = argc > 2 ? std::max(10, std::atoi(argv[2])) : 20000;
  const size_t paced = argc > 3 ? std::max(10, std::atoi(argv[3])) : 2000;

  // No cap on queued messages, so that a burst is never thinned out by the
  // broker.
  vexobench::LiveSetup live(on_library_event, "max_queued_messages 0\n");
  vexobench::Broker& broker = live.broker;

  // Never reallocated after this: a late message may still be recorded
  // while a phase resets the arrays.
  g_rec.sent.reserve(std::max(burst, paced));
  g_rec.arrived.reserve(std::max(burst, paced));
  PahoClient pub(broker.address(), "bench-publisher", false);
  Side bare{"bare Paho"};
  Side lib{"library"};
  for (int r = 0; r < rounds; ++r) {
    {
      PahoClient sub(broker.address(), "bench-bare-subscriber", true);
      measure(pub, bare, burst, paced);
    }
    if (vxi_start() != 0) die("vxi_start failed");
    measure(pub, lib, burst, paced);
    vxi_stop();
    std::this_thread::sleep_for(1200ms);  // the run loop sees the stop within a poll
  }

  std::printf("live events, %d round(s) per side, burst %zu, paced %zu at 2000/s, payload %zu bytes\n", rounds, burst,
              paced, kPayload);
  std::printf("%-6s %12s %12s %8s %10s %10s\n", "round", "bare ev/s", "lib ev/s", "ratio", "p50 diff", "p99 diff");
  std::vector<Round> diffs;  // per round: library / bare throughput, library - bare latencies
  for (int r = 0; r < rounds; ++r) {
    const Round& b = bare.rounds[r];
    const Round& l = lib.rounds[r];
    diffs.push_back({b.rate > 0 ? l.rate / b.rate : 0, l.p50 - b.p50, l.p99 - b.p99});
    std::printf("%-6d %12.0f %12.0f %8.3f %+10.1f %+10.1f\n", r + 1, b.rate, l.rate, diffs.back().rate,
                diffs.back().p50, diffs.back().p99);
  }
  std::printf("%-10s %12s %10s %10s %8s   (medians over the rounds)\n", "side", "events/s", "p50 us", "p99 us", "lost");
  for (const Side* s : {&bare, &lib}) {
    std::printf("%-10s %12.0f %10.1f %10.1f %8zu\n", s->name, median_of(s->rounds, [](const Round& x) { return x.rate; }),
                median_of(s->rounds, [](const Round& x) { return x.p50; }),
                median_of(s->rounds, [](const Round& x) { return x.p99; }), s->lost);
  }
  std::printf("library / bare, median of the rounds: throughput %.3f, p50 %+.1f us, p99 %+.1f us\n",
              median_of(diffs, [](const Round& x) { return x.rate; }), median_of(diffs, [](const Round& x) { return x.p50; }),
              median_of(diffs, [](const Round& x) { return x.p99; }));
  return 0;
}
