/* A plain C program's view of the public records: this file must compile as
 * strict C, and what it measures is compared with the C++ view. */
#include "vexotrade_def.h"

#include "record_layout.h"

#define SIZE_ROW(rec, size) {#rec, 0, sizeof(rec)},
#define FIELD_ROW(rec, field, off, size) {#rec "." #field, offsetof(rec, field), sizeof(((rec*)0)->field)},

static const struct vexo_c_layout rows[] = {VEXO_RECORD_SIZES(SIZE_ROW) VEXO_RECORD_FIELDS(FIELD_ROW)};

const struct vexo_c_layout* vexo_c_record_layout(size_t* count) {
  *count = sizeof rows / sizeof rows[0];
  return rows;
}

unsigned vexo_c_len_trade_symbol(void) { return LEN_TRADE_SYMBOL; }
unsigned vexo_c_len_id(void) { return LEN_ID; }
unsigned vexo_c_len_name(void) { return LEN_NAME; }
unsigned vexo_c_len_info(void) { return LEN_INFO; }
