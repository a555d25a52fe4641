// The fake terminal as a program of its own, for tests and scripts that
// drive the SDK from another process (the Python module's tests).
//
//   fake_terminal_server [PORT [BROKER_HOST:BROKER_PORT]]
//
// PORT 0 (the default) picks a free port. Once serving, prints
// "listening 127.0.0.1:PORT" on one line of standard output; the broker,
// when given, is announced as term-serv-sub. Stops on SIGTERM or SIGINT and
// exits 0.
#include "fake_terminal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <pthread.h>

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [PORT [BROKER_HOST:BROKER_PORT]]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) return usage(argv[0]);
  vexotest::FakeTerminal::Options options;
  if (argc > 1) {
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || port < 0 || port > 65535) return usage(argv[0]);
    options.port = static_cast<int>(port);
  }
  if (argc > 2) options.broker_address = argv[2];

  // Blocked before gRPC starts its threads, so they inherit the mask and
  // the signals are left to the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    vexotest::FakeTerminal terminal(options);
    // Where a later publisher of order updates hooks in:
    // terminal.on_place_orders(...).
    std::printf("listening %s\n", terminal.address().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_terminal_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
