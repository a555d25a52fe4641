// The gRPC services the library carries, as a caller on the wire sees them:
// each RPC's method path (the call's identity), its request and response
// types, its HTTP rule, and what a server built on the bare generated base
// answers. The expectations are written out literally so that a renamed,
// reordered or retyped RPC in a schema shows up here.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/channel_interface.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aclocal.service.grpc.pb.h"
#include "annotations.pb.h"
#include "backtest.stream.service.grpc.pb.h"
#include "discovery.service.grpc.pb.h"
#include "fundamental.service.grpc.pb.h"
#include "history.service.grpc.pb.h"
#include "rtconf.service.grpc.pb.h"
#include "strategy.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// ---------------------------------------------------------------------------
// Calling one RPC through its generated stub.

struct CallOutcome {
  // Final status of the call; for a server stream it comes from Finish after every message has
  // been read, so a status that arrives after some messages is still seen.
  grpc::Status status;
  // Stays 0 for a unary call, because only the server_streaming lambda ever increments it.
  int messages = 0;  // responses read from a server stream
};

// Pairs the message types that a generated stub method is declared with and a callable that makes
// one real call through that stub, so a table row can check the types against the descriptor and
// also drive a live server.
struct StubCall {
  const Descriptor* request;   // as the generated stub types it
  // Taken from the stub's response parameter, or from the ClientReader element type for a server
  // stream.
  const Descriptor* response;
  // Set by the builder that made the entry, true only from server_streaming; response_text uses it
  // to add the "stream " prefix.
  bool server_streaming;
  // Builds a fresh stub on the given channel on each run and sends a default-constructed request,
  // so the answer depends only on what the server does with the method path.
  std::function<CallOutcome(const std::shared_ptr<grpc::Channel>&)> invoke;
};

// Computed at each call, so every RPC gets its own twenty seconds; a server that never answers
// makes the call fail with a deadline status instead of hanging the test.
std::chrono::system_clock::time_point call_deadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(20);
}

// Stub, Req and Rsp are all deduced from the member-function pointer, e.g. unary(&TS::Stub::Login)
// gives the request and response types of the synchronous Login method, so the row's type strings
// are checked against what the stub really sends and reads.
template <class Stub, class Req, class Rsp>
StubCall unary(grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Req&, Rsp*)) {
  // Brace order follows StubCall: request descriptor, response descriptor, server_streaming false,
  // then the invoking lambda, which captures only the member pointer and so can be copied freely
  // with the table.
  return {Req::descriptor(), Rsp::descriptor(), false, [rpc](const std::shared_ptr<grpc::Channel>& channel) {
            Stub stub(channel);
            grpc::ClientContext context;
            context.set_deadline(call_deadline());
            Req request;
            Rsp response;
            CallOutcome out;
            // The response body is dropped; only the status is kept, because the tests look only
            // at what the server answered, not at payload content.
            out.status = (stub.*rpc)(&context, request, &response);
            return out;
          }};
}

// Matches the synchronous server-streaming stub signature, which takes no response pointer and
// returns a ClientReader; the result has server_streaming set to true.
template <class Stub, class Req, class Rsp>
StubCall server_streaming(std::unique_ptr<grpc::ClientReader<Rsp>> (Stub::*rpc)(grpc::ClientContext*,
                                                                                  const Req&)) {
  return {Req::descriptor(), Rsp::descriptor(), true, [rpc](const std::shared_ptr<grpc::Channel>& channel) {
            Stub stub(channel);
            grpc::ClientContext context;
            context.set_deadline(call_deadline());
            Req request;
            // The call starts here; messages arrive through reader and the call's status is known
            // only later.
            auto reader = (stub.*rpc)(&context, request);
            CallOutcome out;
            Rsp message;
            while (reader->Read(&message)) ++out.messages;
            // Finish is called only after Read has returned false, i.e. after the stream is
            // drained, which is the order gRPC needs before it hands out the final status.
            out.status = reader->Finish();
            return out;
          }};
}

// ---------------------------------------------------------------------------
// The table.

struct RpcRow {
  // The RPC name exactly as the schema declares it, compared with the descriptor's method name.
  const char* name;      // as declared
  // Written out in full instead of built from the name, so a change to the package or service name
  // also shows up here.
  const char* path;      // gRPC method path
  const char* request;   // full type name
  // The prefix matches what response_text builds, e.g. "stream tradegw.api.PullMsgRsp" for
  // PullMsg.
  const char* response;  // full type name, "stream " in front for a server stream
  // Uses the format of render(): method and path, then " body:" when a body is set, with
  // additional bindings joined by " | ".
  const char* http;      // rendered google.api.http rule; "" when the RPC has none
  // Built by unary or server_streaming; its types are checked against request and response as
  // well.
  StubCall stub;
};

// One test parameter: a service, the schema file that declares it, and its RPCs in declaration
// order, since the tests match rows to descriptor methods by index.
struct ServiceCase {
  // Used to look up the descriptor and, with dots made underscores, as the test name suffix.
  const char* name;  // full service name
  const char* file;
  // Constructs the generated stub and discards it at once; the only effect the tests look for is
  // which method paths it registers on the channel.
  std::function<void(const std::shared_ptr<grpc::ChannelInterface>&)> new_stub;
  // Returns a fresh generated Service base with no method overridden, so every RPC goes to the
  // base's default handler.
  std::function<std::unique_ptr<grpc::Service>()> bare_service;
  std::vector<RpcRow> rpcs;
};

// Gives gtest the service name when it prints a parameter, so failures name the service instead of
// dumping the struct's bytes.
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

// S is a generated service class whose nested Stub, Service and static NewStub all come from one
// schema, so the two lambdas always belong to the named service.
template <class S>
ServiceCase service(const char* name, const char* file, std::vector<RpcRow> rpcs) {
  // The lambdas capture nothing and depend only on S, so a ServiceCase can be copied into gtest's
  // parameter list without dangling references.
  return {name, file,
          [](const std::shared_ptr<grpc::ChannelInterface>& channel) { S::NewStub(channel); },
          [] { return std::unique_ptr<grpc::Service>(new typename S::Service()); }, std::move(rpcs)};
}

using DS = discovery::api::DiscoveryService;
using TS = trade::api::TradeService;
using GW = tradegw::api::TradegwService;
using SS = strategy::api::StrategyService;
using HS = history::api::HistoryService;
using FS = fundamental::api::FundamentalService;
using BS = backtest::api::BacktestStreamService;
using RS = rtconf::api::RuntimeConfigService;
using AC = tradegw::api::AccountChannelLocal;

// The table is built once, on first call, and shared by the parameterized suite and the coverage
// test; rows of each service must stay in the schema's declaration order, since every check pairs
// row i with method i.
const std::vector<ServiceCase>& service_table() {
  // Nine services: 2, 14, 6, 15, 6, 23, 4, 6 and 8 rows in table order, 84 in all, which are the
  // figures the coverage test asserts; PullMsg is the only server stream.
  static const std::vector<ServiceCase> rows = {
      service<DS>(
          "discovery.api.DiscoveryService", "discovery.service.proto",
          {
              {"GetServices", "/discovery.api.DiscoveryService/GetServices", "discovery.api.GetServicesReq",
               "discovery.api.Services", "GET /v1/discovery/services", unary(&DS::Stub::GetServices)},
              {"GetServiceNames", "/discovery.api.DiscoveryService/GetServiceNames",
               "discovery.api.GetServiceNamesReq", "discovery.api.ServiceNames", "GET /v1/discovery/service-names",
               unary(&DS::Stub::GetServiceNames)},
          }),
      service<TS>(
          "trade.api.TradeService", "trade.service.proto",
          {
              {"Login", "/trade.api.TradeService/Login", "trade.api.LoginReq", "trade.api.LoginRsp",
               "POST /v3/account-trade/login/{account_id} body:*", unary(&TS::Stub::Login)},
              {"Logout", "/trade.api.TradeService/Logout", "trade.api.LogoutReq", "trade.api.LogoutRsp",
               "POST /v3/account-trade/logout/{account_id} body:*", unary(&TS::Stub::Logout)},
              {"PlaceOrders", "/trade.api.TradeService/PlaceOrders", "core.api.Orders", "core.api.Orders",
               "POST /v3/account-trade/orders body:*", unary(&TS::Stub::PlaceOrders)},
              {"CancelOrders", "/trade.api.TradeService/CancelOrders", "core.api.Orders", "google.protobuf.Empty",
               "POST /v3/account-trade/cancel-orders body:*", unary(&TS::Stub::CancelOrders)},
              {"CancelAllOrders", "/trade.api.TradeService/CancelAllOrders", "trade.api.CancelAllOrdersReq",
               "google.protobuf.Empty", "POST /v3/account-trade/cancel-all-orders body:*",
               unary(&TS::Stub::CancelAllOrders)},
              {"CloseAllPositions", "/trade.api.TradeService/CloseAllPositions", "trade.api.CloseAllPositionsReq",
               "core.api.Orders", "POST /v3/account-trade/close-all-positions body:*",
               unary(&TS::Stub::CloseAllPositions)},
              {"GetCash", "/trade.api.TradeService/GetCash", "trade.api.GetCashReq", "core.api.Cashes",
               "GET /v3/account-trade/cash/{account_id}", unary(&TS::Stub::GetCash)},
              {"GetPositions", "/trade.api.TradeService/GetPositions", "trade.api.GetPositionsReq",
               "core.api.Positions",
               "GET /v3/account-trade/positions/{account_id}"
               " | GET /v3/account-trade/positions/{account_id}/{symbol}"
               " | GET /v3/account-trade/positions/{account_id}/{symbol}/{side}",
               unary(&TS::Stub::GetPositions)},
              {"GetOrders", "/trade.api.TradeService/GetOrders", "trade.api.GetOrdersReq", "core.api.Orders",
               "GET /v3/account-trade/orders/{account_id}", unary(&TS::Stub::GetOrders)},
              {"GetIntradayOrders", "/trade.api.TradeService/GetIntradayOrders", "trade.api.GetIntradayOrdersReq",
               "core.api.Orders", "GET /v3/account-trade/intraday-orders/{account_id}",
               unary(&TS::Stub::GetIntradayOrders)},
              {"GetUnfinishedOrders", "/trade.api.TradeService/GetUnfinishedOrders",
               "trade.api.GetUnfinishedOrdersReq", "core.api.Orders",
               "GET /v3/account-trade/unfinished-orders/{account_id}", unary(&TS::Stub::GetUnfinishedOrders)},
              // "Execrpts" with a lower-case r in the RPC names, unlike the ExecRpts type.
              {"GetExecrpts", "/trade.api.TradeService/GetExecrpts", "trade.api.GetExecrptsReq", "core.api.ExecRpts",
               "GET /v3/account-trade/execrpts/{account_id}"
               " | GET /v3/account-trade/execrpts/{account_id}/belong-order/{cl_ord_id}"
               " | GET /v3/account-trade/execrpts/{account_id}/exectype/{exec_type}",
               unary(&TS::Stub::GetExecrpts)},
              {"GetIntradayExecrpts", "/trade.api.TradeService/GetIntradayExecrpts",
               "trade.api.GetIntradayExecrptsReq", "core.api.ExecRpts",
               "GET /v3/account-trade/intraday-execrpts/{account_id}", unary(&TS::Stub::GetIntradayExecrpts)},
              {"GetAccountStatus", "/trade.api.TradeService/GetAccountStatus", "trade.api.GetAccountStatusReq",
               "core.api.AccountStatus", "GET /v3/account-trade/statuses", unary(&TS::Stub::GetAccountStatus)},
          }),
      service<GW>(
          "tradegw.api.TradegwService", "tradegw.service.proto",
          {
              {"GetAccountChannels", "/tradegw.api.TradegwService/GetAccountChannels",
               "tradegw.api.GetAccountChannelsReq", "core.api.AccountChannels", "GET /v3/account-channels",
               unary(&GW::Stub::GetAccountChannels)},
              {"AddAccountConnection", "/tradegw.api.TradegwService/AddAccountConnection",
               "core.api.AccountConnection", "core.api.AccountConnection", "POST /v3/account-connections body:*",
               unary(&GW::Stub::AddAccountConnection)},
              {"GetAccountConnections", "/tradegw.api.TradegwService/GetAccountConnections",
               "tradegw.api.GetAccountConnectionsReq", "core.api.AccountConnections", "GET /v3/account-connections",
               unary(&GW::Stub::GetAccountConnections)},
              {"SetAccountConnection", "/tradegw.api.TradegwService/SetAccountConnection",
               "core.api.AccountConnection", "google.protobuf.Empty",
               "PUT /v3/account-connections/{account.account_id} body:*", unary(&GW::Stub::SetAccountConnection)},
              {"DelAccountConnections", "/tradegw.api.TradegwService/DelAccountConnections",
               "tradegw.api.DelAccountConnectionsReq", "google.protobuf.Empty", "DELETE /v3/account-connections",
               unary(&GW::Stub::DelAccountConnections)},
              {"GetAccountStatuses", "/tradegw.api.TradegwService/GetAccountStatuses",
               "tradegw.api.GetAccountStatusesReq", "core.api.AccountStatuses", "GET /v3/account-statuses",
               unary(&GW::Stub::GetAccountStatuses)},
          }),
      service<SS>(
          "strategy.api.StrategyService", "strategy.service.proto",
          {
              {"AddStrategy", "/strategy.api.StrategyService/AddStrategy", "strategy.api.Strategy",
               "strategy.api.Strategy", "POST /v3/strategies body:*", unary(&SS::Stub::AddStrategy)},
              {"GetStrategies", "/strategy.api.StrategyService/GetStrategies", "strategy.api.GetStrategiesReq",
               "strategy.api.Strategies", "GET /v3/strategies", unary(&SS::Stub::GetStrategies)},
              {"GetStrategiesOfStage", "/strategy.api.StrategyService/GetStrategiesOfStage",
               "strategy.api.GetStrategiesOfStageReq", "strategy.api.Strategies", "GET /v3/strategies-of-stage",
               unary(&SS::Stub::GetStrategiesOfStage)},
              {"SetStrategy", "/strategy.api.StrategyService/SetStrategy", "strategy.api.Strategy",
               "google.protobuf.Empty", "PUT /v3/strategies/{strategy_id} body:*", unary(&SS::Stub::SetStrategy)},
              {"DelStrategies", "/strategy.api.StrategyService/DelStrategies", "strategy.api.DelStrategiesReq",
               "google.protobuf.Empty", "DELETE /v3/strategies", unary(&SS::Stub::DelStrategies)},
              {"SetAccounts", "/strategy.api.StrategyService/SetAccounts", "strategy.api.SetAccountsReq",
               "google.protobuf.Empty", "PUT /v3/strategies/{strategy_id}/accounts body:*",
               unary(&SS::Stub::SetAccounts)},
              {"GetAccounts", "/strategy.api.StrategyService/GetAccounts", "strategy.api.GetAccountsReq",
               "strategy.api.GetAccountsRsp", "GET /v3/strategies/{strategy_id}/accounts",
               unary(&SS::Stub::GetAccounts)},
              {"GetStrategiesToAccount", "/strategy.api.StrategyService/GetStrategiesToAccount",
               "strategy.api.GetStrategiesToAccountReq", "strategy.api.Strategies",
               "GET /v3/strategies-to-account/{account_id}", unary(&SS::Stub::GetStrategiesToAccount)},
              {"GetStrategyStatuses", "/strategy.api.StrategyService/GetStrategyStatuses",
               "strategy.api.GetStrategyStatusesReq", "strategy.api.StrategyStatuses", "GET /v3/strategy-statuses",
               unary(&SS::Stub::GetStrategyStatuses)},
              {"SetStrategyStatuses", "/strategy.api.StrategyService/SetStrategyStatuses",
               "strategy.api.StrategyStatuses", "google.protobuf.Empty", "POST /v3/strategy-statuses body:*",
               unary(&SS::Stub::SetStrategyStatuses)},
              {"StopStrategy", "/strategy.api.StrategyService/StopStrategy", "strategy.api.StopCommand",
               "google.protobuf.Empty", "POST /v3/strategy-commands/{strategy_id}/stop body:*",
               unary(&SS::Stub::StopStrategy)},
              {"GetStartCommands", "/strategy.api.StrategyService/GetStartCommands",
               "strategy.api.GetStartCommandsReq", "strategy.api.StartCommands", "GET /v3/strategy-commands",
               unary(&SS::Stub::GetStartCommands)},
              {"SetStartCommand", "/strategy.api.StrategyService/SetStartCommand", "strategy.api.StartCommand",
               "google.protobuf.Empty", "PUT /v3/strategy-commands/{strategy_id} body:*",
               unary(&SS::Stub::SetStartCommand)},
              {"AddStrategyLogs", "/strategy.api.StrategyService/AddStrategyLogs", "core.api.Logs",
               "google.protobuf.Empty", "POST /v3/strategy-logs body:*", unary(&SS::Stub::AddStrategyLogs)},
              {"GetStrategyLogs", "/strategy.api.StrategyService/GetStrategyLogs", "strategy.api.GetStrategyLogsReq",
               "core.api.Logs", "GET /v3/strategy-logs/{strategy_id}", unary(&SS::Stub::GetStrategyLogs)},
          }),
      service<HS>(
          "history.api.HistoryService", "history.service.proto",
          {
              {"GetCurrentTicks", "/history.api.HistoryService/GetCurrentTicks", "history.api.GetCurrentTicksReq",
               "data.api.Ticks", "GET /v3/data-history/ticks-current", unary(&HS::Stub::GetCurrentTicks)},
              {"GetHistoryTicks", "/history.api.HistoryService/GetHistoryTicks", "history.api.GetHistoryTicksReq",
               "data.api.Ticks", "GET /v3/data-history/ticks", unary(&HS::Stub::GetHistoryTicks)},
              {"GetHistoryBars", "/history.api.HistoryService/GetHistoryBars", "history.api.GetHistoryBarsReq",
               "data.api.Bars", "GET /v3/data-history/bars", unary(&HS::Stub::GetHistoryBars)},
              {"GetHistoryTicksN", "/history.api.HistoryService/GetHistoryTicksN", "history.api.GetHistoryTicksNReq",
               "data.api.Ticks", "GET /v3/data-history/ticks-n", unary(&HS::Stub::GetHistoryTicksN)},
              {"GetHistoryBarsN", "/history.api.HistoryService/GetHistoryBarsN", "history.api.GetHistoryBarsNReq",
               "data.api.Bars", "GET /v3/data-history/bars-n", unary(&HS::Stub::GetHistoryBarsN)},
              {"GetBenchmarkReturn", "/history.api.HistoryService/GetBenchmarkReturn",
               "history.api.GetBenchmarkReturnReq", "history.api.GetBenchmarkReturnRsp",
               "GET /v3/data-history/benchmark-return", unary(&HS::Stub::GetBenchmarkReturn)},
          }),
      service<FS>(
          "fundamental.api.FundamentalService", "fundamental.service.proto",
          {
              {"GetFundamentals", "/fundamental.api.FundamentalService/GetFundamentals",
               "fundamental.api.GetFundamentalsReq", "fundamental.api.GetFundamentalsRsp",
               "GET /v3/data-fundamental/fundamentals", unary(&FS::Stub::GetFundamentals)},
              {"GetFundamentalsN", "/fundamental.api.FundamentalService/GetFundamentalsN",
               "fundamental.api.GetFundamentalsNReq", "fundamental.api.GetFundamentalsRsp",
               "GET /v3/data-fundamental/fundamentals-n", unary(&FS::Stub::GetFundamentalsN)},
              {"GetInstrumentInfos", "/fundamental.api.FundamentalService/GetInstrumentInfos",
               "fundamental.api.GetInstrumentInfosReq", "data.api.InstrumentInfos",
               "GET /v3/data-fundamental/instrument-infos", unary(&FS::Stub::GetInstrumentInfos)},
              {"GetFuzzyMatchInstrumentInfos", "/fundamental.api.FundamentalService/GetFuzzyMatchInstrumentInfos",
               "fundamental.api.GetFuzzyMatchInstrumentInfosReq", "data.api.InstrumentInfos",
               "GET /v3/data-fundamental/fuzzy-match-instrument-infos",
               unary(&FS::Stub::GetFuzzyMatchInstrumentInfos)},
              {"GetInstruments", "/fundamental.api.FundamentalService/GetInstruments",
               "fundamental.api.GetInstrumentsReq", "data.api.Instruments", "GET /v3/data-fundamental/instruments",
               unary(&FS::Stub::GetInstruments)},
              {"GetHistoryInstruments", "/fundamental.api.FundamentalService/GetHistoryInstruments",
               "fundamental.api.GetHistoryInstrumentsReq", "data.api.Instruments",
               "GET /v3/data-fundamental/history-instruments", unary(&FS::Stub::GetHistoryInstruments)},
              {"GetConstituents", "/fundamental.api.FundamentalService/GetConstituents",
               "fundamental.api.GetConstituentsReq", "data.api.Constituents", "GET /v3/data-fundamental/constituents",
               unary(&FS::Stub::GetConstituents)},
              {"GetSector", "/fundamental.api.FundamentalService/GetSector", "fundamental.api.GetSectorReq",
               "fundamental.api.GetSectorRsp", "GET /v3/data-fundamental/sectors", unary(&FS::Stub::GetSector)},
              {"GetIndustry", "/fundamental.api.FundamentalService/GetIndustry", "fundamental.api.GetIndustryReq",
               "fundamental.api.GetIndustryRsp", "GET /v3/data-fundamental/industries", unary(&FS::Stub::GetIndustry)},
              {"GetConcept", "/fundamental.api.FundamentalService/GetConcept", "fundamental.api.GetConceptReq",
               "fundamental.api.GetConceptRsp", "GET /v3/data-fundamental/concepts", unary(&FS::Stub::GetConcept)},
              {"GetTradingDates", "/fundamental.api.FundamentalService/GetTradingDates",
               "fundamental.api.GetTradingDatesReq", "fundamental.api.GetTradingDatesRsp",
               "GET /v3/data-fundamental/trading-dates", unary(&FS::Stub::GetTradingDates)},
              {"GetPreviousTradingDate", "/fundamental.api.FundamentalService/GetPreviousTradingDate",
               "fundamental.api.GetPreviousTradingDateReq", "fundamental.api.GetPreviousTradingDateRsp",
               "GET /v3/data-fundamental/trading-dates/previous", unary(&FS::Stub::GetPreviousTradingDate)},
              {"GetNextTradingDate", "/fundamental.api.FundamentalService/GetNextTradingDate",
               "fundamental.api.GetNextTradingDateReq", "fundamental.api.GetNextTradingDateRsp",
               "GET /v3/data-fundamental/trading-dates/next", unary(&FS::Stub::GetNextTradingDate)},
              {"GetTradingTimes", "/fundamental.api.FundamentalService/GetTradingTimes",
               "fundamental.api.GetTradingTimesReq", "fundamental.api.GetTradingTimesRsp",
               "GET /v3/data-fundamental/trading-times", unary(&FS::Stub::GetTradingTimes)},
              {"GetTradingTimesExt", "/fundamental.api.FundamentalService/GetTradingTimesExt",
               "fundamental.api.GetTradingTimesExtReq", "fundamental.api.GetTradingTimesExtRsp",
               "GET /v3/data-fundamental/trading-times-ext", unary(&FS::Stub::GetTradingTimesExt)},
              {"GetDividends", "/fundamental.api.FundamentalService/GetDividends", "fundamental.api.GetDividendsReq",
               "data.api.Dividends", "GET /v3/data-fundamental/dividends", unary(&FS::Stub::GetDividends)},
              {"GetDividendsSnapshot", "/fundamental.api.FundamentalService/GetDividendsSnapshot",
               "fundamental.api.GetDividendsSnapshotReq", "data.api.Dividends",
               "GET /v3/data-fundamental/dividends-snapshot", unary(&FS::Stub::GetDividendsSnapshot)},
              {"GetContinuousContracts", "/fundamental.api.FundamentalService/GetContinuousContracts",
               "fundamental.api.GetContinuousContractsReq", "data.api.ContinuousContracts",
               "GET /v3/data-fundamental/continuous-contracts", unary(&FS::Stub::GetContinuousContracts)},
              // The HTTP path is spelled "variaty", the RPC "Variety".
              {"GetVarietyInfos", "/fundamental.api.FundamentalService/GetVarietyInfos",
               "fundamental.api.GetVarietyInfosReq", "data.api.VarietyInfos", "GET /v3/data-fundamental/variaty-infos",
               unary(&FS::Stub::GetVarietyInfos)},
              {"GetOptionSymbolsByExchange", "/fundamental.api.FundamentalService/GetOptionSymbolsByExchange",
               "fundamental.api.GetOptionSymbolsByExchangeReq", "fundamental.api.GetOptionSymbolsByExchangeRsp",
               "GET /v3/data-fundamental/option/symbols-by-exchange", unary(&FS::Stub::GetOptionSymbolsByExchange)},
              {"GetOptionSymbolsByInAtOut", "/fundamental.api.FundamentalService/GetOptionSymbolsByInAtOut",
               "fundamental.api.GetOptionSymbolsByInAtOutReq", "fundamental.api.GetOptionSymbolsByInAtOutRsp",
               "GET /v3/data-fundamental/option/symbols-by-in-at-out", unary(&FS::Stub::GetOptionSymbolsByInAtOut)},
              {"GetOptionDelistedDates", "/fundamental.api.FundamentalService/GetOptionDelistedDates",
               "fundamental.api.GetOptionDelistedDatesReq", "fundamental.api.GetOptionDelistedDatesRsp",
               "GET /v3/data-fundamental/option/delisted-dates", unary(&FS::Stub::GetOptionDelistedDates)},
              {"GetOptionExercisePrices", "/fundamental.api.FundamentalService/GetOptionExercisePrices",
               "fundamental.api.GetOptionExercisePricesReq", "fundamental.api.GetOptionExercisePricesRsp",
               "GET /v3/data-fundamental/option/exercise-prices", unary(&FS::Stub::GetOptionExercisePrices)},
          }),
      service<BS>(
          "backtest.api.BacktestStreamService", "backtest.stream.service.proto",
          {
              {"Start", "/backtest.api.BacktestStreamService/Start", "backtest.api.BacktestReq",
               "backtest.api.BacktestRsp", "POST /v3/backtest-stream body:*", unary(&BS::Stub::Start)},
              {"PlaceOrders", "/backtest.api.BacktestStreamService/PlaceOrders", "backtest.api.PlaceOrdersReq",
               "backtest.api.PlaceOrdersRsp", "POST /v3/backtest-stream/{backtest_id}/orders body:*",
               unary(&BS::Stub::PlaceOrders)},
              {"EOD", "/backtest.api.BacktestStreamService/EOD", "backtest.api.EODReq", "backtest.api.EODRsp",
               "POST /v3/backtest-stream/{backtest_id}/eod body:*", unary(&BS::Stub::EOD)},
              {"Finish", "/backtest.api.BacktestStreamService/Finish", "backtest.api.FinishReq",
               "backtest.api.BacktestRes", "POST /v3/backtest-stream/{backtest_id}/finish body:*",
               unary(&BS::Stub::Finish)},
          }),
      service<RS>(
          "rtconf.api.RuntimeConfigService", "rtconf.service.proto",
          {
              {"AddParameters", "/rtconf.api.RuntimeConfigService/AddParameters", "rtconf.api.Parameters",
               "google.protobuf.Empty", "POST /v3/rtconf/owners/{owner_id}/parameters body:*",
               unary(&RS::Stub::AddParameters)},
              {"SetParameters", "/rtconf.api.RuntimeConfigService/SetParameters", "rtconf.api.Parameters",
               "google.protobuf.Empty", "PUT /v3/rtconf/owners/{owner_id}/parameters body:*",
               unary(&RS::Stub::SetParameters)},
              {"GetParameters", "/rtconf.api.RuntimeConfigService/GetParameters", "rtconf.api.GetParametersReq",
               "rtconf.api.Parameters", "GET /v3/rtconf/owners/{owner_id}/parameters",
               unary(&RS::Stub::GetParameters)},
              {"DelParameters", "/rtconf.api.RuntimeConfigService/DelParameters", "rtconf.api.DelParametersReq",
               "google.protobuf.Empty", "DELETE /v3/rtconf/owners/{owner_id}/parameters",
               unary(&RS::Stub::DelParameters)},
              {"SetSymbols", "/rtconf.api.RuntimeConfigService/SetSymbols", "rtconf.api.Symbols",
               "google.protobuf.Empty", "POST /v3/rtconf/owners/{owner_id}/symbols body:*",
               unary(&RS::Stub::SetSymbols)},
              {"GetSymbols", "/rtconf.api.RuntimeConfigService/GetSymbols", "rtconf.api.GetSymbolsReq",
               "rtconf.api.Symbols", "GET /v3/rtconf/owners/{owner_id}/symbols", unary(&RS::Stub::GetSymbols)},
          }),
      // The local channel carries no HTTP rules at all.
      service<AC>(
          "tradegw.api.AccountChannelLocal", "aclocal.service.proto",
          {
              {"GetLogin", "/tradegw.api.AccountChannelLocal/GetLogin", "tradegw.api.GetLoginReq",
               "tradegw.api.GetLoginRsp", "", unary(&AC::Stub::GetLogin)},
              {"PullMsg", "/tradegw.api.AccountChannelLocal/PullMsg", "tradegw.api.PullMsgReq",
               "stream tradegw.api.PullMsgRsp", "", server_streaming(&AC::Stub::PullMsg)},
              {"SetCash", "/tradegw.api.AccountChannelLocal/SetCash", "core.api.Cash", "google.protobuf.Empty", "",
               unary(&AC::Stub::SetCash)},
              {"SetPosition", "/tradegw.api.AccountChannelLocal/SetPosition", "core.api.Position",
               "google.protobuf.Empty", "", unary(&AC::Stub::SetPosition)},
              {"SetOrder", "/tradegw.api.AccountChannelLocal/SetOrder", "core.api.Order", "google.protobuf.Empty", "",
               unary(&AC::Stub::SetOrder)},
              {"SetExecRpt", "/tradegw.api.AccountChannelLocal/SetExecRpt", "core.api.ExecRpt",
               "google.protobuf.Empty", "", unary(&AC::Stub::SetExecRpt)},
              {"SetAccountStatus", "/tradegw.api.AccountChannelLocal/SetAccountStatus", "core.api.AccountStatus",
               "google.protobuf.Empty", "", unary(&AC::Stub::SetAccountStatus)},
              {"SetHeartbeat", "/tradegw.api.AccountChannelLocal/SetHeartbeat", "tradegw.api.SetHeartbeatReq",
               "google.protobuf.Empty", "", unary(&AC::Stub::SetHeartbeat)},
          }),
  };
  // A reference to the static object stays valid for the whole process; ValuesIn copies the rows
  // into gtest anyway.
  return rows;
}

// ---------------------------------------------------------------------------
// Helpers.

std::string response_text(const Descriptor* type, bool server_streaming) {
  // Gives one string for a response type and its streaming flag, so the descriptor side and the
  // stub side are compared against the same row text.
  return (server_streaming ? "stream " : "") + type->full_name();
}

// Renders an HTTP rule in one line: pattern first, then selector, body, and each additional
// binding rendered the same way after " | ", e.g. GetPositions gives its GET path followed by two
// " | GET ..." alternatives.
std::string render(const google::api::HttpRule& rule) {
  std::string out;
  // Exactly one pattern case is active; each branch writes the verb and its path.
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: out = "GET " + rule.get(); break;
    case google::api::HttpRule::kPut: out = "PUT " + rule.put(); break;
    case google::api::HttpRule::kPost: out = "POST " + rule.post(); break;
    case google::api::HttpRule::kDelete: out = "DELETE " + rule.delete_(); break;
    case google::api::HttpRule::kPatch: out = "PATCH " + rule.patch(); break;
    // A custom verb renders as its kind and path, just as the standard verbs do.
    case google::api::HttpRule::kCustom: out = rule.custom().kind() + " " + rule.custom().path(); break;
    // A rule with no pattern renders as text that no row holds, so it fails the comparison instead
    // of looking like an RPC with no rule, which renders as "".
    case google::api::HttpRule::PATTERN_NOT_SET: out = "(no pattern)"; break;
  }
  // No row carries a selector, so a selector appearing in a schema makes the comparison fail.
  if (!rule.selector().empty()) out += " selector:" + rule.selector();
  // Written after the path and before bindings, e.g. "POST /v3/account-trade/orders body:*".
  if (!rule.body().empty()) out += " body:" + rule.body();
  // Recursion on bindings gives them the same layout, including their own body or nested bindings.
  for (const auto& binding : rule.additional_bindings()) out += " | " + render(binding);
  return out;
}

// Only records what a stub registers on it; no call can go through it.
class RecordingChannel : public grpc::ChannelInterface {
 public:
  // Method paths in the order RegisterMethod was called, kept across several stubs on the same
  // channel.
  std::vector<std::string> registered;

 private:
  // The returned tag is what a stub would later pass back when calling; nullptr is enough, since
  // no call is expected here.
  void* RegisterMethod(const char* method) override {
    registered.emplace_back(method);
    return nullptr;
  }
  // Reports idle whatever the argument, since no real connection exists behind this channel.
  grpc_connectivity_state GetState(bool) override { return GRPC_CHANNEL_IDLE; }
  // Records a non-fatal failure and returns an empty Call, so a stub that calls during
  // construction fails the test without stopping the rest of it.
  grpc::internal::Call CreateCall(const grpc::internal::RpcMethod&, grpc::ClientContext*,
                                  grpc::CompletionQueue*) override {
    ADD_FAILURE() << "a stub made a call while it was being constructed";
    return grpc::internal::Call();
  }
  // Same rule as CreateCall: building a stub may only register methods.
  void PerformOpsOnCall(grpc::internal::CallOpSetInterface*, grpc::internal::Call*) override {
    ADD_FAILURE() << "a stub performed call operations while it was being constructed";
  }
  // Accepts state watches and does nothing, since the state never changes.
  void NotifyOnStateChangeImpl(grpc_connectivity_state, gpr_timespec, grpc::CompletionQueue*, void*) override {}
  // Returning false reports that the deadline passed with no state change.
  bool WaitForStateChangeImpl(grpc_connectivity_state, gpr_timespec) override { return false; }
};

// Answers every path that no registered service claims, with a status that a
// default handler never gives; so UNIMPLEMENTED proves the base's own handler
// was reached under that path.
class UnroutedPaths : public grpc::CallbackGenericService {
 public:
  // Checked by BareBaseAnswersEveryRpcUnimplemented against a path that no service serves.
  static constexpr grpc::StatusCode kCode = grpc::StatusCode::NOT_FOUND;
  // The message is compared too, so the answer can come only from this handler.
  static constexpr const char* kMessage = "no service claims this path";

  // gRPC asks for one reactor per call that reaches the generic service, i.e. per call whose path
  // no registered service claims.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // Finishes with the fixed status at construction, without reading the request or sending a
      // response.
      Reactor() { Finish(grpc::Status(kCode, kMessage)); }
      // OnDone is the last reaction gRPC makes on a reactor, so the reactor frees itself here,
      // matching the new in CreateReactor.
      void OnDone() override { delete this; }
    };
    // Ownership passes to the reactor itself; it is deleted in OnDone, not by the caller.
    return new Reactor;
  }
};

// A server on a free local port that serves one bare generated base.
class LocalServer {
 public:
  // The service is not owned and must outlive the server; the test declares it before the server,
  // so it is destroyed after the destructor has shut the server down.
  explicit LocalServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; port_ is filled in when the server starts and stays
    // 0 if binding fails.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service);
    // The generic service receives every call whose path RegisterService did not claim, which is
    // what makes an unknown method path distinguishable from an unimplemented one.
    builder.RegisterCallbackGenericService(&unrouted_);
    // BuildAndStart gives a null pointer when the server cannot start, which started() checks.
    server_ = builder.BuildAndStart();
  }
  // Calls still pending at the five-second deadline are cancelled, so a hung call cannot block the
  // end of a test.
  ~LocalServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  // Both checks are needed: a started server with no bound port would give a channel to port 0.
  bool started() const { return server_ != nullptr && port_ > 0; }
  // Builds a new channel on each call; the tests call it once per server and reuse the result.
  std::shared_ptr<grpc::Channel> channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);  // never route 127.0.0.1 through a proxy from the environment
    // Dials the same loopback address the server listens on, at the port it was given.
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(),
                                     args);
  }

 private:
  // Written by BuildAndStart through the pointer given to AddListeningPort.
  int port_ = 0;
  // Declared before server_, so it is destroyed after server_ and outlives every call the server
  // can route to it.
  UnroutedPaths unrouted_;
  // Declared last, so it is destroyed first among members, after the destructor body has already
  // shut it down.
  std::unique_ptr<grpc::Server> server_;
};

// Calls any path with raw bytes instead of a generated stub, so a method name that no stub has,
// such as NoSuchRpc, can still be sent.
grpc::Status generic_unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(call_deadline());
  // One empty slice makes a message of zero bytes, which is also how a default-constructed
  // protobuf request encodes.
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  // UnaryCall completes through a callback; waiting on the promise makes the function synchronous,
  // so context, request and response, all on this stack frame, outlive the call.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

// ---------------------------------------------------------------------------
// Tests.

class ServiceSchema : public ::testing::TestWithParam<ServiceCase> {
 protected:
  // Returns null when no linked generated code registers the name; callers assert against that
  // before using it.
  const ServiceDescriptor* descriptor() const {
    return DescriptorPool::generated_pool()->FindServiceByName(GetParam().name);
  }
  // Paths in table order, which is also the order a stub must register them in.
  std::vector<std::string> expected_paths() const {
    std::vector<std::string> paths;
    for (const auto& rpc : GetParam().rpcs) paths.emplace_back(rpc.path);
    return paths;
  }
};

// Compares each descriptor method with the row at the same index, so a reordered, renamed or
// retyped RPC fails here and the trace names it.
TEST_P(ServiceSchema, DescriptorListsRpcsInDeclarationOrder) {
  const ServiceCase& c = GetParam();
  const ServiceDescriptor* service = descriptor();
  // Stops this test at once, since every later check dereferences the descriptor.
  ASSERT_NE(service, nullptr) << c.name << " is not registered";
  EXPECT_EQ(service->file()->name(), c.file);
  // Asserted before the loop, so c.rpcs[i] is always in range for every method index.
  ASSERT_EQ(service->method_count(), static_cast<int>(c.rpcs.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const RpcRow& row = c.rpcs[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    // The wire path is "/" plus the full service name, "/", and the method name, e.g.
    // "/trade.api.TradeService/Login"; the literal row path must equal it.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), row.path);
    EXPECT_EQ(method->input_type()->full_name(), row.request);
    EXPECT_EQ(response_text(method->output_type(), method->server_streaming()), row.response);
    // The row format has no way to express a client stream, so any one is rejected here.
    EXPECT_FALSE(method->client_streaming());
    // The generated stub must agree with the descriptor on the types it sends and reads.
    EXPECT_EQ(row.stub.request->full_name(), row.request);
    // Since both sides are compared with the same literal strings, descriptor and stub also agree
    // with each other.
    EXPECT_EQ(response_text(row.stub.response, row.stub.server_streaming), row.response);
  }
}

// Uses RecordingChannel, so only the registration done while a stub is constructed is observed,
// with no network.
TEST_P(ServiceSchema, StubRegistersEveryPathInDeclarationOrder) {
  auto channel = std::make_shared<RecordingChannel>();
  // The stub is discarded inside new_stub, yet its registrations stay recorded on the channel.
  GetParam().new_stub(channel);
  EXPECT_EQ(channel->registered, expected_paths());

  // A second stub over the same channel registers its own methods again.
  GetParam().new_stub(channel);
  // E.g. for DiscoveryService, once is GetServices then GetServiceNames, and twice is those two
  // paths repeated, four entries.
  const std::vector<std::string> once = expected_paths();
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(channel->registered, twice);
}

// Checks each RPC's google.api.http rule against the row text and asserts that neither the service
// nor any method carries any other option.
TEST_P(ServiceSchema, HttpRulesAsDeclared) {
  const ServiceCase& c = GetParam();
  const ServiceDescriptor* service = descriptor();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), static_cast<int>(c.rpcs.size()));
  // Zero bytes means no option or extension at all is set on the service.
  EXPECT_EQ(service->options().ByteSizeLong(), 0u) << "the service itself carries no option";
  for (int i = 0; i < service->method_count(); ++i) {
    const auto& options = service->method(i)->options();
    const RpcRow& row = c.rpcs[i];
    SCOPED_TRACE(row.name);
    // An RPC without the extension yields "", which is what every AccountChannelLocal row holds.
    const std::string rule = options.HasExtension(google::api::http) ? render(options.GetExtension(google::api::http))
                                                                     : std::string();
    EXPECT_EQ(rule, row.http);
    // The HTTP rule is the only option an RPC carries.
    google::protobuf::MethodOptions rest(options);
    rest.ClearExtension(google::api::http);
    // With the HTTP rule cleared, any remaining option or extension gives a nonzero size.
    EXPECT_EQ(rest.ByteSizeLong(), 0u);
  }
}

// Sends each RPC through its real stub to a server running only the bare base and expects the
// default unimplemented answer for all of them.
TEST_P(ServiceSchema, BareBaseAnswersEveryRpcUnimplemented) {
  const ServiceCase& c = GetParam();
  // Declared before server so it is destroyed after the server has shut down, as LocalServer
  // requires.
  auto bare = c.bare_service();
  LocalServer server(bare.get());
  // Stops the test if the server could not start, since every call below would fail for another
  // reason.
  ASSERT_TRUE(server.started());
  auto channel = server.channel();

  for (const RpcRow& row : c.rpcs) {
    SCOPED_TRACE(row.name);
    // Each call uses a default request and its own twenty-second deadline.
    const CallOutcome out = row.stub.invoke(channel);
    // The message is printed only on failure, to show what the server answered instead.
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << out.status.error_message();
    // Message and details must be empty as well, matching the base's default handler and no custom
    // status.
    EXPECT_EQ(out.status.error_message(), "");
    EXPECT_EQ(out.status.error_details(), "");
    // For PullMsg this shows that no message came before the status; for unary rows it is 0 by
    // construction.
    EXPECT_EQ(out.messages, 0);
  }

  // The same server tells a path it does not serve apart from one it serves
  // unimplemented, so the answers above did come from the base.
  const grpc::Status unrouted = generic_unary(channel, std::string("/") + c.name + "/NoSuchRpc");
  // NOT_FOUND here, beside UNIMPLEMENTED above, shows that the base claimed every listed path and
  // not this one.
  EXPECT_EQ(unrouted.error_code(), UnroutedPaths::kCode);
  EXPECT_EQ(unrouted.error_message(), UnroutedPaths::kMessage);
}

// gtest parameter names allow only letters, digits and underscores, so dots become underscores,
// e.g. "trade.api.TradeService" gives the suffix trade_api_TradeService.
INSTANTIATE_TEST_SUITE_P(All, ServiceSchema, ::testing::ValuesIn(service_table()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (c == '.') c = '_';
  return n;
});

// The table above must name every service the library carries: walk every
// schema the service files reach and collect what they declare.
TEST(ServiceCoverage, TableNamesEveryCarriedService) {
  // Keeps each file from being walked more than once when several schemas import it.
  std::set<std::string> seen_files;
  // A stack, so the walk goes depth-first; the order does not matter because only sets and totals
  // are compared.
  std::vector<const FileDescriptor*> pending;
  std::set<std::string> table;
  // RPC total of the table, compared below with the total the descriptors declare.
  size_t table_rpcs = 0;
  for (const auto& c : service_table()) {
    table.insert(c.name);
    table_rpcs += c.rpcs.size();
    // A wrong file name in the table fails here, before the walk starts.
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(f, nullptr) << c.file;
    pending.push_back(f);
  }
  std::set<std::string> declared;
  size_t declared_rpcs = 0;
  // Follows imports until no unvisited file is left, so every schema reachable from a service file
  // is examined.
  while (!pending.empty()) {
    const FileDescriptor* f = pending.back();
    pending.pop_back();
    // insert reports false for a name already seen, so shared imports are counted once.
    if (!seen_files.insert(f->name()).second) continue;
    for (int i = 0; i < f->service_count(); ++i) {
      declared.insert(f->service(i)->full_name());
      // Counted per visited file, so a service is counted once even when many files import its
      // file.
      declared_rpcs += f->service(i)->method_count();
    }
    // A file with two services fails here even when both are in the table.
    EXPECT_LE(f->service_count(), 1) << f->name() << ": one service per schema file";
    // Imports from other libraries are walked too, so a service declared in any reached file is
    // counted.
    for (int i = 0; i < f->dependency_count(); ++i) pending.push_back(f->dependency(i));
  }
  // Set equality fails both ways: a service missing from the table or one the table names that no
  // reached file declares.
  EXPECT_EQ(declared, table);
  // Catches an RPC missing from the table, or one too many, even when the service names already
  // match.
  EXPECT_EQ(declared_rpcs, table_rpcs);
  // Literal counts, so dropping a table row together with its schema method still fails.
  EXPECT_EQ(table.size(), 9u);
  // The sum of the per-service row counts, 2+14+6+15+6+23+4+6+8.
  EXPECT_EQ(table_rpcs, 84u);
  // Every schema of our own is reached from the service files.
  for (const char* f : {"common.proto", "account.proto", "strategy.proto", "data.proto", "tradetime.proto",
                        "performance.proto", "backtest.proto", "rtconf.proto"})
    EXPECT_TRUE(seen_files.count(f)) << f;
}

}  // namespace
