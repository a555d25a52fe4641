// Restarts of the live side on a mosquitto of its own, with no other MQTT
// client in the process: how long vxi_start takes the first time and after
// each vxi_stop, and how the heap in use moves over many start/stop cycles.
// How long Trade::stop() takes while the run loop waits for an event. Then
// reconnection after a broker restart: the library's own, next to a bare
// Paho client reconnecting by itself (automatic reconnect).
//
//   vexo_restart_bench [CYCLES [OUTAGES]]
//
// CYCLES start/stop cycles (1000 by default); OUTAGES broker restarts per
// side (3 by default), each with the broker down for 3 seconds.
#include <MQTTAsync.h>
#include <malloc.h>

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
#include "vexotrade.h"
#include "vexotrade_csdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using vexobench::Broker;
using vexobench::die;
using vexobench::percentile;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::atomic<int> g_connected{0};

void on_event(const char* name, void*, int) {
  if (std::strcmp(name, "td-connected") == 0) ++g_connected;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

// Counts the connections its run loop has delivered.
class Strategy : public vexotrade::Trade {
 public:
  void on_trade_data_connected() override { ++connected; }
  std::atomic<int> connected{0};
};

// Trade::stop() after the run loop has delivered "td-connected" and waits
// for the next event: milliseconds per stop.
std::vector<double> stop_times(int cycles) {
  Strategy strategy;
  std::vector<double> times;
  for (int i = 0; i < cycles; ++i) {
    const int before = strategy.connected.load();
    if (strategy.start() != 0) die("Trade::start failed");
    const auto begun = Clock::now();
    while (strategy.connected.load() == before && seconds_since(begun) < 10) std::this_thread::sleep_for(1ms);
    if (strategy.connected.load() == before) die("no td-connected");
    // Well inside the loop's wait for the next event.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * i % 400));
    const auto t = Clock::now();
    strategy.stop();
    times.push_back(seconds_since(t) * 1000);
  }
  return times;
}

// Seconds from the broker listening again to `connected` turning true,
// after an outage of three seconds.
template <class Connected>
double reconnection(Broker& broker, Connected connected) {
  broker.stop();
  std::this_thread::sleep_for(3s);
  broker.start();
  const auto back = Clock::now();
  while (!connected() && seconds_since(back) < 30) std::this_thread::sleep_for(1ms);
  if (!connected()) die("no reconnection within 30 s");
  return seconds_since(back);
}

// A bare Paho client with the library's automatic reconnect (its default
// intervals: one second at first, doubling after each failure).
class BareClient {
 public:
  explicit BareClient(const std::string& address) {
    const std::string uri = "tcp://" + address;
    if (MQTTAsync_create(&client_, uri.c_str(), "restart-bench-bare", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
      die("cannot make a bare client");
    MQTTAsync_setCallbacks(client_, this, [](void* self, char*) { static_cast<BareClient*>(self)->up_ = false; },
                           [](void*, char* topic, int, MQTTAsync_message* m) {
                             MQTTAsync_freeMessage(&m);
                             MQTTAsync_free(topic);
                             return 1;
                           },
                           nullptr);
    MQTTAsync_setConnected(client_, this, [](void* self, char*) { static_cast<BareClient*>(self)->up_ = true; });
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = 20;
    opts.cleansession = 1;
    opts.connectTimeout = 5;
    opts.automaticReconnect = 1;
    opts.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<BareClient*>(self)->up_ = true; };
    opts.context = this;
    if (MQTTAsync_connect(client_, &opts) != MQTTASYNC_SUCCESS) die("bare client cannot connect");
    for (int i = 0; i < 1000 && !up_; ++i) std::this_thread::sleep_for(10ms);
    if (!up_) die("bare client did not connect");
  }
  ~BareClient() {
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client_, &opts);
    for (int i = 0; i < 100 && MQTTAsync_isConnected(client_); ++i) std::this_thread::sleep_for(10ms);
    MQTTAsync_destroy(&client_);
  }
  bool up() const { return up_; }

 private:
  MQTTAsync client_ = nullptr;
  std::atomic<bool> up_{false};
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(20, std::atoi(argv[1])) : 1000;
  const int outages = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;

  vexobench::LiveSetup live(on_event);
  Broker& broker = live.broker;

  auto t = Clock::now();
  if (vxi_start() != 0) die("first vxi_start failed");
  const double first = seconds_since(t);

  // The heap is read right after each start, when the cycle's client is the
  // only one the library should still hold; the first cycles warm up pools
  // and caches.
  constexpr int kWarmUp = 10;
  std::vector<double> restarts;
  size_t heap_warm = 0, heap_half = 0;
  for (int i = 1; i <= cycles; ++i) {
    vxi_stop();
    t = Clock::now();
    if (vxi_start() != 0) die("vxi_start after vxi_stop failed");
    restarts.push_back(seconds_since(t));
    if (i == kWarmUp) heap_warm = heap_in_use();
    if (i == cycles / 2) heap_half = heap_in_use();
  }
  const size_t heap_end = heap_in_use();
  auto per_cycle = [](size_t from, size_t to, int cycles) {
    return (static_cast<double>(to) - static_cast<double>(from)) / cycles;
  };
  // The same with a pause after each stop: what is left of a restart's extra
  // time is the dropped client's going, which the pause lets end first.
  constexpr int kPaused = 20;
  std::vector<double> paused;
  for (int i = 0; i < kPaused; ++i) {
    vxi_stop();
    std::this_thread::sleep_for(300ms);
    t = Clock::now();
    if (vxi_start() != 0) die("vxi_start after vxi_stop failed");
    paused.push_back(seconds_since(t));
  }

  std::printf("restart: first vxi_start %.3f s; %d restarts after vxi_stop: median %.3f s, p90 %.3f s, max %.3f s\n",
              first, cycles, percentile(restarts, 0.5), percentile(restarts, 0.9), percentile(restarts, 1.0));
  std::printf("restart: %d restarts 300 ms after vxi_stop: median %.3f s, max %.3f s\n", kPaused,
              percentile(paused, 0.5), percentile(paused, 1.0));
  std::printf("heap in use: %.1f KiB after cycle %d, %.1f KiB after cycle %d, %.1f KiB after cycle %d: "
              "%+.1f bytes per cycle overall, %+.1f over the second half\n",
              heap_warm / 1024.0, kWarmUp, heap_half / 1024.0, cycles / 2, heap_end / 1024.0, cycles,
              per_cycle(heap_warm, heap_end, cycles - kWarmUp), per_cycle(heap_half, heap_end, cycles - cycles / 2));
  constexpr int kStops = 20;
  vxi_stop();
  const std::vector<double> stops = stop_times(kStops);
  std::printf("stop: %d Trade::stop() while the run loop waits for an event: median %.1f ms, max %.1f ms\n", kStops,
              percentile(stops, 0.5), percentile(stops, 1.0));
  std::fflush(stdout);
  if (outages == 0) return 0;
  const int connections = g_connected.load();
  if (vxi_start() != 0) die("vxi_start failed");
  for (int i = 0; i < 1000 && g_connected.load() == connections; ++i) std::this_thread::sleep_for(10ms);

  std::vector<double> library, bare;
  for (int i = 0; i < outages; ++i) {
    const int before = g_connected.load();
    library.push_back(reconnection(broker, [before] { return g_connected.load() > before; }));
  }
  vxi_stop();
  {
    BareClient client(broker.address());
    for (int i = 0; i < outages; ++i) {
      // The loss must be seen before the broker is back.
      bare.push_back(reconnection(broker, [&client] { return client.up(); }));
      std::this_thread::sleep_for(200ms);
    }
  }
  std::printf("reconnection after a 3 s broker outage, broker back to connected, median of %d: library %.3f s, "
              "bare Paho automatic reconnect %.3f s\n",
              outages, percentile(library, 0.5), percentile(bare, 0.5));
  return 0;
}
