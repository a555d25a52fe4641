// vexotrade::Trade: the C++ class over the library's C interface.
#include "trade_cxx.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data_array.h"
#include "live.h"
#include "live_connection.h"
#include "log.h"
#include "record_convert.h"
#include "vexotrade_csdk.h"

// Handed to vxi_set_version by both constructors and by the free set_token, and returned by
// get_version.
std::string g_cxx_sdk_version = "3.0.10";
// Taken exclusively around every library call that places, cancels or queries, so no two such
// calls through this class overlap.
boost::shared_mutex g_cxx_mutex;
// Written only under dispatch_mutex (by become_receiver and the destructor) and read by onData
// under it; the most recently constructed Trade holds it.
vexotrade::Trade* g_strategy = nullptr;

namespace {

// Put into the status of a record made up here when an order never reached the library or got no
// answer.
constexpr int kStatusRejected = 8;  // OrderStatus_Rejected
constexpr int kBadRequest = 1011;
// For this code rejected_order reports the server's own message rather than the text of the code.
constexpr int kTradeCallFailed = 1013;
constexpr int kInvalidAccountId = 1020;
// Bounds the destructor's wait for running event methods while the process exits.
constexpr std::chrono::milliseconds kExitWaitLimit{2000};

// Stored in Order::order_style; numbered from 1 in this order, so kTargetPercent is 6.
enum OrderStyle { kVolume = 1, kValue, kPercent, kTargetVolume, kTargetValue, kTargetPercent };

using CxxLock = boost::unique_lock<boost::shared_mutex>;

// Event dispatch and the receiver's life. onData picks the receiver and
// notes the call under `dispatch_mutex`, then calls it without any lock; a
// destructor takes the same lock to unregister its instance, so no event
// starts on it afterwards, and waits for calls on it still running on other
// threads. A call on the destructor's own thread is the event method
// deleting its instance: nothing touches the instance after that call.
struct ActiveCall {
  // Only compared against instance addresses, never used to call anything.
  const vexotrade::Trade* target;
  // Lets the destructor tell a call on its own thread from calls on others.
  std::thread::id thread;
};

std::mutex& dispatch_mutex() {
  static std::mutex* m = new std::mutex;  // outlives every static Trade
  return *m;
}
// Allocated and never freed, like the mutex, so a receiver destroyed during exit still finds it
// alive.
std::condition_variable& dispatch_done() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}
std::vector<ActiveCall>& active_calls() {
  static std::vector<ActiveCall>* calls = new std::vector<ActiveCall>;
  return *calls;
}

// Replaces any earlier receiver; an event already dispatched to the old one still finishes on it,
// and its destructor waits for that.
void become_receiver(vexotrade::Trade* trade) {
  std::lock_guard<std::mutex> lock(dispatch_mutex());
  g_strategy = trade;
}

// Removes one noted call of this thread when the event method returns or
// throws (the exception goes on to the poller, which contains it).
class CallScope {
 public:
  explicit CallScope(vexotrade::Trade* target) : target_(target) {}
  // Erases only one matching entry, so a nested event on the same thread and instance keeps its
  // own.
  ~CallScope() {
    {
      std::lock_guard<std::mutex> lock(dispatch_mutex());
      auto& calls = active_calls();
      const auto self = std::this_thread::get_id();
      auto it = std::find_if(calls.begin(), calls.end(),
                             [&](const ActiveCall& c) { return c.target == target_ && c.thread == self; });
      if (it != calls.end()) calls.erase(it);
    }
    // Notified after the lock is released, so a woken destructor can take it at once and recheck
    // its condition.
    dispatch_done().notify_all();
  }

 private:
  const vexotrade::Trade* target_;
};

// A null text counts as fitting because the copies below skip it; a text must leave one byte for
// the NUL, so with width 4 "abc" fits and "abcd" does not.
bool fits(const char* text, unsigned int width) { return text == nullptr || std::strlen(text) < width; }

// A zeroed record with status "rejected" and the text of `code`, or for a
// failed trading call the server's own message, cut to the field.
Order rejected_order(int code) {
  Order order;
  std::memset(&order, 0, sizeof order);
  order.status = kStatusRejected;
  const char* detail = code == kTradeCallFailed ? vxi_get_ext_errormsg() : vxi_strerror(code);
  // The record is zeroed, so the message cut to LEN_INFO - 1 bytes stays terminated.
  strcpy_max(order.ord_rej_reason_detail, static_cast<int>(LEN_INFO), detail);
  return order;
}

// Refuses a symbol or an account that does not fit its field: cut short it
// could name another instrument or account. 0 when both fit.
int check_order_texts(const char* what, const char* symbol, const char* account) {
  // The symbol is checked first: when both texts are too long the result is kBadRequest.
  if (!fits(symbol, LEN_TRADE_SYMBOL)) {
    VEXO_LOG_WARN(what << ": symbol longer than " << LEN_TRADE_SYMBOL - 1 << " bytes, not sent");
    return kBadRequest;
  }
  if (!fits(account, LEN_ID)) {
    VEXO_LOG_WARN(what << ": account id longer than " << LEN_ID - 1 << " bytes, not sent");
    return kInvalidAccountId;
  }
  return 0;
}

// Zeroing first is what terminates the copied texts, since strcpy_max writes no NUL; every field
// the caller does not set stays 0.
Order new_order_record(const char* symbol, const char* account) {
  Order order;
  std::memset(&order, 0, sizeof order);
  strcpy_max(order.symbol, static_cast<int>(LEN_TRADE_SYMBOL), symbol);
  if (account != nullptr) strcpy_max(order.account_id, static_cast<int>(LEN_ID), account);
  return order;
}

// Returns a copy of the first answer record; a success with no records gives a rejected record
// carrying the text of code 0.
Order place_one(Order& order) {
  CxxLock lock(g_cxx_mutex);
  Order* answer = nullptr;
  int count = 0;
  const int code = vxi_place_order(&order, 1, 0, &answer, &count);
  // The copy is taken while the lock is still held, before another call can touch the library's
  // answer buffer.
  if (code == 0 && count > 0 && answer != nullptr) return answer[0];
  return rejected_order(code);
}

// Code, records and count go to make_data_array still under the lock, whatever the code is.
template <typename T, typename Call>
vexotrade::DataArray<T>* query_array(Call call) {
  CxxLock lock(g_cxx_mutex);
  T* records = nullptr;
  int count = 0;
  const int code = call(&records, &count);
  return make_data_array<T>(code, records, count);
}

}  // namespace

namespace vexotrade {

Trade::Trade() {
  vxi_set_version(g_cxx_sdk_version.c_str(), "c++", nullptr, nullptr);
  vxi_set_event_callback(onData);
  // Registered last, after version, token and callback are set, so this instance becomes the
  // receiver of later events.
  become_receiver(this);
}

Trade::Trade(const char* token) {
  vxi_set_version(g_cxx_sdk_version.c_str(), "c++", nullptr, nullptr);
  vxi_set_token(token);
  vxi_set_event_callback(onData);
  become_receiver(this);
}

// Unregisters first so no new event starts on this instance, then waits until no call on it runs
// on another thread; a call on this thread is not waited for, since that would be the event method
// deleting its own instance and would deadlock.
Trade::~Trade() {
  std::unique_lock<std::mutex> lock(dispatch_mutex());
  // A Trade constructed later keeps its role as receiver.
  if (g_strategy == this) g_strategy = nullptr;
  const auto self = std::this_thread::get_id();
  const auto no_call_elsewhere = [&] {
    const auto& calls = active_calls();
    return std::none_of(calls.begin(), calls.end(),
                        [&](const ActiveCall& c) { return c.target == this && c.thread != self; });
  };
  if (live_exiting()) {
    // A receiver destroyed by exit: an event method that does not return
    // must not hang the exit.
    dispatch_done().wait_for(lock, kExitWaitLimit, no_call_elsewhere);
  } else {
    dispatch_done().wait(lock, no_call_elsewhere);
  }
}

// The default event methods ignore their events.
void Trade::on_order_status(Order*) {}
void Trade::on_execution_report(ExecRpt*) {}
void Trade::on_account_status(AccountStatus*) {}
void Trade::on_error(int, const char*) {}
void Trade::on_trade_data_connected() {}
void Trade::on_trade_data_disconnected() {}

int Trade::start() { return vxi_start(); }

int Trade::stop() {
  const int code = vxi_stop();
  // Once stop() returns, no event method runs any more: the receiver may be
  // destroyed.
  wait_for_stopped_loops();
  return code;
}

int Trade::set_token(const char* token) { return vxi_set_token(token); }

void Trade::set_endpoint(const char* address) { vxi_set_serv_addr(address); }

int Trade::login(const char* account_ids) { return vxi_login(account_ids); }

// The common path of the style-based order calls; each caller fills only the fields of its style
// and passes zero for the rest.
Order Trade::_place_order(int style, const char* symbol, int volume, double value, double percent,
                          int position_side, int side, int order_type, int position_effect, double price,
                          const char* account, long long target_volume, double target_value,
                          double target_percent) {
  // A refused text returns a rejected record without calling the library.
  if (const int code = check_order_texts("place order", symbol, account)) return rejected_order(code);
  Order order = new_order_record(symbol, account);
  order.order_style = style;
  order.volume = volume;
  order.value = value;
  order.percent = percent;
  order.position_side = position_side;
  order.side = side;
  order.order_type = order_type;
  order.position_effect = position_effect;
  order.price = price;
  order.target_volume = target_volume;
  order.target_value = target_value;
  order.target_percent = target_percent;
  return place_one(order);
}

Order Trade::order_volume(const char* symbol, int volume, int side, int order_type, int position_effect,
                          double price, const char* account) {
  return _place_order(kVolume, symbol, volume, 0, 0, 0, side, order_type, position_effect, price, account, 0, 0,
                      0);
}

Order Trade::order_value(const char* symbol, double value, int side, int order_type, int position_effect,
                         double price, const char* account) {
  return _place_order(kValue, symbol, 0, value, 0, 0, side, order_type, position_effect, price, account, 0, 0, 0);
}

Order Trade::order_percent(const char* symbol, double percent, int side, int order_type, int position_effect,
                           double price, const char* account) {
  return _place_order(kPercent, symbol, 0, 0, percent, 0, side, order_type, position_effect, price, account, 0, 0,
                      0);
}

Order Trade::order_target_volume(const char* symbol, int volume, int position_side, int order_type, double price,
                                 const char* account) {
  // The target styles send the volume as target_volume, widened to long long, with side and
  // position_effect 0.
  return _place_order(kTargetVolume, symbol, 0, 0, 0, position_side, 0, order_type, 0, price, account, volume, 0,
                      0);
}

Order Trade::order_target_value(const char* symbol, double value, int position_side, int order_type, double price,
                                const char* account) {
  return _place_order(kTargetValue, symbol, 0, 0, 0, position_side, 0, order_type, 0, price, account, 0, value, 0);
}

Order Trade::order_target_percent(const char* symbol, double percent, int position_side, int order_type,
                                  double price, const char* account) {
  return _place_order(kTargetPercent, symbol, 0, 0, 0, position_side, 0, order_type, 0, price, account, 0, 0,
                      percent);
}

// A volume-style order that also carries duration, qualifier and stop price, which _place_order
// does not set.
Order Trade::place_order(const char* symbol, int volume, int side, int order_type, int position_effect,
                         double price, int order_duration, int order_qualifier, double stop_price,
                         const char* account) {
  if (const int code = check_order_texts("place_order", symbol, account)) return rejected_order(code);
  Order order = new_order_record(symbol, account);
  order.order_style = kVolume;
  order.volume = volume;
  order.side = side;
  order.order_type = order_type;
  order.position_effect = position_effect;
  order.price = price;
  order.order_duration = order_duration;
  order.order_qualifier = order_qualifier;
  order.stop_price = stop_price;
  return place_one(order);
}

DataArray<Order>* Trade::order_close_all() {
  return query_array<Order>([](Order** out, int* count) { return vxi_close_all_positions(nullptr, out, count); });
}

// Uses the same limits as check_order_texts, with the client order id in place of the symbol, and
// checks before taking the lock.
int Trade::order_cancel(const char* cl_ord_id, const char* account_id) {
  if (!fits(cl_ord_id, LEN_ID)) {
    VEXO_LOG_WARN("order_cancel: client order id longer than " << LEN_ID - 1 << " bytes, not sent");
    return kBadRequest;
  }
  if (!fits(account_id, LEN_ID)) {
    VEXO_LOG_WARN("order_cancel: account id longer than " << LEN_ID - 1 << " bytes, not sent");
    return kInvalidAccountId;
  }
  Order order;
  std::memset(&order, 0, sizeof order);
  strcpy_max(order.cl_ord_id, static_cast<int>(LEN_ID), cl_ord_id);
  if (account_id != nullptr) strcpy_max(order.account_id, static_cast<int>(LEN_ID), account_id);
  // Locked only around the library call.
  CxxLock lock(g_cxx_mutex);
  return vxi_cancel_orders(&order, 1);
}

int Trade::order_cancel_all() {
  CxxLock lock(g_cxx_mutex);
  return vxi_cancel_all_orders(nullptr);
}

DataArray<Order>* Trade::get_orders(const char* account_id) {
  return query_array<Order>(
      [&](Order** out, int* count) { return vxi_get_orders(account_id, nullptr, nullptr, out, count); });
}

DataArray<Order>* Trade::get_unfinished_orders(const char* account_id) {
  return query_array<Order>(
      [&](Order** out, int* count) { return vxi_get_unfinished_orders(account_id, out, count); });
}

DataArray<ExecRpt>* Trade::get_execution_reports(const char* account_id) {
  return query_array<ExecRpt>(
      [&](ExecRpt** out, int* count) { return vxi_get_execution_reports(account_id, nullptr, 0, out, count); });
}

DataArray<Position>* Trade::get_position(const char* account_id) {
  return query_array<Position>(
      [&](Position** out, int* count) { return vxi_get_positions(account_id, nullptr, 0, out, count); });
}

// On a failed call cash is left as it was; on success it is zeroed and then takes the first
// record, so an empty answer gives a zeroed cash and 0.
int Trade::get_cash(Cash& cash, const char* account_id) {
  CxxLock lock(g_cxx_mutex);
  Cash* records = nullptr;
  int count = 0;
  const int code = vxi_get_cash(account_id, &records, &count);
  if (code != 0) return code;
  std::memset(&cash, 0, sizeof cash);
  if (count > 0 && records != nullptr) cash = records[0];
  return 0;
}

int Trade::get_account_status(const char* account_id, AccountStatus& status) {
  CxxLock lock(g_cxx_mutex);
  AccountStatus* records = nullptr;
  int count = 0;
  const int code = vxi_get_account_status(account_id, &records, &count);
  if (code != 0) return code;
  // Unlike get_cash, an empty answer is reported as kInvalidAccountId and leaves status as it was.
  if (count <= 0 || records == nullptr) return kInvalidAccountId;
  status = records[0];
  return 0;
}

DataArray<AccountStatus>* Trade::get_all_account_status() {
  // Passes an empty account id, where get_account_status forwards the caller's.
  return query_array<AccountStatus>(
      [](AccountStatus** out, int* count) { return vxi_get_account_status("", out, count); });
}

}  // namespace vexotrade

const char* get_version() { return g_cxx_sdk_version.c_str(); }

// Sets the version as the constructors do, before the token.
int set_token(const char* token) {
  vxi_set_version(g_cxx_sdk_version.c_str(), "c++", nullptr, nullptr);
  return vxi_set_token(token);
}

void set_serv_addr(const char* address) { vxi_set_serv_addr(address); }

// Dispatches by the type name; an unknown name is ignored, and a null name returns before anything
// is noted.
void onData(const char* type_name, void* data, int len) {
  if (type_name == nullptr) return;
  vexotrade::Trade* receiver;
  {
    std::lock_guard<std::mutex> lock(dispatch_mutex());
    receiver = g_strategy;
    // With no receiver the event is dropped.
    if (receiver == nullptr) return;
    // Noted before the lock is released, so a destructor that takes the lock next sees this call
    // and waits for it.
    active_calls().push_back({receiver, std::this_thread::get_id()});
  }
  // Created right after the note so every exit below, early returns and exceptions alike, removes
  // it.
  CallScope scope(receiver);

  if (std::strcmp(type_name, "core.api.Order") == 0) {
    receiver->on_order_status(static_cast<Order*>(data));
  } else if (std::strcmp(type_name, "core.api.ExecRpt") == 0) {
    receiver->on_execution_report(static_cast<ExecRpt*>(data));
  } else if (std::strcmp(type_name, "error") == 0) {
    // A null error payload is dropped; the scope still removes the noted call.
    if (data == nullptr) return;
    const char* raw = static_cast<const char*>(data);
    // "code|message": the text ends at its NUL, and never past the payload.
    const std::string text(raw, len > 0 ? strnlen(raw, static_cast<size_t>(len)) : std::strlen(raw));
    const std::string::size_type bar = text.find('|');
    // A text without "|" is dropped.
    if (bar == std::string::npos) return;
    // Only the part before the first "|" is the code; a non-numeric code reads as 0. For
    // "1013|timeout" the code is 1013 and the message "timeout".
    const int code = static_cast<int>(std::strtol(text.substr(0, bar).c_str(), nullptr, 10));
    // Any later "|" stays in the message.
    const std::string message = text.substr(bar + 1);
    receiver->on_error(code, message.c_str());
  } else if (std::strcmp(type_name, "td-connected") == 0) {
    receiver->on_trade_data_connected();
  } else if (std::strcmp(type_name, "td-disconnected") == 0) {
    receiver->on_trade_data_disconnected();
  } else if (std::strcmp(type_name, "core.api.AccountStatus") == 0) {
    receiver->on_account_status(static_cast<AccountStatus*>(data));
  }
}
