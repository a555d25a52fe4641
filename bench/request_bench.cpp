// Latency of vxi_place_order_pb and vxi_get_orders_pb against the fake
// terminal on 127.0.0.1, measured side by side with the same calls made
// through the raw generated stub on a channel of its own, with the same
// metadata and deadline. Batches of the two alternate so that drift of the
// machine hits both alike.
//
//   vexo_request_bench [ROUNDS [BATCH]]
//
// Prints, per call, calls/s, p50 and p99 of each side and the ratio of the
// medians (library / raw).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "channel.h"
#include "fake_terminal.h"
#include "trade.service.grpc.pb.h"
#include "vexotrade_csdk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collects one side's per-call latencies in microseconds; total_seconds sums only the timed calls,
// so the calls/s figure leaves out the loop's own time between calls.
struct Side {
  std::vector<double> micros;
  double total_seconds = 0;
};

// Sorts a copy and takes index min(size-1, floor(p*size)): with 5000 samples, p 0.99 picks index
// 4950 and p 1.0 is clamped to the largest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// Times each call on its own with the steady clock; the first failing call ends the whole program
// with status 1, so no figure is ever printed from a partly failed run.
void run_batch(const std::function<bool()>& call, int n, Side& side) {
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "a call failed\n");
      std::exit(1);
    }
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    side.micros.push_back(took);
    side.total_seconds += took / 1e6;
  }
}

// Runs 300 calls per side into a discarded Side first so that connections and caches are warm,
// then alternates one batch of each side per round; with the defaults each side gathers 20 × 250 =
// 5000 samples.
void compare(const char* name, const std::function<bool()>& library, const std::function<bool()>& raw, int rounds,
             int batch) {
  Side lib_side;
  Side raw_side;
  Side warm;
  run_batch(library, 300, warm);
  run_batch(raw, 300, warm);
  for (int r = 0; r < rounds; ++r) {
    run_batch(library, batch, lib_side);
    run_batch(raw, batch, raw_side);
  }
  const double lib_p50 = percentile(lib_side.micros, 0.50);
  const double raw_p50 = percentile(raw_side.micros, 0.50);
  std::printf("%-20s %-8s %9.0f calls/s  p50 %7.1f us  p99 %7.1f us\n", name, "library",
              lib_side.micros.size() / lib_side.total_seconds, lib_p50, percentile(lib_side.micros, 0.99));
  std::printf("%-20s %-8s %9.0f calls/s  p50 %7.1f us  p99 %7.1f us\n", name, "raw stub",
              raw_side.micros.size() / raw_side.total_seconds, raw_p50, percentile(raw_side.micros, 0.99));
  // A ratio above 1 means the library's median call is slower than the raw stub's.
  std::printf("%-20s ratio of medians (library / raw): %.3f\n", name, lib_p50 / raw_p50);
}

// The raw side sends what the library sends: the same metadata and deadline.
void prepare(grpc::ClientContext& context) {
  context.AddMetadata("authorization", "");
  context.AddMetadata("sdk-version", "vexotrade-3.0.2");
  context.AddMetadata("sdk-lang", "C");
  context.AddMetadata("sdk-arch", "64");
  context.AddMetadata("sdk-os", "linux-x86_64");
  // ClientContext takes its deadline as a system_clock time point, unlike the steady clock used
  // for timing.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(kCallDeadlineSeconds));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int batch = argc > 2 ? std::atoi(argv[2]) : 250;

  // Ten stored orders with volumes 0, 100, … 900 answer GetIntradayOrders for account "A", so both
  // sides fetch and decode a non-empty list.
  vexotest::FakeTerminal term;
  core::api::Orders intraday;
  for (int i = 0; i < 10; ++i) {
    auto* order = intraday.add_data();
    order->set_account_id("A");
    order->set_symbol("SHSE.600000");
    order->set_cl_ord_id("cl-" + std::to_string(i));
    order->set_volume(100 * i);
    order->set_price(10.5);
  }
  term.set_account_answer("GetIntradayOrders", "A", intraday);

  // The library must be logged in as "A" before any of its request calls below.
  vxi_set_serv_addr(term.address().c_str());
  if (vxi_login("A") != 0) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }

  grpc::ChannelArguments arguments;
  arguments.SetInt("grpc.keepalive_time_ms", 3000);
  arguments.SetInt("grpc.keepalive_timeout_ms", 9000);
  arguments.SetInt("grpc.keepalive_permit_without_calls", 1);
  arguments.SetInt("grpc.max_receive_message_length", kMaxAnswerBytes);
  // A channel separate from the library's, so the raw side never shares a connection with the
  // library side.
  auto channel = grpc::CreateCustomChannel(term.address(), grpc::InsecureChannelCredentials(), arguments);
  trade::api::TradeService::Stub stub(channel);

  core::api::Orders orders;
  auto* order = orders.add_data();
  order->set_account_id("A");
  order->set_symbol("SHSE.600000");
  order->set_volume(100);
  order->set_price(10.5);
  (*order->mutable_properties())["origin_product"] = "VEXOLAB";
  (*order->mutable_properties())["origin_module"] = "API";
  // Serialized once outside the timed calls: the library side starts from bytes, while the raw
  // stub serializes the message inside each timed call.
  const std::string place_bytes = orders.SerializeAsString();

  compare(
      "PlaceOrders",
      [&] {
        char* out;
        int len;
        return vxi_place_order_pb(place_bytes.data(), static_cast<int>(place_bytes.size()), &out, &len) == 0;
      },
      [&] {
        grpc::ClientContext context;
        prepare(context);
        core::api::Orders answer;
        return stub.PlaceOrders(&context, orders, &answer).ok();
      },
      rounds, batch);

  trade::api::GetOrdersReq query;
  query.set_account_id("A");
  // The library side takes a GetOrdersReq, while the raw side builds a GetIntradayOrdersReq on
  // every call, inside the timing.
  const std::string query_bytes = query.SerializeAsString();
  compare(
      "GetIntradayOrders",
      [&] {
        char* out;
        int len;
        return vxi_get_orders_pb(query_bytes.data(), static_cast<int>(query_bytes.size()), &out, &len) == 0;
      },
      [&] {
        grpc::ClientContext context;
        prepare(context);
        trade::api::GetIntradayOrdersReq request;
        request.set_account_id("A");
        core::api::Orders answer;
        return stub.GetIntradayOrders(&context, request, &answer).ok();
      },
      rounds, batch);
  return 0;
}
