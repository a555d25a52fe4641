/*
 * Copies trading records between the library's fixed-width C structs and the protobuf messages of
 * core::api, in both directions. Outbound, copy_order_to_msg reads each text field with take_text,
 * which stops at the field's NUL or at its last byte. Inbound, each copy_msg_to_* first zeroes the
 * whole struct and then writes texts with put_text, which cuts them at the field's width. The
 * zeroing has to come first: strcpy_max writes no terminator, so the byte after each copied text
 * must already be zero. Timestamps come in as whole seconds, and as 0 when the message has none.
 */
#include "record_convert.h"

#include <cstddef>
#include <cstring>

// Copies at most dst_len - 1 bytes of src and writes no NUL itself, so dst must be zeroed
// beforehand for the result to end in one. With a null pointer or a dst_len below 1, nothing is
// written. Example: dst_len 4 and src "ABCDEF" copy "ABC" and leave dst[3] as it was.
void strcpy_max(char* dst, int dst_len, const char* src) {
  if (dst == nullptr || src == nullptr || dst_len < 1) return;
  // strnlen, not strlen: the source need not be terminated within reach.
  const size_t n = strnlen(src, static_cast<size_t>(dst_len) - 1);
  std::memcpy(dst, src, n);
}

namespace {

// Every text goes through its field's own width, so a long message text is
// cut instead of running into the next field.
template <size_t N>
void put_text(char (&field)[N], const std::string& text) {
  // The width comes from the field's array type, so each call is held to that field alone.
  // Example: a 70-character text into a char[64] field keeps its first 63 characters, and byte 63
  // stays the zero that the caller's memset left there.
  strcpy_max(field, static_cast<int>(N), text.c_str());
}

// The record text as far as its NUL, but never more than the field can hold
// terminated: a caller-filled field without a NUL must not drag the bytes of
// the following field into the message.
template <size_t N>
std::string take_text(const char (&field)[N]) {
  // Example: a char[8] field holding eight letters and no NUL yields its first seven letters,
  // while "AB" followed by a NUL yields "AB".
  return std::string(field, strnlen(field, N - 1));
}

// Gives the whole seconds of ts and drops its nanoseconds. It gives 0 when present is false, so a
// message without the timestamp reads as 0.
int64_t seconds_of(bool present, const google::protobuf::Timestamp& ts) {
  return present ? ts.seconds() : 0;
}

}  // namespace

// Fills msg field by field from the struct without clearing it first, so any field of msg that is
// not set here keeps whatever value it already had. Numbers and enums go across as they are, with
// no range check.
void copy_order_to_msg(Order& order, core::api::Order& msg) {
  msg.set_strategy_id(take_text(order.strategy_id));
  msg.set_account_id(take_text(order.account_id));
  msg.set_account_name(take_text(order.account_name));
  msg.set_cl_ord_id(take_text(order.cl_ord_id));
  msg.set_order_id(take_text(order.order_id));
  msg.set_ex_ord_id(take_text(order.ex_ord_id));
  msg.set_symbol(take_text(order.symbol));
  msg.set_ord_rej_reason_detail(take_text(order.ord_rej_reason_detail));

  msg.set_side(order.side);
  msg.set_position_effect(order.position_effect);
  msg.set_position_side(order.position_side);
  msg.set_order_type(order.order_type);
  msg.set_order_duration(order.order_duration);
  msg.set_order_qualifier(order.order_qualifier);
  msg.set_order_src(order.order_src);
  msg.set_status(order.status);
  msg.set_ord_rej_reason(order.ord_rej_reason);
  msg.set_price(order.price);
  msg.set_stop_price(order.stop_price);
  msg.set_order_style(order.order_style);
  msg.set_volume(order.volume);
  msg.set_value(order.value);
  msg.set_percent(order.percent);
  msg.set_target_volume(order.target_volume);
  msg.set_target_value(order.target_value);
  msg.set_target_percent(order.target_percent);
  msg.set_filled_volume(order.filled_volume);
  msg.set_filled_vwap(order.filled_vwap);
  msg.set_filled_amount(order.filled_amount);
  msg.set_filled_commission(order.filled_commission);
  // The server stamps orders itself; the record's times are never sent.
}

// Zeroing the whole struct first makes every text end in a NUL and makes every field the message
// lacks read as 0.
void copy_msg_to_order(const core::api::Order& msg, Order& order) {
  std::memset(&order, 0, sizeof order);
  put_text(order.strategy_id, msg.strategy_id());
  put_text(order.account_id, msg.account_id());
  put_text(order.account_name, msg.account_name());
  put_text(order.cl_ord_id, msg.cl_ord_id());
  put_text(order.order_id, msg.order_id());
  put_text(order.ex_ord_id, msg.ex_ord_id());
  put_text(order.symbol, msg.symbol());

  order.side = msg.side();
  order.position_effect = msg.position_effect();
  order.position_side = msg.position_side();
  order.order_type = msg.order_type();
  order.order_duration = msg.order_duration();
  order.order_qualifier = msg.order_qualifier();
  order.order_src = msg.order_src();
  order.status = msg.status();
  order.ord_rej_reason = msg.ord_rej_reason();
  put_text(order.ord_rej_reason_detail, msg.ord_rej_reason_detail());

  order.price = msg.price();
  order.stop_price = msg.stop_price();
  order.order_style = msg.order_style();
  order.volume = msg.volume();
  order.value = msg.value();
  order.percent = msg.percent();
  order.target_volume = msg.target_volume();
  order.target_value = msg.target_value();
  order.target_percent = msg.target_percent();
  order.filled_volume = msg.filled_volume();
  order.filled_vwap = msg.filled_vwap();
  order.filled_amount = msg.filled_amount();
  order.filled_commission = msg.filled_commission();

  // Seconds since the epoch, or 0 when the message carries no such time.
  order.created_at = seconds_of(msg.has_created_at(), msg.created_at());
  order.updated_at = seconds_of(msg.has_updated_at(), msg.updated_at());
}

// Follows the same order as copy_msg_to_order: zero the struct, cut texts to their widths, copy
// numbers as they are, and take the creation time in whole seconds.
void copy_msg_to_execrpt(const core::api::ExecRpt& msg, ExecRpt& rpt) {
  std::memset(&rpt, 0, sizeof rpt);
  put_text(rpt.strategy_id, msg.strategy_id());
  put_text(rpt.account_id, msg.account_id());
  put_text(rpt.account_name, msg.account_name());
  put_text(rpt.cl_ord_id, msg.cl_ord_id());
  put_text(rpt.order_id, msg.order_id());
  put_text(rpt.exec_id, msg.exec_id());
  put_text(rpt.symbol, msg.symbol());

  rpt.position_effect = msg.position_effect();
  rpt.side = msg.side();
  rpt.ord_rej_reason = msg.ord_rej_reason();
  put_text(rpt.ord_rej_reason_detail, msg.ord_rej_reason_detail());
  rpt.exec_type = msg.exec_type();

  rpt.price = msg.price();
  rpt.volume = msg.volume();
  rpt.amount = msg.amount();
  rpt.commission = msg.commission();
  rpt.cost = msg.cost();
  rpt.created_at = seconds_of(msg.has_created_at(), msg.created_at());
}

// The zeroing first is also what leaves change_event_id as an empty text, because no put_text call
// fills it.
void copy_msg_to_cash(const core::api::Cash& msg, Cash& cash) {
  std::memset(&cash, 0, sizeof cash);
  put_text(cash.account_id, msg.account_id());
  put_text(cash.account_name, msg.account_name());

  cash.currency = msg.currency();
  cash.nav = msg.nav();
  cash.pnl = msg.pnl();
  cash.fpnl = msg.fpnl();
  cash.frozen = msg.frozen();
  cash.order_frozen = msg.order_frozen();
  cash.available = msg.available();
  cash.balance = msg.balance();
  cash.market_value = msg.market_value();
  cash.cum_inout = msg.cum_inout();
  cash.cum_trade = msg.cum_trade();
  cash.cum_pnl = msg.cum_pnl();
  cash.cum_commission = msg.cum_commission();
  cash.last_trade = msg.last_trade();
  cash.last_pnl = msg.last_pnl();
  cash.last_commission = msg.last_commission();
  cash.last_inout = msg.last_inout();
  cash.change_reason = msg.change_reason();
  // change_event_id is deliberately left empty.

  cash.created_at = seconds_of(msg.has_created_at(), msg.created_at());
  cash.updated_at = seconds_of(msg.has_updated_at(), msg.updated_at());
}

// Takes the same steps as copy_msg_to_cash: the struct is zeroed, texts are cut to their widths,
// values are copied one by one, and both times become seconds or 0.
void copy_msg_to_position(const core::api::Position& msg, Position& pos) {
  std::memset(&pos, 0, sizeof pos);
  put_text(pos.account_id, msg.account_id());
  put_text(pos.account_name, msg.account_name());
  put_text(pos.symbol, msg.symbol());
  pos.side = msg.side();

  pos.volume = msg.volume();
  pos.volume_today = msg.volume_today();
  pos.vwap = msg.vwap();
  pos.vwap_diluted = msg.vwap_diluted();
  pos.vwap_open = msg.vwap_open();
  pos.amount = msg.amount();
  pos.price = msg.price();
  pos.fpnl = msg.fpnl();
  pos.fpnl_open = msg.fpnl_open();
  pos.cost = msg.cost();

  pos.order_frozen = msg.order_frozen();
  pos.order_frozen_today = msg.order_frozen_today();
  pos.available = msg.available();
  pos.available_today = msg.available_today();
  pos.available_now = msg.available_now();

  pos.market_value = msg.market_value();
  pos.last_price = msg.last_price();
  pos.last_volume = msg.last_volume();
  pos.last_inout = msg.last_inout();
  pos.change_reason = msg.change_reason();
  // change_event_id is deliberately left empty.
  pos.has_dividend = msg.has_dividend();

  pos.created_at = seconds_of(msg.has_created_at(), msg.created_at());
  pos.updated_at = seconds_of(msg.has_updated_at(), msg.updated_at());
}

// Only the five text fields are copied, each cut to its own width, so anything else the struct
// holds stays zero from the memset.
void copy_msg_to_account(const core::api::Account& msg, Account& account) {
  std::memset(&account, 0, sizeof account);
  put_text(account.account_id, msg.account_id());
  put_text(account.account_name, msg.account_name());
  put_text(account.title, msg.title());
  put_text(account.intro, msg.intro());
  put_text(account.comment, msg.comment());
}

// The state is stored as the integer that conn.state() returns, without a check against known
// values.
void copy_msg_to_account_status(const core::api::AccountStatus& msg, AccountStatus& status) {
  std::memset(&status, 0, sizeof status);
  put_text(status.account_id, msg.account_id());
  put_text(status.account_name, msg.account_name());
  // Absent status or error read as their default instances: 0 and "".
  const core::api::ConnectionStatus& conn = msg.status();
  status.state = conn.state();
  status.error_code = conn.error().code();
  // The error's info text is cut to error_msg's width like every other text.
  put_text(status.error_msg, conn.error().info());
}
