// Wire bytes of the core trading messages: what the server and the live
// event stream expect to read, byte for byte.
#include <gtest/gtest.h>

#include <cmath>

#include "account.pb.h"
#include "common.pb.h"
#include "wire_util.h"

namespace {

using namespace core::api;
using vexotest::hex;
using vexotest::make;
using vexotest::unhex;
using vexotest::WireCase;

// The bytes are written through a CodedOutputStream so that deterministic mode can be chosen,
// which SerializeAsString does not offer. The result of SerializeToCodedStream is not checked.
std::string serialize(const google::protobuf::Message& m, bool deterministic = false) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  // In deterministic mode, map entries are written sorted by key instead of in hash order.
  coded.SetSerializationDeterministic(deterministic);
  m.SerializeToCodedStream(&coded);
  // StringOutputStream grows out ahead of what is written, and the destructors that would shrink
  // it run only after out has been returned. Without Trim, the result would carry unwritten
  // trailing bytes.
  coded.Trim();
  return out;
}

const std::vector<WireCase>& wire_table() {
  // Hex is standard protobuf wire format. For example, in FilterNegativeLimit, tag 0x20 is field 4
  // as a varint, and -1 is sign-extended to ten varint bytes. In OrderChannel, AA 02 is tag 298,
  // which is field 37 length-delimited, followed by length 2 and "c1".
  static const std::vector<WireCase> rows = {
      {"FilterDefaults", make<Filter>([](Filter&) {}), ""},
      {"FilterNegativeLimit", make<Filter>([](Filter& f) { f.set_limit(-1); }),
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"StatusWithEmptyError",
       make<ConnectionStatus>([](ConnectionStatus& s) { s.set_state(2); s.mutable_error(); }), "08 02 12 00"},
      {"StatusWithoutError", make<ConnectionStatus>([](ConnectionStatus& s) { s.set_state(2); }), "08 02"},
      {"ErrorNegativeCode", make<Error>([](Error& e) { e.set_code(-1); }), "08 FF FF FF FF FF FF FF FF FF 01"},
      {"PropertyVisibleOnly", make<Property>([](Property& p) { p.set_visible(true); }), "28 01"},
      {"PropertyKeyValueVisible",
       make<Property>([](Property& p) { p.set_key("k"); p.set_val("v"); p.set_visible(true); }),
       "0A 01 6B 12 01 76 28 01"},
      {"HeartbeatZeroTimePresent",
       make<Heartbeat>([](Heartbeat& h) { h.mutable_created_at(); }), "2A 00"},
      {"HeartbeatTimeAbsent", make<Heartbeat>([](Heartbeat&) {}), ""},
      {"OrderSideOnly", make<Order>([](Order& o) { o.set_side(2); }), "40 02"},
      {"OrderChannel", make<Order>([](Order& o) { o.set_channel_id("c1"); }), "AA 02 02 63 31"},
      {"AlgoOrderChannel", make<AlgoOrder>([](AlgoOrder& o) { o.set_channel_id("c1"); }), "C2 02 02 63 31"},
      {"OrderBusiness", make<Order>([](Order& o) { o.set_order_business(1); }), "90 02 01"},
      {"OrderCreatedAtZero", make<Order>([](Order& o) { o.mutable_created_at(); }), "F2 01 00"},
      {"OrderProperty",
       make<Order>([](Order& o) { (*o.mutable_properties())["k"] = "v"; }), "A2 02 06 0A 01 6B 12 01 76"},
      {"OrderPropertyEmptyValue",
       make<Order>([](Order& o) { (*o.mutable_properties())["k"] = ""; }), "A2 02 05 0A 01 6B 12 00"},
      {"AlgoOrderProperty",
       make<AlgoOrder>([](AlgoOrder& o) { (*o.mutable_properties())["k"] = "v"; }), "BA 02 06 0A 01 6B 12 01 76"},
      {"OrdersOneDefault", make<Orders>([](Orders& o) { o.add_data(); }), "0A 00"},
      {"OrdersCombinedNegative", make<Orders>([](Orders& o) { o.set_is_combined(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"ExecRptsOneDefault", make<ExecRpts>([](ExecRpts& e) { e.add_data(); }), "0A 00"},
      {"ExecRptChannel", make<ExecRpt>([](ExecRpt& e) { e.set_channel_id("c1"); }), "C2 01 02 63 31"},
      {"ExecRptSno", make<ExecRpt>([](ExecRpt& e) { e.set_sno(1); }), "B0 01 01"},
      {"ExecRptVolume", make<ExecRpt>([](ExecRpt& e) { e.set_volume(5); }), "80 01 05"},
      // Declared channel, business, time; written by number: 18, 21, 24.
      {"ExecRptNumberOrder",
       make<ExecRpt>([](ExecRpt& e) { e.set_channel_id("c"); e.set_order_business(1); e.mutable_created_at(); }),
       "92 01 00 A8 01 01 C2 01 01 63"},
      {"CashChannel", make<Cash>([](Cash& c) { c.set_channel_id("c1"); }), "D2 01 02 63 31"},
      {"CashEnableBail", make<Cash>([](Cash& c) { c.set_enable_bail(1.0); }), "E1 01 00 00 00 00 00 00 F0 3F"},
      {"CashChangeReason", make<Cash>([](Cash& c) { c.set_change_reason(1); }), "90 01 01"},
      {"PositionChannel", make<Position>([](Position& p) { p.set_channel_id("c1"); }), "8A 02 02 63 31"},
      {"PositionCoveredFlag", make<Position>([](Position& p) { p.set_covered_flag(1); }), "80 02 01"},
      {"PositionSide", make<Position>([](Position& p) { p.set_side(1); }), "30 01"},
      {"AccountStatusEmptyStatus", make<AccountStatus>([](AccountStatus& a) { a.mutable_status(); }), "1A 00"},
      {"AccountStatusStatusAndChannel",
       make<AccountStatus>([](AccountStatus& a) { a.mutable_status(); a.set_channel_id("c"); }), "1A 00 22 01 63"},
      {"CashesOneDefault", make<Cashes>([](Cashes& c) { c.add_data(); }), "0A 00"},
      {"PositionsOneDefault", make<Positions>([](Positions& p) { p.add_data(); }), "0A 00"},
      {"AccountStatusesOneDefault", make<AccountStatuses>([](AccountStatuses& a) { a.add_data(); }), "0A 00"},
      {"AccountInfoActive", make<AccountInfo>([](AccountInfo& a) { a.set_is_active(true); }), "08 01"},
      {"AccountInfoActiveWithProperty",
       make<AccountInfo>([](AccountInfo& a) { a.set_is_active(true); (*a.mutable_properties())["a"] = "b"; }),
       "08 01 9A 06 06 0A 01 61 12 01 62"},
      {"AccountInfoPresentEmpty", make<Account>([](Account& a) { a.mutable_info(); }), "52 00"},
      {"AccountSecTypesPacked", make<Account>([](Account& a) { a.add_sec_types(1); a.add_sec_types(2); }),
       "4A 02 01 02"},
      {"AccountSecTypesEmpty", make<Account>([](Account&) {}), ""},
      {"ChannelSecTypesPacked", make<AccountChannel>([](AccountChannel& c) { c.add_sec_types(3); }), "32 01 03"},
      {"OrderNaNWritten", make<Order>([](Order& o) { o.set_price(std::nan("")); }),
       "91 01 00 00 00 00 00 00 F8 7F"},
  };
  return rows;
}

class WireBytes : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireBytes, SerializesAndReadsBack) { vexotest::expect_wire_bytes(GetParam()); }

// Each case's printed parameter becomes its test name, so that printed form must be unique and
// must use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Core, WireBytes, ::testing::ValuesIn(wire_table()), ::testing::PrintToStringParamName());

TEST(WireDefaults, EveryDefaultInstanceWritesNothing) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("account.proto");
  ASSERT_NE(file, nullptr);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const char* name : {"common.proto", "account.proto"}) {
    const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) {
      // GetPrototype returns the default instance. Only top-level messages of the two files are
      // checked, not nested or map entry types.
      const auto* proto = factory->GetPrototype(f->message_type(i));
      EXPECT_EQ(proto->ByteSizeLong(), 0u) << f->message_type(i)->full_name();
    }
  }
}

TEST(WireDoubles, NegativeZeroKeepsItsSignAcrossARoundTrip) {
  Order o;
  // The EXPECT_EQ below passes for either sign because -0.0 == 0.0; only signbit shows whether the
  // negative zero was written and read back rather than dropped as a default.
  o.set_price(-0.0);
  Order back;
  ASSERT_TRUE(back.ParseFromString(o.SerializeAsString()));
  EXPECT_EQ(back.price(), 0.0);
  EXPECT_TRUE(std::signbit(back.price()));
}

TEST(WireDeterministic, MapPairsFollowKeyOrder) {
  ServiceStatus s;
  (*s.mutable_ext_info())["b"] = "2";
  (*s.mutable_ext_info())["a"] = "1";
  const std::string bytes = serialize(s, true);
  // Map entry keys are field 1, so 0A 01 then the key letter locates each entry. The literal is
  // split because "\x01a" would be read as one longer hex escape.
  const auto a = bytes.find("\x0A\x01" "a");
  const auto b = bytes.find("\x0A\x01" "b");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}

// Parse behaviour the live event stream depends on.
TEST(WireParse, ZeroTagFails) {
  Property p;
  // After field 5 = 1, the zero byte is read as tag 0, and field number 0 is invalid.
  EXPECT_FALSE(p.ParseFromString(unhex("28 01 00 00")));
}

TEST(WireParse, InvalidUtf8FailsAndNamesTheField) {
  vexotest::ProtobufLogCapture log;
  Property bad;
  bad.set_key(std::string("\xFF", 1));
  // Written unchanged, with a report naming the field.
  EXPECT_EQ(hex(bad.SerializeAsString()), "0A 01 FF");
  // The serialize-time report names the field by its full path.
  EXPECT_TRUE(log.saw("core.api.Property.key"));

  Property p;
  EXPECT_FALSE(p.ParseFromString(unhex("0A 01 FF")));

  Orders orders;  // one bad order spoils the whole list
  // The inner Order holds a field-7 string with the invalid byte, and the failure of that nested
  // parse fails the whole Orders parse.
  EXPECT_FALSE(orders.ParseFromString(unhex("0A 03 3A 01 FF")));

  AccountChannel channel;
  // Clearing first means saw() below can match only what this parse reports.
  log.lines().clear();
  // Field 11 holds a map entry whose key is the invalid byte with an empty value; the report names
  // the synthesized entry type.
  EXPECT_FALSE(channel.ParseFromString(unhex("5A 05 0A 01 FF 12 00")));
  EXPECT_TRUE(log.saw("core.api.AccountChannel.ConnPropertiesEntry.key"));
}

TEST(WireParse, UnknownFieldsAreWrittenBackLast) {
  Property p;
  // Field 9 as a varint is not a declared Property field, so it is kept as an unknown field.
  ASSERT_TRUE(p.ParseFromString(unhex("48 07 28 01")));
  EXPECT_TRUE(p.visible());
  // Known fields are written first, in number order, and unknown fields are appended after them.
  EXPECT_EQ(hex(p.SerializeAsString()), "28 01 48 07");
}

TEST(WireParse, PackedAndUnpackedMixAppendInWireOrder) {
  Account a;
  // unpacked 5, packed [6 7], unpacked 8
  ASSERT_TRUE(a.ParseFromString(unhex("48 05 4A 02 06 07 48 08")));
  ASSERT_EQ(a.sec_types_size(), 4);
  EXPECT_EQ(std::vector<int>(a.sec_types().begin(), a.sec_types().end()), (std::vector<int>{5, 6, 7, 8}));
  // On output, all four values go into one packed block.
  EXPECT_EQ(hex(a.SerializeAsString()), "4A 04 05 06 07 08");
}

TEST(WireParse, DuplicateMapKeyKeepsTheLastValue) {
  Order o;
  // Two map entries share the key "k" with values "1" and "2"; the parser overwrites the first.
  ASSERT_TRUE(o.ParseFromString(unhex("A2 02 06 0A 01 6B 12 01 31 A2 02 06 0A 01 6B 12 01 32")));
  ASSERT_EQ(o.properties_size(), 1);
  EXPECT_EQ(o.properties().at("k"), "2");
}

TEST(WireParse, ListsAppendAndEnumsPassUnchecked) {
  Orders orders;
  // Seven is outside OrderSide's declared values but is still stored and serialized as is.
  orders.add_data()->set_side(7);  // not a declared side: still carried
  std::string bytes = orders.SerializeAsString();
  Orders back;
  // Parsing two serialized copies back to back merges them, and a repeated field appends rather
  // than replaces, giving two orders.
  ASSERT_TRUE(back.ParseFromString(bytes + bytes));
  ASSERT_EQ(back.data_size(), 2);
  EXPECT_EQ(back.data(1).side(), 7);
  EXPECT_FALSE(OrderSide_IsValid(7));
}

TEST(WireEnums, IsValidMatchesDeclaredValues) {
  // Each row probes values at and around the edges of an enum's declared ranges; -1 sits in every
  // second list.
  vexotest::expect_enum_validity({
      {ConnectionStatus_State_IsValid, "ConnectionStatus.State", {0, 1, 2, 3, 4, 5, 6}, {7, -1}},
      {ExecType_IsValid, "ExecType", {1, 4, 19}, {2, 3, -1}},
      {OrderRejectReason_IsValid, "OrderRejectReason", {17, 101, 104, 999}, {9, 18, 100, 105, 998, -1}},
      {OrderType_IsValid, "OrderType", {10, 11, 20, 26}, {5, 9, 12, 19, 27, -1}},
      {OrderBusiness_IsValid, "OrderBusiness", {0, 100, 211, 217, 301, 506},
       {3, 9, 18, 99, 101, 199, 218, 300, 309, 399, 405, 499, 507, -1}},
  });
  // Name returns the enumerator exactly as it is declared in the schema.
  EXPECT_EQ(OrderRejectReason_Name(16), "OrderRejectReason_SymbolSusppended");
  EXPECT_EQ(OrderRejectReason_Name(12), "OrderRejectReason_AccountLoggedout");
}

}  // namespace
