/*
 * Flat trading records of the vexotrade C and C++ interfaces.
 *
 * This header is read by C and C++ compilers alike: strategy programs written
 * in plain C take these records from the C interface, so nothing in it may be
 * C++-only. The records are plain structures laid out with the platform's
 * natural alignment; their layout is part of the library's binary interface.
 *
 * A text field is a fixed-width character array holding a NUL-terminated
 * UTF-8 text, so it holds at most its width less one byte. Time stamps are
 * whole seconds since 1970-01-01 00:00:00 UTC.
 */
#ifndef VEXOTRADE_DEF_H
#define VEXOTRADE_DEF_H

#include <stdint.h>

/* Text widths, in bytes, terminating NUL included. C has no constant
 * expressions of a const-qualified type, so C gets them as macros. */
#ifdef __cplusplus
const unsigned int LEN_TRADE_SYMBOL = 32;
const unsigned int LEN_ID = 64;
const unsigned int LEN_NAME = 128;
const unsigned int LEN_INFO = 128;
#else
#define LEN_TRADE_SYMBOL 32u
#define LEN_ID 64u
#define LEN_NAME 128u
#define LEN_INFO 128u
#endif

/* An order: what is placed or cancelled, and what the server reports back. */
typedef struct Order {
  char strategy_id[LEN_ID];
  char account_id[LEN_ID];
  char account_name[LEN_NAME];
  char cl_ord_id[LEN_ID];  /* client order id */
  char order_id[LEN_ID];
  char ex_ord_id[LEN_ID];  /* exchange order id */
  char symbol[LEN_TRADE_SYMBOL];

  int32_t side;             /* OrderSide */
  int32_t position_effect;  /* PositionEffect */
  int32_t position_side;    /* PositionSide */
  int32_t order_type;       /* OrderType */
  int32_t order_duration;   /* OrderDuration */
  int32_t order_qualifier;  /* OrderQualifier */
  int32_t order_src;
  int32_t status;           /* OrderStatus */
  int32_t ord_rej_reason;   /* OrderRejectReason */
  char ord_rej_reason_detail[LEN_INFO];

  double price;
  double stop_price;
  int32_t order_style;      /* OrderStyle */
  int64_t volume;
  double value;
  double percent;
  int64_t target_volume;
  double target_value;
  double target_percent;

  int64_t filled_volume;
  double filled_vwap;       /* volume-weighted average fill price */
  double filled_amount;
  double filled_commission;

  int64_t created_at;
  int64_t updated_at;
} Order;

/* One execution report. position_effect comes before side here, unlike in
 * Order: each record follows its own message. */
typedef struct ExecRpt {
  char strategy_id[LEN_ID];
  char account_id[LEN_ID];
  char account_name[LEN_NAME];
  char cl_ord_id[LEN_ID];
  char order_id[LEN_ID];
  char exec_id[LEN_ID];
  char symbol[LEN_TRADE_SYMBOL];

  int32_t position_effect;  /* PositionEffect */
  int32_t side;             /* OrderSide */
  int32_t ord_rej_reason;   /* OrderRejectReason */
  char ord_rej_reason_detail[LEN_INFO];
  int32_t exec_type;        /* ExecType */

  double price;
  int64_t volume;
  double amount;
  double commission;
  double cost;
  int64_t created_at;
} ExecRpt;

/* Cash of one account. */
typedef struct Cash {
  char account_id[LEN_ID];
  char account_name[LEN_NAME];

  int32_t currency;
  double nav;
  double pnl;
  double fpnl;
  double frozen;
  double order_frozen;
  double available;
  double balance;
  double market_value;
  double cum_inout;
  double cum_trade;
  double cum_pnl;
  double cum_commission;
  double last_trade;
  double last_pnl;
  double last_commission;
  double last_inout;
  int32_t change_reason;    /* CashPositionChangeReason */
  char change_event_id[LEN_ID];  /* never filled by the library */

  int64_t created_at;
  int64_t updated_at;
} Cash;

/* One position of one account in one instrument. */
typedef struct Position {
  char account_id[LEN_ID];
  char account_name[LEN_NAME];
  char symbol[LEN_TRADE_SYMBOL];
  int32_t side;             /* PositionSide */

  int64_t volume;
  int64_t volume_today;
  double vwap;
  double vwap_diluted;
  double vwap_open;
  double amount;
  double price;
  double fpnl;
  double fpnl_open;
  double cost;

  int64_t order_frozen;
  int64_t order_frozen_today;
  int64_t available;
  int64_t available_today;
  int64_t available_now;

  double market_value;
  double last_price;
  int64_t last_volume;
  int64_t last_inout;
  int32_t change_reason;    /* CashPositionChangeReason */
  char change_event_id[LEN_ID];  /* never filled by the library */
  int32_t has_dividend;

  int64_t created_at;
  int64_t updated_at;
} Position;

typedef struct Account {
  char account_id[LEN_ID];
  char account_name[LEN_NAME];
  char title[LEN_NAME];
  char intro[LEN_NAME];
  char comment[LEN_NAME];
} Account;

/* Connection state of one account. */
typedef struct AccountStatus {
  char account_id[LEN_ID];
  char account_name[LEN_NAME];
  int32_t state;            /* ConnectionStatus.State */
  int32_t error_code;
  char error_msg[LEN_INFO];
} AccountStatus;

#endif /* VEXOTRADE_DEF_H */
