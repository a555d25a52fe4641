// Wire bytes of the discovery, trade, gateway and strategy requests and
// answers. Most of these messages declare their fields out of number order;
// the servers read numbers, so each row fills every field with a one-letter
// value and pins the whole message byte for byte: a wrong number, a wrong
// scalar type (int32/int64/sint/bool) or a lost packing shows up here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "discovery.service.pb.h"
#include "strategy.pb.h"
#include "strategy.service.pb.h"
#include "trade.service.pb.h"
#include "tradegw.service.pb.h"
#include "wire_util.h"

namespace {

using vexotest::blank;
using vexotest::make;
using vexotest::ReadCase;
using vexotest::RefusedCase;
using vexotest::WireCase;

// Ten-byte varint of -1 as int32/int64 write it (a zigzag type would write 01).
#define MINUS_ONE "FF FF FF FF FF FF FF FF FF 01"

// Every map field in the trade rows gets this one entry so their bytes can share PROPS: an entry
// goes out as a nested message, key at field 1 (0A 01 6B) and value at field 2 (12 01 76), six
// bytes in all, hence the length 06.
void set_props(google::protobuf::Map<std::string, std::string>* m) { (*m)["k"] = "v"; }
#define PROPS "06 0A 01 6B 12 01 76"  // length and entry of {"k": "v"}

// Rows are built once, on the first call, and the same vector is returned each time. In the
// expected hex a tag byte is the field number shifted left three bits plus the wire type: 0A is
// field 1 length-delimited, 20 is field 4 varint, 3A is field 7 length-delimited.
const std::vector<WireCase>& wire_table() {
  using namespace discovery::api;
  using namespace trade::api;
  static const std::vector<WireCase> rows = {
      // --- discovery ---
      {"DiscoveryServiceEveryField", make<Service>([](Service& s) {
         // Set in number order, fields 1 to 6, so the tags run 0A to 32 in call order; a repeated
         // string such as tags gets one tag per element.
         s.set_name("a"); s.set_id("b"); s.add_tags("c"); s.set_address("d"); s.set_port("e"); s.set_intro("f");
       }),
       "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 01 65 32 01 66"},
      // The port travels as text, as the client joins it to the address.
      {"DiscoveryServicePortIsText", make<Service>([](Service& s) { s.set_port("7001"); }), "2A 04 37 30 30 31"},
      {"DiscoveryServiceNameEveryField",
       make<ServiceName>([](ServiceName& s) { s.set_name("a"); s.set_id("b"); s.set_intro("c"); }),
       "0A 01 61 12 01 62 1A 01 63"},
      {"GetServicesReqNamesInOrder",
       make<GetServicesReq>([](GetServicesReq& r) { r.add_names("b"); r.add_names("a"); }), "0A 01 62 0A 01 61"},
      {"ServicesEntryHoldsService",
       make<Services>([](Services& s) { (*s.mutable_data())["k"].set_port("1"); }),
       "0A 08 0A 01 6B 12 03 2A 01 31"},
      {"ServiceNamesEntryHoldsServiceName",
       make<ServiceNames>([](ServiceNames& s) { (*s.mutable_data())["k"].set_intro("i"); }),
       "0A 08 0A 01 6B 12 03 1A 01 69"},

      // --- trade: every field set, written by number, not by declaration ---
      {"LoginReq", make<LoginReq>([](LoginReq& r) {
         // Password and captcha are numbers 3 and 4 and channel_id is 7, so the bytes read id,
         // name, password (1A 01 64), captcha, the map at 2A, the bool at 30 and channel_id (3A 01
         // 63) last.
         r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c"); r.set_password("d");
         r.set_captcha("e"); set_props(r.mutable_properties()); r.set_use_cached_credentail(true);
       }),
       "0A 01 61 12 01 62 1A 01 64 22 01 65 2A " PROPS " 30 01 3A 01 63"},
      {"LoginRsp", make<LoginRsp>([](LoginRsp& r) {
         r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c"); r.set_token("d");
         // mutable_status leaves an empty message that still counts as present, so it goes out as
         // 1A 00 at field 3, between the token (field 2) and account_name (field 4).
         r.mutable_status();
       }),
       "0A 01 61 12 01 64 1A 00 22 01 62 2A 01 63"},
      {"LogoutReq", make<LogoutReq>([](LogoutReq& r) {
         // The map is field 2 here, with name and channel following as 3 and 4.
         r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c"); set_props(r.mutable_properties());
       }),
       "0A 01 61 12 " PROPS " 1A 01 62 22 01 63"},
      {"LogoutRsp", make<LogoutRsp>([](LogoutRsp& r) {
         // The status sits at field 2 (12 00), pushing name and channel to 3 and 4.
         r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c"); r.mutable_status();
       }),
       "0A 01 61 12 00 1A 01 62 22 01 63"},
      {"GetOrdersReq", make<GetOrdersReq>([](GetOrdersReq& r) {
         // The empty filter is still written as field 1 (0A 00); symbols and cl_ord_ids come as 3
         // and 4 between account_id and the map, with name and channel at 6 and 7.
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         r.add_symbols("s"); r.add_cl_ord_ids("o"); set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 1A 01 73 22 01 6F 2A " PROPS " 32 01 62 3A 01 63"},
      {"GetUnfinishedOrdersReq", make<GetUnfinishedOrdersReq>([](GetUnfinishedOrdersReq& r) {
         // No lists here: map at 3, name and channel at 4 and 5.
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 1A " PROPS " 22 01 62 2A 01 63"},
      {"GetIntradayOrdersReq", make<GetIntradayOrdersReq>([](GetIntradayOrdersReq& r) {
         // cl_ord_ids is field 4 here, after the map at 3.
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         r.add_cl_ord_ids("o"); set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 1A " PROPS " 22 01 6F 2A 01 62 32 01 63"},
      {"GetExecrptsReq", make<GetExecrptsReq>([](GetExecrptsReq& r) {
         // exec_type at field 4 (tag 20) set to -1 gives ten varint bytes, which pins it as int32
         // or int64; a sint field would write the single byte 01.
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         r.set_cl_ord_id("o"); r.set_exec_type(-1); set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 1A 01 6F 20 " MINUS_ONE " 2A " PROPS " 32 01 62 3A 01 63"},
      // sno bounds are 64-bit: 2^32 survives (an int32 would drop it).
      {"GetIntradayExecrptsReq", make<GetIntradayExecrptsReq>([](GetIntradayExecrptsReq& r) {
         // Tag 30 is sno_since, field 6: 2^32 in seven-bit groups is four 80 continuation bytes
         // and then 10, as bit 32 is bit 4 of the fifth group. exec_type is field 3 (18 01) here
         // and channel_id moves to field 8 (42).
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         r.set_exec_type(1); r.set_sno_since(int64_t{1} << 32); r.set_sno_since_end(-1);
         set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 18 01 22 " PROPS " 2A 01 62 30 80 80 80 80 10 38 " MINUS_ONE " 42 01 63"},
      // Zeros stay off the wire: the fields have no explicit presence.
      {"GetIntradayExecrptsReqZeroBounds", make<GetIntradayExecrptsReq>([](GetIntradayExecrptsReq& r) {
         // A zero equals the default, so each of the three calls leaves nothing to write and the
         // whole message is empty.
         r.set_exec_type(0); r.set_sno_since(0); r.set_sno_since_end(0);
       }),
       ""},
      {"GetCashReq", make<GetCashReq>([](GetCashReq& r) {
         // Same bytes as GetUnfinishedOrdersReq: map at 3, name and channel at 4 and 5.
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 1A " PROPS " 22 01 62 2A 01 63"},
      {"GetPositionsReq", make<GetPositionsReq>([](GetPositionsReq& r) {
         r.mutable_filter(); r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
         // symbol is field 3 and side field 4 (20 02), both before the map at 5.
         r.set_symbol("s"); r.set_side(2); set_props(r.mutable_properties());
       }),
       "0A 00 12 01 61 1A 01 73 20 02 2A " PROPS " 32 01 62 3A 01 63"},
      {"CancelAllOrdersReq", make<CancelAllOrdersReq>([](CancelAllOrdersReq& r) {
         // Repeated strings are never packed: each id gets its own 0A tag, in insertion order, and
         // the map follows at field 2.
         r.add_account_ids("a"); r.add_account_ids("b"); set_props(r.mutable_properties());
       }),
       "0A 01 61 0A 01 62 12 " PROPS},
      // operator_id is declared first but numbered 3: written last.
      {"CloseAllPositionsReq", make<CloseAllPositionsReq>([](CloseAllPositionsReq& r) {
         r.set_operator_id("x"); r.add_account_ids("a"); r.add_account_ids("b"); set_props(r.mutable_properties());
       }),
       "0A 01 61 0A 01 62 12 " PROPS " 1A 01 78"},
      {"GetAccountStatusReq", make<GetAccountStatusReq>([](GetAccountStatusReq& r) {
         r.set_account_id("a"); r.set_account_name("b"); r.set_channel_id("c");
       }),
       "0A 01 61 12 01 62 1A 01 63"},

      // --- trading gateway: the filter is a core.api.Filter (limit is its field 4) ---
      {"GetAccountStatusesReq", make<tradegw::api::GetAccountStatusesReq>([](tradegw::api::GetAccountStatusesReq& r) {
         // The filter holds only limit, field 4 as varint (20 01), so its body is two bytes; the
         // ids are field 2.
         r.mutable_filter()->set_limit(1); r.add_account_ids("a"); r.add_account_ids("b");
       }),
       "0A 02 20 01 12 01 61 12 01 62"},
      {"GetAccountConnectionsReq",
       make<tradegw::api::GetAccountConnectionsReq>([](tradegw::api::GetAccountConnectionsReq& r) {
         r.mutable_filter()->set_limit(1); r.add_account_ids("a"); r.add_account_ids("b");
       }),
       "0A 02 20 01 12 01 61 12 01 62"},
      // Here the ids are field 1.
      {"DelAccountConnectionsReq",
       make<tradegw::api::DelAccountConnectionsReq>([](tradegw::api::DelAccountConnectionsReq& r) {
         r.add_account_ids("a"); r.add_account_ids("b");
       }),
       "0A 01 61 0A 01 62"},
      {"GetAccountChannelsReq",
       make<tradegw::api::GetAccountChannelsReq>([](tradegw::api::GetAccountChannelsReq& r) {
         // An otherwise empty request still carries the filter at field 1 with its two-byte body.
         r.mutable_filter()->set_limit(1);
       }),
       "0A 02 20 01"},
  };
  return rows;
}

const std::vector<WireCase>& strategy_table() {
  using namespace strategy::api;
  // Same row form as wire_table, for the strategy messages; a nested message left at its defaults
  // but created through a mutable_ or add_ call still shows up as its tag and a zero length.
  static const std::vector<WireCase> rows = {
      // stage is a plain int32: any value passes, a negative one takes ten bytes.
      {"StrategyEveryField", make<Strategy>([](Strategy& s) {
         // created_at is created but left empty (32 00); updated_at gets seconds = 1, its field 1,
         // so its body is 08 01.
         s.set_strategy_id("a"); s.set_name("b"); s.set_intro("c"); s.set_language("d"); s.set_stage(-1);
         s.mutable_created_at(); s.mutable_updated_at()->set_seconds(1);
       }),
       "0A 01 61 12 01 62 1A 01 63 22 01 64 28 " MINUS_ONE " 32 00 3A 02 08 01"},
      {"StrategiesOneDefault", make<Strategies>([](Strategies& s) { s.add_data(); }), "0A 00"},
      {"StrategyStatus", make<StrategyStatus>([](StrategyStatus& s) {
         // state is field 1 inside the status at field 2, giving the two-byte body 08 02.
         s.set_strategy_id("a"); s.mutable_status()->set_state(2);
       }),
       "0A 01 61 12 02 08 02"},
      {"StrategyStatusesOneDefault", make<StrategyStatuses>([](StrategyStatuses& s) { s.add_data(); }), "0A 00"},
      {"StopCommand", make<StopCommand>([](StopCommand& c) {
         // reason is field 2 as a plain varint, so -1 takes ten bytes.
         c.set_strategy_id("a"); c.set_reason(-1); c.set_reason_detail("d");
       }),
       "0A 01 61 10 " MINUS_ONE " 1A 01 64"},
      {"StartCommandEveryField", make<StartCommand>([](StartCommand& c) {
         // All six text fields follow call order, numbers 1 to 6.
         c.set_strategy_id("a"); c.set_command("b"); c.set_directory("c"); c.set_path("d");
         c.set_interpreter_path("e"); c.set_interpreter_venv_path("f");
       }),
       "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 01 65 32 01 66"},
      {"StartCommandsOneDefault", make<StartCommands>([](StartCommands& s) { s.add_data(); }), "0A 00"},

      // Empty ids are written in their place.
      {"SetAccountsReq", make<SetAccountsReq>([](SetAccountsReq& r) {
         // stage is field 2 (10) and account_ids field 3; the empty second id is its own 1A 00
         // element, while a zero stage stays off the wire as the GetAccountsReqStageZero row
         // shows.
         r.set_strategy_id("a"); r.set_stage(-1); r.add_account_ids("x"); r.add_account_ids("");
       }),
       "0A 01 61 10 " MINUS_ONE " 1A 01 78 1A 00"},
      {"GetAccountsReq", make<GetAccountsReq>([](GetAccountsReq& r) { r.set_strategy_id("a"); r.set_stage(3); }),
       "0A 01 61 10 03"},
      {"GetAccountsReqStageZero",
       make<GetAccountsReq>([](GetAccountsReq& r) { r.set_strategy_id("a"); r.set_stage(0); }), "0A 01 61"},
      // Its only field is number 2.
      {"GetAccountsRsp", make<GetAccountsRsp>([](GetAccountsRsp& r) { r.add_account_ids("a"); r.add_account_ids("b"); }),
       "12 01 61 12 01 62"},
      {"GetStrategiesToAccountReq",
       make<GetStrategiesToAccountReq>([](GetStrategiesToAccountReq& r) { r.set_account_id("a"); }), "0A 01 61"},
      {"GetStrategiesReq", make<GetStrategiesReq>([](GetStrategiesReq& r) {
         // The empty filter (0A 00) comes before strategy_ids at field 2; the next two requests
         // share these bytes.
         r.mutable_filter(); r.add_strategy_ids("a");
       }),
       "0A 00 12 01 61"},
      {"GetStartCommandsReq", make<GetStartCommandsReq>([](GetStartCommandsReq& r) {
         r.mutable_filter(); r.add_strategy_ids("a");
       }),
       "0A 00 12 01 61"},
      {"GetStrategyStatusesReq", make<GetStrategyStatusesReq>([](GetStrategyStatusesReq& r) {
         r.mutable_filter(); r.add_strategy_ids("a");
       }),
       "0A 00 12 01 61"},
      // The stages go packed in one block.
      {"GetStrategiesOfStageReqPacked",
       make<GetStrategiesOfStageReq>([](GetStrategiesOfStageReq& r) { r.add_stages(1); r.add_stages(3); }),
       "12 02 01 03"},
      {"GetStrategiesOfStageReqNegativeStage",
       make<GetStrategiesOfStageReq>([](GetStrategiesOfStageReq& r) { r.add_stages(-1); }), "12 0A " MINUS_ONE},
      {"GetStrategiesOfStageReqFilterNoStages",
       make<GetStrategiesOfStageReq>([](GetStrategiesOfStageReq& r) { r.mutable_filter(); }), "0A 00"},
      {"DelStrategiesReq", make<DelStrategiesReq>([](DelStrategiesReq& r) {
         // Two ids at field 1, one tag each, in the order added.
         r.add_strategy_ids("a"); r.add_strategy_ids("b");
       }),
       "0A 01 61 0A 01 62"},
      // strategy_id is number 2 here, after the filter.
      {"GetStrategyLogsReq", make<GetStrategyLogsReq>([](GetStrategyLogsReq& r) {
         r.mutable_filter(); r.set_strategy_id("a");
       }),
       "0A 00 12 01 61"},
  };
  return rows;
}

// Each WireCase row from both tables runs as one test of this fixture, checked by
// vexotest::expect_wire_bytes.
class ServiceWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(ServiceWire, SerializesAndReadsBack) { vexotest::expect_wire_bytes(GetParam()); }

// Test names come from printing each parameter; gtest takes only letters, digits and underscores
// in them and rejects a name used twice in one instantiation, so row names must stay unique.
const auto case_name = ::testing::PrintToStringParamName();
// The prefixes Trading and Strategy keep the two tables apart in test names.
INSTANTIATE_TEST_SUITE_P(Trading, ServiceWire, ::testing::ValuesIn(wire_table()), case_name);
INSTANTIATE_TEST_SUITE_P(Strategy, ServiceWire, ::testing::ValuesIn(strategy_table()), case_name);

// Bytes as a peer sends them, and what we write after reading them.
class ServiceReadBack : public ::testing::TestWithParam<ReadCase> {};

// Each ReadCase holds a name, an empty message, the bytes to read and the bytes expected when the
// message is written again.
TEST_P(ServiceReadBack, WritesWhatItRead) { vexotest::expect_reads_back(GetParam()); }

// In the last row 10 02 is field 2 sent as a single varint and 12 02 01 03 is field 2 as a packed
// block; both fill the same list, so three values come back as 12 03 02 01 03.
INSTANTIATE_TEST_SUITE_P(
    Services, ServiceReadBack,
    ::testing::ValuesIn(std::vector<ReadCase>{
        // A bool reads 2 as true and writes it back as 1; an integer field would keep 2.
        {"LoginReqCachedCredentialIsBool", blank<trade::api::LoginReq>(), "30 02", "30 01"},
        // Number 1 is not declared: kept as unknown and written after the ids.
        {"GetAccountsRspFieldOneUnknown", blank<strategy::api::GetAccountsRsp>(), "0A 01 78 12 01 61",
         "12 01 61 0A 01 78"},
        // A map of messages keeps one entry per key, the later one.
        {"ServicesDuplicateKeyKeepsLater", blank<discovery::api::Services>(),
         "0A 08 0A 01 6B 12 03 2A 01 31 0A 08 0A 01 6B 12 03 2A 01 32", "0A 08 0A 01 6B 12 03 2A 01 32"},
        // Single values and blocks mix; written back as one block.
        {"StagesUnpackedAndPackedMix", blank<strategy::api::GetStrategiesOfStageReq>(), "10 02 12 02 01 03",
         "12 03 02 01 03"},
    }),
    case_name);

// Text fields are checked as UTF-8 on reading; the runtime names the field
// it found on the wire, which also ties each tag to its field name.
class ServiceBadText : public ::testing::TestWithParam<RefusedCase> {};

// Each RefusedCase gives an empty message, the bytes to parse and the full name of the field
// expected in the failure.
TEST_P(ServiceBadText, ParseFailsNamingTheField) { vexotest::expect_refused(GetParam()); }

// Byte FF never occurs in UTF-8, so a one-byte FF string is enough to fail; in ServicesKey the
// entry is five bytes, key FF at field 1 and an empty value at field 2.
INSTANTIATE_TEST_SUITE_P(
    Services, ServiceBadText,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"DiscoveryPort", blank<discovery::api::Service>(), "2A 01 FF", "discovery.api.Service.port"},
        {"DiscoveryTags", blank<discovery::api::Service>(), "1A 01 FF", "discovery.api.Service.tags"},
        {"ServicesKey", blank<discovery::api::Services>(), "0A 05 0A 01 FF 12 00",
         "discovery.api.Services.DataEntry.key"},
        // One bad entry spoils the whole answer.
        {"ServicesNestedPort", blank<discovery::api::Services>(), "0A 08 0A 01 6B 12 03 2A 01 FF",
         "discovery.api.Service.port"},
        {"ServiceNamesIntro", blank<discovery::api::ServiceNames>(), "0A 08 0A 01 6B 12 03 1A 01 FF",
         "discovery.api.ServiceName.intro"},
        {"LoginReqChannelId", blank<trade::api::LoginReq>(), "3A 01 FF", "trade.api.LoginReq.channel_id"},
        {"LoginReqPassword", blank<trade::api::LoginReq>(), "1A 01 FF", "trade.api.LoginReq.password"},
        {"LoginReqPropertyValue", blank<trade::api::LoginReq>(), "2A 06 0A 01 6B 12 01 FF",
         "trade.api.LoginReq.PropertiesEntry.value"},
        {"LoginRspToken", blank<trade::api::LoginRsp>(), "12 01 FF", "trade.api.LoginRsp.token"},
        {"GetOrdersReqSymbols", blank<trade::api::GetOrdersReq>(), "1A 01 FF", "trade.api.GetOrdersReq.symbols"},
        {"GetExecrptsReqClOrdId", blank<trade::api::GetExecrptsReq>(), "1A 01 FF",
         "trade.api.GetExecrptsReq.cl_ord_id"},
        {"GetIntradayExecrptsReqChannelId", blank<trade::api::GetIntradayExecrptsReq>(), "42 01 FF",
         "trade.api.GetIntradayExecrptsReq.channel_id"},
        {"CloseAllPositionsReqOperator", blank<trade::api::CloseAllPositionsReq>(), "1A 01 FF",
         "trade.api.CloseAllPositionsReq.operator_id"},
        {"GetAccountStatusReqChannelId", blank<trade::api::GetAccountStatusReq>(), "1A 01 FF",
         "trade.api.GetAccountStatusReq.channel_id"},
        {"GatewayStatusIds", blank<tradegw::api::GetAccountStatusesReq>(), "12 02 FF FE",
         "tradegw.api.GetAccountStatusesReq.account_ids"},
        {"GatewayDelIds", blank<tradegw::api::DelAccountConnectionsReq>(), "0A 01 FF",
         "tradegw.api.DelAccountConnectionsReq.account_ids"},
        {"StrategyLanguage", blank<strategy::api::Strategy>(), "22 01 FF", "strategy.api.Strategy.language"},
        {"StopCommandReasonDetail", blank<strategy::api::StopCommand>(), "1A 01 FF",
         "strategy.api.StopCommand.reason_detail"},
        {"StartCommandVenv", blank<strategy::api::StartCommand>(), "32 01 FF",
         "strategy.api.StartCommand.interpreter_venv_path"},
        {"GetAccountsRspIds", blank<strategy::api::GetAccountsRsp>(), "12 01 FF",
         "strategy.api.GetAccountsRsp.account_ids"},
        {"GetStrategyLogsReqStrategyId", blank<strategy::api::GetStrategyLogsReq>(), "12 01 FF",
         "strategy.api.GetStrategyLogsReq.strategy_id"},
    }),
    case_name);

}  // namespace
