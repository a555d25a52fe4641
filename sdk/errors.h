// Codes of the C interface, their texts, and the mapping of a failed remote
// call's status to a code.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <exception>
#include <string>

enum VxiCode {
  VXI_OK = 0,
  VXI_INVALID_TOKEN = 1000,
  VXI_DISCOVERY_UNREACHABLE = 1001,
  VXI_DISCOVERY_FAILED = 1010,
  VXI_BAD_REQUEST = 1011,
  VXI_BAD_ANSWER = 1012,
  VXI_TRADE_CALL_FAILED = 1013,
  VXI_GATEWAY_CALL_FAILED = 1019,
  VXI_INVALID_ACCOUNT_ID = 1020,
  VXI_TIMEOUT = 1022,
  VXI_TOO_FREQUENT = 1023,
  VXI_MSG_CONNECT_FAILED = 1100,
  VXI_MSG_DISCONNECTED = 1101,
};

// Width of the extended error text and of the conversion results, NUL
// included.
constexpr size_t kTextBufLen = 1024;

// Logs the failed call at ERROR, keeps the status message as the extended
// error text and returns the code to report. gRPC's own "message larger than
// max" refusals are size limits, not the server's rate limiting, so they get
// `default_code` even when their numbers happen to contain 429.
int _catch_error(const char* rpc_name, const grpc::Status& status, int default_code);

// Keeps `text` as the extended error text (at most 1023 bytes, cut on a UTF-8
// character boundary). For failures found by the library itself.
void set_ext_errormsg(const std::string& text);

// Clears the extended error text.
void zero_ext_errormsg_buf();

// Length of the longest prefix of `text` that has at most `max_bytes` bytes
// and does not end inside a UTF-8 multi-byte character.
size_t utf8_prefix_len(const char* text, size_t len, size_t max_bytes);

// True when every byte of `text` is printable ASCII (0x20 to 0x7E): gRPC
// aborts the process on any other byte in a metadata value.
bool is_printable_ascii(const std::string& text);

// The status a call reports, without sending anything, when the access token
// cannot travel as metadata.
grpc::Status unprintable_token_status();

// Logs at ERROR that `function` failed unexpectedly; never throws.
void log_unexpected(const char* function, const char* what) noexcept;

// Runs the body of an interface function so that no C++ exception crosses the
// C boundary (a C caller cannot catch it, and unwinding through C frames is
// undefined): an escaping exception is logged and turned into `fail_value`.
template <class R, class F>
R vxi_guard(const char* function, R fail_value, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    log_unexpected(function, e.what());
  } catch (...) {
    log_unexpected(function, "unknown exception");
  }
  return fail_value;
}

template <class F>
void vxi_guard_void(const char* function, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_unexpected(function, e.what());
  } catch (...) {
    log_unexpected(function, "unknown exception");
  }
}
