// Wire bytes of the market data, trading-time and history messages: what the
// data services send and what the history requests must look like, byte for
// byte. Rows give distinct values to fields of the same type, so two fields
// with swapped numbers or a float declared where a double belongs show up.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cmath>
#include <cstdint>

#include "data.pb.h"
#include "history.service.pb.h"
#include "tradetime.pb.h"
#include "wire_util.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::MessageFactory;
using vexotest::blank;
using vexotest::hex;
using vexotest::make;
using vexotest::ReadCase;
using vexotest::RefusedCase;
using vexotest::unhex;
using vexotest::WireCase;

using namespace data::api;
using history::api::GetBenchmarkReturnReq;
using history::api::GetBenchmarkReturnRsp;
using history::api::GetBenchmarkReturnRsp_BenchmarkReturn;
using history::api::GetCurrentTicksReq;
using history::api::GetHistoryBarsNReq;
using history::api::GetHistoryBarsReq;
using history::api::GetHistoryTicksNReq;
using history::api::GetHistoryTicksReq;

// Needs more than 32 bits: an int64 field declared as int32 would lose it.
constexpr std::int64_t kBeyond32Bits = std::int64_t{1} << 32;  // varint 80 80 80 80 10

// Rows for the data service records, each pairing a filled message with the exact bytes it must
// serialize to; a tag byte is the field number shifted left three bits plus the wire type, so 0x80
// 0x01 decodes to 128, which is field 16 with wire type 0 (varint).
const std::vector<WireCase>& data_table() {
  // The static local is built once, on the first call, and lives until the program ends, so the
  // reference that ValuesIn reads from stays valid.
  static const std::vector<WireCase> rows = {
      // Reference data.
      {"InstrumentInfoStrikeAdjusted",
       make<InstrumentInfo>([](InstrumentInfo& i) { i.set_is_strike_price_adjusted(true); }), "80 01 01"},
      {"InstrumentInfoMarginRatio", make<InstrumentInfo>([](InstrumentInfo& i) { i.set_margin_ratio(1.0); }),
       "B9 01 00 00 00 00 00 00 F0 3F"},
      // Listed date is declared last but numbered 8.
      {"InstrumentInfoListedDateFollowsSymbol",
       make<InstrumentInfo>([](InstrumentInfo& i) { i.set_symbol("A"); i.mutable_listed_date(); }), "0A 01 41 42 00"},
      {"InstrumentInfoTexts", make<InstrumentInfo>([](InstrumentInfo& i) {
         // Each text gets its own letter, so two swapped field numbers move a letter rather than
         // leave the bytes unchanged; the tags give fields 1, 3, 4, 5, 6, 10, 13, 14, 15 and 22,
         // the last needing the two-byte tag B2 01.
         i.set_symbol("a");
         i.set_exchange("b");
         i.set_sec_id("c");
         i.set_sec_name("d");
         i.set_sec_abbr("e");
         i.set_sec_asset("f");
         i.set_option_type("g");
         i.set_call_or_put("h");
         i.set_underlying_symbol("i");
         i.set_quote_unit("j");
       }),
       "0A 01 61 1A 01 62 22 01 63 2A 01 64 32 01 65 52 01 66 6A 01 67 72 01 68 7A 01 69 B2 01 01 6A"},
      {"InstrumentInfoIntegers", make<InstrumentInfo>([](InstrumentInfo& i) {
         // Tags 10, 58, 60, 80 01 and A8 01 are fields 2, 11, 12, 16 and 21, all varints; the
         // values 1 to 4 differ, so a swap between any two of these fields changes the bytes.
         i.set_sec_type(1);
         i.set_trade_n(2);
         i.set_board(3);
         i.set_is_strike_price_adjusted(true);
         i.set_sec_type_ext(4);
       }),
       "10 01 58 02 60 03 80 01 01 A8 01 04"},
      {"InstrumentInfoDoubles", make<InstrumentInfo>([](InstrumentInfo& i) {
         // Every tag here ends in wire type 1, an 8-byte little-endian double; a field declared as
         // float would write wire type 5 and four bytes instead. The value 3.0 for the last field,
         // not 32.0, still differs from all the others.
         i.set_price_tick(1.0);
         i.set_conversion_price(2.0);
         i.set_exercise_price(0.5);
         i.set_multiplier(4.0);
         i.set_margin_ratio(8.0);
         i.set_option_margin_ratio1(16.0);
         i.set_option_margin_ratio2(3.0);
       }),
       "39 00 00 00 00 00 00 F0 3F 89 01 00 00 00 00 00 00 00 40 99 01 00 00 00 00 00 00 E0 3F "
       "A1 01 00 00 00 00 00 00 10 40 B9 01 00 00 00 00 00 00 20 40 C1 01 00 00 00 00 00 00 30 40 "
       "C9 01 00 00 00 00 00 00 08 40"},
      {"InstrumentInfoDates", make<InstrumentInfo>([](InstrumentInfo& i) {
         // Each timestamp is a nested record written as a length-delimited field: 42 02 08 01 is
         // field 8, two bytes long, holding seconds = 1, while delisted_date is field 9 and
         // conversion_start_date is field 18.
         i.mutable_listed_date()->set_seconds(1);
         i.mutable_delisted_date()->set_seconds(2);
         i.mutable_conversion_start_date()->set_seconds(3);
       }),
       "42 02 08 01 4A 02 08 02 92 01 02 08 03"},
      {"InstrumentInfoNaNTick",
       make<InstrumentInfo>([](InstrumentInfo& i) { i.set_price_tick(std::nan("")); }),
       "39 00 00 00 00 00 00 F8 7F"},
      {"InstrumentEmptyInfoPresent", make<Instrument>([](Instrument& i) { i.mutable_info(); }), "62 00"},
      {"InstrumentPreSettle", make<Instrument>([](Instrument& i) { i.set_pre_settle(1.0f); }), "75 00 00 80 3F"},
      {"InstrumentNegativeSecLevel", make<Instrument>([](Instrument& i) { i.set_sec_level(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"InstrumentScalars", make<Instrument>([](Instrument& i) {
         // Mixes both widths: tags 35, 45, 75 and 7D carry wire type 5 with four-byte floats, tags
         // 21, 29, 49, 51 and 59 carry wire type 1 with eight-byte doubles, so a width declared
         // wrong changes both the tag and the length.
         i.set_sec_level(1);
         i.set_is_suspended(2);
         i.set_multiplier(1.0);
         i.set_margin_ratio(2.0);
         i.set_settle_price(1.0f);
         // position is written as tag 38 followed by the five-byte varint of 2^32; a 32-bit field
         // would drop the high bit.
         i.set_position(kBeyond32Bits);
         i.set_pre_close(2.0f);
         i.set_upper_limit(4.0);
         i.set_lower_limit(8.0);
         i.set_adj_factor(0.5);
         i.set_pre_settle(0.5f);
         i.set_strike_price(4.0f);
       }),
       "10 01 18 02 21 00 00 00 00 00 00 F0 3F 29 00 00 00 00 00 00 00 40 35 00 00 80 3F "
       "38 80 80 80 80 10 45 00 00 00 40 49 00 00 00 00 00 00 10 40 51 00 00 00 00 00 00 20 40 "
       "59 00 00 00 00 00 00 E0 3F 75 00 00 00 3F 7D 00 00 80 40"},
      {"InstrumentSymbolInfoDate", make<Instrument>([](Instrument& i) {
         // The nested info is field 12 (tag 62), three bytes long, and holds only its own symbol;
         // created_at follows as field 13 (tag 6A).
         i.set_symbol("s");
         i.mutable_info()->set_symbol("i");
         i.mutable_created_at()->set_seconds(1);
       }),
       "0A 01 73 62 03 0A 01 69 6A 02 08 01"},
      {"InstrumentsListOrder", make<Instruments>([](Instruments& l) {
         // An empty element of a repeated record is still written, as 0A 00, so the list keeps its
         // length of two.
         l.add_data()->set_symbol("a");
         l.add_data();
       }),
       "0A 03 0A 01 61 0A 00"},

      // Ticks and bars.
      {"TickTradeTypeTimeFlagByNumber", make<Tick>([](Tick& t) {
         // Set in a different order from the field numbers on purpose; serialization goes by
         // number, giving trade_type 12, created_at 13 (empty but present) and flag 14.
         t.set_trade_type(1);
         t.mutable_created_at();
         t.set_flag(1);
       }),
       "60 01 6A 00 70 01"},
      {"TickPrices", make<Tick>([](Tick& t) {
         // Fields 2 to 5 as four-byte floats; 0.5f is 3F000000, stored little-endian as 00 00 00
         // 3F.
         t.set_open(1.0f);
         t.set_high(2.0f);
         t.set_low(0.5f);
         t.set_price(4.0f);
       }),
       "15 00 00 80 3F 1D 00 00 00 40 25 00 00 00 3F 2D 00 00 80 40"},
      {"TickVolumes", make<Tick>([](Tick& t) {
         // cum_position is 2^32 + 1, so its varint starts 81 where cum_volume starts 80, which
         // tells the two apart; last_volume of -1 takes ten varint bytes because negative integers
         // are sign-extended to 64 bits.
         t.set_cum_volume(kBeyond32Bits);
         t.set_cum_amount(1.0);
         t.set_cum_position(kBeyond32Bits + 1);
         t.set_last_amount(2.0);
         t.set_last_volume(-1);
       }),
       "38 80 80 80 80 10 41 00 00 00 00 00 00 F0 3F 48 81 80 80 80 10 51 00 00 00 00 00 00 00 40 "
       "58 FF FF FF FF FF FF FF FF FF 01"},
      {"TickSymbolAndQuote", make<Tick>([](Tick& t) {
         // The quote is field 6 with length 0x12 = 18: five bytes for bid_p, two for bid_v, five
         // for ask_p and six for ask_v, whose value needs more than 32 bits.
         t.set_symbol("s");
         Quote* q = t.add_quotes();
         q->set_bid_p(1.0f);
         q->set_bid_v(2);
         q->set_ask_p(2.0f);
         q->set_ask_v(kBeyond32Bits);
       }),
       "0A 01 73 32 12 0D 00 00 80 3F 10 02 1D 00 00 00 40 20 80 80 80 80 10"},
      // flag is a plain integer: an undeclared value passes through.
      {"TickUndeclaredFlag", make<Tick>([](Tick& t) { t.set_flag(7); }), "70 07"},
      {"TickNaNPrice", make<Tick>([](Tick& t) { t.set_price(std::nanf("")); }), "2D 00 00 C0 7F"},
      {"TicksListOrder", make<Ticks>([](Ticks& l) {
         // Three elements written in the order they were added, each its own field 1 record.
         l.add_data()->set_symbol("a");
         l.add_data()->set_symbol("b");
         l.add_data()->set_symbol("c");
       }),
       "0A 03 0A 01 61 0A 03 0A 01 62 0A 03 0A 01 63"},
      {"BarTextsAndTimes", make<Bar>([](Bar& b) {
         // bob and eob are fields 11 and 12; frequency sits at field 2 right after symbol.
         b.set_symbol("s");
         b.set_frequency("f");
         b.mutable_bob()->set_seconds(1);
         b.mutable_eob()->set_seconds(2);
       }),
       "0A 01 73 12 01 66 5A 02 08 01 62 02 08 02"},
      {"BarNumbers", make<Bar>([](Bar& b) {
         // pre_close is field 10 with wire type 5, tag 0x55; 8.0f is 0x41000000, hence the
         // trailing 00 00 00 41.
         b.set_open(1.0f);
         b.set_high(2.0f);
         b.set_low(0.5f);
         b.set_close(4.0f);
         b.set_volume(kBeyond32Bits);
         b.set_amount(1.0);
         b.set_position(2);
         b.set_pre_close(8.0f);
       }),
       "1D 00 00 80 3F 25 00 00 00 40 2D 00 00 00 3F 35 00 00 80 40 38 80 80 80 80 10 "
       "41 00 00 00 00 00 00 F0 3F 48 02 55 00 00 00 41"},

      // Level 2.
      {"L2OrderBookSymbolOnly", make<L2OrderBook>([](L2OrderBook& b) { b.set_symbol("s"); }), "0A 01 73"},
      {"L2OrderBookQuotesAndTime", make<L2OrderBook>([](L2OrderBook& b) {
         // The second quote is empty but is still written as 12 00, and the created_at that was
         // only touched is written as 1A 00.
         b.add_quotes()->set_bid_v(1);
         b.add_quotes();
         b.mutable_created_at();
       }),
       "12 02 10 01 12 00 1A 00"},
      {"L2OrderQueueVolumesPacked", make<L2OrderQueue>([](L2OrderQueue& q) {
         // Packed as one field 7 record of length 0x0D = 13: one byte for 1, two for 300 (AC 02)
         // and ten for -1.
         q.add_queue_volumes(1);
         q.add_queue_volumes(300);
         q.add_queue_volumes(-1);
       }),
       "3A 0D 01 AC 02 FF FF FF FF FF FF FF FF FF 01"},
      {"L2OrderQueueNoVolumes", make<L2OrderQueue>([](L2OrderQueue& q) {
         // With no volumes, field 7 is left out entirely rather than written as an empty packed
         // record.
         q.set_volume(1);
         q.mutable_created_at();
       }),
       "20 01 42 00"},
      {"L2OrderQueueFields", make<L2OrderQueue>([](L2OrderQueue& q) {
         // A single volume is still packed: 3A 01 05.
         q.set_symbol("s");
         q.set_side("b");
         q.set_price(1.0f);
         q.set_volume(2);
         q.set_total_orders(3);
         q.set_queue_orders(4);
         q.add_queue_volumes(5);
         q.mutable_created_at()->set_seconds(1);
       }),
       "0A 01 73 12 01 62 1D 00 00 80 3F 20 02 28 03 30 04 3A 01 05 42 02 08 01"},
      // created_at is declared last but numbered 5.
      {"L2OrderTimeBetweenVolumeAndType", make<L2Order>([](L2Order& o) {
         // The wire order is volume (4), created_at (5), order_type (6), whatever order the
         // setters ran in.
         o.set_volume(1);
         o.mutable_created_at();
         o.set_order_type("L");
       }),
       "20 01 2A 00 32 01 4C"},
      {"L2OrderFields", make<L2Order>([](L2Order& o) {
         // order_index is a varint at field 7 and needs its full 64 bits here.
         o.set_symbol("s");
         o.set_side("b");
         o.set_price(1.0f);
         o.set_order_index(kBeyond32Bits);
       }),
       "0A 01 73 12 01 62 1D 00 00 80 3F 38 80 80 80 80 10"},
      {"L2TransactionFields", make<L2Transaction>([](L2Transaction& t) {
         // exec_index, ask_order_index and bid_order_index (fields 7, 8 and 9) get 2, 2^32 and 3,
         // so swapping any two of them shows in the bytes.
         t.set_symbol("s");
         t.set_side("b");
         t.set_price(2.0f);
         t.set_volume(1);
         t.mutable_created_at();
         t.set_exec_type("F");
         t.set_exec_index(2);
         t.set_ask_order_index(kBeyond32Bits);
         t.set_bid_order_index(3);
       }),
       "0A 01 73 12 01 62 1D 00 00 00 40 20 01 2A 00 32 01 46 38 02 40 80 80 80 80 10 48 03"},

      // Varieties, dividends, contracts, constituents.
      {"VarietyInfoOptionTypeBeforeMarginRatio", make<VarietyInfo>([](VarietyInfo& v) {
         // option_type is field 9 and margin_ratio is field 10, a double.
         v.set_option_type("C");
         v.set_margin_ratio(0.5);
       }),
       "4A 01 43 51 00 00 00 00 00 00 E0 3F"},
      {"VarietyInfoOtherFields", make<VarietyInfo>([](VarietyInfo& v) {
         // Covers fields 1 to 8, 11 and 12; the two numbers between them belong to the row above.
         v.set_variety_name("v");
         v.set_sec_type(1);
         v.set_sec_type_ext(2);
         v.set_exchange("e");
         v.set_quote_unit("u");
         v.set_price_tick(1.0);
         v.set_multiplier(2.0);
         v.set_trade_n(3);
         v.set_option_margin_ratio1(4.0);
         v.set_option_margin_ratio2(8.0);
       }),
       "0A 01 76 10 01 18 02 22 01 65 2A 01 75 31 00 00 00 00 00 00 F0 3F 39 00 00 00 00 00 00 00 40 "
       "40 03 59 00 00 00 00 00 00 10 40 61 00 00 00 00 00 00 20 40"},
      {"DividendEmptyTimePresent", make<Dividend>([](Dividend& d) { d.mutable_created_at(); }), "3A 00"},
      {"DividendAmounts", make<Dividend>([](Dividend& d) {
         // Fields 1 to 6; the five amounts are all doubles with distinct values.
         d.set_symbol("s");
         d.set_cash_div(1.0);
         d.set_share_div_ratio(2.0);
         d.set_share_trans_ratio(0.5);
         d.set_allotment_ratio(4.0);
         d.set_allotment_price(8.0);
       }),
       "0A 01 73 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 21 00 00 00 00 00 00 E0 3F "
       "29 00 00 00 00 00 00 10 40 31 00 00 00 00 00 00 20 40"},
      {"ContinuousContractEmptyTimePresent",
       make<ContinuousContract>([](ContinuousContract& c) { c.mutable_created_at(); }), "12 00"},
      {"ContinuousContractSymbolAndTime", make<ContinuousContract>([](ContinuousContract& c) {
         // symbol is field 1 and the empty created_at is field 2, which is written even with
         // nothing in it.
         c.set_symbol("s");
         c.mutable_created_at();
       }),
       "0A 01 73 12 00"},
      {"ConstituentOneEntry",
       make<Constituent>([](Constituent& c) { (*c.mutable_constituents())["A"] = 1.0f; }),
       "0A 08 0A 01 41 15 00 00 80 3F"},
      // Map entries always carry both key and value, defaults included.
      {"ConstituentEmptyKeyZeroValue",
       make<Constituent>([](Constituent& c) { (*c.mutable_constituents())[""] = 0.0f; }),
       "0A 07 0A 00 15 00 00 00 00"},
      {"ConstituentEntryThenTime", make<Constituent>([](Constituent& c) {
         // created_at is set first but written after the map entry, because the map is field 1 and
         // the time is field 2.
         c.mutable_created_at();
         (*c.mutable_constituents())["A"] = 1.0f;
       }),
       "0A 08 0A 01 41 15 00 00 80 3F 12 00"},
  };
  // The same vector on every call, so repeated lookups share the rows.
  return rows;
}

// Rows for the trading-time sections, with the same row layout as the data table.
const std::vector<WireCase>& tradetime_table() {
  static const std::vector<WireCase> rows = {
      // An empty element of a list is still an element.
      {"SectionEmptyTexts", make<TradeTimeSection>([](TradeTimeSection& s) {
         // secids, sections and auctions are fields 1, 2 and 3, each holding one empty string.
         s.add_secids("");
         s.add_sections("");
         s.add_auctions("");
       }),
       "0A 00 12 00 1A 00"},
      {"SectionLists", make<TradeTimeSection>([](TradeTimeSection& s) {
         s.add_secids("a");
         s.add_secids("b");
         s.add_sections("s");
         s.add_auctions("x");
       }),
       "0A 01 61 0A 01 62 12 01 73 1A 01 78"},
      {"ExchangeEmptyTexts", make<ExchangeTradeTimeSection>([](ExchangeTradeTimeSection& e) {
         // The expected bytes show that only the repeated exchange writes its empty string; the
         // singular empty texts and the false crossday write nothing.
         e.add_exchange("");
         e.set_initializeat("");
         e.set_settlementat("");
         e.set_crossday(false);
       }),
       "0A 00"},
      {"ExchangeEmptyDefaultsPresent",
       make<ExchangeTradeTimeSection>([](ExchangeTradeTimeSection& e) { e.mutable_defaults(); }), "12 00"},
      {"ExchangeCrossday",
       make<ExchangeTradeTimeSection>([](ExchangeTradeTimeSection& e) { e.set_crossday(true); }), "20 01"},
      {"ExchangeAllFields", make<ExchangeTradeTimeSection>([](ExchangeTradeTimeSection& e) {
         // specific is field 3: its first element is empty (1A 00) and its second holds one
         // section; crossday, initializeAt and settlementAt follow as fields 4, 5 and 6.
         e.add_exchange("X");
         e.mutable_defaults()->add_secids("a");
         e.add_specific();
         e.add_specific()->add_sections("s");
         e.set_crossday(true);
         e.set_initializeat("i");
         e.set_settlementat("t");
       }),
       "0A 01 58 12 03 0A 01 61 1A 00 1A 03 12 01 73 20 01 2A 01 69 32 01 74"},
  };
  return rows;
}

// Rows for the history requests and the benchmark return reply.
const std::vector<WireCase>& history_table() {
  static const std::vector<WireCase> rows = {
      {"CurrentTicksReq", make<GetCurrentTicksReq>([](GetCurrentTicksReq& r) {
         // symbols and fields are the request's fields 1 and 2.
         r.set_symbols("a");
         r.set_fields("f");
       }),
       "0A 01 61 12 01 66"},
      {"HistoryTicksReq", make<GetHistoryTicksReq>([](GetHistoryTicksReq& r) {
         // Ranged tick request: skip_suspended is a bool at field 5, adjust a varint at field 7,
         // and the texts take the other numbers from 1 to 8.
         r.set_symbols("a");
         r.set_start_time("s");
         r.set_end_time("e");
         r.set_fields("f");
         r.set_skip_suspended(true);
         r.set_fill_missing("m");
         r.set_adjust(2);
         r.set_adjust_end_time("j");
       }),
       "0A 01 61 12 01 73 1A 01 65 22 01 66 28 01 32 01 6D 38 02 42 01 6A"},
      {"HistoryBarsReq", make<GetHistoryBarsReq>([](GetHistoryBarsReq& r) {
         r.set_symbols("a");
         r.set_frequency("q");
         r.set_start_time("s");
         r.set_end_time("e");
         r.set_fields("f");
         r.set_skip_suspended(true);
         r.set_fill_missing("m");
         r.set_adjust(2);
         r.set_adjust_end_time("j");
       }),
       "0A 01 61 12 01 71 1A 01 73 22 01 65 2A 01 66 30 01 3A 01 6D 40 02 4A 01 6A"},
      {"HistoryTicksNReq", make<GetHistoryTicksNReq>([](GetHistoryTicksNReq& r) {
         // count takes field 2, the number start_time has in the ranged request, and every later
         // field keeps the same number, so both tick requests share tags from 3 on.
         r.set_symbol("a");
         r.set_count(3);
         r.set_end_time("e");
         r.set_fields("f");
         r.set_skip_suspended(true);
         r.set_fill_missing("m");
         r.set_adjust(2);
         r.set_adjust_end_time("j");
       }),
       "0A 01 61 10 03 1A 01 65 22 01 66 28 01 32 01 6D 38 02 42 01 6A"},
      {"HistoryBarsNReq", make<GetHistoryBarsNReq>([](GetHistoryBarsNReq& r) {
         // Same pattern for bars: count is field 3, where the ranged bar request has start_time,
         // and the rest lines up with that request.
         r.set_symbol("a");
         r.set_frequency("q");
         r.set_count(3);
         r.set_end_time("e");
         r.set_fields("f");
         r.set_skip_suspended(true);
         r.set_fill_missing("m");
         r.set_adjust(2);
         r.set_adjust_end_time("j");
       }),
       "0A 01 61 12 01 71 18 03 22 01 65 2A 01 66 30 01 3A 01 6D 40 02 4A 01 6A"},
      {"BenchmarkReturnReq", make<GetBenchmarkReturnReq>([](GetBenchmarkReturnReq& r) {
         // No fields, skip or fill here, so adjust moves up to field 5 and adjust_end_time to
         // field 6.
         r.set_symbol("a");
         r.set_frequency("q");
         r.set_start_time("s");
         r.set_end_time("e");
         r.set_adjust(2);
         r.set_adjust_end_time("j");
       }),
       "0A 01 61 12 01 71 1A 01 73 22 01 65 28 02 32 01 6A"},
      {"ZeroCountAdjustSkipNotWritten", make<GetHistoryBarsNReq>([](GetHistoryBarsNReq& r) {
         // Zero and false are defaults, so the whole message serializes to no bytes.
         r.set_count(0);
         r.set_adjust(0);
         r.set_skip_suspended(false);
       }),
       ""},
      {"NegativeAdjust", make<GetHistoryTicksReq>([](GetHistoryTicksReq& r) { r.set_adjust(-1); }),
       "38 FF FF FF FF FF FF FF FF FF 01"},
      {"BenchmarkReturnRatio",
       make<GetBenchmarkReturnRsp_BenchmarkReturn>([](GetBenchmarkReturnRsp_BenchmarkReturn& b) { b.set_ratio(1.0f); }),
       "0D 00 00 80 3F"},
      {"BenchmarkReturnNaNRatio",
       make<GetBenchmarkReturnRsp_BenchmarkReturn>(
           [](GetBenchmarkReturnRsp_BenchmarkReturn& b) { b.set_ratio(std::nanf("")); }),
       "0D 00 00 C0 7F"},
      {"BenchmarkReturnZeroTimePresent",
       make<GetBenchmarkReturnRsp_BenchmarkReturn>(
           [](GetBenchmarkReturnRsp_BenchmarkReturn& b) { b.mutable_created_at(); }),
       "12 00"},
      {"BenchmarkReturnRspListOrder", make<GetBenchmarkReturnRsp>([](GetBenchmarkReturnRsp& r) {
         // The first element holds only a float (length 5), the second only an empty time (length
         // 2).
         r.add_data()->set_ratio(1.0f);
         r.add_data()->mutable_created_at();
       }),
       "0A 05 0D 00 00 80 3F 0A 02 12 00"},
  };
  return rows;
}

// One fixture shared by all three wire tables.
class MarketWireBytes : public ::testing::TestWithParam<WireCase> {};

// All checking lives in vexotest::expect_wire_bytes; the test only hands it the row.
TEST_P(MarketWireBytes, SerializesAndReadsBack) { vexotest::expect_wire_bytes(GetParam()); }

// Names each case from its printed parameter; gtest needs these names to be unique and made of
// letters, digits and underscores.
const auto kCaseName = ::testing::PrintToStringParamName();
// The Data, TradeTime and History prefixes keep the three tables' cases apart in the test names.
INSTANTIATE_TEST_SUITE_P(Data, MarketWireBytes, ::testing::ValuesIn(data_table()), kCaseName);
INSTANTIATE_TEST_SUITE_P(TradeTime, MarketWireBytes, ::testing::ValuesIn(tradetime_table()), kCaseName);
INSTANTIATE_TEST_SUITE_P(History, MarketWireBytes, ::testing::ValuesIn(history_table()), kCaseName);

// Walks every message type declared in the three files, nested ones included, and requires each
// default instance to serialize to zero bytes.
TEST(MarketWireDefaults, EveryDefaultRecordWritesNothing) {
  auto* factory = MessageFactory::generated_factory();
  // A std::function is used so the lambda can call itself; a lambda stored in an auto variable
  // cannot name that variable in its own initializer.
  std::function<void(const Descriptor*)> check = [&](const Descriptor* d) {
    // A map entry always writes its key and value, so it has no empty form.
    if (d->options().map_entry()) return;
    // GetPrototype gives the default instance, and a zero size means none of its fields writes
    // anything at its default value.
    EXPECT_EQ(factory->GetPrototype(d)->ByteSizeLong(), 0u) << d->full_name();
    // Map entry types are nested types too, which is why they are skipped at the top of the
    // lambda.
    for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
  };
  // These names must match the file names registered in the generated pool, not the C++ header
  // names.
  for (const char* name : {"data.proto", "tradetime.proto", "history.service.proto"}) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // ASSERT stops the test, so a wrong file name fails it instead of passing after checking
    // nothing.
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->message_type_count(); ++i) check(file->message_type(i));
  }
}

// Negative zero compares equal to zero; if a writer treated it as the default and dropped it, the
// value would read back as +0 and lose its sign.
TEST(MarketWireDefaults, NegativeZeroKeepsItsSignAcrossARoundTrip) {
  Tick tick;
  // Covers a float and a double from the data records and a float from the history reply.
  tick.set_price(-0.0f);
  InstrumentInfo info;
  info.set_price_tick(-0.0);
  GetBenchmarkReturnRsp_BenchmarkReturn ret;
  ret.set_ratio(-0.0f);

  Tick tick_back;
  InstrumentInfo info_back;
  GetBenchmarkReturnRsp_BenchmarkReturn ret_back;
  // Each message is serialized and parsed into a fresh instance, so only what went over the wire
  // survives.
  ASSERT_TRUE(tick_back.ParseFromString(tick.SerializeAsString()));
  ASSERT_TRUE(info_back.ParseFromString(info.SerializeAsString()));
  ASSERT_TRUE(ret_back.ParseFromString(ret.SerializeAsString()));
  // signbit is needed because == cannot tell -0.0 from 0.0.
  EXPECT_TRUE(std::signbit(tick_back.price()));
  EXPECT_TRUE(std::signbit(info_back.price_tick()));
  EXPECT_TRUE(std::signbit(ret_back.ratio()));
}

// Map entries are normally written in no fixed order; deterministic serialization sorts them by
// key, so "a" comes first although "b" was inserted first.
TEST(MarketWireDeterministic, ConstituentsFollowKeyOrder) {
  Constituent c;
  (*c.mutable_constituents())["b"] = 2.0f;
  (*c.mutable_constituents())["a"] = 1.0f;
  // The string receives the bytes written through the streams below.
  std::string out;
  {
    // The streams live in an inner block so the coded stream is destroyed, and its buffered bytes
    // reach out, before out is read at the check.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    // Without this flag the entry order would not be fixed and the expected bytes could not be
    // pinned.
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(c.SerializeToCodedStream(&coded));
  }
  // Two map entries of eight bytes each, "a" with 1.0f and then "b" with 2.0f.
  EXPECT_EQ(hex(out), "0A 08 0A 01 61 15 00 00 80 3F 0A 08 0A 01 62 15 00 00 00 40");
}

// Input that is read into the message and written back in canonical form.
const std::vector<ReadCase>& reparse_table() {
  // Each row gives input bytes and the canonical bytes the parsed message must write back: packed
  // repeated values merged, unknown fields kept and placed after the known ones, later singular
  // values winning, and repeated nested records merged.
  static const std::vector<ReadCase> rows = {
      {"QueueVolumesUnpackedThenPacked", blank<L2OrderQueue>(), "38 05 38 06 3A 02 07 08",
       "3A 04 05 06 07 08"},
      {"QueueVolumesPackedThenUnpacked", blank<L2OrderQueue>(), "3A 02 05 06 38 07 38 08",
       "3A 04 05 06 07 08"},
      {"QueueVolumesTwoPackedRecords", blank<L2OrderQueue>(), "3A 01 05 3A 02 06 07", "3A 03 05 06 07"},
      {"InstrumentInfoUnknownFieldWrittenAfterLast", blank<InstrumentInfo>(),
       "D0 01 07 C9 01 00 00 00 00 00 00 F0 3F 0A 01 41",
       "0A 01 41 C9 01 00 00 00 00 00 00 F0 3F D0 01 07"},
      // sec_type is an int32: a length-delimited field 2 is not read into it.
      {"InstrumentInfoSecTypeWrongWireType", blank<InstrumentInfo>(), "12 01 41", "12 01 41"},
      {"TickFlagWrongWireType", blank<Tick>(), "72 00 70 01", "70 01 72 00"},
      {"TickLaterSymbolWins", blank<Tick>(), "0A 01 61 0A 01 62", "0A 01 62"},
      {"TickTimesMerge", blank<Tick>(), "6A 02 08 01 6A 02 10 02", "6A 04 08 01 10 02"},
      {"TicksConcatenatedAppend", blank<Ticks>(), "0A 03 0A 01 61 0A 03 0A 01 62",
       "0A 03 0A 01 61 0A 03 0A 01 62"},
      {"ConstituentSameKeyLastWins", blank<Constituent>(),
       "0A 08 0A 01 41 15 00 00 80 3F 0A 08 0A 01 41 15 00 00 00 40", "0A 08 0A 01 41 15 00 00 00 40"},
      {"ConstituentBareEntry", blank<Constituent>(), "0A 00", "0A 07 0A 00 15 00 00 00 00"},
      {"ExchangeUnknownFieldKept", blank<ExchangeTradeTimeSection>(), "38 05 20 01", "20 01 38 05"},
      {"BenchmarkReturnUnknownFieldKept", blank<GetBenchmarkReturnRsp>(), "0A 07 18 01 0D 00 00 80 3F",
       "0A 07 0D 00 00 80 3F 18 01"},
  };
  // Built once and reused, like the wire tables.
  return rows;
}

// Fixture for the read-and-write-back rows.
class MarketWireReparse : public ::testing::TestWithParam<ReadCase> {};

// All checking lives in vexotest::expect_reads_back.
TEST_P(MarketWireReparse, WritesBackCanonicalBytes) { vexotest::expect_reads_back(GetParam()); }

// Reuses the same naming callback as the wire tables.
INSTANTIATE_TEST_SUITE_P(Market, MarketWireReparse, ::testing::ValuesIn(reparse_table()), kCaseName);

// Unpacked and packed records of the same repeated field are both accepted, and their values are
// appended in the order they arrive.
TEST(MarketWireParse, QueueVolumesKeepWireOrder) {
  L2OrderQueue q;
  // Two unpacked values (tag 38, one each) followed by one packed record (tag 3A) holding 7 and 8.
  ASSERT_TRUE(q.ParseFromString(unhex("38 05 38 06 3A 02 07 08")));
  // Copied into a std::vector so the whole sequence compares in one check.
  EXPECT_EQ(std::vector<int>(q.queue_volumes().begin(), q.queue_volumes().end()), (std::vector<int>{5, 6, 7, 8}));
}

// An absent sub-record reports has_ as false, yet its accessor still returns an empty default
// instance, so reading through it is allowed.
TEST(MarketWireParse, AbsentSubRecordsReadAsEmpty) {
  ExchangeTradeTimeSection e;
  // Carries only crossday = true.
  ASSERT_TRUE(e.ParseFromString(unhex("20 01")));
  // Presence is tracked apart from the value, so an absent sub-record is not the same as a present
  // empty one.
  EXPECT_FALSE(e.has_defaults());
  EXPECT_EQ(e.defaults().secids_size(), 0);

  // A reply element holding only its ratio.
  GetBenchmarkReturnRsp_BenchmarkReturn r;
  ASSERT_TRUE(r.ParseFromString(unhex("0D 00 00 80 3F")));
  // created_at was never on the wire, so it reads as absent with seconds and nanos both 0.
  EXPECT_FALSE(r.has_created_at());
  EXPECT_EQ(r.created_at().seconds(), 0);
  EXPECT_EQ(r.created_at().nanos(), 0);
}

// A text field holding bytes that are not UTF-8: written unchanged with a
// report naming the field, and refused when read.
struct BadTextCase {
  // Full field name as given in the .proto, looked up with FindFieldByName, e.g.
  // data.api.Tick.symbol.
  const char* field;  // full name of the field
  // The bytes of a message holding only that field, set to the single byte FF.
  const char* expected_hex;
};

// Makes gtest print a failing case by its field name.
void PrintTo(const BadTextCase& c, std::ostream* os) { *os << c.field; }

// Fixture for the invalid UTF-8 rows.
class MarketWireBadText : public ::testing::TestWithParam<BadTextCase> {};

// Checks, for one text field at a time, that a message carrying invalid UTF-8 is written to the
// expected bytes but refused when read.
TEST_P(MarketWireBadText, WrittenWithReportButRefusedWhenRead) {
  // A null result means the name in the table matches no field; ASSERT stops the case there.
  const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(GetParam().field);
  ASSERT_NE(f, nullptr) << GetParam().field;
  // The lone byte 0xFF never occurs in valid UTF-8, so any text field holding it is invalid
  // however it is read.
  vexotest::expect_bad_text_rejected(*vexotest::message_with_text(*f, std::string("\xFF", 1)),
                                     GetParam().expected_hex, GetParam().field);
}

// The names use the .proto spelling, such as secIds and initializeAt, though the C++ setters are
// lower case; quote_unit is field 22, so its tag takes two bytes (B2 01).
INSTANTIATE_TEST_SUITE_P(
    Market, MarketWireBadText,
    ::testing::Values(BadTextCase{"data.api.InstrumentInfo.sec_name", "2A 01 FF"},
                      BadTextCase{"data.api.InstrumentInfo.quote_unit", "B2 01 01 FF"},
                      BadTextCase{"data.api.Instrument.symbol", "0A 01 FF"},
                      BadTextCase{"data.api.Tick.symbol", "0A 01 FF"},
                      BadTextCase{"data.api.Bar.frequency", "12 01 FF"},
                      BadTextCase{"data.api.L2OrderBook.symbol", "0A 01 FF"},
                      BadTextCase{"data.api.L2OrderQueue.side", "12 01 FF"},
                      BadTextCase{"data.api.L2Order.order_type", "32 01 FF"},
                      BadTextCase{"data.api.L2Transaction.exec_type", "32 01 FF"},
                      BadTextCase{"data.api.VarietyInfo.option_type", "4A 01 FF"},
                      BadTextCase{"data.api.Dividend.symbol", "0A 01 FF"},
                      BadTextCase{"data.api.ContinuousContract.symbol", "0A 01 FF"},
                      BadTextCase{"data.api.TradeTimeSection.secIds", "0A 01 FF"},
                      BadTextCase{"data.api.TradeTimeSection.sections", "12 01 FF"},
                      BadTextCase{"data.api.TradeTimeSection.auctions", "1A 01 FF"},
                      BadTextCase{"data.api.ExchangeTradeTimeSection.exchange", "0A 01 FF"},
                      BadTextCase{"data.api.ExchangeTradeTimeSection.initializeAt", "2A 01 FF"},
                      BadTextCase{"data.api.ExchangeTradeTimeSection.settlementAt", "32 01 FF"},
                      BadTextCase{"history.api.GetCurrentTicksReq.fields", "12 01 FF"},
                      BadTextCase{"history.api.GetHistoryTicksReq.fill_missing", "32 01 FF"},
                      BadTextCase{"history.api.GetHistoryBarsReq.frequency", "12 01 FF"},
                      BadTextCase{"history.api.GetHistoryTicksNReq.end_time", "1A 01 FF"},
                      BadTextCase{"history.api.GetHistoryBarsNReq.adjust_end_time", "4A 01 FF"},
                      BadTextCase{"history.api.GetBenchmarkReturnReq.symbol", "0A 01 FF"}),
    [](const auto& info) {
      // Turns the dotted field name into a test name, e.g. data.api.Tick.symbol becomes
      // data_api_Tick_symbol, since dots are not allowed in gtest names.
      std::string name(info.param.field);
      // Every dot is replaced; the names contain no other characters that gtest rejects.
      for (char& c : name)
        if (c == '.') c = '_';
      return name;
    });

// Input that must not parse; where a text is to blame, the report names it.
TEST(MarketWireParse, BadInputFailsTheWholeRecord) {
  // Each row gives a label, an empty message, the input and the field the report must name, or
  // nullptr where no text is to blame; e.g. 0A 05 62 03 2A 01 FF buries a bad sec_name two records
  // deep, and 3A 05 01 02 claims five packed bytes where only two follow.
  const std::vector<RefusedCase> rows = {
      {"bad map key", blank<Constituent>(), "0A 08 0A 01 FF 15 00 00 80 3F",
       "data.api.Constituent.ConstituentsEntry.key"},
      {"bad tick in a list", blank<Ticks>(), "0A 03 0A 01 FF", "data.api.Tick.symbol"},
      {"bad info inside an instrument list", blank<Instruments>(), "0A 05 62 03 2A 01 FF",
       "data.api.InstrumentInfo.sec_name"},
      {"bad default sections", blank<ExchangeTradeTimeSection>(), "12 03 0A 01 FF",
       "data.api.TradeTimeSection.secIds"},
      {"bad specific auction", blank<ExchangeTradeTimeSection>(), "1A 03 1A 01 FF",
       "data.api.TradeTimeSection.auctions"},
      {"packed volumes past the end", blank<L2OrderQueue>(), "3A 05 01 02", nullptr},
      {"truncated double", blank<InstrumentInfo>(), "B9 01 00 00", nullptr},
      {"truncated float", blank<GetBenchmarkReturnRsp_BenchmarkReturn>(), "0D 00 00", nullptr},
  };
  // Each row is checked on its own, so a failure reports the row's label.
  for (const auto& row : rows) vexotest::expect_refused(row);
}

// For each enum, the values IsValid must accept and those it must reject: 0 to 8 and 9 or -1 for
// SecurityType, 0 and 1 and 2 or -1 for Tick.Flag.
TEST(MarketWireEnums, IsValidMatchesDeclaredValues) {
  // Each entry holds the IsValid function, the name used in reports, the accepted values and the
  // rejected values.
  vexotest::expect_enum_validity({
      {SecurityType_IsValid, "SecurityType", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {9, -1}},
      {Tick_Flag_IsValid, "Tick.Flag", {0, 1}, {2, -1}},
  });
  // The names travel in text formats, so a misspelling is a format change.
  EXPECT_EQ(SecurityType_Name(SecurityType_Bond_Convertible), "SecurityType_Bond_Convertible");
  // The number is what the binary format carries, so renumbering would change what every reader
  // decodes.
  EXPECT_EQ(SecurityType_Bond_Convertible, 8);
  // Pins a value in the middle of the range as well as the highest one.
  EXPECT_EQ(SecurityType_Credit, 6);
  // The nested enum is checked through its class-scoped name.
  EXPECT_EQ(Tick::Flag_AfterHourTrading, 1);
  // The nested enum's name keeps its Flag_ prefix and has no Tick_ prefix.
  EXPECT_EQ(Tick_Flag_Name(Tick::Flag_AfterHourTrading), "Flag_AfterHourTrading");
}

}  // namespace
