// Restarts of the live side on a mosquitto of its own, with no other MQTT
// client in the process: how long vxi_start takes the first time and after
// each vxi_stop, and how the heap in use moves over many start/stop cycles.
// Then reconnection after a broker restart: the library's own, next to a
// bare Paho client reconnecting by itself (automatic reconnect).
//
//   vexo_restart_bench [CYCLES [OUTAGES]]
//
// CYCLES start/stop cycles (1000 by default); OUTAGES broker restarts per
// side (3 by default), each with the broker down for 3 seconds.
#include <MQTTAsync.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_terminal.h"
#include "loopback.h"
#include "vexotrade_csdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "restart bench: %s\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A mosquitto of the benchmark's own, stopped and started again on its port.
class Broker {
 public:
  Broker() : port_(vexotest::free_port()) {
    char tmpl[] = "/tmp/vexo-restart-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("no temporary folder");
    dir_ = tmpl;
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nuser root\n"
                                            << "allow_anonymous true\nlog_dest none\n";
    start();
  }
  ~Broker() {
    stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stderr);  // its warning about running as root
      std::string conf = dir_ + "/mosquitto.conf";
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !vexotest::port_open(port_); ++i) std::this_thread::sleep_for(5ms);
    if (!vexotest::port_open(port_)) die("mosquitto did not start");
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

std::atomic<int> g_connected{0};

void on_event(const char* name, void*, int) {
  if (std::strcmp(name, "td-connected") == 0) ++g_connected;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

size_t heap_in_use() { return mallinfo2().uordblks; }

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

  Broker broker;
  vexotest::FakeTerminal::Options opt;
  opt.broker_address = broker.address();
  vexotest::FakeTerminal term(opt);
  vxi_set_serv_addr(term.address().c_str());
  vxi_set_token("tok");
  vxi_set_event_callback_pb(on_event);
  if (vxi_login("A") != 0) die("login failed");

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
  std::printf("heap in use (main arena): %.1f KiB after cycle %d, %.1f KiB after cycle %d, %.1f KiB after cycle %d: "
              "%+.1f bytes per cycle overall, %+.1f over the second half\n",
              heap_warm / 1024.0, kWarmUp, heap_half / 1024.0, cycles / 2, heap_end / 1024.0, cycles,
              per_cycle(heap_warm, heap_end, cycles - kWarmUp), per_cycle(heap_half, heap_end, cycles - cycles / 2));
  std::fflush(stdout);
  if (outages == 0) return 0;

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
