// Wire bytes of the fundamental data service's messages: what its server
// reads, byte for byte, and what a parse of its answers keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "fundamental.service.pb.h"
#include "wire_util.h"

namespace {

using vexotest::BadTextCase;
using vexotest::blank;
using vexotest::make;
using vexotest::ReadCase;
using vexotest::RefusedCase;
using vexotest::WireCase;
using namespace fundamental::api;

// ---------------------------------------------------------------------------
// Serializing: every field under its own number, in number order. The
// "EveryField" rows give each field a distinct value, so two fields trading
// numbers shows.

const std::vector<WireCase>& wire_table() {
  // Each row names a message, builds it with make, and gives its expected wire bytes as spaced
  // hex. Every tag byte is the field number times eight plus the wire type: 0 for varints, 1 for
  // 8-byte values, 2 for length-prefixed data, 5 for 4-byte values. So 0A is number 1 as text and
  // 40 is number 8 as a varint; a text's tag is followed by its length and then its bytes.
  static const std::vector<WireCase> rows = {
      // Fundamentals
      {"FundamentalsReqEveryField",
       make<GetFundamentalsReq>([](GetFundamentalsReq& r) {
         r.set_table("t");
         r.set_fields("f");
         r.set_filter("x");
         r.set_symbols("s");
         r.set_start_date("a");
         r.set_end_date("b");
         r.set_order_by("o");
         // limit is number 8, written 40 01. The next row's -1 is sign-extended to 64 bits, so its
         // varint takes ten bytes: nine FF and a final 01.
         r.set_limit(1);
       }),
       "0A 01 74 12 01 66 1A 01 78 22 01 73 2A 01 61 32 01 62 3A 01 6F 40 01"},
      {"FundamentalsReqNegativeLimit", make<GetFundamentalsReq>([](GetFundamentalsReq& r) { r.set_limit(-1); }),
       "40 FF FF FF FF FF FF FF FF FF 01"},
      // No start_date: end_date, order_by and count sit one number lower.
      {"FundamentalsNReqEveryField",
       make<GetFundamentalsNReq>([](GetFundamentalsNReq& r) {
         r.set_table("t");
         r.set_fields("f");
         r.set_filter("x");
         r.set_symbols("s");
         r.set_end_date("b");
         r.set_order_by("o");
         // 300 needs two varint bytes: its low seven bits 0101100 with the continuation bit make
         // AC, and 300 shifted right by seven leaves 02. count is number 7, tag 38.
         r.set_count(300);
       }),
       "0A 01 74 12 01 66 1A 01 78 22 01 73 2A 01 62 32 01 6F 38 AC 02"},
      {"FundamentalsRspOneEmptyRecord", make<GetFundamentalsRsp>([](GetFundamentalsRsp& r) { r.add_data(); }),
       "0A 00"},
      // Map entries always carry key and value; the value is a 4-byte float.
      {"FundamentalEmptyKeyZeroValue",
       make<GetFundamentalsRsp_Fundamental>([](GetFundamentalsRsp_Fundamental& f) { (*f.mutable_fields())[""] = 0; }),
       "12 07 0A 00 15 00 00 00 00"},
      {"FundamentalEveryField",
       make<GetFundamentalsRsp_Fundamental>([](GetFundamentalsRsp_Fundamental& f) {
         // The map entry is eight bytes long: key 0A 01 61, then 15, the 4-byte tag of number 2,
         // and 1.0f as little-endian 00 00 80 3F.
         f.set_symbol("s");
         (*f.mutable_fields())["a"] = 1.0f;
         // Only touched, pub_date is still written as number 3 with length 00, a sub-message
         // present with nothing in it.
         f.mutable_pub_date();
         // end_date holds seconds 1, so it is 22 02 followed by the timestamp's own 08 01.
         f.mutable_end_date()->set_seconds(1);
       }),
       "0A 01 73 12 08 0A 01 61 15 00 00 80 3F 1A 00 22 02 08 01"},

      // Sector, industry, concept
      {"SectorReqCode", make<GetSectorReq>([](GetSectorReq& r) { r.set_code("a"); }), "0A 01 61"},
      {"IndustryReqCode", make<GetIndustryReq>([](GetIndustryReq& r) { r.set_code("a"); }), "0A 01 61"},
      {"ConceptReqCode", make<GetConceptReq>([](GetConceptReq& r) { r.set_code("a"); }), "0A 01 61"},
      {"SectorRspSymbols",
       make<GetSectorRsp>([](GetSectorRsp& r) {
         r.add_symbols("");
         // An empty symbol in a repeated text is still written, as 0A 00, and keeps its place.
         r.add_symbols("b");
       }),
       "0A 00 0A 01 62"},
      {"IndustryRspSymbols",
       make<GetIndustryRsp>([](GetIndustryRsp& r) {
         r.add_symbols("");
         // The industry and concept answers expect exactly the sector answer's bytes.
         r.add_symbols("b");
       }),
       "0A 00 0A 01 62"},
      {"ConceptRspSymbols",
       make<GetConceptRsp>([](GetConceptRsp& r) {
         r.add_symbols("");
         r.add_symbols("b");
       }),
       "0A 00 0A 01 62"},

      // Instruments and reference data
      {"InstrumentInfosReqEveryField",
       make<GetInstrumentInfosReq>([](GetInstrumentInfosReq& r) {
         r.set_symbols("a");
         r.set_exchanges("b");
         r.set_sec_types("c");
         r.set_names("d");
         r.set_fields("f");
         // if_modified_since is present but empty, 32 00; tradable_on_date carries one second, 3A
         // 02 08 01.
         r.mutable_if_modified_since();
         r.mutable_tradable_on_date()->set_seconds(1);
       }),
       "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 01 66 32 00 3A 02 08 01"},
      {"FuzzyMatchReqEveryField",
       make<GetFuzzyMatchInstrumentInfosReq>([](GetFuzzyMatchInstrumentInfosReq& r) {
         r.set_fuzzy_match_field("z");
         // count is number 2, tag 10; -1 takes ten bytes here as well, and the next row shows 300
         // as 10 AC 02.
         r.set_count(-1);
         r.set_filter("x");
       }),
       "0A 01 7A 10 FF FF FF FF FF FF FF FF FF 01 1A 01 78"},
      {"FuzzyMatchReqCount300",
       make<GetFuzzyMatchInstrumentInfosReq>([](GetFuzzyMatchInstrumentInfosReq& r) { r.set_count(300); }),
       "10 AC 02"},
      {"InstrumentsReqSkipStOnly", make<GetInstrumentsReq>([](GetInstrumentsReq& r) { r.set_skip_st(true); }),
       "30 01"},
      {"InstrumentsReqEveryField",
       make<GetInstrumentsReq>([](GetInstrumentsReq& r) {
         r.set_symbols("a");
         r.set_exchanges("b");
         r.set_sec_types("c");
         r.set_names("d");
         // These two booleans are numbers 5 and 6, 28 01 and 30 01; the row before shows skip_st
         // alone, with every false field left out.
         r.set_skip_suspended(true);
         r.set_skip_st(true);
         // Unlike in the instrument-info request, fields here is number 7 and the two timestamps
         // are 8 and 9, tags 42 and 4A.
         r.set_fields("f");
         r.mutable_if_modified_since();
         r.mutable_tradable_on_date()->set_seconds(1);
       }),
       "0A 01 61 12 01 62 1A 01 63 22 01 64 28 01 30 01 3A 01 66 42 00 4A 02 08 01"},
      {"HistoryInstrumentsReqEveryField",
       make<GetHistoryInstrumentsReq>([](GetHistoryInstrumentsReq& r) {
         r.set_symbols("a");
         r.set_fields("f");
         r.set_start_date("s");
         r.set_end_date("e");
       }),
       "0A 01 61 12 01 66 1A 01 73 22 01 65"},
      {"ConstituentsReqEveryField",
       make<GetConstituentsReq>([](GetConstituentsReq& r) {
         // Same four-text layout as the request above, with index at number 1, so both rows expect
         // the same tags.
         r.set_index("i");
         r.set_fields("f");
         r.set_start_date("s");
         r.set_end_date("e");
       }),
       "0A 01 69 12 01 66 1A 01 73 22 01 65"},
      {"DividendsReqEveryField",
       make<GetDividendsReq>([](GetDividendsReq& r) {
         r.set_symbol("a");
         r.set_start_date("s");
         r.set_end_date("e");
       }),
       "0A 01 61 12 01 73 1A 01 65"},
      {"DividendsSnapshotReqEveryField",
       make<GetDividendsSnapshotReq>([](GetDividendsSnapshotReq& r) {
         // The repeated symbols come first under number 1, the empty one included, before date at
         // 2 and end_date at 3.
         r.add_symbols("");
         r.add_symbols("b");
         r.set_date("d");
         r.set_end_date("e");
       }),
       "0A 00 0A 01 62 12 01 64 1A 01 65"},
      {"ContinuousContractsReqEveryField",
       make<GetContinuousContractsReq>([](GetContinuousContractsReq& r) {
         r.set_csymbol("c");
         r.set_start_date("s");
         r.set_end_date("e");
       }),
       "0A 01 63 12 01 73 1A 01 65"},
      {"VarietyInfosReqEveryField",
       make<GetVarietyInfosReq>([](GetVarietyInfosReq& r) {
         r.add_variety_names("v");
         // The order of the repeated names is kept, with the empty one after "v"; fields is a
         // repeated text of its own at number 2.
         r.add_variety_names("");
         r.add_fields("f");
       }),
       "0A 01 76 0A 00 12 01 66"},

      // Option symbols
      {"OptionSymbolsByExchangeReqEveryField",
       make<GetOptionSymbolsByExchangeReq>([](GetOptionSymbolsByExchangeReq& r) {
         r.set_exchange("e");
         r.set_trade_date("d");
         r.set_call_or_put("c");
       }),
       "0A 01 65 12 01 64 1A 01 63"},
      {"OptionSymbolsByExchangeRspSymbols",
       make<GetOptionSymbolsByExchangeRsp>([](GetOptionSymbolsByExchangeRsp& r) {
         r.add_symbols("a");
         // A trailing empty symbol is written too, so a reader sees two symbols, not one.
         r.add_symbols("");
       }),
       "0A 01 61 0A 00"},
      {"OptionSymbolsByInAtOutRspSymbols",
       make<GetOptionSymbolsByInAtOutRsp>([](GetOptionSymbolsByInAtOutRsp& r) {
         r.add_symbols("a");
         r.add_symbols("");
       }),
       "0A 01 61 0A 00"},
      // Set last field first: the wire order is the number order all the same.
      {"OptionSymbolsByInAtOutReqEveryField",
       make<GetOptionSymbolsByInAtOutReq>([](GetOptionSymbolsByInAtOutReq& r) {
         r.set_price_type("p");
         // price is number 6 with the 8-byte tag 31; 1.5 is the double 3FF8000000000000, written
         // low byte first.
         r.set_price(1.5);
         r.set_in_at_out("i");
         r.set_call_or_put("c");
         // execute_month is number 3 as a varint, 18 06.
         r.set_execute_month(6);
         r.set_trade_time("t");
         // In the rows after, a NaN price is still written because it is not zero, and a month of
         // -1 takes the usual ten bytes.
         r.set_underlying_symbol("u");
       }),
       "0A 01 75 12 01 74 18 06 22 01 63 2A 01 69 31 00 00 00 00 00 00 F8 3F 3A 01 70"},
      {"OptionSymbolsByInAtOutReqNaNPrice",
       make<GetOptionSymbolsByInAtOutReq>([](GetOptionSymbolsByInAtOutReq& r) { r.set_price(std::nan("")); }),
       "31 00 00 00 00 00 00 F8 7F"},
      {"OptionSymbolsByInAtOutReqNegativeMonth",
       make<GetOptionSymbolsByInAtOutReq>([](GetOptionSymbolsByInAtOutReq& r) { r.set_execute_month(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},

      // Trading calendar and trading times
      {"TradingDatesReqEveryField",
       make<GetTradingDatesReq>([](GetTradingDatesReq& r) {
         r.set_exchange("x");
         r.set_start_date("s");
         r.set_end_date("e");
       }),
       "0A 01 78 12 01 73 1A 01 65"},
      {"TradingDatesRspOneDate",
       make<GetTradingDatesRsp>([](GetTradingDatesRsp& r) { r.add_dates()->set_seconds(1); }), "0A 02 08 01"},
      {"TradingDatesRspTwoZeroDates",
       make<GetTradingDatesRsp>([](GetTradingDatesRsp& r) {
         // Two untouched timestamps are each written as 0A 00, so the answer still holds two
         // dates.
         r.add_dates();
         r.add_dates();
       }),
       "0A 00 0A 00"},
      {"TradingTimesReqEmpty", make<GetTradingTimesReq>([](GetTradingTimesReq&) {}), ""},
      {"TradingTimesRspOneEmptySection", make<GetTradingTimesRsp>([](GetTradingTimesRsp& r) { r.add_data(); }),
       "0A 00"},
      {"TradingTimesExtReqEveryField",
       make<GetTradingTimesExtReq>([](GetTradingTimesExtReq& r) {
         // The row above shows an empty request writing no bytes; here symbols sit at number 1 and
         // variety_names at 2.
         r.add_symbols("");
         r.add_symbols("A");
         r.add_variety_names("v");
       }),
       "0A 00 0A 01 41 12 01 76"},
      {"TradingTimesExtRspEveryField",
       make<GetTradingTimesExtRsp>([](GetTradingTimesExtRsp& r) {
         auto* tte = r.add_data();
         tte->set_symbol("s");
         tte->set_variety_name("v");
         tte->add_sections("a");
         // The one list element holds four 3-byte texts, hence its length 0C, twelve.
         tte->add_auctions("b");
       }),
       "0A 0C 0A 01 73 12 01 76 1A 01 61 22 01 62"},
      {"PreviousTradingDateReqEveryField",
       make<GetPreviousTradingDateReq>([](GetPreviousTradingDateReq& r) {
         r.set_exchange("x");
         r.set_date("d");
       }),
       "0A 01 78 12 01 64"},
      {"NextTradingDateReqEveryField",
       make<GetNextTradingDateReq>([](GetNextTradingDateReq& r) {
         r.set_exchange("x");
         // Previous and next trading-date requests expect identical bytes; their answers below
         // write a date that was only touched as 0A 00.
         r.set_date("d");
       }),
       "0A 01 78 12 01 64"},
      {"PreviousTradingDateRspZeroDate",
       make<GetPreviousTradingDateRsp>([](GetPreviousTradingDateRsp& r) { r.mutable_date(); }), "0A 00"},
      {"NextTradingDateRspZeroDate", make<GetNextTradingDateRsp>([](GetNextTradingDateRsp& r) { r.mutable_date(); }),
       "0A 00"},

      // Option expiry dates and exercise prices
      {"OptionDelistedDatesReqEveryField",
       make<GetOptionDelistedDatesReq>([](GetOptionDelistedDatesReq& r) {
         r.set_underlying_symbol("u");
         r.set_trade_date("d");
         // execute_month is number 3 here as well, and -1 again takes ten bytes.
         r.set_execute_month(-1);
       }),
       "0A 01 75 12 01 64 18 FF FF FF FF FF FF FF FF FF 01"},
      {"OptionDelistedDatesRspTwoZeroDates",
       make<GetOptionDelistedDatesRsp>([](GetOptionDelistedDatesRsp& r) {
         r.add_delisted_date();
         // Each added delisted date is written as 0A 00 even with nothing set in it.
         r.add_delisted_date();
       }),
       "0A 00 0A 00"},
      {"OptionExercisePricesReqEveryField",
       make<GetOptionExercisePricesReq>([](GetOptionExercisePricesReq& r) {
         r.set_underlying_symbol("u");
         r.set_trade_date("d");
         r.set_execute_month(6);
         // adjust_flag is text at number 4, tag 22.
         r.set_adjust_flag("f");
       }),
       "0A 01 75 12 01 64 18 06 22 01 66"},
      // Packed doubles: one record, eight bytes a value, zero, -0.0 and NaN as they are.
      {"OptionExercisePricesRspTwoPrices",
       make<GetOptionExercisePricesRsp>([](GetOptionExercisePricesRsp& r) {
         r.add_exercise_prices(1.5);
         // Packed: one tag 0A with length 10, sixteen bytes, for two doubles; 2.0 is
         // 4000000000000000, low byte first. In the next row a single 0.0 is still written as a
         // list element, with length 08.
         r.add_exercise_prices(2.0);
       }),
       "0A 10 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 40"},
      {"OptionExercisePricesRspZero",
       make<GetOptionExercisePricesRsp>([](GetOptionExercisePricesRsp& r) { r.add_exercise_prices(0.0); }),
       "0A 08 00 00 00 00 00 00 00 00"},
      {"OptionExercisePricesRspNegativeZeroAndNaN",
       make<GetOptionExercisePricesRsp>([](GetOptionExercisePricesRsp& r) {
         r.add_exercise_prices(-0.0);
         // -0.0 differs from 0.0 only in its sign bit, the last byte 80.
         r.add_exercise_prices(std::nan(""));
       }),
       "0A 10 00 00 00 00 00 00 00 80 00 00 00 00 00 00 F8 7F"},
  };
  return rows;
}

// One test instance per row of wire_table, handed to expect_wire_bytes.
class WireBytes : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireBytes, SerializesAndReadsBack) { vexotest::expect_wire_bytes(GetParam()); }

// Each row's printed form becomes its test name, so gtest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fundamental, WireBytes, ::testing::ValuesIn(wire_table()),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Parsing: what a parse keeps, shown by writing it out again.

const std::vector<ReadCase>& read_table() {
  // Each row gives a blank message, the bytes to parse, and the bytes it must write afterwards.
  // Data that matches no declared number and wire type is written after the known fields. In the
  // first row, 42 00 is number 8 as length-prefixed data, but limit is a varint, so it ends up
  // after order_by's 3A 01 6F. 50 01 is number 10, which is not declared; 08 01 is number 1 as a
  // varint where dates is a sub-message.
  static const std::vector<ReadCase> rows = {
      // A declared number under a foreign wire type is kept aside, not taken.
      {"FundamentalsReqLimitAsText", blank<GetFundamentalsReq>(), "42 00 3A 01 6F", "3A 01 6F 42 00"},
      {"SectorReqCodeAsVarint", blank<GetSectorReq>(), "08 01", "08 01"},
      {"InstrumentsReqSkipSuspendedAsText", blank<GetInstrumentsReq>(), "2A 00 0A 01 61", "0A 01 61 2A 00"},
      {"InstrumentsReqUndeclaredField", blank<GetInstrumentsReq>(), "50 01 0A 01 61", "0A 01 61 50 01"},
      {"TradingDatesRspVarintUnderDates", blank<GetTradingDatesRsp>(), "08 01 0A 00", "0A 00 08 01"},
      {"TradingTimesReqKeepsWhatItCarries", blank<GetTradingTimesReq>(), "0A 01 61", "0A 01 61"},
      // Map entries: the last record of a key wins; a missing key is the empty key.
      {"FundamentalDuplicateKeyLastWins", blank<GetFundamentalsRsp_Fundamental>(),
       "12 08 0A 01 61 15 00 00 80 3F 12 08 0A 01 61 15 00 00 00 40", "12 08 0A 01 61 15 00 00 00 40"},
      {"FundamentalEntryWithoutKey", blank<GetFundamentalsRsp_Fundamental>(), "12 05 15 00 00 80 3F",
       "12 07 0A 00 15 00 00 80 3F"},
      // One unpacked value then a packed record: both appended, written packed.
      {"ExercisePricesUnpackedThenPacked", blank<GetOptionExercisePricesRsp>(),
       "09 00 00 00 00 00 00 F8 3F 0A 08 00 00 00 00 00 00 00 40",
       "0A 10 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 40"},
      // The three symbol answers share one wire form.
      {"ConceptRspFromSectorBytes", blank<GetConceptRsp>(), "0A 00 0A 01 62", "0A 00 0A 01 62"},
      {"InAtOutRspFromExchangeBytes", blank<GetOptionSymbolsByInAtOutRsp>(), "0A 01 61 0A 00", "0A 01 61 0A 00"},
  };
  // In the map rows above, the second entry's value 00 00 00 40, 2.0f, replaces the first's. An
  // entry of length 05 holding only its value is written back with an explicit empty key, 0A 00,
  // so its length becomes 07. 09 is number 1 as a single unpacked double, and it joins the packed
  // record after it in one list of two.
  return rows;
}

class ReadBack : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBack, KeepsWhatItReads) { vexotest::expect_reads_back(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fundamental, ReadBack, ::testing::ValuesIn(read_table()),
                         ::testing::PrintToStringParamName());

// Inputs that must fail as a whole.
TEST(MalformedInput, Fails) {
  // 0A 0C announces a packed record twelve bytes long, one and a half doubles; 31 announces an
  // 8-byte price, but only four bytes follow.
  const std::vector<RefusedCase> rows = {
      // Twelve bytes are not a whole number of doubles.
      {"PackedPricesOfTwelveBytes", blank<GetOptionExercisePricesRsp>(),
       "0A 0C 00 00 00 00 00 00 F8 3F 00 00 00 00", nullptr},
      {"PriceCutShort", blank<GetOptionSymbolsByInAtOutReq>(), "31 00 00 00 00", nullptr},
  };
  for (const auto& row : rows) vexotest::expect_refused(row);
}

// ---------------------------------------------------------------------------
// Text fields: not UTF-8 is written unchanged with a report naming the
// field, and fails the whole parse with the same report.

// Plain text fields of the schema, by full name (map keys apart).
const std::vector<std::string>& text_fields() {
  // Every plain text field by full proto name; each is checked by the next test, and the one after
  // compares this list with the schema.
  static const std::vector<std::string> names = {
      "fundamental.api.GetFundamentalsReq.table",
      "fundamental.api.GetFundamentalsReq.fields",
      "fundamental.api.GetFundamentalsReq.filter",
      "fundamental.api.GetFundamentalsReq.symbols",
      "fundamental.api.GetFundamentalsReq.start_date",
      "fundamental.api.GetFundamentalsReq.end_date",
      "fundamental.api.GetFundamentalsReq.order_by",
      "fundamental.api.GetFundamentalsNReq.table",
      "fundamental.api.GetFundamentalsNReq.fields",
      "fundamental.api.GetFundamentalsNReq.filter",
      "fundamental.api.GetFundamentalsNReq.symbols",
      "fundamental.api.GetFundamentalsNReq.end_date",
      "fundamental.api.GetFundamentalsNReq.order_by",
      "fundamental.api.GetFundamentalsRsp.Fundamental.symbol",
      "fundamental.api.GetInstrumentInfosReq.symbols",
      "fundamental.api.GetInstrumentInfosReq.exchanges",
      "fundamental.api.GetInstrumentInfosReq.sec_types",
      "fundamental.api.GetInstrumentInfosReq.names",
      "fundamental.api.GetInstrumentInfosReq.fields",
      "fundamental.api.GetFuzzyMatchInstrumentInfosReq.fuzzy_match_field",
      "fundamental.api.GetFuzzyMatchInstrumentInfosReq.filter",
      "fundamental.api.GetInstrumentsReq.symbols",
      "fundamental.api.GetInstrumentsReq.exchanges",
      "fundamental.api.GetInstrumentsReq.sec_types",
      "fundamental.api.GetInstrumentsReq.names",
      "fundamental.api.GetInstrumentsReq.fields",
      "fundamental.api.GetHistoryInstrumentsReq.symbols",
      "fundamental.api.GetHistoryInstrumentsReq.fields",
      "fundamental.api.GetHistoryInstrumentsReq.start_date",
      "fundamental.api.GetHistoryInstrumentsReq.end_date",
      "fundamental.api.GetConstituentsReq.index",
      "fundamental.api.GetConstituentsReq.fields",
      "fundamental.api.GetConstituentsReq.start_date",
      "fundamental.api.GetConstituentsReq.end_date",
      "fundamental.api.GetSectorReq.code",
      "fundamental.api.GetSectorRsp.symbols",
      "fundamental.api.GetIndustryReq.code",
      "fundamental.api.GetIndustryRsp.symbols",
      "fundamental.api.GetConceptReq.code",
      "fundamental.api.GetConceptRsp.symbols",
      "fundamental.api.GetTradingDatesReq.exchange",
      "fundamental.api.GetTradingDatesReq.start_date",
      "fundamental.api.GetTradingDatesReq.end_date",
      "fundamental.api.GetTradingTimesExtReq.symbols",
      "fundamental.api.GetTradingTimesExtReq.variety_names",
      "fundamental.api.GetTradingTimesExtRsp.TTE.symbol",
      "fundamental.api.GetTradingTimesExtRsp.TTE.variety_name",
      "fundamental.api.GetTradingTimesExtRsp.TTE.sections",
      "fundamental.api.GetTradingTimesExtRsp.TTE.auctions",
      "fundamental.api.GetPreviousTradingDateReq.exchange",
      "fundamental.api.GetPreviousTradingDateReq.date",
      "fundamental.api.GetNextTradingDateReq.exchange",
      "fundamental.api.GetNextTradingDateReq.date",
      "fundamental.api.GetDividendsReq.symbol",
      "fundamental.api.GetDividendsReq.start_date",
      "fundamental.api.GetDividendsReq.end_date",
      "fundamental.api.GetDividendsSnapshotReq.symbols",
      "fundamental.api.GetDividendsSnapshotReq.date",
      "fundamental.api.GetDividendsSnapshotReq.end_date",
      "fundamental.api.GetContinuousContractsReq.csymbol",
      "fundamental.api.GetContinuousContractsReq.start_date",
      "fundamental.api.GetContinuousContractsReq.end_date",
      "fundamental.api.GetVarietyInfosReq.variety_names",
      "fundamental.api.GetVarietyInfosReq.fields",
      "fundamental.api.GetOptionSymbolsByExchangeReq.exchange",
      "fundamental.api.GetOptionSymbolsByExchangeReq.trade_date",
      "fundamental.api.GetOptionSymbolsByExchangeReq.call_or_put",
      "fundamental.api.GetOptionSymbolsByExchangeRsp.symbols",
      "fundamental.api.GetOptionSymbolsByInAtOutReq.underlying_symbol",
      "fundamental.api.GetOptionSymbolsByInAtOutReq.trade_time",
      "fundamental.api.GetOptionSymbolsByInAtOutReq.call_or_put",
      "fundamental.api.GetOptionSymbolsByInAtOutReq.in_at_out",
      "fundamental.api.GetOptionSymbolsByInAtOutReq.price_type",
      "fundamental.api.GetOptionSymbolsByInAtOutRsp.symbols",
      "fundamental.api.GetOptionDelistedDatesReq.underlying_symbol",
      "fundamental.api.GetOptionDelistedDatesReq.trade_date",
      "fundamental.api.GetOptionExercisePricesReq.underlying_symbol",
      "fundamental.api.GetOptionExercisePricesReq.trade_date",
      "fundamental.api.GetOptionExercisePricesReq.adjust_flag",
  };
  return names;
}

// Written as its tag, length 01 and FF.
TEST(TextFields, EachIsCheckedUnderItsFullName) {
  // A single 0xFF byte, which never appears in valid UTF-8.
  for (const auto& name : text_fields()) vexotest::expect_text_field_checked(name, std::string("\xFF", 1));
}

// No other field of the schema is a checked text.
TEST(TextFields, NoOtherFieldIsAText) {
  // Set equality: a text field added to the schema but not to text_fields, or listed here but no
  // longer declared, fails this test.
  std::set<std::string> expected(text_fields().begin(), text_fields().end());
  // The map key is a checked text too but is left out of text_fields; bad_text_table covers it.
  expected.insert("fundamental.api.GetFundamentalsRsp.Fundamental.FieldsEntry.key");
  EXPECT_EQ(vexotest::declared_text_fields({"fundamental.service.proto"}), expected);
}

// Map keys, and texts inside a list element, spoil the message that holds them.
const std::vector<BadTextCase>& bad_text_table() {
  // Each row pairs a field's full name with a message holding FF there and its expected bytes. In
  // FundamentalFieldKey the entry is eight bytes long: key 0A 01 FF, then 15 and four zero bytes.
  // In the other two rows the bad text sits inside a 3-byte list element 0A 03, as 0A 01 FF for
  // symbol and as 1A 01 FF for sections at number 3.
  static const std::vector<BadTextCase> rows = {
      {"fundamental.api.GetFundamentalsRsp.Fundamental.FieldsEntry.key",
       {"FundamentalFieldKey",
        make<GetFundamentalsRsp_Fundamental>([](GetFundamentalsRsp_Fundamental& f) {
          (*f.mutable_fields())["\xFF"] = 0;
        }),
        "12 08 0A 01 FF 15 00 00 00 00"}},
      {"fundamental.api.GetFundamentalsRsp.Fundamental.symbol",
       {"FundamentalSymbolInResponse",
        make<GetFundamentalsRsp>([](GetFundamentalsRsp& r) { r.add_data()->set_symbol("\xFF"); }),
        "0A 03 0A 01 FF"}},
      {"fundamental.api.GetTradingTimesExtRsp.TTE.sections",
       {"TradingTimeSectionInResponse",
        make<GetTradingTimesExtRsp>([](GetTradingTimesExtRsp& r) { r.add_data()->add_sections("\xFF"); }),
        "0A 03 1A 01 FF"}},
  };
  return rows;
}

class BadText : public ::testing::TestWithParam<BadTextCase> {};

TEST_P(BadText, SpoilsTheWholeMessage) { vexotest::expect_bad_text_rejected(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fundamental, BadText, ::testing::ValuesIn(bad_text_table()),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Negative zero: this runtime writes it, so the sign must survive.

TEST(NegativeZero, PriceKeepsItsSign) {
  GetOptionSymbolsByInAtOutReq req;
  // -0.0 has its sign bit set but compares equal to 0.0, so it must not be dropped as a default
  // value.
  req.set_price(-0.0);
  GetOptionSymbolsByInAtOutReq back;
  // ASSERT, so a failed parse stops the test before any field is read.
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  // This check passes for 0.0 and -0.0 alike, since they compare equal; signbit is what tells them
  // apart.
  EXPECT_EQ(back.price(), 0.0);
  EXPECT_TRUE(std::signbit(back.price()));
}

}  // namespace
