// A mosquitto broker of the test's own, on a free 127.0.0.1 port, with its
// own config and log file; stopped and restarted by its process id.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vexotest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A mosquitto of our own, logging everything to a file we can read.
class Broker {
 public:
  explicit Broker(std::string extra_conf = "") : port_(free_port_for_restarts()) {
    char tmpl[] = "/tmp/vexo-broker-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "user root\n"
         << "log_dest file " << dir_ << "/broker.log\n"
         << "log_type all\n"
         << (extra_conf.empty() ? "allow_anonymous true\n" : extra_conf);
    conf.close();
    start();
  }
  ~Broker() {
    stop();
    std::system(("rm -rf " + dir_).c_str());
  }

  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf = dir_ + "/mosquitto.conf";
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A SIGTERM that lands while mosquitto is still starting up can be lost,
  // so it is sent again every half second until the broker is gone; one
  // still there after five seconds is killed.
  void stop() {
    if (pid_ <= 0) return;
    for (int i = 0; i < 1000; ++i) {
      if (i % 50 == 0) kill(pid_, i < 500 ? SIGTERM : SIGKILL);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  std::string log() const { return read_file(dir_ + "/broker.log"); }
  int count(const std::string& needle) const {
    std::string l = log();
    int n = 0;
    for (size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) ++n;
    return n;
  }

  void publish(const std::string& topic, const std::string& payload) {
    std::string file = dir_ + "/payload.bin";
    std::ofstream(file, std::ios::binary) << payload;
    std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -q 0 -t '" + topic + "' -f " + file;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace vexotest
