// What the live benchmarks share: a mosquitto of their own on a free
// 127.0.0.1 port, and the fake terminal announcing it to the library, which
// is logged in as account "A" and not started; and how they sum up.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_terminal.h"
#include "loopback.h"
#include "vexotrade_csdk.h"

namespace vexobench {

// The value below which the share `p` of `values` lies; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::exit(1);
}

// Lines in `extra_conf` go into its configuration.
class Broker {
 public:
  explicit Broker(const std::string& extra_conf = "") : port_(vexotest::free_port()) {
    char tmpl[] = "/tmp/vexo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("no temporary folder");
    dir_ = tmpl;
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nuser root\n"
                                            << "allow_anonymous true\nlog_dest none\n"
                                            << extra_conf;
    start();
  }
  ~Broker() {
    stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      if (!std::freopen("/dev/null", "w", stderr)) _exit(127);  // its warning about running as root
      const std::string conf = dir_ + "/mosquitto.conf";
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !vexotest::port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

struct LiveSetup {
  LiveSetup(vxi_data_pb_cb callback, const std::string& broker_conf = "") : broker(broker_conf), term(announcing(broker)) {
    vxi_set_serv_addr(term.address().c_str());
    vxi_set_token("tok");
    vxi_set_event_callback_pb(callback);
    if (vxi_login("A") != 0) die("login failed");
  }
  static vexotest::FakeTerminal::Options announcing(const Broker& broker) {
    vexotest::FakeTerminal::Options options;
    options.broker_address = broker.address();
    return options;
  }

  Broker broker;
  vexotest::FakeTerminal term;
};

}  // namespace vexobench
