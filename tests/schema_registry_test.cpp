// What the loaded library registers with the generated descriptor pool:
// every schema file under its bare name, byte-for-byte the descriptor the
// server side was built against, with its classes and imports in order.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// One expected registration per schema file; RegisteredAsBuilt compares each member against what
// the generated pool holds for that file.
struct SchemaRow {
  const char* file;
  const char* package;
  // Serialized size of the FileDescriptorProto that CopyTo produces, so adding, removing or
  // renaming a field, message, enum value or option changes it even when the class count and
  // imports stay the same.
  size_t descriptor_bytes;
  // Counted by count_classes from each top-level message down, so enums, services and extensions
  // add nothing; that is why gogo.proto and annotations.proto expect 0.
  int classes;  // nested messages and map entries included
  // Direct imports in declared order; the test compares whole vectors, so a reordered import fails
  // just as a missing one does.
  std::vector<std::string> imports;
};

// The function-local static is built on first call, and ValuesIn copies the rows when the suite is
// instantiated.
const std::vector<SchemaRow>& schema_table() {
  static const std::vector<SchemaRow> rows = {
      // Published option schemas, compiled into the library with ours.
      {"gogo.proto", "gogoproto", 3970, 0, {"google/protobuf/descriptor.proto"}},
      {"http.proto", "google.api", 404, 3, {}},
      {"annotations.proto", "google.api", 201, 0, {"http.proto", "google/protobuf/descriptor.proto"}},
      // Our own schemas.
      {"common.proto", "core.api", 1403, 12, {"google/protobuf/timestamp.proto", "gogo.proto"}},
      {"account.proto", "core.api", 12503, 29,
       {"common.proto", "google/protobuf/timestamp.proto", "gogo.proto"}},
      {"discovery.service.proto", "discovery.api", 793, 8, {"annotations.proto"}},
      {"trade.service.proto", "trade.api", 4900, 25,
       {"common.proto", "account.proto", "annotations.proto", "google/protobuf/empty.proto"}},
      {"tradegw.service.proto", "tradegw.api", 1142, 4,
       {"common.proto", "account.proto", "annotations.proto", "google/protobuf/empty.proto"}},
      {"strategy.proto", "strategy.api", 901, 7, {"common.proto", "google/protobuf/timestamp.proto", "gogo.proto"}},
      {"strategy.service.proto", "strategy.api", 2479, 10,
       {"common.proto", "strategy.proto", "annotations.proto", "google/protobuf/empty.proto"}},
      {"data.proto", "data.api", 4552, 26, {"google/protobuf/timestamp.proto", "gogo.proto"}},
      {"tradetime.proto", "data.api", 320, 2, {"gogo.proto"}},
      {"history.service.proto", "history.api", 1915, 8,
       {"data.proto", "annotations.proto", "google/protobuf/timestamp.proto", "gogo.proto"}},
      {"fundamental.service.proto", "fundamental.api", 6853, 39,
       {"data.proto", "tradetime.proto", "annotations.proto", "google/protobuf/timestamp.proto", "gogo.proto"}},
      {"performance.proto", "performance.api", 1057, 4,
       {"account.proto", "google/protobuf/timestamp.proto", "google/protobuf/duration.proto", "gogo.proto"}},
      {"backtest.proto", "backtest.api", 1163, 3,
       {"common.proto", "account.proto", "performance.proto", "annotations.proto",
        "google/protobuf/timestamp.proto", "google/protobuf/duration.proto", "gogo.proto"}},
      {"backtest.stream.service.proto", "backtest.api", 1413, 6,
       {"common.proto", "account.proto", "backtest.proto", "performance.proto", "annotations.proto",
        "google/protobuf/timestamp.proto", "gogo.proto"}},
      {"rtconf.proto", "rtconf.api", 376, 4, {}},
      {"rtconf.service.proto", "rtconf.api", 1026, 3,
       {"common.proto", "rtconf.proto", "annotations.proto", "google/protobuf/empty.proto"}},
      {"aclocal.service.proto", "tradegw.api", 1501, 8,
       {"data.proto", "common.proto", "account.proto", "annotations.proto", "google/protobuf/empty.proto"}},
  };
  return rows;
}

// gtest finds this overload by argument-dependent lookup, so failure output names the schema file
// instead of dumping the struct's bytes.
void PrintTo(const SchemaRow& r, std::ostream* os) { *os << r.file; }

// Counts d itself plus every message nested in it at any depth, and map entry types are nested
// messages here. Example: a message with one map field and one nested message that has its own map
// field gives 1 + 1 + (1 + 1) = 4.
int count_classes(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += count_classes(d->nested_type(i));
  return n;
}

// The empty fixture only fixes the parameter type; all checks live in the TEST_P body.
class SchemaTable : public ::testing::TestWithParam<SchemaRow> {};

TEST_P(SchemaTable, RegisteredAsBuilt) {
  const SchemaRow& row = GetParam();
  // Lookup is by the exact name the file was registered under, so a schema compiled with a
  // directory prefix would not match its bare name and would come back null.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.file);
  // ASSERT ends the test here, so nothing below dereferences a null file.
  ASSERT_NE(file, nullptr) << row.file << " is not registered";
  EXPECT_EQ(file->package(), row.package);

  FileDescriptorProto proto;
  // CopyTo leaves out source code info, so comments and layout in the schema text do not change
  // the byte count compared below.
  file->CopyTo(&proto);
  EXPECT_EQ(proto.ByteSizeLong(), row.descriptor_bytes) << row.file;

  int classes = 0;
  // Only top-level messages are roots; count_classes reaches the nested ones.
  for (int i = 0; i < file->message_type_count(); ++i) classes += count_classes(file->message_type(i));
  EXPECT_EQ(classes, row.classes) << row.file;

  std::vector<std::string> imports;
  // dependency(i) lists the file's imports in declaration order, which is the order the row spells
  // out.
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, row.imports) << row.file;

  // Our own schemas carry no file options.
  if (row.package != std::string("gogoproto") && row.package != std::string("google.api")) {
    // row.package is a const char*, which is why the condition above wraps it in std::string:
    // comparing two raw pointers with != would compare addresses. Options that are unset read as a
    // default instance of size 0, so any file option set on one of our own schemas fails here.
    EXPECT_EQ(proto.options().ByteSizeLong(), 0u) << row.file;
  }
}

// The generator turns every non-alphanumeric character into '_', since gtest names allow only
// letters, digits and underscores. For example, "trade.service.proto" becomes
// "trade_service_proto". Two files that map to the same name would make gtest reject the suite.
INSTANTIATE_TEST_SUITE_P(Files, SchemaTable, ::testing::ValuesIn(schema_table()),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           // The cast keeps bytes above 127 from reaching isalnum as negative
                           // values, which it does not accept.
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The descriptor size cannot see two fields swapped; reflection order can.
struct DeclarationOrder {
  // Full name including the package, as FindMessageTypeByName needs it.
  const char* message;
  // Field names in the order the schema declares them, which need not be field-number order. For
  // example, the wire test shows that ExecRpt's channel_id has number 24, yet it is listed fourth
  // here.
  std::vector<std::string> fields;
};

// Used by gtest to print the parameter as the message name.
void PrintTo(const DeclarationOrder& r, std::ostream* os) { *os << r.message; }

class FieldOrder : public ::testing::TestWithParam<DeclarationOrder> {};

TEST_P(FieldOrder, FollowsDeclarationNotNumbers) {
  const DeclarationOrder& row = GetParam();
  // A null result means the message is missing or its package is spelled differently.
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(row.message);
  ASSERT_NE(d, nullptr) << row.message;
  std::vector<std::string> names;
  // field(i) indexes fields in declaration order, so a swap of two fields shows up here even when
  // the descriptor size stays the same.
  for (int i = 0; i < d->field_count(); ++i) names.push_back(d->field(i)->name());
  EXPECT_EQ(names, row.fields) << row.message;
}

// Built once, like schema_table; each row names a message and all of its fields, so an added field
// also fails the comparison.
const std::vector<DeclarationOrder>& declaration_table() {
  static const std::vector<DeclarationOrder> rows = {
      {"core.api.Order",
       {"strategy_id", "account_id", "account_name", "channel_id", "cl_ord_id", "order_id", "ex_ord_id",
        "algo_order_id", "symbol", "side", "position_effect", "position_side", "order_type", "order_business",
        "order_duration", "order_qualifier", "order_src", "position_src", "status", "ord_rej_reason",
        "ord_rej_reason_detail", "price", "stop_price", "order_style", "volume", "value", "percent",
        "target_volume", "target_value", "target_percent", "filled_volume", "filled_vwap", "filled_amount",
        "filled_commission", "properties", "created_at", "updated_at"}},
      {"core.api.AlgoOrder",
       {"strategy_id", "account_id", "account_name", "channel_id", "cl_ord_id", "order_id", "ex_ord_id", "symbol",
        "side", "position_effect", "position_side", "order_type", "order_business", "order_duration",
        "order_qualifier", "order_src", "position_src", "status", "ord_rej_reason", "ord_rej_reason_detail",
        "price", "stop_price", "order_style", "volume", "value", "percent", "target_volume", "target_value",
        "target_percent", "filled_volume", "filled_vwap", "filled_amount", "filled_commission", "algo_name",
        "algo_param", "algo_status", "algo_comment", "properties", "created_at", "updated_at"}},
      {"core.api.ExecRpt",
       {"strategy_id", "account_id", "account_name", "channel_id", "cl_ord_id", "order_id", "exec_id", "symbol",
        "order_business", "position_effect", "side", "ord_rej_reason", "ord_rej_reason_detail", "exec_type",
        "price", "volume", "amount", "commission", "cost", "properties", "created_at", "sno"}},
      {"core.api.Cash",
       {"account_id", "account_name", "channel_id", "currency", "nav", "pnl", "fpnl", "frozen", "order_frozen",
        "available", "balance", "market_value", "cum_inout", "cum_trade", "cum_pnl", "cum_commission",
        "last_trade", "last_pnl", "last_commission", "last_inout", "change_reason", "change_event_id",
        "market_value_long", "market_value_short", "used_bail", "enable_bail", "created_at", "updated_at"}},
      {"core.api.Position",
       {"account_id", "account_name", "channel_id", "symbol", "side", "volume", "volume_today", "vwap",
        "vwap_diluted", "vwap_open", "amount", "price", "fpnl", "fpnl_open", "cost", "order_frozen",
        "order_frozen_today", "available", "available_today", "available_now", "market_value", "last_price",
        "last_volume", "last_inout", "change_reason", "change_event_id", "has_dividend", "covered_flag",
        "properties", "created_at", "updated_at"}},
      {"core.api.Account",
       {"account_id", "account_name", "title", "intro", "comment", "exchanges", "sec_types", "info", "created_at",
        "updated_at"}},
      {"core.api.AccountStatus", {"account_id", "account_name", "channel_id", "status"}},
      {"core.api.AccountChannel",
       {"channel_id", "channel_type", "title", "intro", "logo", "mode", "exchanges", "sec_types", "conn_addr",
        "conn_addr_fixed", "conn_conf", "conn_type", "conn_properties", "conn_ssl", "tags"}},
      // Services and market data.
      {"trade.api.LoginReq",
       {"account_id", "account_name", "channel_id", "password", "captcha", "properties", "use_cached_credentail"}},
      {"trade.api.LoginRsp", {"account_id", "account_name", "channel_id", "token", "status"}},
      {"trade.api.LogoutReq", {"account_id", "account_name", "channel_id", "properties"}},
      {"trade.api.LogoutRsp", {"account_id", "account_name", "channel_id", "status"}},
      {"trade.api.GetOrdersReq",
       {"filter", "account_id", "account_name", "channel_id", "symbols", "cl_ord_ids", "properties"}},
      {"trade.api.GetUnfinishedOrdersReq", {"filter", "account_id", "account_name", "channel_id", "properties"}},
      {"trade.api.GetIntradayOrdersReq",
       {"filter", "account_id", "account_name", "channel_id", "cl_ord_ids", "properties"}},
      {"trade.api.GetExecrptsReq",
       {"filter", "account_id", "account_name", "channel_id", "cl_ord_id", "exec_type", "properties"}},
      {"trade.api.GetIntradayExecrptsReq",
       {"filter", "account_id", "account_name", "channel_id", "exec_type", "sno_since", "sno_since_end",
        "properties"}},
      {"trade.api.GetCashReq", {"filter", "account_id", "account_name", "channel_id", "properties"}},
      {"trade.api.GetPositionsReq",
       {"filter", "account_id", "account_name", "channel_id", "symbol", "side", "properties"}},
      {"trade.api.CloseAllPositionsReq", {"operator_id", "account_ids", "properties"}},
      {"data.api.L2Order", {"symbol", "side", "price", "volume", "order_type", "order_index", "created_at"}},
      {"data.api.L2Transaction",
       {"symbol", "side", "price", "volume", "exec_type", "exec_index", "ask_order_index", "bid_order_index",
        "created_at"}},
      {"data.api.Tick",
       {"symbol", "open", "high", "low", "price", "quotes", "cum_volume", "cum_amount", "cum_position",
        "last_amount", "last_volume", "trade_type", "flag", "created_at"}},
      {"data.api.VarietyInfo",
       {"variety_name", "sec_type", "sec_type_ext", "exchange", "quote_unit", "price_tick", "multiplier", "trade_n",
        "margin_ratio", "option_type", "option_margin_ratio1", "option_margin_ratio2"}},
      {"data.api.InstrumentInfo",
       {"symbol", "sec_type", "exchange", "sec_id", "sec_name", "sec_abbr", "sec_asset", "price_tick", "trade_n",
        "board", "multiplier", "margin_ratio", "option_margin_ratio1", "option_margin_ratio2", "sec_type_ext",
        "quote_unit", "option_type", "call_or_put", "underlying_symbol", "is_strike_price_adjusted",
        "exercise_price", "conversion_price", "conversion_start_date", "listed_date", "delisted_date"}},
      {"data.api.Instrument",
       {"symbol", "sec_level", "is_suspended", "multiplier", "margin_ratio", "settle_price", "position",
        "pre_close", "pre_settle", "upper_limit", "lower_limit", "adj_factor", "strike_price", "info",
        "created_at"}},
      {"backtest.api.BacktestReq",
       {"strategy_id", "initial_cash", "initial_positions", "transaction_ratio", "commission_ratio",
        "slippage_ratio", "adjust", "start_time", "end_time", "mode", "orders", "not_save_result",
        "option_float_margin_ratio1", "option_float_margin_ratio2"}},
  };
  return rows;
}

// Only dots are replaced, because full message names contain nothing else outside letters and
// underscores; "core.api.Order" becomes "core_api_Order".
INSTANTIATE_TEST_SUITE_P(Messages, FieldOrder, ::testing::ValuesIn(declaration_table()),
                         [](const auto& info) {
                           std::string n = info.param.message;
                           for (char& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

// Both option schemas must have registered their extensions with the generated pool once the
// library is loaded.
TEST(OptionSchemas, ExtensionsRegisteredAtLoad) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const FileDescriptor* gogo = pool->FindFileByName("gogo.proto");
  ASSERT_NE(gogo, nullptr);
  // The exact count, so adding or dropping any gogo extension fails here.
  EXPECT_EQ(gogo->extension_count(), 69);
  // Each listed number is compared against every registered extension; a match fails with the
  // message below.
  for (int number : {63033, 63034, 63035, 64033, 64034, 64035, 65012}) {
    for (int i = 0; i < gogo->extension_count(); ++i)
      EXPECT_NE(gogo->extension(i)->number(), number) << "later gogo extension left in";
  }
  // Lookup is by the extension's full name, which succeeds only if annotations.proto was linked in
  // and registered.
  const auto* http = pool->FindExtensionByName("google.api.http");
  ASSERT_NE(http, nullptr);
  // The field number, the options message it extends and its value type must all match for the
  // method annotations to read correctly.
  EXPECT_EQ(http->number(), 72295728);
  EXPECT_EQ(http->containing_type()->full_name(), "google.protobuf.MethodOptions");
  EXPECT_EQ(http->message_type()->full_name(), "google.api.HttpRule");
}

}  // namespace
