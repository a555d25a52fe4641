// The C interface: set-up calls, order calls and queries.
#include "vexocsdk.h"

#include <pthread.h>
#include <sys/mman.h>

#include <boost/locale/encoding.hpp>
#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "account.pb.h"
#include "channel.h"
#include "common.pb.h"
#include "config.h"
#include "errors.h"
#include "keep_alive.h"
#include "log.h"
#include "record_convert.h"
#include "trade.service.pb.h"
#include "tradegw.service.pb.h"

// Turns the C entry points into remote calls on the trade and trade-gateway services and hands the
// answers back to C callers. An order call or query parses the caller's protobuf bytes, or builds
// a message from C records. It then fills in default accounts from the list vxi_login stored, runs
// the gRPC call, and writes the answer, as message bytes or as records, at the start of the
// calling thread's return buffer, where that thread's next answer overwrites it. Each record form
// serializes its message, goes through the matching message form, then parses that answer back
// into records. Order calls and queries first ask g_config for the service address and stop on its
// code; every exported entry runs its work through vxi_guard with its name and a default code. The
// event callback here is held atomically, so it can be stored and loaded on different threads
// without a lock.
std::atomic<vxi_data_cb> g_data_cb{nullptr};
std::atomic<vxi_data_pb_cb> g_data_pb_cb{nullptr};

namespace {

// The text vxi_get_c_version returns; a static literal, so the pointer stays valid for the whole
// process.
constexpr const char* kSdkCVersion = "3.0.10";
// How many whole attempts run_query makes before it gives up and returns the last attempt's code.
constexpr int kQueryAttempts = 5;

// The SDK identification, changed by vxi_set_version and read for every
// remote call on any thread.
class CSdkIdentity {
 public:
  // Returns a copy taken under the lock, so a caller gets all four fields from one consistent
  // state even while vxi_set_version runs on another thread.
  SdkIdentification get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
  }
  // Runs `change` on the identity under the lock; vxi_set_version checks every text before calling
  // this, so the callable only assigns and the lock is held briefly.
  template <class F>
  void update(F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(id_);
  }

 private:
  std::mutex mutex_;
  SdkIdentification id_{"vexotrade-3.0.2", "C", "64", "linux-x86_64"};
};

// Never destroyed, like every object that other threads read: a thread still
// working while the process exits must not find it gone.
CSdkIdentity& identity() {
  static CSdkIdentity* instance = new CSdkIdentity;
  return *instance;
}

// The account ids stored by vxi_login, used when a request names no account; copied in and out
// under its own lock.
class CAccountIds {
 public:
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  // Takes the list by value and swaps it in under the lock; the old list leaves with the
  // parameter, after the lock is released.
  void set(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.swap(ids);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

CAccountIds& account_ids() {
  static CAccountIds* instance = new CAccountIds;
  return *instance;
}

// ---- request and result helpers -------------------------------------------

// A negative length, or no bytes behind a positive length, is a request that
// does not parse.
template <class Message>
bool parse_request(const char* req, int len, Message& message) {
  // A null request with length 0 is accepted and parses as an empty message, every field at its
  // default.
  if (len < 0 || (req == nullptr && len > 0)) return false;
  return message.ParseFromArray(req, len);
}

// Logs the size and keeps the same text as the extended error message before returning the call's
// default code; snprintf cuts the text to fit its 256 bytes.
int result_too_large(const char* rpc_name, size_t bytes, int default_code) {
  char text[256];
  std::snprintf(text, sizeof text, "the answer needs %zu bytes, more than the return buffer's %zu", bytes,
                kReturnBufLen);
  VEXO_LOG_ERROR(rpc_name << ": " << text);
  set_ext_errormsg(text);
  return default_code;
}

int answer_not_parsed(const char* rpc_name) {
  VEXO_LOG_ERROR(rpc_name << ": " << vxi_strerror(VXI_BAD_ANSWER));
  return VXI_BAD_ANSWER;
}

// Serializes `answer` at the start of the return buffer.
int write_answer(const google::protobuf::MessageLite& answer, const char* rpc_name, int default_code, char** out,
                 int* out_len) {
  // ByteSizeLong both checks the fit and caches the sizes that SerializeWithCachedSizesToArray
  // relies on, so it must come first; an answer larger than the buffer is never written.
  const size_t size = answer.ByteSizeLong();
  if (size > kReturnBufLen) return result_too_large(rpc_name, size, default_code);
  char* buffer = get_returnbuf();
  answer.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buffer));
  // Either output pointer may be null; the answer is written regardless and only the requested
  // outputs are set.
  if (out != nullptr) *out = buffer;
  if (out_len != nullptr) *out_len = static_cast<int>(size);
  return VXI_OK;
}

// Converts the items of an answer into records at the start of the return
// buffer. The answer is a parsed message, so its bytes may have lain in the
// same buffer.
template <class Answer, class Record, class Convert>
int write_records(const Answer& answer, Convert convert, const char* rpc_name, int default_code, Record** out,
                  int* out_count) {
  const size_t count = static_cast<size_t>(answer.data_size());
  // Dividing the buffer length rather than multiplying the count keeps the check from overflowing;
  // with a 4096-byte buffer and 100-byte records, for instance, 40 records pass and 41 are
  // refused.
  if (count > kReturnBufLen / sizeof(Record)) return result_too_large(rpc_name, count * sizeof(Record), default_code);
  Record* records = reinterpret_cast<Record*>(get_returnbuf());
  for (size_t i = 0; i < count; ++i) convert(answer.data(static_cast<int>(i)), records[i]);
  if (out != nullptr) *out = records;
  if (out_count != nullptr) *out_count = static_cast<int>(count);
  return VXI_OK;
}

template <class Answer, class Record, class Convert>
int answer_to_records(const char* bytes, int len, Convert convert, const char* rpc_name, int default_code,
                      Record** out, int* out_count) {
  Answer answer;
  // A negative length or bytes that do not parse give VXI_BAD_ANSWER, logged under the call's
  // name; in query_records these bytes are the ones the message form just wrote into the return
  // buffer.
  if (len < 0 || !answer.ParseFromArray(bytes, len)) return answer_not_parsed(rpc_name);
  return write_records(answer, convert, rpc_name, default_code, out, out_count);
}

// Serializes a request that the record form built for its message form.
template <class Message>
bool serialize_request(const Message& message, std::string& bytes) {
  // The message form takes its length as an int, so a message above INT_MAX bytes is refused
  // before it is serialized.
  if (message.ByteSizeLong() > static_cast<size_t>(INT_MAX)) return false;
  return message.SerializeToString(&bytes);
}

// True when `message` serializes and parses back: every text in it is UTF-8.
template <class Message>
bool reads_back(const Message& message) {
  std::string bytes;
  Message parsed;
  return serialize_request(message, bytes) && parsed.ParseFromString(bytes);
}

// One remote call with the call metadata and the 30-second deadline; a failed
// status goes through the status mapping.
template <class Stub, class Call>
int remote_call(Stub* stub, const char* rpc_name, int default_code, Call&& call) {
  // A missing stub and a token that set_sysinfo cannot put into the metadata both go through
  // _catch_error with the call's name and default code, the same path as a failed status.
  if (stub == nullptr) return _catch_error(rpc_name, no_trading_endpoint_status(), default_code);
  // A gRPC ClientContext serves a single call, so each call builds its own.
  grpc::ClientContext context;
  if (!set_sysinfo(context, kCallDeadlineSeconds)) return _catch_error(rpc_name, unprintable_token_status(), default_code);
  const grpc::Status status = call(*stub, &context);
  if (!status.ok()) return _catch_error(rpc_name, status, default_code);
  return VXI_OK;
}

template <class Call>
int trade_call(const char* rpc_name, Call&& call) {
  // Calls on the trade service share VXI_TRADE_CALL_FAILED as default code; the gateway call in
  // _get_account_status uses remote_call directly with its own.
  return remote_call(get_trade_service(), rpc_name, VXI_TRADE_CALL_FAILED, std::forward<Call>(call));
}

// Fills an empty account id with the one known id; 1020 when there is not
// exactly one.
int fill_order_accounts(core::api::Orders& orders, bool add_properties) {
  std::vector<std::string> ids;
  bool ids_read = false;
  for (core::api::Order& order : *orders.mutable_data()) {
    // Properties are set on every order when asked, before the account check, so orders that
    // already name an account get them too.
    if (add_properties) set_properties(order.mutable_properties());
    if (!order.account_id().empty()) continue;
    // The stored ids are read at most once per request, and only if some order lacks an account.
    if (!ids_read) {
      ids = get_account_ids();
      ids_read = true;
    }
    // With no stored id or with several, the first order lacking an account ends the request: two
    // stored ids and orders with accounts "A1" and "" give VXI_INVALID_ACCOUNT_ID and nothing is
    // sent.
    if (ids.size() != 1) return VXI_INVALID_ACCOUNT_ID;
    order.set_account_id(ids.front());
  }
  return VXI_OK;
}

template <class Repeated>
void add_nonempty_items(const char* text, Repeated* list) {
  if (text == nullptr) return;
  // split_commas keeps empty pieces; they are dropped here, so "a,,b," adds just "a" and "b".
  for (std::string& item : split_commas(text)) {
    if (!item.empty()) list->Add(std::move(item));
  }
}

template <class Repeated>
bool contains(const Repeated& list, const std::string& value) {
  // A linear search over the caller's filter list.
  return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- order calls ------------------------------------------------------------

int place_order_pb(const char* req, int len, char** out, int* out_len) {
  // The service address is resolved first; if that fails its code is returned before the request
  // is even parsed.
  int code = g_config.query_data_service_addr();
  if (code != VXI_OK) return code;
  core::api::Orders orders;
  if (!parse_request(req, len, orders)) return VXI_BAD_REQUEST;
  code = fill_order_accounts(orders, true);
  if (code != VXI_OK) return code;

  core::api::Orders answer;
  code = trade_call("PlaceOrders", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.PlaceOrders(context, orders, &answer);
  });
  // On a failed call the caller still gets a usable pointer, the start of the thread's return
  // buffer, with length 0.
  if (code != VXI_OK) {
    if (out != nullptr) *out = get_returnbuf();
    if (out_len != nullptr) *out_len = 0;
    return code;
  }
  return write_answer(answer, "PlaceOrders", VXI_TRADE_CALL_FAILED, out, out_len);
}

int cancel_orders_pb(const char* req, int len) {
  int code = g_config.query_data_service_addr();
  if (code != VXI_OK) return code;
  core::api::Orders orders;
  if (!parse_request(req, len, orders)) return VXI_BAD_REQUEST;
  // Cancel requests get their empty accounts filled but no properties.
  code = fill_order_accounts(orders, false);
  if (code != VXI_OK) return code;
  google::protobuf::Empty answer;
  return trade_call("CancelOrders", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.CancelOrders(context, orders, &answer);
  });
}

int cancel_all_orders_pb(const char* req, int len) {
  const int code = g_config.query_data_service_addr();
  if (code != VXI_OK) return code;
  trade::api::CancelAllOrdersReq request;
  if (!parse_request(req, len, request)) return VXI_BAD_REQUEST;
  // An empty account list is filled with the stored ids; with none stored the request goes out
  // with no accounts.
  if (request.account_ids_size() == 0) {
    for (std::string& id : get_account_ids()) request.add_account_ids(std::move(id));
  }
  google::protobuf::Empty answer;
  return trade_call("CancelAllOrders", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.CancelAllOrders(context, request, &answer);
  });
}

int close_all_positions_pb(const char* req, int len, char** out, int* out_len) {
  int code = g_config.query_data_service_addr();
  if (code != VXI_OK) return code;
  trade::api::CloseAllPositionsReq request;
  if (!parse_request(req, len, request)) return VXI_BAD_REQUEST;
  if (request.account_ids_size() == 0) {
    std::vector<std::string> ids = get_account_ids();
    // Closing out needs at least one account: with none named and none stored it fails with
    // VXI_INVALID_ACCOUNT_ID before any call.
    if (ids.empty()) return VXI_INVALID_ACCOUNT_ID;
    for (std::string& id : ids) request.add_account_ids(std::move(id));
  }
  core::api::Orders answer;
  code = trade_call("CloseAllPositions", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.CloseAllPositions(context, request, &answer);
  });
  // A failed close leaves out and out_len as they were.
  if (code != VXI_OK) return code;
  return write_answer(answer, "CloseAllPositions", VXI_TRADE_CALL_FAILED, out, out_len);
}

// Builds the list of orders of a record-form call; false when the records
// cannot be read.
bool orders_from_records(Order* records, int count, core::api::Orders& orders) {
  // Records may be null only when there are none; a count of zero or below builds an empty list.
  if (count > 0 && records == nullptr) return false;
  for (int i = 0; i < count; ++i) copy_order_to_msg(records[i], *orders.add_data());
  return true;
}

}  // namespace

// ---- one-account queries ----------------------------------------------------

// The orders and execution-report queries ask the server for the account's
// intraday items without any filter; the caller's filter is applied to the
// answer.
int _get_orders_pb(trade::api::GetOrdersReq& request, core::api::Orders& answer) {
  trade::api::GetIntradayOrdersReq sent;
  sent.set_account_id(request.account_id());
  sent.set_account_name(request.account_name());
  return trade_call("GetIntradayOrders", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.GetIntradayOrders(context, sent, &answer);
  });
}

int _get_unfinished_orders_by_account(trade::api::GetUnfinishedOrdersReq& request, core::api::Orders& answer) {
  return trade_call("GetUnfinishedOrders", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.GetUnfinishedOrders(context, request, &answer);
  });
}

int _get_cash_pb_by_account(trade::api::GetCashReq& request, core::api::Cashes& answer) {
  return trade_call("GetCash", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.GetCash(context, request, &answer);
  });
}

int _get_positions_pb_by_account(trade::api::GetPositionsReq& request, core::api::Positions& answer) {
  return trade_call("GetPositions", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.GetPositions(context, request, &answer);
  });
}

int _get_execution_reports_pb_by_account(trade::api::GetExecrptsReq& request, core::api::ExecRpts& answer) {
  trade::api::GetIntradayExecrptsReq sent;
  sent.set_account_id(request.account_id());
  sent.set_account_name(request.account_name());
  return trade_call("GetIntradayExecrpts", [&](trade::api::TradeService::Stub& stub, grpc::ClientContext* context) {
    return stub.GetIntradayExecrpts(context, sent, &answer);
  });
}

int _get_account_status(tradegw::api::GetAccountStatusesReq& request, core::api::AccountStatuses& answer) {
  // The caller's request is changed: an empty id list is filled with the stored ids before the
  // call.
  if (request.account_ids_size() == 0) {
    for (std::string& id : get_account_ids()) request.add_account_ids(std::move(id));
  }
  // Goes to the gateway stub, not the trade stub, with VXI_GATEWAY_CALL_FAILED as default code.
  return remote_call(get_tradegw_serivce(), "GetAccountStatuses", VXI_GATEWAY_CALL_FAILED,
                     [&](tradegw::api::TradegwService::Stub& stub, grpc::ClientContext* context) {
                       return stub.GetAccountStatuses(context, request, &answer);
                     });
}

namespace {

// One attempt of a query: every target account in order, joined; the first
// failing account ends the attempt with its code.
template <class Request, class Answer, class CallOne, class Keep>
int query_attempt(const char* req, int len, CallOne call_one, Keep keep, Answer& total) {
  // The request is parsed anew in every attempt, because the loop below overwrites its account id.
  Request request;
  if (!parse_request(req, len, request)) return VXI_BAD_REQUEST;
  std::vector<std::string> accounts;
  // An account named in the request is the only target; otherwise all stored ids are queried, and
  // with none stored the attempt succeeds with an empty answer.
  if (!request.account_id().empty()) {
    accounts.push_back(request.account_id());
  } else {
    accounts = get_account_ids();
  }
  for (const std::string& account : accounts) {
    request.set_account_id(account);
    Answer one;
    // Each call sees the caller's request with just this one account id set.
    const int code = call_one(request, one);
    if (code != VXI_OK) return code;
    for (auto& item : *one.mutable_data()) {
      // Items move from the per-account answer into the total, in account order and, within an
      // account, in the server's order.
      if (keep(request, item)) total.mutable_data()->Add(std::move(item));
    }
  }
  return VXI_OK;
}

// A query's message form: discovery, then up to five attempts in a row.
template <class Request, class Answer, class CallOne, class Keep>
int run_query(const char* rpc_name, const char* req, int len, CallOne call_one, Keep keep, char** out,
              int* out_len) {
  int code = g_config.query_data_service_addr();
  if (code != VXI_OK) return code;
  // Every attempt starts from an empty total, so a failed attempt leaves no partial items behind.
  // Any code but VXI_OK, a parse failure included, leads to the next attempt; after the fifth the
  // last code is returned.
  for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
    Answer total;
    code = query_attempt<Request>(req, len, call_one, keep, total);
    // Only a complete attempt is written out; its size check can still turn success into
    // VXI_TRADE_CALL_FAILED.
    if (code == VXI_OK) return write_answer(total, rpc_name, VXI_TRADE_CALL_FAILED, out, out_len);
  }
  return code;
}

template <class Request, class Item>
bool keep_all(const Request&, const Item&) {
  return true;
}

bool keep_order(const trade::api::GetOrdersReq& request, const core::api::Order& order) {
  // An empty filter list matches everything; a non-empty one must contain the order's value, so
  // symbols "A" and "B" with no ids keep every order on A or B.
  if (request.symbols_size() > 0 && !contains(request.symbols(), order.symbol())) return false;
  if (request.cl_ord_ids_size() > 0 && !contains(request.cl_ord_ids(), order.cl_ord_id())) return false;
  return true;
}

bool keep_execrpt(const trade::api::GetExecrptsReq& request, const core::api::ExecRpt& rpt) {
  // An empty client order id and an exec_type of 0 each mean no filter on that field.
  if (!request.cl_ord_id().empty() && rpt.cl_ord_id() != request.cl_ord_id()) return false;
  if (request.exec_type() != 0 && rpt.exec_type() != request.exec_type()) return false;
  return true;
}

int get_orders_pb(const char* req, int len, char** out, int* out_len) {
  return run_query<trade::api::GetOrdersReq, core::api::Orders>("GetIntradayOrders", req, len, _get_orders_pb,
                                                                 keep_order, out, out_len);
}

int get_unfinished_orders_pb(const char* req, int len, char** out, int* out_len) {
  return run_query<trade::api::GetUnfinishedOrdersReq, core::api::Orders>(
      "GetUnfinishedOrders", req, len, _get_unfinished_orders_by_account,
      keep_all<trade::api::GetUnfinishedOrdersReq, core::api::Order>, out, out_len);
}

int get_cash_pb(const char* req, int len, char** out, int* out_len) {
  return run_query<trade::api::GetCashReq, core::api::Cashes>("GetCash", req, len, _get_cash_pb_by_account,
                                                               keep_all<trade::api::GetCashReq, core::api::Cash>,
                                                               out, out_len);
}

int get_positions_pb(const char* req, int len, char** out, int* out_len) {
  return run_query<trade::api::GetPositionsReq, core::api::Positions>(
      "GetPositions", req, len, _get_positions_pb_by_account,
      keep_all<trade::api::GetPositionsReq, core::api::Position>, out, out_len);
}

int get_execution_reports_pb(const char* req, int len, char** out, int* out_len) {
  return run_query<trade::api::GetExecrptsReq, core::api::ExecRpts>(
      "GetIntradayExecrpts", req, len, _get_execution_reports_pb_by_account, keep_execrpt, out, out_len);
}

// Record form of a query, of placing or of closing out: the message form into
// results of its own, then the answer as records.
template <class Answer, class Record, class Request, class Convert>
int query_records(const Request& request, int (*message_form)(const char*, int, char**, int*), Convert convert,
                  const char* rpc_name, Record** out, int* out_count) {
  // The bytes live here until the message form returns, since it parses straight from them.
  std::string bytes;
  if (!serialize_request(request, bytes)) return VXI_BAD_REQUEST;
  char* answer = nullptr;
  int answer_len = 0;
  // The message form writes its answer into this thread's return buffer and points `answer` at it.
  const int code = message_form(bytes.data(), static_cast<int>(bytes.size()), &answer, &answer_len);
  if (code != VXI_OK) return code;
  // The answer's bytes are parsed into a message first, then records are written over the same
  // buffer, replacing the message bytes.
  return answer_to_records<Answer>(answer, answer_len, convert, rpc_name, VXI_TRADE_CALL_FAILED, out, out_count);
}

// Counts the bytes of whole characters that fit in max_bytes: a byte of 0x81 or more with a byte
// after it starts a two-byte character. With max_bytes 3 and "a" followed by two such characters,
// n goes 1, then 3, then stops since 5 exceeds 3, giving 3.
size_t gb2312_prefix_len(const std::string& text, size_t max_bytes) {
  size_t n = 0;
  while (n < text.size()) {
    const size_t step = static_cast<unsigned char>(text[n]) >= 0x81 && n + 1 < text.size() ? 2 : 1;
    if (n + step > max_bytes) break;
    n += step;
  }
  return n;
}

// Result buffer of the conversions: one per thread, so that a result is not
// rewritten under its reader by another thread's conversion.
char* conversion_buffer() {
  thread_local char buffer[kTextBufLen];
  // Zeroed on every call, so a short result after a long one keeps no old bytes and the last byte
  // always ends the text.
  std::memset(buffer, 0, sizeof buffer);
  return buffer;
}

}  // namespace

// ---- internal helpers shared with other units --------------------------------

SdkIdentification sdk_identification() { return identity().get(); }

std::vector<std::string> get_account_ids() { return account_ids().get(); }

namespace {

// A thread's return buffer, mapped by the library itself rather than taken
// from the heap: the heap may keep a freed block of this size in a thread's
// arena for good, while an unmapped buffer goes back to the system when its
// thread ends. Only the pages that answers reached take memory.
//
// The buffer is the value of a thread-specific key, whose destructor unmaps
// it; not a thread-local object's destructor. The key's destructors run
// once the thread's thread-local objects are gone, so a call from a
// program's own thread-local destructor still finds a buffer, and that
// buffer goes back too (the system runs the key's destructor again, for a
// few rounds, while one sets the key anew). exit() runs none of them for
// the main thread: its results stay readable in the program's atexit
// handlers and static destructors, and its buffer goes with the process.
void unmap_return_buffer(void* buffer) { munmap(buffer, kReturnBufLen); }

pthread_key_t return_buffer_key() {
  // A function-local static is built once even when threads race; if key creation throws, the next
  // call tries again.
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, unmap_return_buffer) != 0) throw std::bad_alloc();
    return made;
  }();
  return key;
}

char* map_return_buffer() {
  void* mapped =
      mmap(nullptr, kReturnBufLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A failed mapping is reported as std::bad_alloc, like a failed allocation.
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(mapped);
}

}  // namespace

// Returns this thread's buffer, mapping it on the thread's first call.
char* get_returnbuf() {
  const pthread_key_t key = return_buffer_key();
  // Non-null means this thread already holds its buffer.
  if (void* held = pthread_getspecific(key)) return static_cast<char*>(held);
  char* buffer = map_return_buffer();
  // If the key cannot hold the buffer, it is unmapped again so no mapping is left without an
  // owner, and the call fails as an allocation.
  if (pthread_setspecific(key, buffer) != 0) {
    munmap(buffer, kReturnBufLen);
    throw std::bad_alloc();
  }
  return buffer;
}

char* get_callbuf() {
  // One buffer for the whole process, allocated on first use and never freed; it is not per thread
  // like the return buffer.
  static char* buffer = new char[kCallBufLen];
  return buffer;
}

// Turns a minute count into seconds: "15m" gives "900s". Text without 'm' comes back unchanged;
// null gives an empty string.
std::string convert_frequency_unit(const char* text) {
  if (text == nullptr) return std::string();
  if (std::strchr(text, 'm') == nullptr) return text;
  // A count past the range of long comes back clamped to its end, whose
  // seconds do not fit either.
  const long minutes = std::strtol(text, nullptr, 10);
  long seconds;
  // An overflowing product gives an empty string instead of a wrapped number; "m" alone reads as 0
  // and gives "0s".
  if (__builtin_mul_overflow(minutes, 60L, &seconds)) return std::string();
  return std::to_string(seconds) + "s";
}

// Splits on every comma and keeps empty pieces: "a,,b" gives "a", "", "b", and "" gives one empty
// item. The text must not be null; callers here check first.
std::vector<std::string> split_commas(const char* text) {
  std::vector<std::string> items;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      items.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return items;
}

// insert leaves an existing key alone, so values the caller already put under these keys are kept.
void set_properties(google::protobuf::Map<std::string, std::string>* properties) {
  properties->insert({"origin_product", "VEXOLAB"});
  properties->insert({"origin_module", "API"});
}

// Orders answer bytes into Order records at the start of the return buffer, under the caller's
// call name and default code.
int orders_answer_to_records(const char* answer, int len, const char* rpc_name, int default_code, Order** out,
                             int* out_count) {
  return answer_to_records<core::api::Orders>(answer, len, copy_msg_to_order, rpc_name, default_code, out,
                                              out_count);
}

// ---- the C interface -----------------------------------------------------------

extern "C" {

// Replaces the previous callback in one atomic store.
void vxi_set_event_callback(vxi_data_cb callback) { g_data_cb.store(callback); }

void vxi_set_event_callback_pb(vxi_data_pb_cb callback) { g_data_pb_cb.store(callback); }

void vxi_set_version(const char* version, const char* language, const char* arch, const char* os) {
  vxi_guard_void("vxi_set_version", [&] {
    // Every text travels as call metadata, where gRPC aborts the process on
    // anything but printable ASCII; such a text is left out.
    auto acceptable = [](const char* what, const std::string& text) {
      if (is_printable_ascii(text)) return true;
      VEXO_LOG_WARN("vxi_set_version: the " << what << " is not printable ASCII and is ignored");
      return false;
    };
    std::string new_version;
    bool take_version = false;
    if (version != nullptr) {
      new_version = version;
      // A version without the library's prefix gets it put in front; a text that already contains
      // it anywhere is kept as is.
      if (new_version.find("vexotrade") == std::string::npos) new_version = "vexotrade-" + new_version;
      take_version = acceptable("version", new_version);
    }
    // An empty language is accepted, while an empty architecture or system keeps the current
    // value; a null argument always keeps it.
    const bool take_language = language != nullptr && acceptable("language", language);
    const bool take_arch = arch != nullptr && *arch != '\0' && acceptable("architecture", arch);
    const bool take_os = os != nullptr && *os != '\0' && acceptable("system", os);
    // All accepted fields change under one lock, so a reader never sees part of an update.
    identity().update([&](SdkIdentification& id) {
      if (take_version) id.version = new_version;
      if (take_language) id.language = language;
      if (take_arch) id.arch = arch;
      if (take_os) id.os = os;
    });
  });
}

const char* vxi_get_c_version(void) { return kSdkCVersion; }

const char* vxi_gbk2utf(const char* text) {
  return vxi_guard("vxi_gbk2utf", "", [&]() -> const char* {
    char* buffer = conversion_buffer();
    // A null text gives the cleared buffer, an empty string.
    if (text == nullptr) return buffer;
    try {
      // With skip, characters that cannot be converted are dropped rather than ending the
      // conversion.
      const std::string utf8 = boost::locale::conv::to_utf<char>(text, "GB2312", boost::locale::conv::skip);
      // Copies at most kTextBufLen - 1 bytes as measured by utf8_prefix_len, so the zeroed last
      // byte ends the text.
      std::memcpy(buffer, utf8.data(), utf8_prefix_len(utf8.data(), utf8.size(), kTextBufLen - 1));
    } catch (const boost::locale::conv::conversion_error&) {
      // Left empty.
    } catch (const boost::locale::conv::invalid_charset_error&) {
    }
    return buffer;
  });
}

const char* vxi_utf2gbk(const char* text) {
  return vxi_guard("vxi_utf2gbk", "", [&]() -> const char* {
    char* buffer = conversion_buffer();
    if (text == nullptr) return buffer;
    try {
      const std::string gb = boost::locale::conv::from_utf<char>(text, "GB2312", boost::locale::conv::skip);
      // Cut after the last whole character that fits, leaving the final zero byte of the cleared
      // buffer in place.
      std::memcpy(buffer, gb.data(), gb2312_prefix_len(gb, kTextBufLen - 1));
    } catch (const boost::locale::conv::conversion_error&) {
    } catch (const boost::locale::conv::invalid_charset_error&) {
    }
    return buffer;
  });
}

int vxi_set_token(const char* token) {
  return vxi_guard("vxi_set_token", 0, [&] {
    g_config.set_token(token);
    // The token is set either way; a keep-alive that could not be started
    // (at the system's thread limit) is a failure the program must see.
    return start_keep_alive_once() ? 0 : -1;
  });
}

void vxi_set_serv_addr(const char* address) {
  vxi_guard_void("vxi_set_serv_addr", [&] { g_config.set_discovery_addr(address); });
}

int vxi_login(const char* ids) {
  return vxi_guard("vxi_login", static_cast<int>(VXI_DISCOVERY_FAILED), [&] {
    // The address must be found before ids are stored; on failure the old list stays.
    const int code = g_config.query_data_service_addr();
    if (code != VXI_OK) return code;
    // A null list keeps the previous ids; any other text replaces them with its pieces exactly as
    // split_commas returns them.
    if (ids == nullptr) return static_cast<int>(VXI_OK);
    account_ids().set(split_commas(ids));
    return static_cast<int>(VXI_OK);
  });
}

const char* vxi_get_version(void) { return g_config.version_text.c_str(); }

int vxi_place_order_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_place_order_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return place_order_pb(req, len, out, out_len); });
}

int vxi_place_order(Order* orders, int count, int is_combined, Order** out, int* out_count) {
  return vxi_guard("vxi_place_order", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    core::api::Orders list;
    if (!orders_from_records(orders, count, list)) return static_cast<int>(VXI_BAD_REQUEST);
    // is_combined is passed through as given.
    list.set_is_combined(is_combined);
    // Goes through place_order_pb, which fills accounts and properties, then turns the placed
    // orders back into Order records.
    return query_records<core::api::Orders>(list, place_order_pb, copy_msg_to_order, "PlaceOrders", out, out_count);
  });
}

int vxi_cancel_orders_pb(const char* req, int len) {
  return vxi_guard("vxi_cancel_orders_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return cancel_orders_pb(req, len); });
}

int vxi_cancel_orders(Order* orders, int count) {
  return vxi_guard("vxi_cancel_orders", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    core::api::Orders list;
    if (!orders_from_records(orders, count, list)) return static_cast<int>(VXI_BAD_REQUEST);
    std::string bytes;
    if (!serialize_request(list, bytes)) return static_cast<int>(VXI_BAD_REQUEST);
    // Cancelling has no answer to convert; only the code comes back.
    return cancel_orders_pb(bytes.data(), static_cast<int>(bytes.size()));
  });
}

int vxi_cancel_all_orders_pb(const char* req, int len) {
  return vxi_guard("vxi_cancel_all_orders_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return cancel_all_orders_pb(req, len); });
}

int vxi_cancel_all_orders(const char* ids) {
  return vxi_guard("vxi_cancel_all_orders", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::CancelAllOrdersReq request;
    // Null or only commas gives an empty list, which cancel_all_orders_pb fills with the stored
    // ids.
    add_nonempty_items(ids, request.mutable_account_ids());
    std::string bytes;
    if (!serialize_request(request, bytes)) return static_cast<int>(VXI_BAD_REQUEST);
    return cancel_all_orders_pb(bytes.data(), static_cast<int>(bytes.size()));
  });
}

int vxi_close_all_positions_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_close_all_positions_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return close_all_positions_pb(req, len, out, out_len); });
}

int vxi_close_all_positions(const char* ids, Order** out, int* out_count) {
  return vxi_guard("vxi_close_all_positions", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::CloseAllPositionsReq request;
    // Empty pieces are dropped; an empty list then takes the stored ids in close_all_positions_pb,
    // or fails with VXI_INVALID_ACCOUNT_ID if none are stored.
    add_nonempty_items(ids, request.mutable_account_ids());
    return query_records<core::api::Orders>(request, close_all_positions_pb, copy_msg_to_order,
                                            "CloseAllPositions", out, out_count);
  });
}

int vxi_get_orders_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_get_orders_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return get_orders_pb(req, len, out, out_len); });
}

int vxi_get_orders(const char* account_id, const char* symbols, const char* cl_ord_ids, Order** out,
                   int* out_count) {
  return vxi_guard("vxi_get_orders", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::GetOrdersReq request;
    // A null account id leaves the field empty, which queries every stored account.
    if (account_id != nullptr) request.set_account_id(account_id);
    // Both lists are comma-separated; null or empty means no filter on that field.
    add_nonempty_items(symbols, request.mutable_symbols());
    add_nonempty_items(cl_ord_ids, request.mutable_cl_ord_ids());
    return query_records<core::api::Orders>(request, get_orders_pb, copy_msg_to_order, "GetIntradayOrders", out,
                                            out_count);
  });
}

int vxi_get_unfinished_orders_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_get_unfinished_orders_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return get_unfinished_orders_pb(req, len, out, out_len); });
}

int vxi_get_unfinished_orders(const char* account_id, Order** out, int* out_count) {
  return vxi_guard("vxi_get_unfinished_orders", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::GetUnfinishedOrdersReq request;
    if (account_id != nullptr) request.set_account_id(account_id);
    return query_records<core::api::Orders>(request, get_unfinished_orders_pb, copy_msg_to_order,
                                            "GetUnfinishedOrders", out, out_count);
  });
}

int vxi_get_cash_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_get_cash_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return get_cash_pb(req, len, out, out_len); });
}

int vxi_get_cash(const char* account_id, Cash** out, int* out_count) {
  return vxi_guard("vxi_get_cash", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::GetCashReq request;
    if (account_id != nullptr) request.set_account_id(account_id);
    return query_records<core::api::Cashes>(request, get_cash_pb, copy_msg_to_cash, "GetCash", out, out_count);
  });
}

int vxi_get_positions_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_get_positions_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return get_positions_pb(req, len, out, out_len); });
}

int vxi_get_positions(const char* account_id, const char* symbol, int side, Position** out, int* out_count) {
  return vxi_guard("vxi_get_positions", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::GetPositionsReq request;
    if (account_id != nullptr) request.set_account_id(account_id);
    if (symbol != nullptr) request.set_symbol(symbol);
    // side goes to the server unchanged; no filter on it is applied here.
    request.set_side(side);
    return query_records<core::api::Positions>(request, get_positions_pb, copy_msg_to_position, "GetPositions",
                                               out, out_count);
  });
}

int vxi_get_execution_reports_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_get_execution_reports_pb", static_cast<int>(VXI_TRADE_CALL_FAILED),
                   [&] { return get_execution_reports_pb(req, len, out, out_len); });
}

int vxi_get_execution_reports(const char* account_id, const char* cl_ord_id, int exec_type, ExecRpt** out,
                              int* out_count) {
  return vxi_guard("vxi_get_execution_reports", static_cast<int>(VXI_TRADE_CALL_FAILED), [&] {
    trade::api::GetExecrptsReq request;
    if (account_id != nullptr) request.set_account_id(account_id);
    if (cl_ord_id != nullptr) request.set_cl_ord_id(cl_ord_id);
    // An exec_type of 0 means no filter, as keep_execrpt reads it.
    request.set_exec_type(exec_type);
    return query_records<core::api::ExecRpts>(request, get_execution_reports_pb, copy_msg_to_execrpt,
                                              "GetIntradayExecrpts", out, out_count);
  });
}

int vxi_get_account_status_pb(const char* req, int len, char** out, int* out_len) {
  return vxi_guard("vxi_get_account_status_pb", static_cast<int>(VXI_GATEWAY_CALL_FAILED), [&] {
    tradegw::api::GetAccountStatusesReq request;
    // Parses the caller's bytes itself and makes one call for all named accounts, with no retries.
    if (!parse_request(req, len, request)) return static_cast<int>(VXI_BAD_REQUEST);
    core::api::AccountStatuses answer;
    const int code = _get_account_status(request, answer);
    if (code != VXI_OK) return code;
    // An answer too large for the buffer gives VXI_GATEWAY_CALL_FAILED.
    return write_answer(answer, "GetAccountStatuses", VXI_GATEWAY_CALL_FAILED, out, out_len);
  });
}

int vxi_get_account_status(const char* ids, AccountStatus** out, int* out_count) {
  return vxi_guard("vxi_get_account_status", static_cast<int>(VXI_GATEWAY_CALL_FAILED), [&] {
    tradegw::api::GetAccountStatusesReq request;
    // Only non-empty pieces are added; with none, _get_account_status asks for all stored ids.
    if (ids != nullptr && *ids != '\0') add_nonempty_items(ids, request.mutable_account_ids());
    // The other record forms pass through their message form, whose parse
    // refuses a text that is not UTF-8; this one is checked the same way.
    if (!reads_back(request)) return static_cast<int>(VXI_BAD_REQUEST);
    core::api::AccountStatuses answer;
    const int code = _get_account_status(request, answer);
    if (code != VXI_OK) return code;
    return write_records(answer, copy_msg_to_account_status, "GetAccountStatuses", VXI_GATEWAY_CALL_FAILED, out,
                         out_count);
  });
}

}  // extern "C"
