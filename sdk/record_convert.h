// Converters between the flat C records and the core.api messages.
#pragma once

#include "account.pb.h"
#include "common.pb.h"
#include "vexotrade_def.h"

// Copies at most dst_len - 1 bytes of the NUL-terminated src into dst and
// writes no terminator: dst must already be zero-filled for the result to be
// terminated. A null src or a width below 1 copies nothing.
void strcpy_max(char* dst, int dst_len, const char* src);

// Record to message: sets the carried texts, enums and numbers of msg; its
// time stamps and the fields the record does not carry are left as they are.
// Each record text is read up to its NUL but never beyond its field, and is
// cut at the field's width less one, so an unterminated text cannot leak into
// the next field.
void copy_order_to_msg(Order& order, core::api::Order& msg);

// Message to record: each zeroes the whole record first, then copies the
// carried fields. Texts longer than their field are cut at the field's width
// less one byte (possibly inside a multi-byte character), so every text stays
// NUL-terminated. Time stamps become whole seconds, 0 when absent.
void copy_msg_to_order(const core::api::Order& msg, Order& order);
void copy_msg_to_execrpt(const core::api::ExecRpt& msg, ExecRpt& rpt);
void copy_msg_to_cash(const core::api::Cash& msg, Cash& cash);
void copy_msg_to_position(const core::api::Position& msg, Position& pos);
void copy_msg_to_account(const core::api::Account& msg, Account& account);
void copy_msg_to_account_status(const core::api::AccountStatus& msg, AccountStatus& status);
