/*
 * The C++ interface of libvexotrade.
 *
 * A strategy derives from vexotrade::Trade, overrides the event methods it
 * needs and trades through the instance:
 *
 *   class MyStrategy : public vexotrade::Trade {
 *     void on_order_status(Order* order) override { ... }
 *   };
 *   MyStrategy s("token");
 *   s.set_endpoint("127.0.0.1:7001");
 *   s.login("account-1");
 *   s.start();
 *   // side 1 (buy), order type 1 (limit), position effect 1 (open)
 *   Order o = s.order_volume("SHSE.600000", 100, 1, 1, 1, 10.5);
 *
 * The instance constructed last receives all events, on the thread that
 * polls them (the thread start() runs, or one that calls vxi_run/vxi_poll).
 * A destroyed instance is never called again; an event method may even
 * delete its own instance.
 *
 * The receiver's life: make it before start() and destroy it after stop()
 * or on the polling thread (in one of its event methods). The base class
 * registers the instance in its constructor and unregisters it in its
 * destructor, so events that flow while a derived class is being built or
 * torn down reach its overrides on a half-made object; C++ allows no cure
 * for that inside the base class. stop() returns only once the library's
 * run thread has handled the event it was delivering, so after stop() no
 * event method runs. A program that polls on a thread of its own destroys
 * the receiver once that thread has stopped polling.
 *
 * The order, query, cancel and account-status methods are serialized by one
 * process-wide lock (no lock is held while an event method runs), so they
 * may be called from several threads and from event methods. Their results
 * are the caller's own: Order, Cash and AccountStatus records by value, and
 * DataArray objects freed with release().
 */
#ifndef VEXOTRADE_H
#define VEXOTRADE_H

#include "vexotrade_data_array.h"
#include "vexotrade_def.h"

namespace vexotrade {

class Trade {
 public:
  Trade();
  explicit Trade(const char* token);
  // Unregisters the instance when it is the event receiver, so no event
  // reaches it any more, and waits for an event method of it still running
  // on another thread. By then a derived class's own members are already
  // gone: destroy a receiver on the polling thread, or after stop().
  virtual ~Trade();

  // A copy is an instance of its own that is never the receiver: only the
  // two constructors above make the new instance the receiver. Copying
  // changes nothing else (the class holds no state of its own), and
  // destroying a copy leaves the receiver as it is.
  Trade(const Trade&) = default;
  Trade& operator=(const Trade&) = default;

  // Event methods; the defaults do nothing. The records live only during
  // the call.
  virtual void on_order_status(Order* order);
  virtual void on_execution_report(ExecRpt* report);
  virtual void on_account_status(AccountStatus* status);
  virtual void on_error(int code, const char* message);
  virtual void on_trade_data_connected();
  virtual void on_trade_data_disconnected();

  // Set-up and the live connection. stop() returns once no event method
  // runs on the library's run thread (at once when called from an event
  // method), so it must not be called while holding a lock that an event
  // method may be waiting for.
  int start();
  int stop();
  int set_token(const char* token);
  void set_endpoint(const char* address);
  int login(const char* account_ids);

  // Orders. Each returns the order as the server answered it, or on failure
  // a record with status 8 (rejected) and the reason in
  // ord_rej_reason_detail. A null account means the only logged-in account.
  // A symbol of more than 31 bytes or an account id of more than 63 is
  // refused without sending.
  Order order_volume(const char* symbol, int volume, int side, int order_type, int position_effect, double price = 0,
                     const char* account = nullptr);
  Order order_value(const char* symbol, double value, int side, int order_type, int position_effect,
                    double price = 0, const char* account = nullptr);
  Order order_percent(const char* symbol, double percent, int side, int order_type, int position_effect,
                      double price = 0, const char* account = nullptr);
  Order order_target_volume(const char* symbol, int volume, int position_side, int order_type, double price = 0,
                            const char* account = nullptr);
  Order order_target_value(const char* symbol, double value, int position_side, int order_type, double price = 0,
                           const char* account = nullptr);
  Order order_target_percent(const char* symbol, double percent, int position_side, int order_type,
                             double price = 0, const char* account = nullptr);
  Order place_order(const char* symbol, int volume, int side, int order_type, int position_effect, double price,
                    int order_duration, int order_qualifier, double stop_price, const char* account = nullptr);

  // Closes every position of every logged-in account: the orders placed
  // for that.
  DataArray<Order>* order_close_all();
  // Cancels; a client order id of more than 63 bytes or an account id of
  // more than 63 is refused (code 1011 or 1020) without sending.
  int order_cancel(const char* cl_ord_id, const char* account_id = nullptr);
  int order_cancel_all();

  // Queries; a null account means every logged-in account.
  DataArray<Order>* get_orders(const char* account_id = nullptr);
  DataArray<Order>* get_unfinished_orders(const char* account_id = nullptr);
  DataArray<ExecRpt>* get_execution_reports(const char* account_id = nullptr);
  DataArray<Position>* get_position(const char* account_id = nullptr);
  // The first account's cash; `cash` is untouched when the code is not 0
  // and all zero when the call answered no record.
  int get_cash(Cash& cash, const char* account_id = nullptr);
  // The first answered status; 1020 when none was answered. `status` is
  // untouched unless 0 is returned.
  int get_account_status(const char* account_id, AccountStatus& status);
  DataArray<AccountStatus>* get_all_account_status();

 private:
  Order _place_order(int style, const char* symbol, int volume, double value, double percent, int position_side,
                     int side, int order_type, int position_effect, double price, const char* account,
                     long long target_volume, double target_value, double target_percent);
};

}  // namespace vexotrade

// The library's C++ version, "3.0.10".
const char* get_version();
// Sets the C++ identification, then the access token; returns 0.
int set_token(const char* token);
// The discovery address, "host:port".
void set_serv_addr(const char* address);

// The record-level event callback that every Trade registers.
void onData(const char* type_name, void* data, int len);

#endif /* VEXOTRADE_H */
