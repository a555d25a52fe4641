// Loopback helpers shared by the tests and benchmarks that start their own
// servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace vexotest {

// 127.0.0.1:`port`; port 0 lets the kernel choose one.
inline sockaddr_in loopback_address(int port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket connected to 127.0.0.1:`port`; -1 when nothing listens there.
inline int connect_to_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address();
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A free 127.0.0.1 port for a server that is stopped and started again on
// it. Not one of the kernel's ephemeral ports: while the server is down, any
// outgoing connection of the machine may take such a port as its own, and
// its TIME_WAIT holds it a minute longer, so that the server could not
// listen on it again.
inline int free_port_for_restarts() {
  int ephemeral_from = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_from;
  constexpr int kFrom = 10000;
  if (ephemeral_from <= kFrom + 1000) return free_port();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(kFrom, ephemeral_from - 1);
  for (int tries = 0; tries < 100; ++tries) {
    const int port = ports(pick);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback_address(port);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  return free_port();
}

// A socket listening on 127.0.0.1, on a port of the kernel's choosing that
// goes to `port`; -1 when none could be made.
inline int listen_on_loopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback_address();
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

inline bool port_open(int port) {
  const int fd = connect_to_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace vexotest
