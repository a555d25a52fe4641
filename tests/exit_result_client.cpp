// A program that reads a result of the library after main has returned:
// the cash it queried in main is kept in a global and read again once the
// program is exiting, where it still runs its own code. Results stay valid
// until the next call on the same thread, and the main thread never ends
// before the process does.
//   exit_result_client MODE DISCOVERY_ADDR
// MODE:
//   atexit   the kept result is read by an atexit handler;
//   static   by the destructor of a static object made in main.
// Prints "kept: ACCOUNT" from there. Exit code 0 unless the set-up failed
// (2) or the arguments are wrong (64).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexotrade_csdk.h"

namespace {

Cash* kept = nullptr;

void print_kept() {
  std::printf("kept: %s\n", kept->account_id);
  std::fflush(stdout);
}

struct ReadsAtExit {
  ~ReadsAtExit() { print_kept(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "atexit") != 0 && std::strcmp(argv[1], "static") != 0)) return 64;
  vxi_set_serv_addr(argv[2]);
  vxi_set_token("tok");
  int count = 0;
  if (vxi_login("A") != 0 || vxi_get_cash("A", &kept, &count) != 0 || count != 1) return 2;
  if (std::strcmp(argv[1], "atexit") == 0) {
    if (std::atexit(print_kept) != 0) return 2;
  } else {
    static ReadsAtExit reader;
  }
  return 0;
}
