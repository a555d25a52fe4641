// Wire bytes of the backtest, performance, runtime configuration and local
// account channel messages: what their servers read, byte for byte, and what
// a parse of their bytes keeps.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <type_traits>

#include "aclocal.service.pb.h"
#include "backtest.pb.h"
#include "backtest.stream.service.pb.h"
#include "performance.pb.h"
#include "rtconf.pb.h"
#include "rtconf.service.pb.h"
#include "trade.service.pb.h"
#include "wire_util.h"
#include "../sdk/channel.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using vexotest::BadTextCase;
using vexotest::blank;
using vexotest::hex;
using vexotest::make;
using vexotest::ReadCase;
using vexotest::unhex;
using vexotest::WireCase;

namespace bt = backtest::api;
namespace perf = performance::api;
namespace rc = rtconf::api;
namespace gw = tradegw::api;

// ---------------------------------------------------------------------------
// Serializing: every field under its own number, in number order.

const std::vector<WireCase>& wire_table() {
  // Built once, on the first call, which comes from INSTANTIATE_TEST_SUITE_P when the suite is
  // registered. Each row gives a name, a message filled by make and the hex text it must serialize
  // to.
  static const std::vector<WireCase> rows = {
      // performance.proto
      {"IndicatorOpenCount", make<perf::Indicator>([](perf::Indicator& i) { i.set_open_count(1); }), "38 01"},
      {"IndicatorOpenCountNegative", make<perf::Indicator>([](perf::Indicator& i) { i.set_open_count(-1); }),
       "38 FF FF FF FF FF FF FF FF FF 01"},
      {"IndicatorSharpRatio", make<perf::Indicator>([](perf::Indicator& i) { i.set_sharp_ratio(1.0); }),
       "21 00 00 00 00 00 00 F0 3F"},
      {"IndicatorSharpRatioNaN", make<perf::Indicator>([](perf::Indicator& i) { i.set_sharp_ratio(std::nan("")); }),
       "21 00 00 00 00 00 00 F8 7F"},
      // Distinct values per field, so two fields of one type trading numbers shows.
      {"IndicatorEveryField",
       make<perf::Indicator>([](perf::Indicator& i) {
         i.set_account_id("a");
         i.set_pnl_ratio(1.0);
         i.set_pnl_ratio_annual(2.0);
         i.set_sharp_ratio(3.0);
         i.set_max_drawdown(4.0);
         i.set_risk_ratio(5.0);
         // The four counts get 1 to 4 and the doubles 1.0 to 7.0, so no two varint or fixed64
         // fields carry the same value.
         i.set_open_count(1);
         i.set_close_count(2);
         i.set_win_count(3);
         i.set_lose_count(4);
         i.set_win_ratio(6.0);
         i.set_calmar_ratio(7.0);
         // A timestamp with only seconds set writes one short nested record; 1 and 2 keep
         // created_at and updated_at apart.
         i.mutable_created_at()->set_seconds(1);
         i.mutable_updated_at()->set_seconds(2);
       }),
       "0A 01 61 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 21 00 00 00 00 00 00 08 40 "
       "29 00 00 00 00 00 00 10 40 31 00 00 00 00 00 00 14 40 38 01 40 02 48 03 50 04 "
       "59 00 00 00 00 00 00 18 40 61 00 00 00 00 00 00 1C 40 6A 02 08 01 72 02 08 02"},
      {"IndicatorDurationZeroDuration",
       make<perf::IndicatorDuration>([](perf::IndicatorDuration& d) { d.mutable_duration(); }), "6A 00"},
      {"IndicatorDurationTwoEmptyPositions",
       make<perf::IndicatorDuration>([](perf::IndicatorDuration& d) {
         // Two empty elements of a repeated message each keep their own zero-length record; an
         // empty element is not dropped.
         d.add_positions();
         d.add_positions();
       }),
       "42 00 42 00"},
      {"IndicatorDurationEveryField",
       make<perf::IndicatorDuration>([](perf::IndicatorDuration& d) {
         d.set_account_id("a");
         d.set_pnl_ratio(1.0);
         d.set_pnl(2.0);
         d.set_fpnl(3.0);
         d.set_frozen(4.0);
         d.set_cash(5.0);
         d.set_nav(6.0);
         d.add_positions();
         d.set_cum_pnl(7.0);
         d.set_cum_buy(8.0);
         // 0.5 and 1.5 stand apart from the whole numbers given to the other doubles, so cum_sell
         // and cum_commission cannot be mistaken for them.
         d.set_cum_sell(0.5);
         d.set_cum_commission(1.5);
         // Three nested timestamps get 1, 2 and 3 seconds, so a swap between duration, created_at
         // and updated_at shows in the bytes.
         d.mutable_duration()->set_seconds(1);
         d.mutable_created_at()->set_seconds(2);
         d.mutable_updated_at()->set_seconds(3);
       }),
       "0A 01 61 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 21 00 00 00 00 00 00 08 40 "
       "29 00 00 00 00 00 00 10 40 31 00 00 00 00 00 00 14 40 39 00 00 00 00 00 00 18 40 42 00 "
       "49 00 00 00 00 00 00 1C 40 51 00 00 00 00 00 00 20 40 59 00 00 00 00 00 00 E0 3F "
       "61 00 00 00 00 00 00 F8 3F 6A 02 08 01 72 02 08 02 7A 02 08 03"},

      // backtest.proto
      // initial_positions is declared third but numbered 11: it follows orders (10).
      {"BacktestReqPositionAddedFirst",
       make<bt::BacktestReq>([](bt::BacktestReq& r) {
         // The call order does not reach the bytes: a serializer that followed call order would
         // write field 11 before field 10 and fail this row.
         r.add_initial_positions();
         r.add_orders();
       }),
       "52 00 5A 00"},
      {"BacktestReqEveryFieldInDeclarationOrder",
       make<bt::BacktestReq>([](bt::BacktestReq& r) {
         r.set_strategy_id("s");
         r.set_initial_cash(1.0);
         r.add_initial_positions();
         r.set_transaction_ratio(2.0);
         r.set_commission_ratio(3.0);
         r.set_slippage_ratio(4.0);
         // adjust 1 and mode 2 are both varints; different values keep the two apart.
         r.set_adjust(1);
         r.mutable_start_time()->set_seconds(1);
         r.mutable_end_time()->set_seconds(2);
         // mode is a plain int32 (see the static_assert further down), so any number can be set
         // here.
         r.set_mode(2);
         r.add_orders();
         r.set_not_save_result(true);
         r.set_option_float_margin_ratio1(5.0);
         r.set_option_float_margin_ratio2(6.0);
       }),
       "0A 01 73 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 21 00 00 00 00 00 00 08 40 "
       "29 00 00 00 00 00 00 10 40 30 01 3A 02 08 01 42 02 08 02 48 02 52 00 5A 00 60 01 "
       "69 00 00 00 00 00 00 14 40 71 00 00 00 00 00 00 18 40"},
      {"BacktestReqNotSaveResult", make<bt::BacktestReq>([](bt::BacktestReq& r) { r.set_not_save_result(true); }),
       "60 01"},
      {"BacktestReqModeOutsideEnum", make<bt::BacktestReq>([](bt::BacktestReq& r) { r.set_mode(5); }), "48 05"},
      {"BacktestReqAdjustNegative", make<bt::BacktestReq>([](bt::BacktestReq& r) { r.set_adjust(-1); }),
       "30 FF FF FF FF FF FF FF FF FF 01"},
      // A float: wire type 5, four bytes.
      {"ProgressHalf", make<bt::Progress>([](bt::Progress& p) { p.set_progress(0.5f); }), "0D 00 00 00 3F"},
      {"ProgressEveryField",
       make<bt::Progress>([](bt::Progress& p) {
         // 0.5f is exact in binary, so its four bytes are the same on every platform.
         p.set_progress(0.5f);
         p.mutable_updated_at()->set_seconds(1);
       }),
       "0D 00 00 00 3F 12 02 08 01"},
      {"BacktestResEmptyRequest", make<bt::BacktestRes>([](bt::BacktestRes& r) { r.mutable_request(); }), "12 00"},
      {"BacktestResEveryField",
       make<bt::BacktestRes>([](bt::BacktestRes& r) {
         r.set_backtest_id("b");
         // mutable_ marks a message field present, so each empty sub-message below still writes
         // its tag and a zero length.
         r.mutable_request();
         r.mutable_cash();
         r.mutable_indicator();
         r.mutable_progress();
         r.set_comment("c");
         r.mutable_error();
         // created_at is present but empty, while updated_at carries one second, so the two
         // records differ in length.
         r.mutable_created_at();
         r.mutable_updated_at()->set_seconds(1);
       }),
       "0A 01 62 12 00 1A 00 22 00 2A 00 32 01 63 3A 00 42 00 4A 02 08 01"},

      // backtest.stream.service.proto
      {"BacktestRspEveryField",
       make<bt::BacktestRsp>([](bt::BacktestRsp& r) {
         r.set_backtest_id("b");
         r.mutable_cash();
         r.mutable_error();
       }),
       "0A 01 62 12 00 1A 00"},
      {"PlaceOrdersReqIdOnly", make<bt::PlaceOrdersReq>([](bt::PlaceOrdersReq& r) { r.set_backtest_id("abc"); }),
       "0A 03 61 62 63"},
      {"PlaceOrdersReqOneOrder",
       make<bt::PlaceOrdersReq>([](bt::PlaceOrdersReq& r) {
         // The length prefix counts the bytes of the id, here 3.
         r.set_backtest_id("abc");
         r.add_orders();
       }),
       "0A 03 61 62 63 12 00"},
      {"PlaceOrdersRspEveryField",
       make<bt::PlaceOrdersRsp>([](bt::PlaceOrdersRsp& r) {
         // Four repeated or message fields, each left empty; each one still writes a tag and a
         // zero length.
         r.add_orders();
         r.mutable_cash();
         r.add_positions();
         r.mutable_error();
       }),
       "0A 00 12 00 1A 00 22 00"},
      {"EODReqDate", make<bt::EODReq>([](bt::EODReq& r) { r.mutable_date()->set_seconds(86400); }),
       "1A 04 08 80 A3 05"},
      {"EODReqEveryField",
       make<bt::EODReq>([](bt::EODReq& r) {
         // 86400 seconds is one day; as a varint it needs 17 bits, so three bytes, longer than the
         // one-byte values elsewhere.
         r.set_backtest_id("b");
         r.set_exchange("x");
         r.mutable_date()->set_seconds(86400);
       }),
       "0A 01 62 12 01 78 1A 04 08 80 A3 05"},
      {"EODRspEmptyProgress", make<bt::EODRsp>([](bt::EODRsp& r) { r.mutable_progress(); }), "2A 00"},
      {"EODRspEveryField",
       make<bt::EODRsp>([](bt::EODRsp& r) {
         // All six fields of EODRsp are present and empty, so the expected text is six empty
         // records in number order.
         r.mutable_cash();
         r.add_positions();
         r.mutable_indicator();
         r.mutable_indicator_duration();
         r.mutable_progress();
         r.mutable_error();
       }),
       "0A 00 12 00 1A 00 22 00 2A 00 32 00"},
      {"FinishReqEveryField",
       make<bt::FinishReq>([](bt::FinishReq& r) {
         r.set_backtest_id("b");
         r.mutable_date()->set_seconds(1);
       }),
       "0A 01 62 12 02 08 01"},

      // rtconf.proto
      {"ParameterKeyValueReadonly",
       make<rc::Parameter>([](rc::Parameter& p) {
         // 1.5 is exact as a double, so the fixed64 bytes are fixed.
         p.set_key("k");
         p.set_value(1.5);
         p.set_readonly(true);
       }),
       "0A 01 6B 11 00 00 00 00 00 00 F8 3F 40 01"},
      // Bounds are carried as given: min above max and a value outside both.
      {"ParameterEveryField",
       make<rc::Parameter>([](rc::Parameter& p) {
         p.set_key("k");
         p.set_value(5.0);
         p.set_min(3.0);
         p.set_max(2.0);
         p.set_name("n");
         p.set_intro("i");
         p.set_group("g");
         p.set_readonly(true);
       }),
       "0A 01 6B 11 00 00 00 00 00 00 14 40 19 00 00 00 00 00 00 08 40 21 00 00 00 00 00 00 00 40 "
       "2A 01 6E 32 01 69 3A 01 67 40 01"},
      {"ParameterValueNaN", make<rc::Parameter>([](rc::Parameter& p) { p.set_value(std::nan("")); }),
       "11 00 00 00 00 00 00 F8 7F"},
      {"ParametersEmptyElement",
       make<rc::Parameters>([](rc::Parameters& p) {
         // An element added with no fields set still takes a zero-length record in the repeated
         // parameters.
         p.set_owner_id("o");
         p.add_parameters();
       }),
       "0A 01 6F 12 00"},
      {"SymbolsWithEmptyElement",
       make<rc::Symbols>([](rc::Symbols& s) {
         s.set_owner_id("a");
         // The empty string element is kept between the others: repeated elements are written
         // whatever their value.
         s.add_symbols("");
         s.add_symbols("b");
       }),
       "0A 01 61 12 00 12 01 62"},
      {"RuntimeConfigEveryField",
       make<rc::RuntimeConfig>([](rc::RuntimeConfig& c) {
         c.set_owner_id("o");
         c.set_key("k");
         c.set_value("v");
         c.set_name("n");
         c.set_intro("i");
       }),
       "0A 01 6F 12 01 6B 1A 01 76 22 01 6E 2A 01 69"},
      // value is bytes: no text check in either direction.
      {"RuntimeConfigRawValue",
       make<rc::RuntimeConfig>([](rc::RuntimeConfig& c) { c.set_value(std::string("\xFF\xFE\x00", 3)); }),
       "1A 03 FF FE 00"},

      // rtconf.service.proto: owner_id is 2 in the queries but 1 in DelParametersReq.
      {"GetParametersReqNoFilter", make<rc::GetParametersReq>([](rc::GetParametersReq& r) { r.set_owner_id("o"); }),
       "12 01 6F"},
      {"GetParametersReqEmptyFilter",
       make<rc::GetParametersReq>([](rc::GetParametersReq& r) {
         r.set_owner_id("o");
         // mutable_filter alone makes an empty filter present and written ahead of owner_id,
         // though it is set second; the NoFilter row shows it absent.
         r.mutable_filter();
       }),
       "0A 00 12 01 6F"},
      {"GetSymbolsReqEmptyFilter",
       make<rc::GetSymbolsReq>([](rc::GetSymbolsReq& r) {
         r.set_owner_id("o");
         r.mutable_filter();
       }),
       "0A 00 12 01 6F"},
      {"DelParametersReqKeys",
       make<rc::DelParametersReq>([](rc::DelParametersReq& r) {
         // Keys keep their insertion order, and the empty key in the middle is written as its own
         // zero-length record.
         r.set_owner_id("o");
         r.add_keys("x");
         r.add_keys("");
         r.add_keys("y");
       }),
       "0A 01 6F 12 01 78 12 00 12 01 79"},

      // aclocal.service.proto
      {"GetLoginReqAccount", make<gw::GetLoginReq>([](gw::GetLoginReq& r) { r.set_account_id("a"); }), "0A 01 61"},
      {"SetHeartbeatReqAccount", make<gw::SetHeartbeatReq>([](gw::SetHeartbeatReq& r) { r.set_account_id("a"); }),
       "0A 01 61"},
      {"PullMsgReqAccount", make<gw::PullMsgReq>([](gw::PullMsgReq& r) { r.set_account_id("a"); }), "0A 01 61"},
      // msg_body is bytes: no text check in either direction.
      {"PullMsgRspEveryField",
       make<gw::PullMsgRsp>([](gw::PullMsgRsp& r) {
         // LOGOUT is pinned to 3 by the static_assert further down.
         r.set_cmd_type(gw::PullMsgRsp::LOGOUT);
         r.set_msg_type("t");
         // These two bytes can never be UTF-8, yet the row passes because msg_body is bytes.
         r.set_msg_body("\xFF\xFE");
       }),
       "08 03 12 01 74 1A 02 FF FE"},
      {"PullMsgRspNegativeCmd",
       make<gw::PullMsgRsp>([](gw::PullMsgRsp& r) { r.set_cmd_type(static_cast<gw::PullMsgRsp_CmdType>(-1)); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"GetLoginRspEmptyLogin", make<gw::GetLoginRsp>([](gw::GetLoginRsp& r) { r.mutable_login(); }), "0A 00"},
      {"GetLoginRspEveryField",
       make<gw::GetLoginRsp>([](gw::GetLoginRsp& r) {
         r.mutable_login();
         r.mutable_conn_addr();
         (*r.mutable_conn_properties())["k"];
         // The conn_properties entry added above through operator[] is written with both its key
         // and its empty value.
         r.mutable_instruments();
         r.mutable_unfinished_orders();
       }),
       "0A 00 12 00 1A 05 0A 01 6B 12 00 22 00 2A 00"},
      {"LoginReqEveryField",
       make<gw::GetLoginRsp_LoginReq>([](gw::GetLoginRsp_LoginReq& r) {
         // The four texts here are in text_fields, so each is UTF-8 checked, password included.
         r.set_account_id("a");
         r.set_account_name("b");
         r.set_password("c");
         r.set_captcha("d");
         (*r.mutable_properties())["k"] = "v";
       }),
       "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 06 0A 01 6B 12 01 76"},
      {"LoginReqEmptyProperty",
       make<gw::GetLoginRsp_LoginReq>([](gw::GetLoginRsp_LoginReq& r) { (*r.mutable_properties())[""] = ""; }),
       "2A 04 0A 00 12 00"},
  };
  return rows;
}

// Empty fixture: each wire_table row becomes its own test instance.
class WireBytes : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireBytes, SerializesAndReadsBack) { vexotest::expect_wire_bytes(GetParam()); }

// gtest needs each generated name to be unique and made only of letters, digits and underscores,
// so every row's printed form must meet that.
INSTANTIATE_TEST_SUITE_P(BacktestRtconf, WireBytes, ::testing::ValuesIn(wire_table()),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Parsing: what a parse keeps, shown by writing it out again.

const std::vector<ReadCase>& read_table() {
  // Each row parses the third text into an empty message of the row's type and expects the fourth
  // when it is written out again.
  static const std::vector<ReadCase> rows = {
      {"BacktestReqPositionsGoAfterOrders", blank<bt::BacktestReq>(), "5A 00 52 00", "52 00 5A 00"},
      {"BacktestReqAnyNonZeroIsTrue", blank<bt::BacktestReq>(), "60 02", "60 01"},
      // Two records of one message field merge: both orders end up in one request.
      {"BacktestResRequestRecordsMerge", blank<bt::BacktestRes>(), "12 02 52 00 12 02 52 00", "12 04 52 00 52 00"},
      {"IndicatorsUndeclaredFieldLast", blank<perf::Indicators>(), "98 06 07 0A 00", "0A 00 98 06 07"},
      {"FinishReqUndeclaredFieldLast", blank<bt::FinishReq>(), "48 07 0A 01 62", "0A 01 62 48 07"},
      {"ParameterUndeclaredFieldLast", blank<rc::Parameter>(), "48 07 0A 01 6B", "0A 01 6B 48 07"},
      // A declared number under a foreign wire type is kept aside, not taken.
      {"ParameterValueOnlyAsDouble", blank<rc::Parameter>(), "10 05 2A 01 6E", "2A 01 6E 10 05"},
      {"ParameterReadonlyOnlyAsVarint", blank<rc::Parameter>(), "42 00 2A 01 6E", "2A 01 6E 42 00"},
  };
  return rows;
}

class ReadBack : public ::testing::TestWithParam<ReadCase> {};

// expect_reads_back lives in wire_util, shared with the other wire tests.
TEST_P(ReadBack, KeepsWhatItReads) { vexotest::expect_reads_back(GetParam()); }

INSTANTIATE_TEST_SUITE_P(BacktestRtconf, ReadBack, ::testing::ValuesIn(read_table()),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Text fields: not UTF-8 is written unchanged with a report naming the
// field, and fails the whole parse with the same report.

// Plain text fields of the six schemas, by full name.
const std::vector<std::string>& text_fields() {
  // Full names as the descriptor pool spells them; a nested type adds a dot, as in
  // GetLoginRsp.LoginReq.
  static const std::vector<std::string> names = {
      "performance.api.Indicator.account_id",
      "performance.api.IndicatorDuration.account_id",
      "backtest.api.BacktestReq.strategy_id",
      "backtest.api.BacktestRes.backtest_id",
      "backtest.api.BacktestRes.comment",
      "backtest.api.BacktestRsp.backtest_id",
      "backtest.api.PlaceOrdersReq.backtest_id",
      "backtest.api.EODReq.backtest_id",
      "backtest.api.EODReq.exchange",
      "backtest.api.FinishReq.backtest_id",
      "rtconf.api.RuntimeConfig.owner_id",
      "rtconf.api.RuntimeConfig.key",
      "rtconf.api.RuntimeConfig.name",
      "rtconf.api.RuntimeConfig.intro",
      "rtconf.api.Parameter.key",
      "rtconf.api.Parameter.name",
      "rtconf.api.Parameter.intro",
      "rtconf.api.Parameter.group",
      "rtconf.api.Parameters.owner_id",
      "rtconf.api.Symbols.owner_id",
      "rtconf.api.Symbols.symbols",
      "rtconf.api.GetParametersReq.owner_id",
      "rtconf.api.DelParametersReq.owner_id",
      "rtconf.api.DelParametersReq.keys",
      "rtconf.api.GetSymbolsReq.owner_id",
      "tradegw.api.GetLoginReq.account_id",
      "tradegw.api.SetHeartbeatReq.account_id",
      "tradegw.api.PullMsgReq.account_id",
      "tradegw.api.PullMsgRsp.msg_type",
      "tradegw.api.GetLoginRsp.LoginReq.account_id",
      "tradegw.api.GetLoginRsp.LoginReq.account_name",
      "tradegw.api.GetLoginRsp.LoginReq.password",
      "tradegw.api.GetLoginRsp.LoginReq.captcha",
  };
  return names;
}

// Written as its tag, length 02 and FF FE.
TEST(TextFields, EachIsCheckedUnderItsFullName) {
  // FF and FE never appear in UTF-8, so one short value fails the check for every field.
  for (const auto& name : text_fields()) vexotest::expect_text_field_checked(name, std::string("\xFF\xFE", 2));
}

// No other field of these schemas is a checked text: the two raw fields
// (RuntimeConfig.value, PullMsgRsp.msg_body) must stay bytes.
TEST(TextFields, NoOtherFieldIsAText) {
  // The three map-entry texts are added because the schemas also declare them, but they are
  // exercised through bad_text_table, not by name.
  std::set<std::string> expected(text_fields().begin(), text_fields().end());
  expected.insert({"tradegw.api.GetLoginRsp.LoginReq.PropertiesEntry.key",
                   "tradegw.api.GetLoginRsp.LoginReq.PropertiesEntry.value",
                   "tradegw.api.GetLoginRsp.ConnPropertiesEntry.key"});
  // Compared as sets: the order of text_fields does not matter, and a field declared as text but
  // left out of the list fails here.
  EXPECT_EQ(vexotest::declared_text_fields({"performance.proto", "backtest.proto", "backtest.stream.service.proto",
                                            "rtconf.proto", "rtconf.service.proto", "aclocal.service.proto"}),
            expected);
}

// Map keys and values, and texts inside a sub-message, spoil the message
// that holds them.
const std::vector<BadTextCase>& bad_text_table() {
  // Each row gives the full name the report must name, then a case holding the bad text. Every bad
  // text sits inside a map entry or sub-message, and the report names that inner field rather than
  // the message holding it.
  static const std::vector<BadTextCase> rows = {
      {"tradegw.api.GetLoginRsp.ConnPropertiesEntry.key",
       {"ConnPropertiesKey",
        make<gw::GetLoginRsp>([](gw::GetLoginRsp& r) { (*r.mutable_conn_properties())["\xFF"]; }),
        "1A 05 0A 01 FF 12 00"}},
      {"tradegw.api.GetLoginRsp.LoginReq.PropertiesEntry.key",
       {"LoginPropertiesKey",
        make<gw::GetLoginRsp_LoginReq>([](gw::GetLoginRsp_LoginReq& r) { (*r.mutable_properties())["\xFF"] = ""; }),
        "2A 05 0A 01 FF 12 00"}},
      {"tradegw.api.GetLoginRsp.LoginReq.PropertiesEntry.value",
       {"LoginPropertiesValue",
        make<gw::GetLoginRsp_LoginReq>([](gw::GetLoginRsp_LoginReq& r) { (*r.mutable_properties())[""] = "\xFF"; }),
        "2A 05 0A 00 12 01 FF"}},
      {"tradegw.api.GetLoginRsp.LoginReq.password",
       {"LoginPasswordInResponse",
        make<gw::GetLoginRsp>([](gw::GetLoginRsp& r) { r.mutable_login()->set_password("\xFF"); }),
        "0A 03 1A 01 FF"}},
      {"backtest.api.BacktestReq.strategy_id",
       {"StrategyIdInResult",
        make<bt::BacktestRes>([](bt::BacktestRes& r) { r.mutable_request()->set_strategy_id("\xFF"); }),
        "12 03 0A 01 FF"}},
      {"performance.api.IndicatorDuration.account_id",
       {"DurationAccountInEODRsp",
        make<bt::EODRsp>([](bt::EODRsp& r) { r.mutable_indicator_duration()->set_account_id("\xFF\xFE"); }),
        "22 04 0A 02 FF FE"}},
  };
  return rows;
}

class BadText : public ::testing::TestWithParam<BadTextCase> {};

// Written bytes are still compared, so the nested bad text must come out unchanged before the
// parse is refused.
TEST_P(BadText, SpoilsTheWholeMessage) { vexotest::expect_bad_text_rejected(GetParam()); }

INSTANTIATE_TEST_SUITE_P(BacktestRtconf, BadText, ::testing::ValuesIn(bad_text_table()),
                         ::testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Commands and modes.

// cmd_type carries the enum type itself; mode is a plain int32.
static_assert(std::is_same<decltype(gw::PullMsgRsp().cmd_type()), gw::PullMsgRsp_CmdType>::value,
              "cmd_type must be declared with its enum type");
// Being a plain int32, mode accepts any number with no enum check, unlike cmd_type above.
static_assert(std::is_same<decltype(bt::BacktestReq().mode()), int32_t>::value, "mode must be a plain int32");
// Pinning each number turns a renumbered enum into a compile error. ARRAYSIZE 4 means no declared
// value exceeds 3.
static_assert(gw::PullMsgRsp::UNKNOWN == 0 && gw::PullMsgRsp::PLACE_ORDER == 1 && gw::PullMsgRsp::CANCEL_ORDER == 2 &&
                  gw::PullMsgRsp::LOGOUT == 3 && gw::PullMsgRsp::CmdType_ARRAYSIZE == 4,
              "command numbers travel on the wire");

TEST(PullMsgCommands, CmdTypeIsAnOpenEnumOfItsOwnType) {
  const FieldDescriptor* field = gw::PullMsgRsp::descriptor()->FindFieldByName("cmd_type");
  ASSERT_NE(field, nullptr);
  // ASSERT, because enum_type() only means something for an enum field.
  ASSERT_EQ(field->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(field->enum_type()->full_name(), "tradegw.api.PullMsgRsp.CmdType");
  EXPECT_EQ(gw::PullMsgRsp_CmdType_Name(gw::PullMsgRsp::CANCEL_ORDER), "CANCEL_ORDER");

  // Numbers outside the enum are stored and written back as they came.
  for (const char* input : {"08 09", "08 FF FF FF FF FF FF FF FF FF 01"}) {
    // A fresh message for each input, so nothing from the earlier parse carries over.
    gw::PullMsgRsp m;
    // 9 lies past LOGOUT; the second input is the encoding the PullMsgRspNegativeCmd row gives for
    // -1.
    ASSERT_TRUE(m.ParseFromString(unhex(input))) << input;
    // The parse accepts both, so IsValid is the only place they show up as undeclared.
    EXPECT_FALSE(gw::PullMsgRsp_CmdType_IsValid(m.cmd_type())) << input;
    // The round trip keeps the exact bytes, the negative value in all ten.
    EXPECT_EQ(hex(m.SerializeAsString()), input);
  }
  gw::PullMsgRsp nine;
  ASSERT_TRUE(nine.ParseFromString(unhex("08 09")));
  // cmd_type() gives back 9 itself, not UNKNOWN.
  EXPECT_EQ(nine.cmd_type(), 9);
}

TEST(BacktestModes, OnlyTheDeclaredValuesAreValid) {
  for (int v : {0, 1, 2}) EXPECT_TRUE(bt::BacktestMode_IsValid(v)) << v;
  // 5 is the value BacktestReqModeOutsideEnum sets; it is written as given, yet it is not a valid
  // BacktestMode.
  for (int v : {3, 5, -1}) EXPECT_FALSE(bt::BacktestMode_IsValid(v)) << v;
  // The enumerator name carries its type prefix, and Name returns it in full.
  EXPECT_EQ(bt::BacktestMode_Name(bt::BacktestMode_Batch), "BacktestMode_Batch");
}

// ---------------------------------------------------------------------------
// The local login record shares fields 1 to 5 with the trading service's
// login request, which adds 6 and 7: those travel through as undeclared.

TEST(LocalLogin, ReadsATradeLoginRequest) {
  trade::api::LoginReq trade_login;
  trade_login.set_account_id("a");
  trade_login.set_account_name("b");
  // channel_id and use_cached_credentail are the fields the local record does not declare.
  trade_login.set_channel_id("ch");
  trade_login.set_password("c");
  trade_login.set_captcha("d");
  (*trade_login.mutable_properties())["k"] = "v";
  trade_login.set_use_cached_credentail(true);
  const std::string bytes = trade_login.SerializeAsString();

  gw::GetLoginRsp_LoginReq local;
  // The parse succeeds even though the bytes hold fields the local type does not declare.
  ASSERT_TRUE(local.ParseFromString(bytes));
  EXPECT_EQ(local.account_id(), "a");
  EXPECT_EQ(local.account_name(), "b");
  EXPECT_EQ(local.password(), "c");
  EXPECT_EQ(local.captcha(), "d");
  ASSERT_EQ(local.properties().size(), 1u);
  EXPECT_EQ(local.properties().at("k"), "v");

  // The undeclared fields end up here in the order they were read.
  const auto& unknown = local.GetReflection()->GetUnknownFields(local);
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 6);
  EXPECT_EQ(unknown.field(1).number(), 7);
  // Written after the properties entry, so the bytes come out unchanged.
  EXPECT_EQ(hex(local.SerializeAsString()), hex(bytes));
  // The full text pins the layout: declared fields 1 to 5, then the two undeclared ones.
  EXPECT_EQ(hex(local.SerializeAsString()),
            "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 06 0A 01 6B 12 01 76 30 01 3A 02 63 68");
}

// ---------------------------------------------------------------------------
// Negative zero: this runtime writes it, so the sign must survive.

TEST(NegativeZero, SignSurvivesARoundTrip) {
  // Progress.progress is the float; the other two are doubles and take the other branch below.
  for (const char* name : {"performance.api.Indicator.sharp_ratio", "backtest.api.Progress.progress",
                           "rtconf.api.Parameter.value"}) {
    SCOPED_TRACE(name);
    // Looked up by full name in the generated pool; null when no such field is linked in.
    const FieldDescriptor* field = DescriptorPool::generated_pool()->FindFieldByName(name);
    ASSERT_NE(field, nullptr);
    // A new empty instance of the containing type, so one reflective loop covers all three message
    // types.
    std::unique_ptr<Message> m(MessageFactory::generated_factory()->GetPrototype(field->containing_type())->New());
    const auto* r = m->GetReflection();
    // -0.0 compares equal to 0.0, so a dropped sign would go unseen by value alone.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)
      r->SetFloat(m.get(), field, -0.0f);
    else
      r->SetDouble(m.get(), field, -0.0);
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(m->SerializeAsString()));
    // A float widened to double keeps its sign bit.
    const double v = field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? r->GetFloat(*back, field)
                                                                         : r->GetDouble(*back, field);
    EXPECT_EQ(v, 0.0);
    // The sign check is the real test: EXPECT_EQ above passes for either sign.
    EXPECT_TRUE(std::signbit(v));
  }
}

// ---------------------------------------------------------------------------
// The runtime configuration stub pointer: exported by the library under its
// exact name, pointer sized, and never set by the library.

static_assert(std::is_same<decltype(g_rtconfig_serivce), rtconf::api::RuntimeConfigService::Stub*>::value,
              "declared type of the exported stub pointer");

TEST(RuntimeConfigStub, ExportedByTheLibraryAndNull) {
  // Looked up by name only: taking its address here could give a copy of the
  // variable placed in this program rather than the library's own.
  void* symbol = dlsym(RTLD_DEFAULT, "g_rtconfig_serivce");
  // RTLD_DEFAULT searches the global symbol scope; null means the library does not export the
  // name.
  ASSERT_NE(symbol, nullptr) << dlerror();

  Dl_info info{};
  void* extra = nullptr;
  // With RTLD_DL_SYMENT, dladdr1 fills extra with the symbol's ELF table entry.
  ASSERT_NE(dladdr1(symbol, &info, &extra, RTLD_DL_SYMENT), 0);
  const auto* entry = static_cast<const ElfW(Sym)*>(extra);
  ASSERT_NE(info.dli_fname, nullptr);
  // The symbol must resolve into the shared library, whose file name contains libvexotrade.
  EXPECT_NE(std::string(info.dli_fname).find("libvexotrade"), std::string::npos) << info.dli_fname;
  ASSERT_NE(entry, nullptr);
  // STT_OBJECT: a data object, not a function.
  EXPECT_EQ(ELF64_ST_TYPE(entry->st_info), STT_OBJECT);
  EXPECT_EQ(entry->st_size, sizeof(void*));

  // Reads the pointer stored at the symbol's address, which must be null.
  EXPECT_EQ(*static_cast<rtconf::api::RuntimeConfigService::Stub* const*>(symbol), nullptr);
}

}  // namespace
