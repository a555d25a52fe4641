#include "keep_alive.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "channel.h"
#include "config.h"
#include "errors.h"
#include "log.h"

CKeepAlive* g_pkeep_alive = nullptr;

namespace {

std::mutex& keep_alive_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

int MySleep(int ms) { return usleep(static_cast<useconds_t>(ms) * 1000); }

bool start_keep_alive_once() {
  std::lock_guard<std::mutex> lock(keep_alive_mutex());
  if (g_pkeep_alive != nullptr) return true;
  std::unique_ptr<CKeepAlive> keep_alive(new CKeepAlive);
  try {
    keep_alive->start();
  } catch (const std::system_error& e) {
    VEXO_LOG_ERROR("keepalive thread not started: " << e.what());
    return false;
  }
  g_pkeep_alive = keep_alive.release();
  // The beat has no business in a process that is exiting: its calls and
  // log lines would meet what exit tears down.
  std::atexit([] { g_pkeep_alive->stop(); });
  return true;
}

void CKeepAlive::start() { std::thread([this] { run(); }).detach(); }

void CKeepAlive::stop() { stopped_.store(true); }

void CKeepAlive::run() {
  // Its own stub, on the channel the order and query calls made.
  std::unique_ptr<trade::api::TradeService::Stub> stub;
  bool token_warned = false;
  while (!stopped_.load()) {
    MySleep(1000);
    if (stopped_.load()) break;
    contain_exceptions_void("keepalive", [&] { beat(stub, token_warned); });
  }
}

void CKeepAlive::beat(std::unique_ptr<trade::api::TradeService::Stub>& stub, bool& token_warned) {
  if (!g_config.isQueryAddrSuccess()) return;
  std::shared_ptr<grpc::Channel> channel = peek_term_srv_channel();
  if (!channel) return;
  if (!stub) stub.reset(new trade::api::TradeService::Stub(channel));

  grpc::ClientContext context;
  if (!set_sysinfo(context, kKeepAliveDeadlineSeconds)) {
    // Warned once per spell, not every second; the token itself stays out
    // of the log.
    if (!token_warned) {
      VEXO_LOG_WARN("keepalive skipped: the access token is not printable ASCII");
      token_warned = true;
    }
    return;
  }
  token_warned = false;
  trade::api::GetAccountStatusReq request;
  core::api::AccountStatus answer;
  const grpc::Status status = stub->GetAccountStatus(&context, request, &answer);
  if (!status.ok()) {
    VEXO_LOG_WARN("keepalive fail: " << static_cast<int>(status.error_code()) << ", " << status.error_message());
  }
}
