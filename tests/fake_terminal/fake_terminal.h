// A scriptable stand-in for the trading terminal: a real gRPC server on
// 127.0.0.1 serving the discovery, trade and trading-gateway calls the SDK
// makes, so tests can drive the SDK against answers, failures and delays of
// their choosing and look at exactly what the SDK sent.
#pragma once

#include "account.pb.h"

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace grpc {
class Server;
class ServerContext;
}

namespace vexotest {

// Discovery names under which the SDK looks up its two endpoints.
inline constexpr const char* kRpcServiceName = "term-serv-rpc";
inline constexpr const char* kBrokerServiceName = "term-serv-sub";

// What one call is answered with.
struct Outcome {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  // Only sent when `code` is OK. Null means the method's built-in answer
  // (see FakeTerminal). Must be of the method's response type.
  std::shared_ptr<const google::protobuf::Message> answer;
  // Waited before answering; cut short when the client gives up (deadline,
  // cancel) or the server shuts down.
  std::chrono::milliseconds delay{0};

  static Outcome ok() { return {}; }
  static Outcome reply(const google::protobuf::Message& answer);
  static Outcome fail(grpc::StatusCode code, std::string message = {});
  // A copy of this outcome, answered after `d`.
  Outcome after(std::chrono::milliseconds d) const;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct RecordedCall {
  std::string method;   // RPC name, e.g. "PlaceOrders", "GetServices"
  std::string path;     // e.g. "/trade.api.TradeService/PlaceOrders"
  // The request as the server parsed it, serialized again. Equal to the
  // wire bytes except that map entries may come in another order, so
  // compare parsed messages where maps are involved.
  std::string request;
  // Application metadata in the order gRPC hands it to the server: grouped
  // by key in key order, repeated keys in the order received. gRPC's own
  // entries (user-agent, te, content-type, grpc-*, pseudo-headers) are left
  // out.
  Metadata metadata;
  std::chrono::system_clock::time_point received_at;
  // Absent when the client set no deadline.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // deadline - received_at.
  std::optional<std::chrono::milliseconds> time_remaining;

  template <class T>
  T request_as() const {
    T m;
    m.ParseFromString(request);
    return m;
  }
  // Every value sent under `key`, in the order received.
  std::vector<std::string> metadata_values(const std::string& key) const;
};

// Runs after a PlaceOrders call has been answered OK, with the request and
// the answer about to be sent (which the hook may change). Runs on a gRPC
// thread, outside the terminal's lock.
using PlaceOrdersHook =
    std::function<void(const core::api::Orders& request, core::api::Orders& answer)>;

// Serves, on 127.0.0.1:
//   discovery.api.DiscoveryService  GetServices
//   trade.api.TradeService          PlaceOrders CancelOrders CancelAllOrders
//                                   CloseAllPositions GetCash GetPositions
//                                   GetIntradayOrders GetUnfinishedOrders
//                                   GetIntradayExecrpts GetAccountStatus
//   tradegw.api.TradegwService      GetAccountStatuses
// Every other RPC of these services answers UNIMPLEMENTED.
//
// How a call is answered, first match wins:
//   1. the next outcome queued for the method with script();
//   2. for the per-account methods, the outcomes set with
//      set_account_outcome() for the accounts the request names;
//   3. the method's default outcome (set_default(), initially OK).
// An OK outcome without an answer gives the built-in answer:
//   GetServices  one entry per asked name that is announced, keyed by that
//                name, with name, address and port filled; unknown names are
//                left out;
//   PlaceOrders  the request's orders echoed back, each order without
//                cl_ord_id / order_id getting "fake-cl-N" / "fake-ord-N" and
//                one with status 0 getting 1 (New);
//   others       the empty response message.
//
// Per-account methods pick outcomes by the request's `account_id` (GetCash,
// GetPositions, GetIntradayOrders, GetUnfinishedOrders, GetIntradayExecrpts,
// GetAccountStatus) or `account_ids` (CancelAllOrders, CloseAllPositions,
// GetAccountStatuses). For a list, the outcomes of the named accounts that
// have one are combined: the first failure in request order wins, otherwise
// their answers are merged in request order (their `data` lists joined); the
// longest delay applies. Accounts without an outcome contribute nothing; when
// none of the named accounts (or no account at all) has one, the default
// outcome answers.
//
// All methods are thread-safe. The server stops in the destructor.
class FakeTerminal {
 public:
  struct Options {
    // 0 picks a free port.
    int port = 0;
    // "host:port" announced as term-serv-sub; empty announces no broker.
    std::string broker_address;
  };

  FakeTerminal();
  explicit FakeTerminal(Options options);
  ~FakeTerminal();
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"

  // Stops serving; calls in progress are cut short. Idempotent.
  void shutdown();

  // Discovery entries. term-serv-rpc is announced as this server itself
  // from the start. announce() adds or replaces an entry.
  void announce(const std::string& name, const std::string& address, const std::string& port);
  void withdraw(const std::string& name);

  // Scripting. `method` is an RPC name from the list above; an unknown
  // name, an answer of the wrong type, or set_account_outcome() on a method
  // that is not per-account throws std::invalid_argument.
  void script(const std::string& method, Outcome outcome);
  void script(const std::string& method, std::vector<Outcome> outcomes);
  void set_default(const std::string& method, Outcome outcome);
  void set_account_outcome(const std::string& method, const std::string& account_id,
                           Outcome outcome);
  void set_account_answer(const std::string& method, const std::string& account_id,
                          const google::protobuf::Message& answer);
  // Outcomes queued with script() and not consumed yet.
  std::size_t pending_outcomes(const std::string& method) const;

  void on_place_orders(PlaceOrdersHook hook);

  // Recorded calls, in arrival order. A call is recorded when it arrives,
  // before its outcome is chosen or its delay waited.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  std::size_t call_count(const std::string& method) const;
  // True once at least `n` calls of `method` were recorded; false when
  // `timeout` passes first.
  bool wait_for_calls(const std::string& method, std::size_t n,
                      std::chrono::milliseconds timeout) const;
  void clear_calls();

 private:
  struct Method;
  class Services;

  static const Method& method(const std::string& name);  // throws for unknown names
  static void check_answer(const Method& method, const Outcome& outcome);

  // Every handler of the generated service bases ends up here.
  grpc::Status serve(const Method& method, grpc::ServerContext* context,
                     const google::protobuf::Message& request,
                     google::protobuf::Message* response);

  // mu_ held.
  Outcome choose_outcome(const Method& method, const google::protobuf::Message& request);
  void build_default_answer(const Method& method, const google::protobuf::Message& request,
                            google::protobuf::Message* response);
  // Waits `delay`; false when the client gave up or the server is stopping.
  bool wait_delay(grpc::ServerContext* context, std::chrono::milliseconds delay);

  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::once_flag shutdown_once_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a call arrived, or stopping
  struct State {
    std::map<std::string, std::deque<Outcome>> queued;
    std::map<std::string, Outcome> defaults;
    std::map<std::string, std::map<std::string, Outcome>> by_account;
    std::map<std::string, std::pair<std::string, std::string>> services;
    std::vector<RecordedCall> calls;
    PlaceOrdersHook place_orders_hook;
    std::uint64_t next_order = 1;
    bool stopping = false;
  } state_;  // guarded by mu_
};

}  // namespace vexotest
