// Codes of the C interface, their texts, and the mapping of a failed remote
// call's status to a code.
#pragma once

#include <grpcpp/support/status.h>

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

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

// Runs `body`, containing its exceptions: one that escapes is handed to
// `report` (with its what() text, or "unknown exception") and `fail_value` is
// returned instead. A thread that is being ended (pthread_exit, or the Python
// interpreter ending a thread that waits for its lock at shutdown) unwinds
// with abi::__forced_unwind, which must never be swallowed (the process would
// abort): it goes on. That is also why these helpers are not noexcept.
template <class R, class F, class Report>
R contain_exceptions_with(R fail_value, F&& body, Report&& report) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return fail_value;
}

// The same, logging an escaping exception as an unexpected failure of `what`.
template <class R, class F>
R contain_exceptions(const char* what, R fail_value, F&& body) {
  return contain_exceptions_with(fail_value, std::forward<F>(body),
                                 [what](const char* text) { log_unexpected(what, text); });
}

template <class F>
void contain_exceptions_void(const char* what, F&& body) {
  contain_exceptions(what, 0, [&] {
    body();
    return 0;
  });
}

// Runs the body of an interface function so that no C++ exception crosses the
// C boundary (a C caller cannot catch it, and unwinding through C frames is
// undefined): an escaping exception is logged and turned into `fail_value`.
template <class R, class F>
R vxi_guard(const char* function, R fail_value, F&& body) {
  return contain_exceptions(function, fail_value, std::forward<F>(body));
}

template <class F>
void vxi_guard_void(const char* function, F&& body) {
  contain_exceptions_void(function, std::forward<F>(body));
}
