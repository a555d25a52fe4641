// Helpers of the SDK request-side tests: the library's own log file, read
// back line by line, and small message builders.
//
// Library state (configuration, account ids, the trading channel) lives for
// the whole process, so every test case must run in a process of its own, as
// ctest runs them (gtest_discover_tests).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account.pb.h"
#include "common.pb.h"
#include "log.h"

namespace vexotest {

inline std::vector<std::string> log_lines() {
  std::ifstream file(log_file_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Log lines of `level` ("INFO", "WARN", "ERROR") whose message starts with
// `prefix`, with the layout checked: "[YYYY-MM-DD HH:MM:SS][LEVEL] message".
inline std::vector<std::string> log_messages(const std::string& level, const std::string& prefix) {
  static const std::regex layout(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[([A-Z]+)\] (.*)$)");
  std::vector<std::string> found;
  for (const std::string& line : log_lines()) {
    std::smatch m;
    if (!std::regex_match(line, m, layout)) continue;
    if (m[1] == level && m[2].str().compare(0, prefix.size(), prefix) == 0) found.push_back(m[2]);
  }
  return found;
}

inline bool log_contains(const std::string& needle) {
  for (const std::string& line : log_lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

inline bool wait_for_log(const std::string& level, const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!log_messages(level, prefix).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !log_messages(level, prefix).empty();
}

inline core::api::Order order_of(const std::string& account, const std::string& symbol,
                                 const std::string& cl_ord_id = "") {
  core::api::Order order;
  order.set_account_id(account);
  order.set_symbol(symbol);
  order.set_cl_ord_id(cl_ord_id);
  return order;
}

inline core::api::Orders orders_of(std::initializer_list<core::api::Order> items) {
  core::api::Orders orders;
  for (const auto& item : items) *orders.add_data() = item;
  return orders;
}

}  // namespace vexotest
