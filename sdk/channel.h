// The trading channel, the client stubs made on it, and the metadata and
// deadline every call over it carries.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "rtconf.service.grpc.pb.h"
#include "strategy.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

// Exported under exactly this name, spelling included, because callers of the
// library link against it. Nothing in the library sets or reads it: it stays
// null unless a caller stores its own stub there.
extern rtconf::api::RuntimeConfigService::Stub* g_rtconfig_serivce;

// Deadlines in seconds: every order, query and account-status call, and the
// keep-alive call.
constexpr int kCallDeadlineSeconds = 30;
constexpr int kKeepAliveDeadlineSeconds = 3;

// Largest answer the trading channel accepts: the size of the return buffer
// the answer is serialized into.
constexpr int kMaxAnswerBytes = 20 * 1024 * 1024;

// The channel to the discovered trading endpoint, made on the first call
// while discovery has named one. While the endpoint is unknown (no host or
// no port) no channel is made and null is returned: a channel made on such a
// target would fail every later call of the process. Once made, the channel
// keeps its target for the life of the process.
std::shared_ptr<grpc::Channel> get_term_srv_channel();

// The channel when it exists, null otherwise; never makes it.
std::shared_ptr<grpc::Channel> peek_term_srv_channel();

// Stubs on the trading channel, each made once; null while there is no
// channel. They belong to the library.
trade::api::TradeService::Stub* get_trade_service();
tradegw::api::TradegwService::Stub* get_tradegw_serivce();
strategy::api::StrategyService::Stub* get_strategy_serivce();

// The status a call reports when there is no trading channel yet.
grpc::Status no_trading_endpoint_status();

// Adds "authorization", "sdk-version", "sdk-lang", "sdk-arch" and "sdk-os",
// in this order, and a deadline `seconds` ahead when `seconds` is 1 or more.
// Returns false, adding nothing, when the authorization text is not
// printable ASCII: gRPC aborts the process on such a metadata value.
bool set_sysinfo(grpc::ClientContext& context, int seconds);
