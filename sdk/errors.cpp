#include "errors.h"

#include <cstring>
#include <map>
#include <mutex>

#include "log.h"
#include "vexotrade_csdk.h"

namespace {

const std::map<int, std::string>& code_texts() {
  // Built on first use (safe against concurrent first calls) and never
  // destroyed: the texts must stay valid until the very end of the process,
  // for exit handlers and for threads still running while it exits.
  static const std::map<int, std::string>* texts = new std::map<int, std::string>{
      {0, "成功"},
      {1000, "错误或无效的token"},
      {1001, "无法连接到终端服务"},
      {1010, "无法获取Vexo服务器地址列表"},
      {1011, "消息包解析错误"},
      {1012, "网络消息包解析错误"},
      {1013, "交易服务调用错误"},
      {1019, "交易网关服务调用错误"},
      {1020, "无效的ACCOUNT_ID"},
      {1022, "执行超时"},
      {1023, "执行过于频繁，服务拒绝请求"},
      {1100, "交易消息服务连接失败"},
      {1101, "交易消息服务断开"},
  };
  return *texts;
}

// The extended error text is written by whichever thread fails and read by
// any other, so it lives behind a lock and readers get a copy of their own.
class CExtErrorText {
 public:
  void set(const char* text, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(text_, 0, sizeof text_);
    const size_t n = utf8_prefix_len(text, len, sizeof text_ - 1);
    std::memcpy(text_, text, n);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(text_, 0, sizeof text_);
  }
  void copy_to(char (&out)[kTextBufLen]) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(out, text_, sizeof out);
  }

 private:
  std::mutex mutex_;
  char text_[kTextBufLen] = {};
};

// Never destroyed: a thread still failing a call while the process exits
// must not find it gone.
CExtErrorText& ext_errormsg() {
  static CExtErrorText* text = new CExtErrorText;
  return *text;
}

bool is_size_limit(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message().find("message larger than max") != std::string::npos;
}

}  // namespace

size_t utf8_prefix_len(const char* text, size_t len, size_t max_bytes) {
  if (len <= max_bytes) return len;
  // A UTF-8 character has at most three continuation bytes: step back over
  // no more, so a text that is not UTF-8 at all is still cut, not dropped.
  size_t n = max_bytes;
  for (int steps = 0; steps < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++steps) --n;
  return n;
}

bool is_printable_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

grpc::Status unprintable_token_status() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "the access token holds bytes that are not printable ASCII");
}

void log_unexpected(const char* function, const char* what) noexcept {
  try {
    VEXO_LOG_ERROR(function << ": unexpected failure: " << what);
  } catch (...) {
    // Nothing left to report with.
  }
}

void zero_ext_errormsg_buf() { ext_errormsg().clear(); }

void set_ext_errormsg(const std::string& text) { ext_errormsg().set(text.data(), text.size()); }

int _catch_error(const char* rpc_name, const grpc::Status& status, int default_code) {
  const int code = static_cast<int>(status.error_code());
  const std::string& message = status.error_message();
  VEXO_LOG_ERROR(rpc_name << ": " << code << ", " << message);
  set_ext_errormsg(message);

  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return VXI_TIMEOUT;
    case grpc::StatusCode::UNAUTHENTICATED:
      return VXI_INVALID_TOKEN;
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      if (!is_size_limit(status) && message.find("429") != std::string::npos) return VXI_TOO_FREQUENT;
      return default_code;
    default:
      return default_code;
  }
}

extern "C" const char* vxi_strerror(int code) {
  return vxi_guard("vxi_strerror", "", [&]() -> const char* {
    const auto& texts = code_texts();
    const auto it = texts.find(code);
    return it == texts.end() ? "" : it->second.c_str();
  });
}

extern "C" const char* vxi_get_ext_errormsg(void) {
  // A copy per thread: the shared text may be rewritten by another thread's
  // failure while the caller still reads its own.
  thread_local char copy[kTextBufLen];
  return vxi_guard("vxi_get_ext_errormsg", "", [&]() -> const char* {
    ext_errormsg().copy_to(copy);
    return copy;
  });
}
