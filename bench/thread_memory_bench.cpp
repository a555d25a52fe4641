// Memory that calls made on many short-lived threads leave behind. Each
// thread makes one query whose answer fills several MiB of its return
// buffer, then ends. The fake terminal answers from a child process, so that
// the server's own memory stays out of the figures.
//
//   vexo_thread_memory_bench [THREADS [ORDERS [ROUNDS]]]
//
// Prints the resident set size at the start, at its highest while the
// threads live, and after all of them have been joined, per round. Not a
// test: run it by hand.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common.pb.h"
#include "fake_terminal.h"
#include "vexotrade_csdk.h"

namespace {

double rss_mib() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double heap_in_use_mib() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// `count` orders of realistic size (about 760 bytes each as records).
core::api::Orders many_orders(int count) {
  core::api::Orders orders;
  for (int i = 0; i < count; ++i) {
    core::api::Order* order = orders.add_data();
    order->set_account_id("A");
    order->set_symbol("SHSE.600000");
    order->set_cl_ord_id("cl-" + std::to_string(i));
    order->set_order_id("ord-" + std::to_string(i));
    order->set_volume(100 + i);
    order->set_price(10.5);
    order->set_status(3);
  }
  return orders;
}

// Serves `orders` as every GetIntradayOrders answer from a child process;
// returns its pid and writes its address.
pid_t serve_in_child(int orders, std::string& address) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    close(fds[0]);
    vexotest::FakeTerminal term;
    term.set_default("GetIntradayOrders", vexotest::Outcome::reply(many_orders(orders)));
    const std::string text = term.address() + "\n";
    if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {0};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) std::exit(1);
  address.assign(buf, static_cast<size_t>(n) - 1);
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 64;
  const int orders = argc > 2 ? std::atoi(argv[2]) : 9011;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::string address;
  const pid_t server = serve_in_child(orders, address);
  vxi_set_serv_addr(address.c_str());
  vxi_set_token("tok");
  if (vxi_login("A") != 0) {
    std::fprintf(stderr, "login failed\n");
    kill(server, SIGTERM);
    return 1;
  }
  // The channel and the first call's one-time costs, off the figures.
  {
    Order* out = nullptr;
    int count = 0;
    vxi_get_orders("A", nullptr, nullptr, &out, &count);
  }

  std::printf("threads %d, one query each answered with %d orders\n", threads, orders);
  std::printf("round   start MiB   highest MiB   after join MiB   heap in use after MiB\n");
  for (int r = 0; r < rounds; ++r) {
    const double start = rss_mib();
    std::atomic<int> failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go_on{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        Order* out = nullptr;
        int count = 0;
        if (vxi_get_orders("A", nullptr, nullptr, &out, &count) != 0 || count != orders) ++failed;
        ++ready;
        // All threads live at once, as in a pool, before any ends.
        while (!go_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    double highest = start;
    while (ready.load() < threads) {
      highest = std::max(highest, rss_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    highest = std::max(highest, rss_mib());
    go_on = true;
    for (auto& t : workers) t.join();
    std::printf("%5d %11.1f %13.1f %16.1f %23.1f%s\n", r + 1, start, highest, rss_mib(), heap_in_use_mib(),
                failed.load() ? "  (calls failed)" : "");
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
