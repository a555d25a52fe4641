// Small helpers shared by the wire-format tests.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace vexotest {

inline std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

inline std::string unhex(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
    if (++digits == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// One row of a wire table: how to build the message and the bytes it must
// serialize to (upper-case hex, space separated; "" for no bytes).
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* expected_hex;
};

// Captures what the protobuf runtime reports through its log while alive.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() { previous_ = google::protobuf::SetLogHandler(&ProtobufLogCapture::handle); lines().clear(); }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  bool saw(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

template <typename T, typename F>
std::function<std::unique_ptr<google::protobuf::Message>()> make(F fill) {
  return [fill]() {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

}  // namespace vexotest
