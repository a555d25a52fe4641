/*
 * Keeps the process-wide settings behind one mutex, handing readers copies, and holds the single
 * CConfig, which is never destroyed. Setting the discovery address clears the last discovery's
 * success, so the next query_data_service_addr runs discovery again.
 */
#include "config.h"

CConfig::CConfig() : discovery_addr_("127.0.0.1:7001") {}

void CConfig::set_discovery_addr(const char* address) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  discovery_addr_ = address;
  // A discovery still running for the replaced address finds a different generation in
  // store_discovered, and its answer is dropped.
  ++generation_;
  query_addr_success_.store(false, std::memory_order_release);
}

void CConfig::set_token(const char* token) {
  if (token == nullptr) return;
  std::string text = std::string("bearer ") + token;
  std::lock_guard<std::mutex> lock(mutex_);
  authorization_.swap(text);
}

std::string CConfig::authorization() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorization_;
}

std::string CConfig::rpc_addr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rpc_addr_;
}

std::string CConfig::broker_addr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return broker_addr_;
}

std::string CConfig::discovery_addr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discovery_addr_;
}

CConfig* get_config() {
  static CConfig* config = new CConfig;
  return config;
}

CConfig& g_config = *get_config();
