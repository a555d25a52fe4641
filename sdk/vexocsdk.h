// Process-wide state of the C interface that the library's other units read.
#pragma once

#include <google/protobuf/map.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "vexotrade_csdk.h"

// The SDK identification sent with every remote call and, once, as the MQTT
// user name. Readers get a copy: vxi_set_version may change it at any time.
struct SdkIdentification {
  std::string version;
  std::string language;
  std::string arch;
  std::string os;
};
SdkIdentification sdk_identification();

// The account ids of the last successful vxi_login, in login order (empty ids
// included); a copy.
std::vector<std::string> get_account_ids();

// The event callbacks; null when not registered.
extern std::atomic<vxi_data_cb> g_data_cb;
extern std::atomic<vxi_data_pb_cb> g_data_pb_cb;

// The calling thread's return buffer: every order and query result is
// written at its start and stays valid until the next call on the same
// thread writes it. Mapped on the thread's first call (the pages no result
// reached cost nothing) and unmapped when the thread ends, so its memory
// goes back to the system; the main thread's stays to the end of the
// process. No other thread ever writes it.
constexpr size_t kReturnBufLen = 20971520;
char* get_returnbuf();

// A second buffer, made on first use; nothing uses it.
constexpr size_t kCallBufLen = 4194304;
char* get_callbuf();

// "5m" gives "300s"; a text without "m" comes back unchanged.
std::string convert_frequency_unit(const char* text);

// Splits at every "," without merging separators: n commas give n+1 items,
// possibly empty. The empty text gives one empty item.
std::vector<std::string> split_commas(const char* text);

// Adds "origin_product" = "VEXOLAB" and "origin_module" = "API" where absent.
void set_properties(google::protobuf::Map<std::string, std::string>* properties);

// Turns the serialized core.api.Orders answer of `rpc_name` into Order records
// at the start of the return buffer: 1012 when the answer does not parse,
// `default_code` when its records would not fit the buffer; the outputs are
// written only on success.
int orders_answer_to_records(const char* answer, int len, const char* rpc_name, int default_code, Order** out,
                             int* out_count);
