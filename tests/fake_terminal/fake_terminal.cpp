/*
 * Runs a scriptable gRPC server in-process. Three generated service bases pass every RPC to
 * serve(). serve() records the call, picks an outcome under mu_, waits any delay, then fills the
 * response from the outcome or a built-in answer, and runs the PlaceOrders hook last. A static
 * method table maps each RPC name to its path, response descriptor and account-selection kind, and
 * every scripting call checks names and answer types against it before taking the lock. All
 * mutable state sits in state_ under mu_; changed_ wakes waiters when a call is recorded and when
 * shutdown begins.
 */
#include "fake_terminal.h"

#include "discovery.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <stdexcept>

namespace vexotest {

using google::protobuf::Message;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// One row per served RPC. check_answer compares `response` by pointer with an answer's descriptor,
// and `accounts` tells choose_outcome whether to read the request's `account_id`, its
// `account_ids`, or neither.
struct FakeTerminal::Method {
  enum class Accounts { none, one, list };
  const char* name;
  const char* path;
  const google::protobuf::Descriptor* response;
  Accounts accounts;  // how the request names the account(s) it is about
};

// Returns a reference into a table that lives until the process ends, so handlers may keep the
// Method& for the whole call.
const FakeTerminal::Method& FakeTerminal::method(const std::string& name) {
  using A = Method::Accounts;
  // Never destroyed: a program that exits while the terminal still serves
  // has handler threads looking methods up during exit.
  static const std::vector<Method>& table = *new std::vector<Method>{
      {"GetServices", "/discovery.api.DiscoveryService/GetServices",
       discovery::api::Services::descriptor(), A::none},
      {"PlaceOrders", "/trade.api.TradeService/PlaceOrders", core::api::Orders::descriptor(),
       A::none},
      {"CancelOrders", "/trade.api.TradeService/CancelOrders",
       google::protobuf::Empty::descriptor(), A::none},
      {"CancelAllOrders", "/trade.api.TradeService/CancelAllOrders",
       google::protobuf::Empty::descriptor(), A::list},
      {"CloseAllPositions", "/trade.api.TradeService/CloseAllPositions",
       core::api::Orders::descriptor(), A::list},
      {"GetCash", "/trade.api.TradeService/GetCash", core::api::Cashes::descriptor(), A::one},
      {"GetPositions", "/trade.api.TradeService/GetPositions", core::api::Positions::descriptor(),
       A::one},
      {"GetIntradayOrders", "/trade.api.TradeService/GetIntradayOrders",
       core::api::Orders::descriptor(), A::one},
      {"GetUnfinishedOrders", "/trade.api.TradeService/GetUnfinishedOrders",
       core::api::Orders::descriptor(), A::one},
      {"GetIntradayExecrpts", "/trade.api.TradeService/GetIntradayExecrpts",
       core::api::ExecRpts::descriptor(), A::one},
      {"GetAccountStatus", "/trade.api.TradeService/GetAccountStatus",
       core::api::AccountStatus::descriptor(), A::one},
      {"GetAccountStatuses", "/tradegw.api.TradegwService/GetAccountStatuses",
       core::api::AccountStatuses::descriptor(), A::list},
  };
  // Linear scan over the twelve rows; names are unique, so the first match is the only one.
  for (const auto& m : table)
    if (name == m.name) return m;
  throw std::invalid_argument("fake terminal does not serve " + name);
}

// Only a non-null answer is checked, so failures and built-in-answer outcomes always pass. For
// example, a Cashes answer scripted for GetPositions throws here.
void FakeTerminal::check_answer(const Method& m, const Outcome& outcome) {
  if (outcome.answer && outcome.answer->GetDescriptor() != m.response)
    throw std::invalid_argument(std::string(m.name) + " answers " + m.response->full_name() +
                                ", not " + outcome.answer->GetDescriptor()->full_name());
}

// The generated service bases, each handler handing its call to serve().
class FakeTerminal::Services {
  using Ctx = grpc::ServerContext;
  using Status = grpc::Status;

 public:
  class Discovery final : public discovery::api::DiscoveryService::Service {
   public:
    explicit Discovery(FakeTerminal& f) : f_(f) {}
    Status GetServices(Ctx* c, const discovery::api::GetServicesReq* q,
                       discovery::api::Services* r) override {
      // Each handler looks up its row by name on every call and hands the request and response to
      // serve() as plain Messages.
      return f_.serve(method("GetServices"), c, *q, r);
    }

   private:
    FakeTerminal& f_;
  };

  class Trade final : public trade::api::TradeService::Service {
   public:
    explicit Trade(FakeTerminal& f) : f_(f) {}
    Status PlaceOrders(Ctx* c, const core::api::Orders* q, core::api::Orders* r) override {
      return f_.serve(method("PlaceOrders"), c, *q, r);
    }
    Status CancelOrders(Ctx* c, const core::api::Orders* q, google::protobuf::Empty* r) override {
      return f_.serve(method("CancelOrders"), c, *q, r);
    }
    Status CancelAllOrders(Ctx* c, const trade::api::CancelAllOrdersReq* q,
                           google::protobuf::Empty* r) override {
      return f_.serve(method("CancelAllOrders"), c, *q, r);
    }
    Status CloseAllPositions(Ctx* c, const trade::api::CloseAllPositionsReq* q,
                             core::api::Orders* r) override {
      return f_.serve(method("CloseAllPositions"), c, *q, r);
    }
    Status GetCash(Ctx* c, const trade::api::GetCashReq* q, core::api::Cashes* r) override {
      return f_.serve(method("GetCash"), c, *q, r);
    }
    Status GetPositions(Ctx* c, const trade::api::GetPositionsReq* q,
                        core::api::Positions* r) override {
      return f_.serve(method("GetPositions"), c, *q, r);
    }
    Status GetIntradayOrders(Ctx* c, const trade::api::GetIntradayOrdersReq* q,
                             core::api::Orders* r) override {
      return f_.serve(method("GetIntradayOrders"), c, *q, r);
    }
    Status GetUnfinishedOrders(Ctx* c, const trade::api::GetUnfinishedOrdersReq* q,
                               core::api::Orders* r) override {
      return f_.serve(method("GetUnfinishedOrders"), c, *q, r);
    }
    Status GetIntradayExecrpts(Ctx* c, const trade::api::GetIntradayExecrptsReq* q,
                               core::api::ExecRpts* r) override {
      return f_.serve(method("GetIntradayExecrpts"), c, *q, r);
    }
    Status GetAccountStatus(Ctx* c, const trade::api::GetAccountStatusReq* q,
                            core::api::AccountStatus* r) override {
      return f_.serve(method("GetAccountStatus"), c, *q, r);
    }

   private:
    FakeTerminal& f_;
  };

  class Tradegw final : public tradegw::api::TradegwService::Service {
   public:
    explicit Tradegw(FakeTerminal& f) : f_(f) {}
    Status GetAccountStatuses(Ctx* c, const tradegw::api::GetAccountStatusesReq* q,
                              core::api::AccountStatuses* r) override {
      return f_.serve(method("GetAccountStatuses"), c, *q, r);
    }

   private:
    FakeTerminal& f_;
  };

  // services_ is declared before server_, so these services are destroyed after the server that
  // holds pointers to them.
  explicit Services(FakeTerminal& f) : discovery_service(f), trade_service(f), tradegw_service(f) {}

  Discovery discovery_service;
  Trade trade_service;
  Tradegw tradegw_service;
};

// New() makes the same concrete type, and CopyFrom makes a deep copy. Later changes to the
// caller's message therefore do not reach the outcome, and check_answer sees the answer's own
// descriptor.
Outcome Outcome::reply(const Message& answer) {
  std::shared_ptr<Message> copy(answer.New());
  copy->CopyFrom(answer);
  Outcome o;
  o.answer = std::move(copy);
  return o;
}

Outcome Outcome::fail(grpc::StatusCode code, std::string message) {
  Outcome o;
  o.code = code;
  o.message = std::move(message);
  return o;
}

// Code, message and the shared answer pointer carry over; only the delay is replaced.
Outcome Outcome::after(milliseconds d) const {
  Outcome o = *this;
  o.delay = d;
  return o;
}

// Keeps arrival order; yields an empty vector when the key was never sent.
std::vector<std::string> RecordedCall::metadata_values(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata)
    if (k == key) out.push_back(v);
  return out;
}

namespace {

// Entries the gRPC client adds on its own; tests care about what the SDK
// put on its context.
bool grpc_own_key(const std::string& key) {
  // rfind(prefix, 0) == 0 is a prefix test, so "grpc-timeout" and pseudo-headers such as
  // ":authority" are dropped, as is an empty key.
  return key.empty() || key[0] == ':' || key.rfind("grpc-", 0) == 0 || key == "user-agent" ||
         key == "te" || key == "content-type";
}

// Reads the account field through reflection, so one routine serves every per-account request
// type. Repeated ids are kept, so an account named twice in a list has its outcome found twice.
std::vector<std::string> named_accounts(const Message& request, bool list) {
  const auto* d = request.GetDescriptor();
  const auto* r = request.GetReflection();
  if (!list) return {r->GetString(request, d->FindFieldByName("account_id"))};
  const auto* f = d->FindFieldByName("account_ids");
  std::vector<std::string> ids;
  for (int i = 0; i < r->FieldSize(request, f); ++i) ids.push_back(r->GetRepeatedString(request, f, i));
  return ids;
}

}  // namespace

FakeTerminal::FakeTerminal() : FakeTerminal(Options{}) {}

// services_ is built in the initializer list because the builder below registers its members by
// address.
FakeTerminal::FakeTerminal(Options options) : services_(std::make_unique<Services>(*this)) {
  std::string broker_host, broker_port;
  if (!options.broker_address.empty()) {
    // Splits at the last colon, so "::1:1883" gives host "::1" and port "1883". An empty address
    // leaves both parts empty, and no broker is announced.
    auto colon = options.broker_address.rfind(':');
    if (colon == std::string::npos)
      throw std::invalid_argument("broker address must be host:port, not " +
                                  options.broker_address);
    broker_host = options.broker_address.substr(0, colon);
    broker_port = options.broker_address.substr(colon + 1);
  }

  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port into port_; asking for port 0 lets the system choose one.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port),
                           grpc::InsecureServerCredentials(), &port_);
  // The SDK's trading channel pings every 3 s, also between calls; gRPC's
  // server defaults would answer such pings with GOAWAY and drop the
  // connection the SDK expects to keep.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // With the strike limit at 0, the server never treats frequent pings as abuse.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.RegisterService(&services_->discovery_service);
  builder.RegisterService(&services_->trade_service);
  builder.RegisterService(&services_->tradegw_service);
  server_ = builder.BuildAndStart();
  // port_ stays 0 when the address could not be bound.
  if (!server_ || port_ == 0)
    throw std::runtime_error("fake terminal cannot listen on 127.0.0.1:" +
                             std::to_string(options.port));

  // Uses the port actually bound, so discovery reports the chosen port even when options.port was
  // 0.
  announce(kRpcServiceName, "127.0.0.1", std::to_string(port_));
  if (!broker_host.empty() || !broker_port.empty())
    announce(kBrokerServiceName, broker_host, broker_port);
}

// call_once in shutdown() makes this a no-op after an explicit shutdown.
FakeTerminal::~FakeTerminal() { shutdown(); }

std::string FakeTerminal::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The order matters. First stopping is set under the lock and waiters are woken, so delayed
// handlers leave wait_delay. Then the server is shut down with an immediate deadline and waited
// on.
void FakeTerminal::shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      state_.stopping = true;
    }
    changed_.notify_all();
    // Delayed handlers see `stopping` and return at once, so no grace
    // period is needed for them.
    server_->Shutdown(system_clock::now());
    server_->Wait();
    // Wait() has seen every handler finish, but through gRPC's own
    // synchronization, which ThreadSanitizer cannot see. Each handler's last
    // touch of the terminal is under mu_, so taking it here orders those
    // touches before the members are destroyed for ThreadSanitizer too.
    std::lock_guard<std::mutex> lock(mu_);
  });
}

void FakeTerminal::announce(const std::string& name, const std::string& address,
                            const std::string& port) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier address and port under the same name.
  state_.services[name] = {address, port};
}

void FakeTerminal::withdraw(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing a name that was never announced does nothing.
  state_.services.erase(name);
}

void FakeTerminal::script(const std::string& name, Outcome outcome) {
  // Validation happens before locking, so an invalid outcome throws and nothing is queued.
  check_answer(method(name), outcome);
  std::lock_guard<std::mutex> lock(mu_);
  state_.queued[name].push_back(std::move(outcome));
}

void FakeTerminal::script(const std::string& name, std::vector<Outcome> outcomes) {
  // Every outcome is checked before any is queued, so one bad outcome leaves the whole batch out.
  for (const auto& o : outcomes) check_answer(method(name), o);
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = state_.queued[name];
  for (auto& o : outcomes) q.push_back(std::move(o));
}

void FakeTerminal::set_default(const std::string& name, Outcome outcome) {
  check_answer(method(name), outcome);
  std::lock_guard<std::mutex> lock(mu_);
  // A default is not consumed; it keeps answering until replaced.
  state_.defaults[name] = std::move(outcome);
}

void FakeTerminal::set_account_outcome(const std::string& name, const std::string& account_id,
                                       Outcome outcome) {
  const Method& m = method(name);
  // Only methods whose requests name accounts can be keyed by account; the others throw here.
  if (m.accounts == Method::Accounts::none)
    throw std::invalid_argument(name + " is not answered per account");
  check_answer(m, outcome);
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces this account's earlier outcome for the method.
  state_.by_account[name][account_id] = std::move(outcome);
}

void FakeTerminal::set_account_answer(const std::string& name, const std::string& account_id,
                                      const Message& answer) {
  set_account_outcome(name, account_id, Outcome::reply(answer));
}

std::size_t FakeTerminal::pending_outcomes(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_.queued.find(name);
  // A method that was never scripted counts 0.
  return it == state_.queued.end() ? 0 : it->second.size();
}

void FakeTerminal::on_place_orders(PlaceOrdersHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier hook; an empty function turns the hook off, since serve() tests it before
  // calling.
  state_.place_orders_hook = std::move(hook);
}

std::vector<RecordedCall> FakeTerminal::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers can read it without holding the lock.
  return state_.calls;
}

std::vector<RecordedCall> FakeTerminal::calls(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : state_.calls)
    if (c.method == name) out.push_back(c);
  return out;
}

std::size_t FakeTerminal::call_count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::count_if(state_.calls.begin(), state_.calls.end(),
                       [&](const RecordedCall& c) { return c.method == name; });
}

bool FakeTerminal::wait_for_calls(const std::string& name, std::size_t n,
                                  milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate counts every recorded call of the method, including ones made before this wait
  // began. It is checked again on each notify from serve().
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(state_.calls.begin(), state_.calls.end(),
                             [&](const RecordedCall& c) { return c.method == name; })) >= n;
  });
}

void FakeTerminal::clear_calls() {
  std::lock_guard<std::mutex> lock(mu_);
  state_.calls.clear();
}

grpc::Status FakeTerminal::serve(const Method& m, grpc::ServerContext* context,
                                 const Message& request, Message* response) {
  RecordedCall call;
  call.method = m.name;
  call.path = m.path;
  // Everything but storing the record is done before the lock, to keep the locked section short.
  call.request = request.SerializeAsString();
  call.received_at = system_clock::now();
  for (const auto& [k, v] : context->client_metadata()) {
    std::string key(k.data(), k.size());
    if (!grpc_own_key(key)) call.metadata.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  // A call without a deadline reports time_point::max. For a 5 s deadline, time_remaining is about
  // 5000 ms.
  if (context->deadline() != system_clock::time_point::max()) {
    call.deadline = context->deadline();
    call.time_remaining =
        std::chrono::duration_cast<milliseconds>(*call.deadline - call.received_at);
  }

  Outcome outcome;
  {
    // Recording, choosing and notifying happen in one locked step, so a waiter woken for this call
    // also sees the queue entry it consumed.
    std::lock_guard<std::mutex> lock(mu_);
    state_.calls.push_back(std::move(call));
    outcome = choose_outcome(m, request);
    // Under the lock: see shutdown().
    changed_.notify_all();
  }

  // A zero delay skips waiting. A cancelled client or a stopping server ends the call as
  // CANCELLED, with no answer and no hook.
  if (outcome.delay > milliseconds::zero() && !wait_delay(context, outcome.delay))
    return grpc::Status(grpc::StatusCode::CANCELLED, "fake terminal: call abandoned");
  // A failure outcome ignores any answer it carries.
  if (outcome.code != grpc::StatusCode::OK) return grpc::Status(outcome.code, outcome.message);

  if (outcome.answer)
    response->CopyFrom(*outcome.answer);
  else
    build_default_answer(m, request, response);

  if (std::string(m.name) == "PlaceOrders") {
    PlaceOrdersHook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The hook is copied under the lock and called outside it. That lets the hook call terminal
      // methods that take mu_ without deadlocking.
      hook = state_.place_orders_hook;
    }
    if (hook)
      hook(static_cast<const core::api::Orders&>(request), static_cast<core::api::Orders&>(*response));
  }
  return grpc::Status::OK;
}

// Only queued outcomes are consumed; per-account outcomes and defaults answer again and again.
Outcome FakeTerminal::choose_outcome(const Method& m, const Message& request) {
  auto queued = state_.queued.find(m.name);
  if (queued != state_.queued.end() && !queued->second.empty()) {
    Outcome o = std::move(queued->second.front());
    queued->second.pop_front();
    return o;
  }

  auto accounts = state_.by_account.find(m.name);
  // Example: CancelAllOrders names [a, b, c]. a is OK with answer X and 200 ms; c fails NOT_FOUND
  // with 50 ms; b has no outcome. The result waits 200 ms and fails NOT_FOUND, and X is dropped.
  if (m.accounts != Method::Accounts::none && accounts != state_.by_account.end()) {
    std::vector<const Outcome*> found;
    for (const auto& id : named_accounts(request, m.accounts == Method::Accounts::list)) {
      auto it = accounts->second.find(id);
      if (it != accounts->second.end()) found.push_back(&it->second);
    }
    // A single match is returned as a copy that shares its answer pointer.
    if (found.size() == 1) return *found.front();
    if (found.size() > 1) {
      Outcome combined;
      std::shared_ptr<Message> merged;
      for (const Outcome* o : found) {
        combined.delay = std::max(combined.delay, o->delay);
        if (o->code != grpc::StatusCode::OK && combined.code == grpc::StatusCode::OK) {
          combined.code = o->code;
          combined.message = o->message;
        }
        if (o->answer) {
          // merged starts as an empty message of the first answer's type. MergeFrom appends
          // repeated fields, so the `data` lists join in request order.
          if (!merged) merged.reset(o->answer->New());
          merged->MergeFrom(*o->answer);
        }
      }
      if (combined.code == grpc::StatusCode::OK) combined.answer = std::move(merged);
      return combined;
    }
  }

  auto fallback = state_.defaults.find(m.name);
  // With no default, Outcome{} answers: OK, no delay, built-in answer.
  return fallback == state_.defaults.end() ? Outcome{} : fallback->second;
}

// Runs after serve() has released mu_; it takes the lock itself only where it reads state_.
void FakeTerminal::build_default_answer(const Method& m, const Message& request,
                                        Message* response) {
  const std::string name = m.name;
  if (name == "GetServices") {
    const auto& req = static_cast<const discovery::api::GetServicesReq&>(request);
    auto& rsp = static_cast<discovery::api::Services&>(*response);
    std::lock_guard<std::mutex> lock(mu_);
    // A name asked twice writes the same map key twice and gives one entry.
    for (const auto& asked : req.names()) {
      auto it = state_.services.find(asked);
      if (it == state_.services.end()) continue;
      discovery::api::Service& s = (*rsp.mutable_data())[asked];
      s.set_name(asked);
      s.set_address(it->second.first);
      s.set_port(it->second.second);
    }
  } else if (name == "PlaceOrders") {
    auto& rsp = static_cast<core::api::Orders&>(*response);
    rsp.CopyFrom(static_cast<const core::api::Orders&>(request));
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& order : *rsp.mutable_data()) {
      // The counter is shared by all PlaceOrders calls and advances for every order, even one that
      // already has both ids. Two orders in the first call get 1 and 2, and the next call starts
      // at 3.
      const std::string n = std::to_string(state_.next_order++);
      if (order.cl_ord_id().empty()) order.set_cl_ord_id("fake-cl-" + n);
      if (order.order_id().empty()) order.set_order_id("fake-ord-" + n);
      // Only status 0 is replaced; a status the client set is echoed unchanged.
      if (order.status() == 0) order.set_status(core::api::OrderStatus_New);
    }
  }
  // Every other method answers its empty response message.
}

// Uses the steady clock, so wall-clock changes do not stretch the delay. For a 50 ms delay it
// sleeps about 20, 20 and 10 ms, checking for cancellation between sleeps. A notify on changed_
// may wake it early, but the loop checks again.
bool FakeTerminal::wait_delay(grpc::ServerContext* context, milliseconds delay) {
  const auto until = steady_clock::now() + delay;
  std::unique_lock<std::mutex> lock(mu_);
  while (!state_.stopping) {
    // gRPC has no wake-up for a cancelled call in a blocking handler, so
    // look every few milliseconds.
    if (context->IsCancelled()) return false;
    const auto now = steady_clock::now();
    if (now >= until) return true;
    changed_.wait_until(lock, std::min(until, now + milliseconds(20)));
  }
  // Reached only when stopping was set, whether before the wait or during it.
  return false;
}

}  // namespace vexotest
