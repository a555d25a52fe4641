/* Byte layout that programs built against the records rely on: every field's
 * offset and size, and each record's size (natural alignment, x86-64).
 * Read by C and C++ alike, so that both compilers can be held to it. */
#ifndef VEXO_TEST_RECORD_LAYOUT_H
#define VEXO_TEST_RECORD_LAYOUT_H

#include <stddef.h>

/* X-macro: the caller passes a macro X(record, size), and each row expands through it. Each size
   is the last field's end rounded up to the record's alignment, e.g. Order's updated_at at 760
   plus 8 gives 768, and AccountStatus's error_msg at 200 plus 128 gives 328. In the field table
   that follows, a gap appears wherever an 8-byte field follows an end that is not a multiple of 8:
   Order's detail ends at 644 and price starts at 648, and Cash's currency ends at 196 and nav
   starts at 200. */
#define VEXO_RECORD_SIZES(X) \
  X(Order, 768)              \
  X(ExecRpt, 672)            \
  X(Cash, 416)               \
  X(Position, 472)           \
  X(Account, 576)            \
  X(AccountStatus, 328)

/* X(record, field, offset, size), fields in declaration order. */
#define VEXO_RECORD_FIELDS(X)                  \
  X(Order, strategy_id, 0, 64)                 \
  X(Order, account_id, 64, 64)                 \
  X(Order, account_name, 128, 128)             \
  X(Order, cl_ord_id, 256, 64)                 \
  X(Order, order_id, 320, 64)                  \
  X(Order, ex_ord_id, 384, 64)                 \
  X(Order, symbol, 448, 32)                    \
  X(Order, side, 480, 4)                       \
  X(Order, position_effect, 484, 4)            \
  X(Order, position_side, 488, 4)              \
  X(Order, order_type, 492, 4)                 \
  X(Order, order_duration, 496, 4)             \
  X(Order, order_qualifier, 500, 4)            \
  X(Order, order_src, 504, 4)                  \
  X(Order, status, 508, 4)                     \
  X(Order, ord_rej_reason, 512, 4)             \
  X(Order, ord_rej_reason_detail, 516, 128)    \
  X(Order, price, 648, 8)                      \
  X(Order, stop_price, 656, 8)                 \
  X(Order, order_style, 664, 4)                \
  X(Order, volume, 672, 8)                     \
  X(Order, value, 680, 8)                      \
  X(Order, percent, 688, 8)                    \
  X(Order, target_volume, 696, 8)              \
  X(Order, target_value, 704, 8)               \
  X(Order, target_percent, 712, 8)             \
  X(Order, filled_volume, 720, 8)              \
  X(Order, filled_vwap, 728, 8)                \
  X(Order, filled_amount, 736, 8)              \
  X(Order, filled_commission, 744, 8)          \
  X(Order, created_at, 752, 8)                 \
  X(Order, updated_at, 760, 8)                 \
  X(ExecRpt, strategy_id, 0, 64)               \
  X(ExecRpt, account_id, 64, 64)               \
  X(ExecRpt, account_name, 128, 128)           \
  X(ExecRpt, cl_ord_id, 256, 64)               \
  X(ExecRpt, order_id, 320, 64)                \
  X(ExecRpt, exec_id, 384, 64)                 \
  X(ExecRpt, symbol, 448, 32)                  \
  X(ExecRpt, position_effect, 480, 4)          \
  X(ExecRpt, side, 484, 4)                     \
  X(ExecRpt, ord_rej_reason, 488, 4)           \
  X(ExecRpt, ord_rej_reason_detail, 492, 128)  \
  X(ExecRpt, exec_type, 620, 4)                \
  X(ExecRpt, price, 624, 8)                    \
  X(ExecRpt, volume, 632, 8)                   \
  X(ExecRpt, amount, 640, 8)                   \
  X(ExecRpt, commission, 648, 8)               \
  X(ExecRpt, cost, 656, 8)                     \
  X(ExecRpt, created_at, 664, 8)               \
  X(Cash, account_id, 0, 64)                   \
  X(Cash, account_name, 64, 128)               \
  X(Cash, currency, 192, 4)                    \
  X(Cash, nav, 200, 8)                         \
  X(Cash, pnl, 208, 8)                         \
  X(Cash, fpnl, 216, 8)                        \
  X(Cash, frozen, 224, 8)                      \
  X(Cash, order_frozen, 232, 8)                \
  X(Cash, available, 240, 8)                   \
  X(Cash, balance, 248, 8)                     \
  X(Cash, market_value, 256, 8)                \
  X(Cash, cum_inout, 264, 8)                   \
  X(Cash, cum_trade, 272, 8)                   \
  X(Cash, cum_pnl, 280, 8)                     \
  X(Cash, cum_commission, 288, 8)              \
  X(Cash, last_trade, 296, 8)                  \
  X(Cash, last_pnl, 304, 8)                    \
  X(Cash, last_commission, 312, 8)             \
  X(Cash, last_inout, 320, 8)                  \
  X(Cash, change_reason, 328, 4)               \
  X(Cash, change_event_id, 332, 64)            \
  X(Cash, created_at, 400, 8)                  \
  X(Cash, updated_at, 408, 8)                  \
  X(Position, account_id, 0, 64)               \
  X(Position, account_name, 64, 128)           \
  X(Position, symbol, 192, 32)                 \
  X(Position, side, 224, 4)                    \
  X(Position, volume, 232, 8)                  \
  X(Position, volume_today, 240, 8)            \
  X(Position, vwap, 248, 8)                    \
  X(Position, vwap_diluted, 256, 8)            \
  X(Position, vwap_open, 264, 8)               \
  X(Position, amount, 272, 8)                  \
  X(Position, price, 280, 8)                   \
  X(Position, fpnl, 288, 8)                    \
  X(Position, fpnl_open, 296, 8)               \
  X(Position, cost, 304, 8)                    \
  X(Position, order_frozen, 312, 8)            \
  X(Position, order_frozen_today, 320, 8)      \
  X(Position, available, 328, 8)               \
  X(Position, available_today, 336, 8)         \
  X(Position, available_now, 344, 8)           \
  X(Position, market_value, 352, 8)            \
  X(Position, last_price, 360, 8)              \
  X(Position, last_volume, 368, 8)             \
  X(Position, last_inout, 376, 8)              \
  X(Position, change_reason, 384, 4)           \
  X(Position, change_event_id, 388, 64)        \
  X(Position, has_dividend, 452, 4)            \
  X(Position, created_at, 456, 8)              \
  X(Position, updated_at, 464, 8)              \
  X(Account, account_id, 0, 64)                \
  X(Account, account_name, 64, 128)            \
  X(Account, title, 192, 128)                  \
  X(Account, intro, 320, 128)                  \
  X(Account, comment, 448, 128)                \
  X(AccountStatus, account_id, 0, 64)          \
  X(AccountStatus, account_name, 64, 128)      \
  X(AccountStatus, state, 192, 4)              \
  X(AccountStatus, error_code, 196, 4)         \
  X(AccountStatus, error_msg, 200, 128)

/* What a C compiler made of the header, reported to the C++ test. */
struct vexo_c_layout {
  /* Text of the row's key, matching the C++ side's "Record.field" form so rows can be compared by
     name. */
  const char* name; /* "Record.field", or "Record" for the whole record */
  /* offsetof as the C compiler computed it; 0 for a whole-record row. */
  size_t offset;
  /* sizeof as the C compiler computed it, for the field or for the whole record. */
  size_t size;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of every record size, then every field, in table order. */
const struct vexo_c_layout* vexo_c_record_layout(size_t* count);

/* The text widths as C sees them. */
unsigned vexo_c_len_trade_symbol(void);
/* LEN_ID as the C compiler sees it; the tests expect 64, the width of every id field in the table. */
unsigned vexo_c_len_id(void);
/* LEN_NAME as C sees it; the tests expect 128, the width of the name, title, intro and comment
   fields. */
unsigned vexo_c_len_name(void);
/* LEN_INFO as C sees it; the tests expect 128, the width of ord_rej_reason_detail and error_msg. */
unsigned vexo_c_len_info(void);

#ifdef __cplusplus
}
#endif

#endif
