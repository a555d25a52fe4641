#include "channel.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "config.h"
#include "errors.h"
#include "vexocsdk.h"

rtconf::api::RuntimeConfigService::Stub* g_rtconfig_serivce = nullptr;

static_assert(static_cast<size_t>(kMaxAnswerBytes) == kReturnBufLen,
              "the channel must accept every answer that fits the return buffer, and no larger one");

namespace {

// Owns the trading channel and its stubs; all are made under its lock, the
// stubs published through atomics so that a caller finds a made stub without
// taking the lock.
class CTermSrvChannel {
 public:
  std::shared_ptr<grpc::Channel> channel(bool make) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_ && make) make_channel_locked();
    return channel_;
  }

  template <class Stub>
  Stub* stub(std::atomic<Stub*>& slot) {
    Stub* stub = slot.load(std::memory_order_acquire);
    if (stub != nullptr) return stub;
    std::lock_guard<std::mutex> lock(mutex_);
    stub = slot.load(std::memory_order_relaxed);
    if (stub != nullptr) return stub;
    if (!channel_) make_channel_locked();
    if (!channel_) return nullptr;
    stub = new Stub(channel_);
    slot.store(stub, std::memory_order_release);
    return stub;
  }

  std::atomic<trade::api::TradeService::Stub*> trade{nullptr};
  std::atomic<tradegw::api::TradegwService::Stub*> tradegw{nullptr};
  std::atomic<strategy::api::StrategyService::Stub*> strategy{nullptr};

 private:
  void make_channel_locked() {
    // A channel made on a text without a host or a port would fail every
    // call for the rest of the process.
    const std::string target = g_config.rpc_addr();
    if (!has_host_and_port(target)) return;
    grpc::ChannelArguments arguments;
    arguments.SetInt("grpc.keepalive_time_ms", 3000);
    arguments.SetInt("grpc.keepalive_timeout_ms", 9000);
    arguments.SetInt("grpc.keepalive_permit_without_calls", 1);
    arguments.SetInt("grpc.max_receive_message_length", kMaxAnswerBytes);
    channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
  }

  std::mutex mutex_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Never destroyed: the keep-alive thread and callers still in a call may use
// the channel while the process exits.
CTermSrvChannel& term_srv() {
  static CTermSrvChannel* instance = new CTermSrvChannel;
  return *instance;
}

}  // namespace

std::shared_ptr<grpc::Channel> get_term_srv_channel() { return term_srv().channel(true); }

std::shared_ptr<grpc::Channel> peek_term_srv_channel() { return term_srv().channel(false); }

trade::api::TradeService::Stub* get_trade_service() { return term_srv().stub(term_srv().trade); }

tradegw::api::TradegwService::Stub* get_tradegw_serivce() { return term_srv().stub(term_srv().tradegw); }

strategy::api::StrategyService::Stub* get_strategy_serivce() { return term_srv().stub(term_srv().strategy); }

grpc::Status no_trading_endpoint_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "no trading endpoint: discovery has not named \"term-serv-rpc\" yet");
}

bool set_sysinfo(grpc::ClientContext& context, int seconds) {
  const std::string authorization = g_config.authorization();
  if (!is_printable_ascii(authorization)) return false;
  const SdkIdentification id = sdk_identification();
  context.AddMetadata("authorization", authorization);
  context.AddMetadata("sdk-version", id.version);
  context.AddMetadata("sdk-lang", id.language);
  context.AddMetadata("sdk-arch", id.arch);
  context.AddMetadata("sdk-os", id.os);
  if (seconds >= 1) context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return true;
}
