// The flat C records and their converters: the byte layout C programs build
// against, texts that must stay inside their fields, and numbers, enums and
// times that must land in the right slot.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "../sdk/record_convert.h"
#include "record_layout.h"

namespace {

namespace api = core::api;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// ---------------------------------------------------------------- layout

struct Slot {
  // Byte offset of the field from the start of its record; 0 in a whole-record row.
  size_t offset;
  // Width in bytes: the field's, or the record's own size in a whole-record row.
  size_t size;
};

// "Record.field" (or "Record") to where the field must be.
const std::map<std::string, Slot>& expected_layout() {
  // Built once, on first call, by expanding both X-macros of record_layout.h into one map entry
  // per row.
  static const std::map<std::string, Slot> table = [] {
    std::map<std::string, Slot> t;
// A whole-record row is keyed by the bare record name with offset 0, so "Order" maps to {0, 768}.
#define VEXO_SIZE_ROW(rec, size) t[#rec] = {0, size};
// A field row is keyed "Record.field", so "Order.symbol" maps to {448, 32}.
#define VEXO_FIELD_ROW(rec, field, off, size) t[#rec "." #field] = {off, size};
    VEXO_RECORD_SIZES(VEXO_SIZE_ROW)
    VEXO_RECORD_FIELDS(VEXO_FIELD_ROW)
#undef VEXO_SIZE_ROW
#undef VEXO_FIELD_ROW
    return t;
  }();
  // A reference to the function-local static, so iterators that callers hold stay valid across
  // calls.
  return table;
}

// One layout row as the C++ compiler sees it; kept in a vector so it can be matched index by index
// with the C rows.
struct LayoutRow {
  std::string name;
  size_t offset;
  size_t size;
};

// Expands the same macros but ignores the table's offset and size, asking the compiler through
// sizeof and offsetof instead; size rows come first and field rows after, the order
// vexo_c_record_layout reports.
std::vector<LayoutRow> cpp_layout() {
  std::vector<LayoutRow> rows;
#define VEXO_SIZE_ROW(rec, size) rows.push_back({#rec, 0, sizeof(rec)});
// sizeof on std::declval is never evaluated, so a field's size is obtained without building a
// record.
#define VEXO_FIELD_ROW(rec, field, off, size) \
  rows.push_back({#rec "." #field, offsetof(rec, field), sizeof(std::declval<rec&>().field)});
  VEXO_RECORD_SIZES(VEXO_SIZE_ROW)
  VEXO_RECORD_FIELDS(VEXO_FIELD_ROW)
#undef VEXO_SIZE_ROW
#undef VEXO_FIELD_ROW
  return rows;
}

// Compile-time check that C++ sees the width constants as const unsigned int.
static_assert(std::is_same<decltype(LEN_ID), const unsigned int>::value, "widths are const unsigned int in C++");

// The counts must match before the loop, since it indexes both arrays by i; the name is checked
// first so that a row out of order fails on its name, and only then are both compilers' offset and
// size held to the table.
TEST(RecordLayout, CAndCppCompilersLayOutEveryFieldWhereExpected) {
  size_t c_count = 0;
  // The call sets c_count to the number of rows it returns.
  const vexo_c_layout* c_rows = vexo_c_record_layout(&c_count);
  const std::vector<LayoutRow> cpp_rows = cpp_layout();
  ASSERT_EQ(c_count, cpp_rows.size());
  for (size_t i = 0; i < c_count; ++i) {
    const LayoutRow& cpp = cpp_rows[i];
    SCOPED_TRACE(cpp.name);
    ASSERT_EQ(std::string(c_rows[i].name), cpp.name);
    // at() throws std::out_of_range for a name the table lacks, and gtest reports that as a
    // failure.
    const Slot& want = expected_layout().at(cpp.name);
    EXPECT_EQ(c_rows[i].offset, want.offset);
    EXPECT_EQ(c_rows[i].size, want.size);
    EXPECT_EQ(cpp.offset, want.offset);
    EXPECT_EQ(cpp.size, want.size);
  }
}

// These widths are the field sizes in the layout table: 64 for ids, 128 for names and infos, 32
// for symbols.
TEST(RecordLayout, TextWidthsAgreeBetweenCAndCpp) {
  EXPECT_EQ(vexo_c_len_trade_symbol(), 32u);
  EXPECT_EQ(vexo_c_len_id(), 64u);
  EXPECT_EQ(vexo_c_len_name(), 128u);
  EXPECT_EQ(vexo_c_len_info(), 128u);
  EXPECT_EQ(LEN_TRADE_SYMBOL, 32u);
  EXPECT_EQ(LEN_ID, 64u);
  EXPECT_EQ(LEN_NAME, 128u);
  EXPECT_EQ(LEN_INFO, 128u);
}

// ---------------------------------------------------------------- helpers

using Bytes = std::vector<unsigned char>;

// Copies every byte of the object, padding included, so comparisons also see bytes that no field
// covers.
template <typename Rec>
Bytes bytes_of(const Rec& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(&r);
  return Bytes(p, p + sizeof r);
}

// Runs a converter into a record of its own exact heap allocation (so that
// AddressSanitizer sees any write past its end) that starts out full of junk
// (so that a byte the converter forgot to clear shows).
template <typename Msg, typename Rec>
Bytes convert(const Msg& msg, void (*conv)(const Msg&, Rec&)) {
  // make_unique zeroes the record, but the memset below overwrites that, so a zero in the result
  // must come from the converter.
  auto rec = std::make_unique<Rec>();
  // A byte the converter never writes stays 0x5A and so differs from the zero every test expects.
  std::memset(rec.get(), 0x5A, sizeof(Rec));
  conv(msg, *rec);
  return bytes_of(*rec);
}

// Repeating lowercase alphabet with no NUL, e.g. pattern(28) is "abc...zab", so its length is
// exact and any cut shows exactly which bytes were kept.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// ---------------------------------------------------------------- strcpy_max

struct StrcpyCase {
  // Used as the test's name through PrintTo and the name generator.
  const char* name;
  // Passed as strcpy_max's width; zero and negative widths are included on purpose.
  int width;
  // May be null or empty.
  const char* src;
  const char* expected;  // the 12-byte buffer afterwards; '#' never written
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const StrcpyCase& c, std::ostream* os) { *os << c.name; }

class StrcpyMax : public ::testing::TestWithParam<StrcpyCase> {};

// The destination starts two bytes into the buffer, so a stray write before it would change one of
// the two leading '#'.
TEST_P(StrcpyMax, CopiesAtMostWidthLessOneAndNoTerminator) {
  const StrcpyCase& c = GetParam();
  // Twelve '#' and the initializer's NUL.
  char buf[13] = "############";
  // Copies at most width-1 bytes; for width 8 and "abc", the expected "##abc#######" shows that
  // byte 5 is still '#', so no NUL is written.
  strcpy_max(buf + 2, c.width, c.src);
  // Builds a string from all 12 bytes, so a NUL written anywhere would also count.
  EXPECT_EQ(std::string(buf, 12), std::string(c.expected));
}

// CutAtWidthLessOne traced: width 4 allows 3 bytes, so "abcdef" leaves "abc"; widths 1, 0 and -5,
// a null source and an empty source leave all 12 '#' in place.
INSTANTIATE_TEST_SUITE_P(
    Table, StrcpyMax,
    ::testing::Values(StrcpyCase{"Short", 8, "abc", "##abc#######"},
                      StrcpyCase{"ExactCapacity", 4, "abc", "##abc#######"},
                      StrcpyCase{"CutAtWidthLessOne", 4, "abcdef", "##abc#######"},
                      StrcpyCase{"WidthOneCopiesNothing", 1, "abc", "############"},
                      StrcpyCase{"ZeroWidth", 0, "abc", "############"},
                      StrcpyCase{"NegativeWidth", -5, "abc", "############"},
                      StrcpyCase{"NullSource", 8, nullptr, "############"},
                      StrcpyCase{"EmptySource", 8, "", "############"}),
    [](const auto& info) { return std::string(info.param.name); });

// The source is an exact 3-byte heap allocation with no NUL, so under AddressSanitizer a read of a
// fourth byte would be reported.
TEST(StrcpyMaxSource, ReadsNoFurtherThanItMayCopy) {
  // A source with no NUL at all: only its first width-1 bytes may be read.
  std::unique_ptr<char[]> src(new char[3]{'x', 'y', 'z'});
  // Zeroed so that dst[3] terminates the result, since strcpy_max writes no terminator of its own.
  char dst[4] = {};
  strcpy_max(dst, 4, src.get());
  EXPECT_STREQ(dst, "xyz");
}

// ---------------------------------------------------------------- message texts to records

struct TextCase {
  // The test name, "Rec_field".
  const char* name;
  // The field's capacity in bytes, its NUL included.
  size_t width;
  // Where the field starts in the record.
  size_t offset;
  // Converts a message whose only field is this text set to the argument.
  std::function<Bytes(const std::string&)> run;
};

// Prints the case by name for gtest's messages.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Builds a case named "Rec_field" with the field's offsetof and a captureless lambda that makes an
// empty message, runs set_text on m with the argument s, and converts; set_text may therefore use
// only m and s.
#define TEXT_ROW(Msg, Rec, conv, field, width, set_text)                     \
  TextCase {                                                                  \
    #Rec "_" #field, width, offsetof(Rec, field), [](const std::string& s) { \
      api::Msg m;                                                             \
      set_text;                                                               \
      return convert(m, conv);                                                \
    }                                                                         \
  }

// Built once; ValuesIn copies its rows into the test parameters.
const std::vector<TextCase>& text_table() {
  static const std::vector<TextCase> rows = {
      TEXT_ROW(Order, Order, copy_msg_to_order, strategy_id, LEN_ID, m.set_strategy_id(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, account_id, LEN_ID, m.set_account_id(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, account_name, LEN_NAME, m.set_account_name(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, cl_ord_id, LEN_ID, m.set_cl_ord_id(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, order_id, LEN_ID, m.set_order_id(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, ex_ord_id, LEN_ID, m.set_ex_ord_id(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, symbol, LEN_TRADE_SYMBOL, m.set_symbol(s)),
      TEXT_ROW(Order, Order, copy_msg_to_order, ord_rej_reason_detail, LEN_INFO, m.set_ord_rej_reason_detail(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, strategy_id, LEN_ID, m.set_strategy_id(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, account_id, LEN_ID, m.set_account_id(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, account_name, LEN_NAME, m.set_account_name(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, cl_ord_id, LEN_ID, m.set_cl_ord_id(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, order_id, LEN_ID, m.set_order_id(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, exec_id, LEN_ID, m.set_exec_id(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, symbol, LEN_TRADE_SYMBOL, m.set_symbol(s)),
      TEXT_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, ord_rej_reason_detail, LEN_INFO,
               m.set_ord_rej_reason_detail(s)),
      TEXT_ROW(Cash, Cash, copy_msg_to_cash, account_id, LEN_ID, m.set_account_id(s)),
      TEXT_ROW(Cash, Cash, copy_msg_to_cash, account_name, LEN_NAME, m.set_account_name(s)),
      TEXT_ROW(Position, Position, copy_msg_to_position, account_id, LEN_ID, m.set_account_id(s)),
      TEXT_ROW(Position, Position, copy_msg_to_position, account_name, LEN_NAME, m.set_account_name(s)),
      TEXT_ROW(Position, Position, copy_msg_to_position, symbol, LEN_TRADE_SYMBOL, m.set_symbol(s)),
      TEXT_ROW(Account, Account, copy_msg_to_account, account_id, LEN_ID, m.set_account_id(s)),
      TEXT_ROW(Account, Account, copy_msg_to_account, account_name, LEN_NAME, m.set_account_name(s)),
      TEXT_ROW(Account, Account, copy_msg_to_account, title, LEN_NAME, m.set_title(s)),
      TEXT_ROW(Account, Account, copy_msg_to_account, intro, LEN_NAME, m.set_intro(s)),
      TEXT_ROW(Account, Account, copy_msg_to_account, comment, LEN_NAME, m.set_comment(s)),
      TEXT_ROW(AccountStatus, AccountStatus, copy_msg_to_account_status, account_id, LEN_ID, m.set_account_id(s)),
      TEXT_ROW(AccountStatus, AccountStatus, copy_msg_to_account_status, account_name, LEN_NAME,
               m.set_account_name(s)),
      TEXT_ROW(AccountStatus, AccountStatus, copy_msg_to_account_status, error_msg, LEN_INFO,
               m.mutable_status()->mutable_error()->set_info(s)),
  };
  // The last row reaches error_msg through status.error.info, the nesting AccountStatus uses.
  return rows;
}

// Parameterised over every row of text_table.
class MessageText : public ::testing::TestWithParam<TextCase> {};

// Whatever the text's length, the field holds its first width-1 bytes at
// most, is NUL-terminated, and every byte outside the field stays zero: a
// long text never spills into the next field.
TEST_P(MessageText, StaysInsideItsFieldAndTerminated) {
  const TextCase& c = GetParam();
  // Lengths around the capacity: for LEN_ID 64 they are 0, 1, 63 (fits exactly), 64 (one byte
  // cut), 65 and 264.
  for (size_t len : {size_t{0}, size_t{1}, c.width - 1, c.width, c.width + 1, c.width + 200}) {
    SCOPED_TRACE("text of " + std::to_string(len) + " bytes");
    const std::string text = pattern(len);
    const Bytes rec = c.run(text);
    // Bytes that should survive; for width 64 and length 65 this is 63.
    const size_t kept = std::min(len, c.width - 1);

    // Copies exactly width bytes, NULs included, so the zero tail can be checked.
    const std::string field(reinterpret_cast<const char*>(rec.data()) + c.offset, c.width);
    EXPECT_EQ(field.substr(0, kept), text.substr(0, kept));
    // Everything after the kept bytes, terminator included, must be NUL, not left as the 0x5A
    // fill.
    EXPECT_EQ(field.substr(kept), std::string(c.width - kept, '\0'));
    // The message sets only this text, so every other byte, padding included, must have been
    // cleared from 0x5A to 0.
    for (size_t i = 0; i < rec.size(); ++i) {
      if (i >= c.offset && i < c.offset + c.width) continue;
      // ASSERT stops at the first bad byte instead of reporting hundreds.
      ASSERT_EQ(rec[i], 0) << "byte " << i << " outside the field";
    }
  }
}

// Names each instance after the case, e.g. Table/MessageText.Order_symbol.
INSTANTIATE_TEST_SUITE_P(Table, MessageText, ::testing::ValuesIn(text_table()),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is 129 bytes and LEN_INFO is 128, so 127 are kept: 126 'r' and only the first byte of
// the 3-byte character.
TEST(MessageTextCut, CountsBytesNotCharacters) {
  api::Order m;
  const std::string detail = std::string(126, 'r') + "\xE6\x8B\x92";  // 126 bytes then a 3-byte character
  m.set_ord_rej_reason_detail(detail);
  const Bytes rec = convert(m, copy_msg_to_order);
  // Points into the copied record bytes, not into a live record.
  const char* field = reinterpret_cast<const char*>(rec.data()) + offsetof(Order, ord_rej_reason_detail);
  // std::string reads up to the first NUL, which must sit at byte 127 of the field.
  EXPECT_EQ(std::string(field), detail.substr(0, 127));
}

// ---------------------------------------------------------------- numbers, enums, times

// A value per field number, distinct across fields so that a swapped pair
// shows; negative 32-bit values catch a sign slip, 64-bit values beyond 32
// bits catch a narrowing.
int32_t int32_for(int number) { return -(1000 + number); }
// Beyond 32 bits, e.g. field 5 gives 1099511627781, so a narrowing to 32 bits changes it.
int64_t int64_for(int number) { return (int64_t{1} << 40) + number; }
// A quarter is exact in binary, e.g. 3 gives 3.25, so EXPECT_EQ can compare doubles exactly.
double double_for(int number) { return number + 0.25; }

// Uses reflection to set every singular int32, int64 and double field from its field number;
// strings, enums, bools, nested messages and maps stay unset.
void fill_numbers(Message* m) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The Set calls below take singular fields only.
    if (f->is_repeated()) continue;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, int32_for(f->number())); break;
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, int64_for(f->number())); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, double_for(f->number())); break;
      default: break;
    }
  }
}

// memcpy avoids a misaligned or aliasing read; the caller must keep offset+sizeof(T) within rec,
// which is not checked.
template <typename T>
T read_at(const Bytes& rec, size_t offset) {
  T v;
  std::memcpy(&v, rec.data() + offset, sizeof v);
  return v;
}

struct NumberCase {
  // Also the prefix for looking up "Record.field" rows in the layout table.
  const char* record;
  // Creates a fresh empty message of the converter's type.
  std::function<std::unique_ptr<Message>()> make;
  // Converts a message through the converter's own types.
  std::function<Bytes(const Message&)> run;
};

// Prints the case by record name.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.record; }

// Msg and Rec are deduced from the converter's signature; run downcasts with static_cast, so it
// must only get messages from make, which builds a Msg.
template <typename Msg, typename Rec>
NumberCase number_case(const char* record, void (*conv)(const Msg&, Rec&)) {
  return {record, [] { return std::unique_ptr<Message>(new Msg); },
          [conv](const Message& m) { return convert(static_cast<const Msg&>(m), conv); }};
}

class MessageNumbers : public ::testing::TestWithParam<NumberCase> {};

// Every int32, int64 and double of the message that the record carries lands
// in the record field of the same name with its value unchanged, and every
// number field of the record is filled this way (times aside).
TEST_P(MessageNumbers, LandInTheirOwnFieldsUnchanged) {
  // Each case starts from a new message.
  const NumberCase& c = GetParam();
  std::unique_ptr<Message> msg = c.make();
  fill_numbers(msg.get());
  const Bytes rec = c.run(*msg);

  // Names of record fields checked so far, for the completeness pass below.
  std::set<std::string> filled;
  const auto* d = msg->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // A message field without a record field of the same name, e.g. Order.order_business, is not
    // carried and is skipped.
    const auto slot = expected_layout().find(std::string(c.record) + "." + f->name());
    if (slot == expected_layout().end()) continue;  // not carried
    SCOPED_TRACE(slot->first);
    // The width is asserted before the read, so a field of the wrong size fails rather than
    // reading its neighbour's bytes.
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        ASSERT_EQ(slot->second.size, 4u);
        EXPECT_EQ(read_at<int32_t>(rec, slot->second.offset), int32_for(f->number()));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        ASSERT_EQ(slot->second.size, 8u);
        EXPECT_EQ(read_at<int64_t>(rec, slot->second.offset), int64_for(f->number()));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        ASSERT_EQ(slot->second.size, 8u);
        EXPECT_EQ(read_at<double>(rec, slot->second.offset), double_for(f->number()));
        break;
      // Strings, enums and nested messages are not numbers here and are not counted as filled.
      default: continue;
    }
    // Only a field whose value was checked counts as filled.
    filled.insert(slot->first);
  }

  // Second pass: every field of this record 8 bytes or narrower, i.e. every non-text field, must
  // have been checked above.
  const std::string prefix = std::string(c.record) + ".";
  for (const auto& [name, slot] : expected_layout()) {
    // rfind(prefix, 0) is a starts-with test; the bare "Order" row fails it and is skipped.
    if (name.rfind(prefix, 0) != 0 || slot.size > 8) continue;
    // Times come from Timestamp messages, not from these numbers, and are checked by MessageTime.
    if (name == prefix + "created_at" || name == prefix + "updated_at") continue;
    // A name missing here means a record number that no message field of the same name feeds.
    EXPECT_TRUE(filled.count(name)) << name << " is never filled from the message";
  }
}

// Account has no number fields, and AccountStatus takes its numbers from nested messages, so
// neither is listed.
INSTANTIATE_TEST_SUITE_P(Table, MessageNumbers,
                         ::testing::Values(number_case("Order", copy_msg_to_order),
                                           number_case("ExecRpt", copy_msg_to_execrpt),
                                           number_case("Cash", copy_msg_to_cash),
                                           number_case("Position", copy_msg_to_position)),
                         [](const auto& info) { return std::string(info.param.record); });

// AccountStatus takes its numbers from the nested status and error, which
// the generic table above cannot reach.
TEST(AccountStatusNesting, ReadsStateAndErrorThroughTheStatus) {
  // One way to build the message, with the state, code and text the record must then hold.
  struct Row {
    const char* name;
    std::function<void(api::AccountStatus&)> build;
    int32_t state, code;
    const char* msg;
  };
  // Without status or without error, the missing parts give 0 and an empty text; the error's type
  // has no slot in the record.
  const Row rows[] = {
      {"no status", [](api::AccountStatus&) {}, 0, 0, ""},
      {"status without error", [](api::AccountStatus& m) { m.mutable_status()->set_state(3); }, 3, 0, ""},
      {"full",
       [](api::AccountStatus& m) {
         m.mutable_status()->set_state(2);
         m.mutable_status()->mutable_error()->set_code(-7);
         m.mutable_status()->mutable_error()->set_type("ignored");
         m.mutable_status()->mutable_error()->set_info("gateway down");
       },
       2, -7, "gateway down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    api::AccountStatus m;
    // A field the record has no slot for, set so that it sits in every row.
    m.set_channel_id("not carried");
    row.build(m);
    AccountStatus rec;
    // Junk fill, so the expected zeros and the empty text must actually be written.
    std::memset(&rec, 0x5A, sizeof rec);
    copy_msg_to_account_status(m, rec);
    EXPECT_EQ(rec.state, row.state);
    EXPECT_EQ(rec.error_code, row.code);
    // STREQ needs error_msg terminated inside its field even after the 0x5A fill.
    EXPECT_STREQ(rec.error_msg, row.msg);
  }
}

// Both records have a 64-byte change_event_id slot, yet the message's value must not reach it.
TEST(ChangeEventId, IsNeverFilledInCashOrPosition) {
  api::Cash cash_msg;
  cash_msg.set_change_event_id("evt-1");
  api::Position pos_msg;
  pos_msg.set_change_event_id("evt-2");
  // Left uninitialised, so an all-zero result shows the converter writes every byte, padding
  // included.
  Cash cash;
  Position pos;
  copy_msg_to_cash(cash_msg, cash);
  copy_msg_to_position(pos_msg, pos);
  EXPECT_EQ(bytes_of(cash), Bytes(sizeof cash, 0));
  EXPECT_EQ(bytes_of(pos), Bytes(sizeof pos, 0));
}

// Every converter turns an empty message into a record of nothing but zero
// bytes, padding included, whatever the record held before.
TEST(EmptyMessage, GivesAnAllZeroRecord) {
  // Each record starts as 0x5A in convert, so all zeros means every byte is cleared.
  EXPECT_EQ(convert(api::Order(), copy_msg_to_order), Bytes(sizeof(Order), 0));
  EXPECT_EQ(convert(api::ExecRpt(), copy_msg_to_execrpt), Bytes(sizeof(ExecRpt), 0));
  EXPECT_EQ(convert(api::Cash(), copy_msg_to_cash), Bytes(sizeof(Cash), 0));
  EXPECT_EQ(convert(api::Position(), copy_msg_to_position), Bytes(sizeof(Position), 0));
  EXPECT_EQ(convert(api::Account(), copy_msg_to_account), Bytes(sizeof(Account), 0));
  EXPECT_EQ(convert(api::AccountStatus(), copy_msg_to_account_status), Bytes(sizeof(AccountStatus), 0));
}

struct TimeSlot {
  // The test name, "Rec_field".
  const char* name;
  // Where the 8-byte seconds value sits in the record.
  size_t offset;
  // Converts a message whose only field is this time stamp; null: absent.
  std::function<Bytes(const google::protobuf::Timestamp*)> run;
};

// Prints the case by name.
void PrintTo(const TimeSlot& c, std::ostream* os) { *os << c.name; }

// mutable_##field pastes into e.g. mutable_created_at; with a null ts the field stays unset, which
// tests the absent case.
#define TIME_ROW(Msg, Rec, conv, field)                                                        \
  TimeSlot {                                                                                   \
    #Rec "_" #field, offsetof(Rec, field), [](const google::protobuf::Timestamp* ts) {         \
      api::Msg m;                                                                              \
      if (ts) *m.mutable_##field() = *ts;                                                      \
      return convert(m, conv);                                                                 \
    }                                                                                          \
  }

// Parameterised over each Timestamp field a converter carries.
class MessageTime : public ::testing::TestWithParam<TimeSlot> {};

// Whole seconds since the epoch: nanoseconds dropped (never rounded up),
// values past 32 bits and before 1970 kept, an absent stamp 0.
TEST_P(MessageTime, KeepsWholeSeconds) {
  const TimeSlot& c = GetParam();
  // A time stamp in and the seconds expected in the record.
  struct Row {
    int64_t seconds;
    int32_t nanos;
    int64_t expected;
  };
  // 999999999 ns and a half second both truncate; 4102444800 exceeds the int32 maximum 2147483647;
  // -86400 is one day before the epoch and stays negative.
  for (const Row& row : {Row{28800, 999999999, 28800}, Row{0, 500000000, 0}, Row{4102444800, 1, 4102444800},
                         Row{-86400, 0, -86400}, Row{1, 0, 1}}) {
    SCOPED_TRACE(row.seconds);
    google::protobuf::Timestamp ts;
    ts.set_seconds(row.seconds);
    ts.set_nanos(row.nanos);
    EXPECT_EQ(read_at<int64_t>(c.run(&ts), c.offset), row.expected);
  }
  // An absent stamp must give 0, not leave the 0x5A fill.
  EXPECT_EQ(read_at<int64_t>(c.run(nullptr), c.offset), 0);
}

// ExecRpt appears once, since its record has only created_at.
INSTANTIATE_TEST_SUITE_P(Table, MessageTime,
                         ::testing::Values(TIME_ROW(Order, Order, copy_msg_to_order, created_at),
                                           TIME_ROW(Order, Order, copy_msg_to_order, updated_at),
                                           TIME_ROW(ExecRpt, ExecRpt, copy_msg_to_execrpt, created_at),
                                           TIME_ROW(Cash, Cash, copy_msg_to_cash, created_at),
                                           TIME_ROW(Cash, Cash, copy_msg_to_cash, updated_at),
                                           TIME_ROW(Position, Position, copy_msg_to_position, created_at),
                                           TIME_ROW(Position, Position, copy_msg_to_position, updated_at)),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- record to message

// A record whose every field holds something, texts at full capacity.
Order full_order() {
  // Zeroed first so that padding is 0 for the byte comparison in the round trip.
  Order o;
  std::memset(&o, 0, sizeof o);
  // Fills width-1 bytes and leaves the last one as the NUL from the memset, i.e. a text at full
  // capacity.
  auto fill = [](char* field, size_t width, char c) { std::memset(field, c, width - 1); };
  fill(o.strategy_id, LEN_ID, 's');
  fill(o.account_id, LEN_ID, 'a');
  fill(o.account_name, LEN_NAME, 'n');
  fill(o.cl_ord_id, LEN_ID, 'c');
  fill(o.order_id, LEN_ID, 'o');
  fill(o.ex_ord_id, LEN_ID, 'e');
  fill(o.symbol, LEN_TRADE_SYMBOL, 'y');
  fill(o.ord_rej_reason_detail, LEN_INFO, 'd');
  o.side = 1;
  o.position_effect = 2;
  o.position_side = 3;
  o.order_type = 4;
  o.order_duration = 5;
  o.order_qualifier = 6;
  o.order_src = 7;
  o.status = 8;
  // Negative, to catch a sign slip on the way back.
  o.ord_rej_reason = -9;
  o.price = 10.5;
  o.stop_price = 11.5;
  o.order_style = 12;
  // 2^41, past 32 bits, to catch a narrowing.
  o.volume = int64_t{1} << 41;
  o.value = 14.5;
  o.percent = 0.15;
  o.target_volume = -16;
  o.target_value = 17.5;
  o.target_percent = 0.18;
  o.filled_volume = 19;
  o.filled_vwap = 20.5;
  o.filled_amount = 21.5;
  o.filled_commission = 22.5;
  // Set only so that the round trip can show they are not carried into the message.
  o.created_at = 1700000000;
  o.updated_at = 1700000001;
  return o;
}

// copy_order_to_msg sets no time stamps, so on the way back the times become 0 and everything else
// must come back byte for byte, padding included.
TEST(OrderRoundTrip, RecordThroughMessageComesBackExceptTimes) {
  Order original = full_order();
  api::Order msg;
  copy_order_to_msg(original, msg);
  EXPECT_FALSE(msg.has_created_at());
  EXPECT_FALSE(msg.has_updated_at());

  Order back;
  // Junk fill, so a byte copy_msg_to_order leaves unwritten would show.
  std::memset(&back, 0x5A, sizeof back);
  copy_msg_to_order(msg, back);
  // The original with its times zeroed, the state the record should come back in.
  Order want = original;
  want.created_at = 0;
  want.updated_at = 0;
  EXPECT_EQ(bytes_of(back), bytes_of(want));
}

// fill_numbers also sets order_business and position_src, which have no record field, so they are
// cleared from the expected message.
TEST(OrderRoundTrip, MessageThroughRecordComesBackWithoutTheUncarried) {
  api::Order msg;
  fill_numbers(&msg);
  msg.set_strategy_id("strat-1");
  msg.set_account_id("acc-1");
  // Non-ASCII bytes, to check that text passes through without any change of encoding.
  msg.set_account_name("\xE8\xB4\xA6\xE6\x88\xB7");  // UTF-8 survives byte for byte
  msg.set_cl_ord_id("cl-1");
  msg.set_order_id("ord-1");
  msg.set_ex_ord_id("ex-1");
  // All texts are shorter than their fields, so none is cut on the way.
  msg.set_symbol("SHSE.600000");
  msg.set_ord_rej_reason_detail("rejected");

  Order rec;
  copy_msg_to_order(msg, rec);
  api::Order back;
  copy_order_to_msg(rec, back);

  api::Order want = msg;
  want.clear_order_business();
  want.clear_position_src();
  // MessageDifferencer compares every field; DebugString shows both sides on failure.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, want))
      << "got:\n" << back.DebugString() << "want:\n" << want.DebugString();
}

// Texts a caller filled to the brim, without a NUL: each message text must
// stop at its own field's capacity instead of running into the next field
// (under AddressSanitizer the record is its own allocation, so running off
// the end shows too).
TEST(OrderToMessage, ReadsNoTextBeyondItsField) {
  // Its own heap allocation, so AddressSanitizer sees any read past the end of the last field.
  auto rec = std::make_unique<Order>();
  // No text field holds a NUL, so each read must stop at width-1 bytes, e.g. 31 for symbol.
  std::memset(rec.get(), 'x', sizeof(Order));
  api::Order msg;
  copy_order_to_msg(*rec, msg);
  EXPECT_EQ(msg.strategy_id(), std::string(LEN_ID - 1, 'x'));
  EXPECT_EQ(msg.account_id(), std::string(LEN_ID - 1, 'x'));
  EXPECT_EQ(msg.account_name(), std::string(LEN_NAME - 1, 'x'));
  EXPECT_EQ(msg.cl_ord_id(), std::string(LEN_ID - 1, 'x'));
  EXPECT_EQ(msg.order_id(), std::string(LEN_ID - 1, 'x'));
  EXPECT_EQ(msg.ex_ord_id(), std::string(LEN_ID - 1, 'x'));
  EXPECT_EQ(msg.symbol(), std::string(LEN_TRADE_SYMBOL - 1, 'x'));
  EXPECT_EQ(msg.ord_rej_reason_detail(), std::string(LEN_INFO - 1, 'x'));
}

// Zero values overwrite what the message held; its time stamps and the
// fields the record does not carry are left alone.
TEST(OrderToMessage, OverwritesCarriedFieldsOnly) {
  // Starts with every number set plus fields the record does not carry.
  api::Order msg;
  fill_numbers(&msg);
  msg.set_symbol("OLD");
  msg.set_channel_id("ch");
  msg.set_algo_order_id("algo");
  (*msg.mutable_properties())["k"] = "v";
  msg.mutable_created_at()->set_seconds(5);

  Order zero;
  std::memset(&zero, 0, sizeof zero);
  // Gives the record a time that must not replace the message's created_at of 5.
  zero.created_at = 99;
  // Zero numbers and empty texts replace what the message held.
  copy_order_to_msg(zero, msg);

  api::Order want;
  want.set_channel_id("ch");
  want.set_algo_order_id("algo");
  // The same values fill_numbers put there, since the record has no field to overwrite them.
  want.set_order_business(int32_for(api::Order::kOrderBusinessFieldNumber));
  want.set_position_src(int32_for(api::Order::kPositionSrcFieldNumber));
  (*want.mutable_properties())["k"] = "v";
  want.mutable_created_at()->set_seconds(5);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(msg, want))
      << "got:\n" << msg.DebugString() << "want:\n" << want.DebugString();
}

}  // namespace
