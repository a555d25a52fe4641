// Service discovery: asks the discovery service where the trading endpoint
// ("term-serv-rpc") and the broker ("term-serv-sub") are.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>

#include "config.h"
#include "discovery.service.grpc.pb.h"
#include "errors.h"
#include "log.h"

namespace {

constexpr const char* kRpcService = "term-serv-rpc";
constexpr const char* kSubService = "term-serv-sub";

int discovery_code(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
      return VXI_DISCOVERY_UNREACHABLE;
    case grpc::StatusCode::UNAUTHENTICATED:
      return VXI_INVALID_TOKEN;
    default:
      return VXI_DISCOVERY_FAILED;
  }
}

// Logs a failed discovery and gives its code: the call's own failure, or a
// caller's deadline passing while it waits for another caller's call.
int discovery_failed(grpc::StatusCode code, const std::string& message) {
  VEXO_LOG_ERROR("GetServices: " << static_cast<int>(code) << ", " << message);
  return discovery_code(code);
}

}  // namespace

std::string make_uri(std::string address, std::string port) { return address + ":" + port; }

bool has_host_and_port(const std::string& target) {
  const std::string::size_type colon = target.rfind(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < target.size();
}

int get_uri(discovery::api::Services& services, const char* name, std::string& out) {
  const auto& data = services.data();
  const auto it = data.find(name);
  // An entry without an address or a port names nothing to connect to: it
  // counts as missing, and the former address stays.
  if (it == data.end() || it->second.address().empty() || it->second.port().empty()) {
    VEXO_LOG_ERROR(name << " is not found!");
    return -1;
  }
  out = make_uri(it->second.address(), it->second.port());
  VEXO_LOG_INFO(name << " = " << out);
  return 0;
}

int CConfig::query_data_service_addr() {
  // One deadline for the whole of this caller's discovery, however often
  // the address is set again under it. It is set once the caller holds the
  // discovery lock (see discover_once).
  std::optional<Clock::time_point> deadline;
  for (;;) {
    const int code = discover_once(deadline);
    // The answer came for an address set again meanwhile and was dropped:
    // ask the address set now.
    if (code != kAnswerDropped) return code;
  }
}

int CConfig::discover_once(std::optional<Clock::time_point>& deadline_of_caller) {
  if (isQueryAddrSuccess()) return VXI_OK;
  std::unique_lock<std::mutex> lock(discovery_mutex_);
  if (isQueryAddrSuccess()) return VXI_OK;
  // Taken under the lock, deadlines follow the order in which callers come
  // in: one that joins a discovery begun before it never has a deadline
  // before that discovery's, so it waits for its outcome rather than
  // failing on its own a moment sooner.
  if (!deadline_of_caller) deadline_of_caller = Clock::now() + std::chrono::seconds(kDiscoveryDeadlineSeconds);
  const Clock::time_point deadline = *deadline_of_caller;
  const Request request = current_request();
  std::shared_ptr<Attempt> attempt = attempt_;
  if (attempt && !attempt->done && attempt->generation == request.generation &&
      attempt->authorization == request.authorization) {
    // This very discovery is under way: its outcome is this caller's too,
    // success or failure. Starting another one after it would make each
    // waiter add a whole deadline of its own. It ends by its own deadline;
    // one whose deadline lies past this caller's is waited for only until
    // this caller's.
    const auto done = [&] { return attempt->done; };
    if (attempt->deadline <= deadline) {
      discovery_done_.wait(lock, done);
    } else if (!discovery_done_.wait_until(lock, deadline, done)) {
      return discovery_failed(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    return attempt->outcome;
  }
  // None runs, or the one running asks an address or sends a token replaced
  // since: its answer would not be this caller's, so this caller asks its
  // own.
  attempt = std::make_shared<Attempt>();
  attempt->generation = request.generation;
  attempt->authorization = request.authorization;
  attempt->deadline = deadline;
  attempt_ = attempt;
  lock.unlock();
  int code = VXI_DISCOVERY_FAILED;
  struct Finish {
    CConfig& config;
    Attempt& attempt;
    int& code;
    ~Finish() {
      {
        std::lock_guard<std::mutex> done(config.discovery_mutex_);
        attempt.done = true;
        attempt.outcome = code;
      }
      config.discovery_done_.notify_all();
    }
  } finish{*this, *attempt, code};
  code = discover(request, deadline);
  return code;
}

CConfig::Request CConfig::current_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request{discovery_addr_, authorization_, generation_};
}

int CConfig::discover(const Request& request, Clock::time_point deadline) {
  VEXO_LOG_INFO("vexotrade-version: " << "3.0.10" << " " << "2023-06-14");

  discovery::api::Services services;
  grpc::Status status;
  if (!is_printable_ascii(request.authorization)) {
    // gRPC would abort the whole process on such a metadata value.
    status = unprintable_token_status();
  } else {
    auto channel = grpc::CreateChannel(request.address, grpc::InsecureChannelCredentials());
    auto stub = discovery::api::DiscoveryService::NewStub(channel);
    discovery::api::GetServicesReq names;
    names.add_names(kRpcService);
    names.add_names(kSubService);
    grpc::ClientContext context;
    context.AddMetadata("authorization", request.authorization);
    // A server that accepts the connection and never answers must not hang
    // the caller.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Clock::now()));
    status = stub->GetServices(&context, names, &services);
  }

  if (!status.ok()) return discovery_failed(status.error_code(), status.error_message());
  return store_discovered(services, request.generation) ? VXI_OK : kAnswerDropped;
}

bool CConfig::store_discovered(discovery::api::Services& services, uint64_t generation) {
  std::string rpc;
  std::string broker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rpc = rpc_addr_;
    broker = broker_addr_;
  }
  // A service missing from the answer keeps its former address.
  get_uri(services, kRpcService, rpc);
  get_uri(services, kSubService, broker);

  std::lock_guard<std::mutex> lock(mutex_);
  // The discovery address changed while this call ran: its answer speaks for
  // an address no longer configured.
  if (generation != generation_) return false;
  rpc_addr_ = rpc;
  broker_addr_ = broker;
  query_addr_success_.store(true, std::memory_order_release);
  return true;
}
