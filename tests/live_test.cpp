// The live side against a real mosquitto broker (started here on a free
// 127.0.0.1 port, stopped and restarted by its pid) and the fake terminal for
// discovery. Every test case runs in its own process: library state is
// process-wide.
#include "account.pb.h"
#include "fake_terminal.h"
#include "live.h"
#include "live_connection.h"
#include "live_queue.h"
#include "log.h"
#include "mosquitto_broker.h"
#include "sdk_test_util.h"
#include "vexotrade_csdk.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexotest::Broker;
using vexotest::connect_to_loopback;
using vexotest::free_port;
using vexotest::port_open;
using vexotest::read_file;


// What reached the two callbacks, in arrival order.
struct Delivery {
  bool message_level;
  std::string name;
  std::string bytes;         // raw payload (message level, and raw record-level events)
  std::string account_id;    // from the C record, for the five trading records
  int len;
  Clock::time_point at;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Delivery> g_got;

void record(Delivery d) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_got.push_back(std::move(d));
  }
  g_cv.notify_all();
}

// "stop" events seen by the message-level callback, for a thread that must
// react to one at once.
std::atomic<int> g_stops_seen{0};

void on_pb(const char* name, void* data, int len) {
  if (std::strcmp(name, "stop") == 0) ++g_stops_seen;
  record({true, name, std::string(static_cast<char*>(data), len), "", len, Clock::now()});
}

void on_record(const char* name, void* data, int len) {
  std::string n = name, id;
  if (n == "core.api.Order") id = static_cast<Order*>(data)->account_id;
  else if (n == "core.api.ExecRpt") id = static_cast<ExecRpt*>(data)->account_id;
  else if (n == "core.api.Cash") id = static_cast<Cash*>(data)->account_id;
  else if (n == "core.api.Position") id = static_cast<Position*>(data)->account_id;
  else if (n == "core.api.AccountStatus") id = static_cast<AccountStatus*>(data)->account_id;
  std::string bytes = id.empty() ? std::string(static_cast<char*>(data), len) : std::string();
  record({false, n, bytes, id, len, Clock::now()});
}

std::vector<Delivery> got(const std::string& name, bool message_level = true) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Delivery> out;
  for (auto& d : g_got)
    if (d.name == name && d.message_level == message_level) out.push_back(d);
  return out;
}

// Waits until `n` message-level deliveries named `name` arrived.
bool wait_for(const std::string& name, size_t n, std::chrono::milliseconds timeout = 8000ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (auto& d : g_got) c += d.message_level && d.name == name;
    return c >= n;
  });
}

std::string error_code_of(const Delivery& d) { return d.bytes.substr(0, d.bytes.find('|')); }

// Discovery answers "term-serv-sub" with the broker; the SDK logs in as `ids`.
struct Sdk {
  explicit Sdk(const std::string& broker_addr, const char* ids = "A") {
    vexotest::FakeTerminal::Options opt;
    opt.broker_address = broker_addr;
    term = std::make_unique<vexotest::FakeTerminal>(opt);
    vxi_set_serv_addr(term->address().c_str());
    vxi_set_token("tok");
    vxi_set_event_callback_pb(on_pb);
    vxi_set_event_callback(on_record);
    EXPECT_EQ(vxi_login(ids), 0);
  }
  std::unique_ptr<vexotest::FakeTerminal> term;
};

// More accounts than one window of subscription requests holds: 300
// accounts, 600 filters, more than two windows.
std::vector<std::string> many_accounts() {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back("acct" + std::to_string(i));
  return ids;
}

std::string login_text(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
  return text;
}

std::string order_bytes(const std::string& account) {
  core::api::Order o;
  o.set_account_id(account);
  o.set_symbol("SHSE.600000");
  return o.SerializeAsString();
}

// Publishes `topic` until the message-level callback saw `name` `n` times:
// the first ones may race the subscription of a fresh connection.
void publish_until(Broker& b, const std::string& topic, const std::string& payload, const std::string& name,
                   size_t n) {
  for (int i = 0; i < 20 && !wait_for(name, n, 500ms); ++i) b.publish(topic, payload);
  ASSERT_TRUE(wait_for(name, n, 100ms)) << name;
}

// Polls on a thread of its own while no run loop does, so that each event's
// arrival time is the time it was posted (within a poll).
class Poller {
 public:
  Poller() : thread_([this] {
      while (!done_) vxi_poll();
    }) {}
  ~Poller() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A stand-in broker for what mosquitto will not do on demand: it takes one
// connection at a time, accepts every CONNECT, answers every SUBSCRIBE with
// the grants it was given (repeated over the filters), and ends each
// connection `hold` after accepting it, with a clean FIN. It notes when each
// connection began and ended, the protocol level of its CONNECT, when each
// SUBSCRIBE came and what it asked. What it publishes reaches the client as
// from a real broker: only through a filter granted on the connection.
class ScriptedBroker {
 public:
  struct Conn {
    Clock::time_point accepted;
    Clock::time_point closed;  // when the FIN went out; unset while open
    std::vector<Clock::time_point> subscribes;
    std::vector<std::string> filters;  // every filter asked for, in order
    size_t most_unanswered = 0;        // the most SUBSCRIBEs awaiting their answer at once
    int protocol_level = 0;            // of its CONNECT: 4 for MQTT 3.1.1, 3 for 3.1
  };

  // `once`: after the first connection ends, stop listening, so that every
  // later attempt is refused. `ack_delay`: how long each SUBSCRIBE waits for
  // its answer (the broker goes on reading meanwhile). `grants_per_answer`:
  // when not 0, every answer holds that many grants, however many filters
  // were asked for, as a broken broker's would. `hold_first_only`: later
  // connections are held for good.
  ScriptedBroker(std::chrono::milliseconds hold, std::vector<uint8_t> grants, bool once = false,
                 std::chrono::milliseconds ack_delay = std::chrono::milliseconds(0), size_t grants_per_answer = 0,
                 bool hold_first_only = false)
      : hold_(hold),
        grants_(std::move(grants)),
        once_(once),
        ack_delay_(ack_delay),
        grants_per_answer_(grants_per_answer),
        hold_first_only_(hold_first_only) {
    fd_ = vexotest::listen_on_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // These filters are refused the first time they are asked for, whatever
  // the grants say.
  void refuse_once(std::vector<std::string> filters) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_once_.insert(filters.begin(), filters.end());
  }
  // These filters are refused every time, as by a broker whose access
  // control denies them. Each answer holding a refusal goes out at least
  // `spacing` after the one before, as from a broker that checks access
  // rights one at a time: a round's refusals then come over a stretch of
  // time, not in one burst.
  void refuse_always(std::vector<std::string> filters,
                     std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_always_.insert(filters.begin(), filters.end());
    refusal_spacing_ = spacing;
  }
  // Only MQTT 3.1 is spoken: a CONNECT of another protocol level is refused
  // for its version (CONNACK code 1) and its connection closed.
  void speak_only_3_1() {
    std::lock_guard<std::mutex> lock(mu_);
    only_3_1_ = true;
  }
  // Sends a PUBLISH of `payload` on `topic` (QoS 0) on the open connection
  // when a filter granted on it matches; otherwise it goes nowhere.
  void publish(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mu_);
    publishes_.emplace_back(topic, payload);
  }
  // The first `connections` connections are reset (RST) right after their
  // `after_answers`-th answer went out, as by a network cut: the client
  // still writes requests then, and more wait in its MQTT library's queue.
  void cut(size_t connections, size_t after_answers) {
    std::lock_guard<std::mutex> lock(mu_);
    cut_connections_ = connections;
    cut_after_ = after_answers;
  }

  std::vector<Conn> conns() {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_;
  }
  bool wait(const std::function<bool(const std::vector<Conn>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(conns_); });
  }

 private:
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // A topic filter against a topic: "+" stands for one level, "#" for the rest.
  static bool matches(const std::string& filter, const std::string& topic) {
    for (size_t f = 0, t = 0;;) {
      const size_t f_end = filter.find('/', f), t_end = topic.find('/', t);
      const std::string level = filter.substr(f, f_end - f);
      if (level == "#") return true;
      if (level != "+" && level != topic.substr(t, t_end - t)) return false;
      if (f_end == std::string::npos || t_end == std::string::npos) return f_end == t_end;
      f = f_end + 1;
      t = t_end + 1;
    }
  }
  static std::string packet(uint8_t first_byte, const std::string& body) {
    std::string out(1, static_cast<char>(first_byte));
    size_t left = body.size();
    do {
      uint8_t b = left % 128;
      left /= 128;
      if (left > 0) b |= 0x80;
      out += static_cast<char>(b);
    } while (left > 0);
    return out + body;
  }
  void note(const std::function<void(Conn&)>& change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      change(conns_.back());
    }
    cv_.notify_all();
  }

  void serve() {
    while (!done_) {
      if (!readable(fd_, 50)) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back({Clock::now(), {}, {}});
      }
      cv_.notify_all();
      talk(c);
      close(c);
      if (once_) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }

  // Answers packets until the hold ends, then sends FIN and drains what the
  // client still sends until it closes too (closing with unread bytes would
  // send a reset instead).
  void talk(int c) {
    std::string in;
    size_t answered_filters = 0;  // on this connection: the grants run on over its SUBSCRIBEs
    size_t answers_sent = 0;
    size_t cut_after = 0;  // 0: not cut
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.size() <= cut_connections_) cut_after = cut_after_;
    }
    bool connected = false;
    Clock::time_point until = Clock::time_point::max();
    struct Ack {
      Clock::time_point due;
      std::string bytes;
      std::vector<std::string> granting;
    };
    std::deque<Ack> acks;            // answers held back, due in order
    std::set<std::string> granted;   // on this connection, as their answers went out
    Clock::time_point last_refusal;  // when the latest refusal is due
    {
      std::lock_guard<std::mutex> lock(mu_);
      publishes_.clear();  // meant for a connection gone
    }
    while (!done_) {
      if (connected && Clock::now() >= until) break;
      std::vector<std::pair<std::string, std::string>> to_publish;
      {
        std::lock_guard<std::mutex> lock(mu_);
        to_publish.swap(publishes_);
      }
      for (const auto& [topic, payload] : to_publish) {
        if (!std::any_of(granted.begin(), granted.end(), [&](const std::string& f) { return matches(f, topic); }))
          continue;
        std::string body(1, static_cast<char>(topic.size() >> 8));
        body += static_cast<char>(topic.size() & 0xff);
        send_all(c, packet(0x30, body + topic + payload));
      }
      while (!acks.empty() && acks.front().due <= Clock::now()) {
        send_all(c, acks.front().bytes);
        granted.insert(acks.front().granting.begin(), acks.front().granting.end());
        acks.pop_front();
        if (++answers_sent == cut_after) {
          const linger reset{1, 0};
          setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          note([](Conn& conn) { conn.closed = Clock::now(); });
          return;
        }
      }
      if (!readable(c, 20)) continue;
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        // Fixed header: type byte, remaining length in 7-bit groups.
        size_t pos = 1, len = 0;
        int shift = 0;
        bool complete = false;
        while (pos < in.size() && pos < 5) {
          uint8_t b = static_cast<uint8_t>(in[pos++]);
          len |= static_cast<size_t>(b & 0x7f) << shift;
          shift += 7;
          if (!(b & 0x80)) {
            complete = true;
            break;
          }
        }
        if (!complete || in.size() < pos + len) break;
        const uint8_t type = static_cast<uint8_t>(in[0]) >> 4;
        const std::string body = in.substr(pos, len);
        in.erase(0, pos + len);
        if (type == 1) {  // CONNECT: the protocol name, then the protocol level
          const size_t name_len =
              body.size() >= 2 ? (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]) : 0;
          const int level = body.size() > 2 + name_len ? static_cast<uint8_t>(body[2 + name_len]) : 0;
          bool refused;
          {
            std::lock_guard<std::mutex> lock(mu_);
            refused = only_3_1_ && level != 3;
          }
          note([level](Conn& conn) { conn.protocol_level = level; });
          if (refused) {
            send_all(c, std::string("\x20\x02\x00\x01", 4));
            note([](Conn& conn) { conn.closed = Clock::now(); });
            return;
          }
          send_all(c, std::string("\x20\x02\x00\x00", 4));
          connected = true;
          if (!hold_first_only_ || conns().size() == 1) until = Clock::now() + hold_;
        } else if (type == 8) {  // SUBSCRIBE: packet id, then (filter, qos) pairs
          std::vector<std::string> filters;
          for (size_t p = 2; p + 2 <= body.size();) {
            size_t flen = (static_cast<uint8_t>(body[p]) << 8) | static_cast<uint8_t>(body[p + 1]);
            filters.push_back(body.substr(p + 2, flen));
            p += 2 + flen + 1;
          }
          const size_t answered = grants_per_answer_ != 0 ? grants_per_answer_ : filters.size();
          std::string ack("\x90", 1);
          ack += static_cast<char>(2 + answered);
          ack += body.substr(0, 2);
          Clock::time_point due = Clock::now() + ack_delay_;
          std::vector<std::string> granting;
          for (size_t i = 0; i < answered; ++i) {
            uint8_t grant = grants_[answered_filters++ % grants_.size()];
            std::lock_guard<std::mutex> lock(mu_);
            if (i < filters.size() && refuse_once_.erase(filters[i]) > 0) grant = 0x80;
            if (i < filters.size() && refuse_always_.count(filters[i]) > 0) {
              grant = 0x80;
              due = std::max(due, last_refusal + refusal_spacing_);
              last_refusal = due;
            }
            if (grant != 0x80 && i < filters.size()) granting.push_back(filters[i]);
            ack += static_cast<char>(grant);
          }
          acks.push_back({due, ack, std::move(granting)});
          note([&](Conn& conn) {
            conn.subscribes.push_back(Clock::now());
            conn.filters.insert(conn.filters.end(), filters.begin(), filters.end());
            conn.most_unanswered = std::max(conn.most_unanswered, acks.size());
          });
        } else if (type == 12) {  // PINGREQ
          send_all(c, std::string("\xd0\x00", 2));
        } else if (type == 14) {  // DISCONNECT
          note([](Conn& conn) { conn.closed = Clock::now(); });
          return;
        }
      }
    }
    shutdown(c, SHUT_WR);
    note([](Conn& conn) { conn.closed = Clock::now(); });
    char buf[4096];
    const auto give_up = Clock::now() + 2s;
    while (Clock::now() < give_up) {
      if (readable(c, 20) && read(c, buf, sizeof buf) <= 0) break;
    }
  }
  static void send_all(int c, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::chrono::milliseconds hold_;
  std::vector<uint8_t> grants_;
  bool once_;
  std::chrono::milliseconds ack_delay_;
  size_t grants_per_answer_;
  bool hold_first_only_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  std::set<std::string> refuse_once_;
  std::set<std::string> refuse_always_;
  std::chrono::milliseconds refusal_spacing_{0};
  bool only_3_1_ = false;
  std::vector<std::pair<std::string, std::string>> publishes_;
  size_t cut_connections_ = 0;
  size_t cut_after_ = 0;
  std::thread thread_;
};

// A TCP proxy in front of a mosquitto of the test's own, for what a network
// does and a broker cannot be asked to: it cuts every open connection at
// once; it holds new connections as an outage does (accepted, what the
// client sends kept back, nothing answered); and it lets the held ones
// through, newest first, as a network coming back may. What a held client
// sent before it closed still goes through: it was on its way.
class HoldingProxy {
 public:
  explicit HoldingProxy(int upstream_port) : upstream_port_(upstream_port) {
    fd_ = vexotest::listen_on_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingProxy() {
    done_ = true;
    thread_.join();
    for (Pipe& p : pipes_) close_pipe(p);
    if (fd_ >= 0) close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void hold_new() { command(Command::hold); }
  void cut_all() { command(Command::cut); }
  void release() { command(Command::release); }

 private:
  enum class Command { none, hold, cut, release };
  struct Pipe {
    int client = -1;  // -1 once the client closed
    int server = -1;  // -1 while held
    bool held_back = false;
    std::string held;
  };

  // Carried out by the proxy's thread before it next polls.
  void command(Command c) {
    std::unique_lock<std::mutex> lock(mu_);
    pending_ = c;
    cv_.wait(lock, [this] { return pending_ == Command::none; });
  }
  static void close_pipe(Pipe& p) {
    if (p.client >= 0) close(p.client);
    if (p.server >= 0) close(p.server);
    p.client = p.server = -1;
  }
  int connect_upstream() const { return connect_to_loopback(upstream_port_); }
  static bool forward(int from, int to) {
    char buf[4096];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    return to < 0 || send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }
  void carry_out(Command c) {
    if (c == Command::hold) holding_ = true;
    if (c == Command::cut) {
      for (Pipe& p : pipes_) {
        const linger reset{1, 0};
        if (p.client >= 0) setsockopt(p.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close_pipe(p);
      }
      pipes_.clear();
    }
    if (c == Command::release) {
      holding_ = false;
      for (auto p = pipes_.rbegin(); p != pipes_.rend(); ++p) {
        if (!p->held_back) continue;
        p->held_back = false;
        p->server = connect_upstream();
        if (p->server >= 0) send(p->server, p->held.data(), p->held.size(), MSG_NOSIGNAL);
        if (p->client < 0 && p->server >= 0) shutdown(p->server, SHUT_WR);
        std::this_thread::sleep_for(100ms);  // the broker takes them in this order
      }
    }
  }
  void serve() {
    while (!done_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_ != Command::none) {
          carry_out(pending_);
          pending_ = Command::none;
          cv_.notify_all();
        }
      }
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const Pipe& p : pipes_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});  // a negative fd is skipped
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < pipes_.size(); ++i) {
        Pipe& p = pipes_[i];
        if (p.held_back) {
          if (fds[1 + 2 * i].revents == 0) continue;
          char buf[4096];
          const ssize_t n = read(p.client, buf, sizeof buf);
          if (n > 0) p.held.append(buf, static_cast<size_t>(n));
          if (n <= 0) {
            close(p.client);
            p.client = -1;
          }
          continue;
        }
        if ((fds[1 + 2 * i].revents != 0 && !forward(p.client, p.server)) ||
                   (fds[2 + 2 * i].revents != 0 && !forward(p.server, p.client))) {
          close_pipe(p);
        }
      }
      pipes_.erase(std::remove_if(pipes_.begin(), pipes_.end(), [](const Pipe& p) { return !p.held_back && p.client < 0 && p.server < 0; }),
                   pipes_.end());
      if (fds[0].revents != 0) {
        Pipe p;
        p.client = accept(fd_, nullptr, nullptr);
        if (p.client < 0) continue;
        p.held_back = holding_;
        if (!holding_) p.server = connect_upstream();
        if (!holding_ && p.server < 0) {
          close(p.client);
          continue;
        }
        pipes_.push_back(std::move(p));
      }
    }
  }

  const int upstream_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Command pending_ = Command::none;  // guarded by mu_
  // The proxy thread's own.
  bool holding_ = false;
  std::vector<Pipe> pipes_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------

struct KindCase {
  const char* topic;
  const char* name;
  std::function<std::string(const std::string&)> payload;
};

TEST(LiveEvents, EveryKindReachesBothCallbacksMessageLevelFirst) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);

  auto ser = [](google::protobuf::Message&& m, const std::string& id) {
    m.GetReflection()->SetString(&m, m.GetDescriptor()->FindFieldByName("account_id"), id);
    return m.SerializeAsString();
  };
  const std::vector<KindCase> cases = {
      {"pb/accounts/A/order", "core.api.Order", [&](auto& id) { return ser(core::api::Order(), id); }},
      {"pb/accounts/A/execrpt", "core.api.ExecRpt", [&](auto& id) { return ser(core::api::ExecRpt(), id); }},
      {"pb/users/U/accounts/A/position", "core.api.Position",
       [&](auto& id) { return ser(core::api::Position(), id); }},
      {"pb/accounts/A/cash", "core.api.Cash", [&](auto& id) { return ser(core::api::Cash(), id); }},
      {"pb/accounts/A/status", "core.api.AccountStatus",
       [&](auto& id) { return ser(core::api::AccountStatus(), id); }},
  };
  ASSERT_TRUE(wait_for("td-connected", 1));
  for (auto& c : cases) {
    std::string payload = c.payload(std::string("acct-") + c.name);
    publish_until(broker, c.topic, payload, c.name, 1);
    ASSERT_TRUE(wait_for(c.name, 1));
    // The record-level delivery follows the message-level one.
    for (int i = 0; i < 50 && got(c.name, false).empty(); ++i) std::this_thread::sleep_for(10ms);
    auto pb = got(c.name, true);
    auto rec = got(c.name, false);
    ASSERT_EQ(rec.size(), 1u) << c.name;
    EXPECT_EQ(pb[0].bytes, payload) << c.name;
    EXPECT_EQ(rec[0].account_id, std::string("acct-") + c.name);
    EXPECT_LE(pb[0].at, rec[0].at) << c.name;
  }
  EXPECT_EQ(got("core.api.Order", false)[0].len, static_cast<int>(sizeof(Order)));
  EXPECT_EQ(got("core.api.AccountStatus", false)[0].len, static_cast<int>(sizeof(AccountStatus)));

  // "td-connected" reaches both levels raw and empty.
  ASSERT_FALSE(got("td-connected", false).empty());
  EXPECT_EQ(got("td-connected", false)[0].len, 0);

  // A payload that does not parse reaches only the message-level callback;
  // a topic of no known kind reaches nobody.
  broker.publish("pb/accounts/A/other", "x");
  broker.publish("pb/accounts/A/order", std::string("\xff\xff\xff", 3));
  ASSERT_TRUE(wait_for("core.api.Order", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got("core.api.Order", false).size(), 1u);
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& d : g_got) EXPECT_EQ(d.name.find("other"), std::string::npos);
}

TEST(LiveEvents, PayloadLongerThanAChunkArrivesWhole) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  core::api::Order o;
  o.set_account_id("A");
  o.set_symbol(std::string(9994, 's'));
  std::string payload = o.SerializeAsString();
  ASSERT_EQ(payload.size(), 10000u);
  publish_until(broker, "pb/accounts/A/order", payload, "core.api.Order", 1);
  EXPECT_EQ(got("core.api.Order")[0].bytes, payload);
  for (int i = 0; i < 50 && got("core.api.Order", false).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(got("core.api.Order", false).size(), 1u);
  EXPECT_EQ(got("core.api.Order", false)[0].account_id, "A");
}

// Two accounts: four filters, account by account, each in a request of its
// own, QoS 0; an id with "+" or "#" is never put in a filter. The broker
// also shows the client id and the user name.
TEST(LiveConnection, SubscribesExactlyTheAccountFiltersInOrder) {
  Broker broker;
  Sdk sdk(broker.address(), "A,B+,C#,B");
  ASSERT_EQ(vxi_start(), 0);
  std::string log = broker.log();
  // The broker logs each SUBSCRIBE, and each filter asked for on a line of
  // its own that starts with a tab.
  std::vector<std::string> asked;
  int subscribes = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (line.find("Received SUBSCRIBE from " + get_mqtt_client_id()) != std::string::npos) {
      ++subscribes;
    } else if (tab != std::string::npos) {
      asked.push_back(line.substr(tab + 1));
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"pb/users/+/accounts/A/+ (QoS 0)", "pb/accounts/A/+ (QoS 0)",
                                             "pb/users/+/accounts/B/+ (QoS 0)", "pb/accounts/B/+ (QoS 0)"}))
      << log;
  EXPECT_EQ(subscribes, 4) << "one filter per SUBSCRIBE\n" << log;
  EXPECT_EQ(log.find("B+"), std::string::npos);
  EXPECT_EQ(log.find("C#"), std::string::npos);
  EXPECT_TRUE(std::regex_match(get_mqtt_client_id(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(log.find("as " + get_mqtt_client_id() + " (p2, c1, k20, u'sdk-lang=C|sdk-version=vexotrade-3.0.2|"
                     "sdk-arch=64|sdk-os=linux-x86_64')"),
            std::string::npos)
      << log;
  EXPECT_NE(read_file(log_file_path()).find("B+"), std::string::npos) << "ERROR line names the refused id";
}

// The broker accepts only the SDK's user name with "bearer <token>".
TEST(LiveConnection, PresentsTheAuthorizationAsPassword) {
  std::string user = "sdk-lang=C|sdk-version=vexotrade-3.0.2|sdk-arch=64|sdk-os=linux-x86_64";
  char tmpl[] = "/tmp/vexo-pw-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string pw = dir + "/pw";
  ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + pw + " '" + user + "' 'bearer tok'").c_str()), 0);
  Broker broker("allow_anonymous false\npassword_file " + pw + "\n");
  Sdk sdk(broker.address());
  EXPECT_EQ(vxi_start(), 0);
  vxi_stop();
  vxi_set_token("wrong");
  EXPECT_EQ(vxi_start(), -1) << "a new token is the next attempt's password";
  std::system(("rm -rf " + dir).c_str());
}

struct TopicCase {
  const char* topic;
  const char* name;  // null: dropped
};

TEST(LiveIntake, TopicClassification) {
  const TopicCase cases[] = {
      {"pb/accounts/A/order", "core.api.Order"},
      {"pb/users/U/accounts/A/execrpt", "core.api.ExecRpt"},
      {"pb/accounts/A/position", "core.api.Position"},
      {"pb/accounts/A/cash", "core.api.Cash"},
      {"pb/accounts/A/stop", "stop"},
      {"pb/accounts/A/status", "core.api.AccountStatus"},
      {"pb/users/U/accounts/A/status", "core.api.AccountStatus"},
      {"pb/status/A/x", nullptr},                        // "/status" without "/accounts"
      {"pb/accounts/A/other", nullptr},
      {"pb/accounts/A/cash/status", "core.api.Cash"},    // earlier rule wins
      {"pb/accounts/my/orders/status", "core.api.Order"},  // the id decides too
      {"pb/accounts/A/positionstop", "core.api.Position"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* got_name = classify_topic(c.topic);
    if (c.name == nullptr) {
      EXPECT_EQ(got_name, nullptr) << c.topic;
    } else {
      ASSERT_NE(got_name, nullptr) << c.topic;
      EXPECT_STREQ(got_name, c.name) << c.topic;
    }
  }
}

TEST(LiveIntake, FiltersSkipIdsWithWildcards) {
  EXPECT_EQ(build_topic_filters({"A", "x+y", "", "z#"}),
            (std::vector<std::string>{"pb/users/+/accounts/A/+", "pb/accounts/A/+", "pb/users/+/accounts//+",
                                      "pb/accounts//+"}));
}

// The stop topic: "stop" goes ahead of everything queued, the loop ends, and
// the library can be started again (same client id, events flow again).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(LiveLifecycle, StopTopicThenStartAgain) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 1);
  broker.publish("pb/accounts/A/stop", "");
  ASSERT_TRUE(wait_for("stop", 1));
  EXPECT_EQ(got("stop")[0].len, 0);
  // The stop has happened by the time the program sees "stop".
  EXPECT_EQ(current_mqtt_client(), nullptr);
  EXPECT_TRUE(eventually([] { return g_running.load(); })) << "the ended loop re-arms the flag";

  ASSERT_EQ(vxi_start(), 0);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 2);
  EXPECT_EQ(broker.count("as " + get_mqtt_client_id() + " "), 2);
}

TEST(LiveLifecycle, StartRightAfterTheStopTopicFailsOrDelivers) {
  // A program that starts again from another thread the moment its callback
  // sees "stop": a start that returns 0 must be followed by events.
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  constexpr int kRounds = 25;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  std::thread starter([&] {
    for (int round = 1; round <= kRounds; ++round) {
      const auto give_up = Clock::now() + 20s;
      while (g_stops_seen.load() < round) {
        if (Clock::now() > give_up) return;
      }
      // From at once to half a millisecond later, across the rounds: the
      // start meets the stop at every stage.
      const auto at = Clock::now() + std::chrono::microseconds((round - 1) * 20);
      while (Clock::now() < at) {
      }
      const int code = vxi_start();
      std::lock_guard<std::mutex> lock(mu);
      codes.push_back(code);
      cv.notify_all();
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    broker.publish("pb/accounts/A/stop", "");
    int code;
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return codes.size() == static_cast<size_t>(round); }))
          << "round " << round;
      code = codes.back();
    }
    if (code == 0) {
      const size_t before = got("core.api.Order").size();
      for (int i = 0; i < 6 && !wait_for("core.api.Order", before + 1, 500ms); ++i) {
        broker.publish("pb/accounts/A/order", order_bytes("A"));
      }
      ASSERT_TRUE(wait_for("core.api.Order", before + 1, 100ms)) << "round " << round << ": started, yet silent";
    } else {
      ASSERT_EQ(vxi_start(), 0) << "round " << round;
    }
  }
  starter.join();
}

TEST(LiveLifecycle, StopThenStartAgainDeliversEvents) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 1);
  EXPECT_EQ(vxi_stop(), 0);
  // Start again at once, while the first loop may still be in its last poll:
  // that loop must not drop the new connection.
  ASSERT_EQ(vxi_start(), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(current_mqtt_client(), nullptr);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 2);
}

// Threads of the MQTT library, which runs them while any client of it exists
// (named MQTTAsync_send and MQTTAsync_rcv): none once the library's clients
// are destroyed. Nothing else in these test processes makes an MQTT client.
int mqtt_library_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
    n += comm.rfind("MQTTAsync", 0) == 0;
  }
  closedir(dir);
  return n;
}

// Every client of the library destroyed, and the MQTT library's own threads
// ended with the last one.
bool no_mqtt_client_left() {
  return eventually([] { return mqtt_clients_alive() == 0 && mqtt_library_threads() == 0; });
}

// Each stop's client is disconnected and destroyed, not kept: while any
// client of the MQTT library exists, every new connection of the process
// takes a second longer, and a kept client is memory never given back. The
// next start connects anew and delivers events. The stop topic drops the
// client from inside the client's own callback.
struct StopWay {
  const char* name;
  std::function<void(Broker&, int round)> stop;
};

void PrintTo(const StopWay& w, std::ostream* os) { *os << w.name; }

class Restarts : public ::testing::TestWithParam<StopWay> {};

TEST_P(Restarts, EachStopDestroysItsClientAndTheNextStartDelivers) {
  Broker broker;
  Sdk sdk(broker.address());
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(vxi_start(), 0) << "round " << round;
    const size_t before = got("core.api.Order").size();
    broker.publish("pb/accounts/A/order", order_bytes("A"));
    publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", before + 1);
    GetParam().stop(broker, round);
    ASSERT_TRUE(no_mqtt_client_left()) << "round " << round << ": the stopped client still exists";
  }
  // Each went with a disconnect of its own, not a dropped socket.
  EXPECT_EQ(broker.count("Received DISCONNECT from " + get_mqtt_client_id()), kRounds) << broker.log();
}

INSTANTIATE_TEST_SUITE_P(LiveLifecycle, Restarts,
                         ::testing::Values(StopWay{"Stop", [](Broker&, int) { EXPECT_EQ(vxi_stop(), 0); }},
                                           StopWay{"StopTopic",
                                                   [](Broker& b, int round) {
                                                     b.publish("pb/accounts/A/stop", "");
                                                     ASSERT_TRUE(wait_for("stop", round));
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A subscription the broker never answers is still pending when its client
// is stopped: a window of requests sent, the rest of the filters not. They
// go with the client, exactly once (the leak-checked run sees one left
// behind, and any sanitizer a second free).
TEST(LiveLifecycle, UnansweredSubscriptionGoesWithItsClient) {
  ScriptedBroker broker(1h, {0}, false, 1h);
  Sdk sdk(broker.address(), login_text(many_accounts()).c_str());
  constexpr size_t kRounds = 6;
  for (size_t round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(vxi_init(), 0);
    ASSERT_TRUE(broker.wait(
        [round](auto& conns) { return conns.size() == round && conns.back().subscribes.size() == kSubscribeWindow; },
        10s))
        << "round " << round;
    vxi_stop();
    ASSERT_TRUE(no_mqtt_client_left()) << "round " << round;
    EXPECT_EQ(broker.conns().back().subscribes.size(), kSubscribeWindow) << "round " << round;
  }
}

// The stop topic drops the client from inside the client's own callback,
// which must end before the client does: destroyed under a callback still
// running, the client would be freed beneath the MQTT library. Here the
// callback parks in the stop's handshake, after the drop: the client stays
// until the callback returns, then goes with a disconnect of its own.
TEST(LiveLifecycle, ClientStoppedByItsOwnCallbackGoesOnlyAfterIt) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  {
    boost::unique_lock<boost::mutex> park(g_monitor_start);
    broker.publish("pb/accounts/A/stop", "");
    ASSERT_TRUE(eventually([] { return current_mqtt_client() == nullptr; })) << "the stop topic drops the client";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(mqtt_clients_alive(), 1) << "destroyed while its callback still ran";
  }
  EXPECT_TRUE(no_mqtt_client_left());
  EXPECT_EQ(broker.count("Received DISCONNECT from " + get_mqtt_client_id()), 1) << broker.log();
  ASSERT_EQ(vxi_start(), 0);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 1);
}

// A stop before any start must not leave the next start without a loop.
TEST(LiveLifecycle, StopBeforeAnyStartLeavesTheNextStartWorking) {
  Broker broker;
  Sdk sdk(broker.address());
  EXPECT_EQ(vxi_stop(), 0);
  ASSERT_EQ(vxi_start(), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(current_mqtt_client(), nullptr);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 1);
}

TEST(LiveLifecycle, SecondStartWhileStartedMakesNoSecondConnection) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(vxi_start(), 0);
  EXPECT_LT(Clock::now() - t0, 500ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(broker.count("New client connected"), 1);
  EXPECT_EQ(g_work.running_threads(), 1);
}

// A success reported before the start begins to wait is not lost.
TEST(LiveLifecycle, StartWhileStartedSubscribesAccountsLoggedInSince) {
  Broker broker;
  Sdk sdk(broker.address(), "A");
  ASSERT_EQ(vxi_start(), 0);
  ASSERT_EQ(vxi_login("A,B"), 0);
  ASSERT_EQ(vxi_start(), 0);
  EXPECT_EQ(broker.count("New client connected"), 1);
  EXPECT_EQ(broker.count("\tpb/users/+/accounts/B/+ (QoS 0)"), 1);
  EXPECT_EQ(broker.count("\tpb/accounts/B/+ (QoS 0)"), 1);
  EXPECT_EQ(broker.count("\tpb/accounts/A/+ (QoS 0)"), 1) << "A's filters are not asked for again";
  publish_until(broker, "pb/accounts/B/order", order_bytes("B"), "core.api.Order", 1);
  EXPECT_EQ(vxi_start(), 0);  // nothing missing any more: nothing asked
  EXPECT_EQ(broker.count("Received SUBSCRIBE"), 4);
}

TEST(LiveLifecycle, StartWhileStartedFailsWhenTheNewTopicsAreRefused) {
  // A's two filters are granted, the two of B that follow refused.
  ScriptedBroker broker(1h, {0x00, 0x00, 0x80, 0x80});
  Sdk sdk(broker.address(), "A");
  ASSERT_EQ(vxi_start(), 0);
  ASSERT_EQ(vxi_login("A,B"), 0);
  EXPECT_EQ(vxi_start(), -1);
  ASSERT_TRUE(wait_for("error", 1)) << "the refusal is reported as an event too";
  EXPECT_EQ(error_code_of(got("error")[0]), "1100");
  vxi_stop();
}

// A start after accounts were logged in asks for their filters and waits
// for them, not for another round's success: with the loop running and the
// retry of B's refused filters under way, or with no loop (the first start
// failed on B) and the retry granted already. C's filters are refused: the
// start fails. Each filter is asked for only while neither granted nor
// under way: the start asks for C's alone.
struct LaterAccountsCase {
  const char* name;
  const char* first_login;  // its start returns 0 with "A", -1 with "A,B"
  bool retry_granted;       // the start comes once the retry was granted
};

void PrintTo(const LaterAccountsCase& c, std::ostream* os) { *os << c.name; }

class LaterAccounts : public ::testing::TestWithParam<LaterAccountsCase> {};

TEST_P(LaterAccounts, AreAskedForByTheStart) {
  // Over the connection's requests: A granted; B refused; B granted in the
  // retry; C refused. Each answer two seconds after its request.
  ScriptedBroker broker(1h, {0x00, 0x00, 0x80, 0x80, 0x00, 0x00, 0x80, 0x80}, false, 2000ms);
  Sdk sdk(broker.address(), GetParam().first_login);
  if (std::string(GetParam().first_login) == "A") {
    ASSERT_EQ(vxi_start(), 0);
    ASSERT_EQ(vxi_login("A,B"), 0);
  }
  ASSERT_EQ(vxi_start(), -1);
  ASSERT_TRUE(broker.wait([](auto& conns) { return conns.size() == 1 && conns[0].subscribes.size() == 6; }, 10s))
      << "B's filters are asked for again";
  if (GetParam().retry_granted) {
    ASSERT_TRUE(eventually([] { return mqtt_client_subscribed(current_mqtt_client()); }, 5s));
  }
  ASSERT_EQ(vxi_login("A,B,C"), 0);
  EXPECT_EQ(vxi_start(), -1) << "C's filters were refused";
  EXPECT_EQ(broker.conns().at(0).filters,
            (std::vector<std::string>{"pb/users/+/accounts/A/+", "pb/accounts/A/+", "pb/users/+/accounts/B/+",
                                      "pb/accounts/B/+", "pb/users/+/accounts/B/+", "pb/accounts/B/+",
                                      "pb/users/+/accounts/C/+", "pb/accounts/C/+"}));
  vxi_stop();
}

INSTANTIATE_TEST_SUITE_P(LiveLifecycle, LaterAccounts,
                         ::testing::Values(LaterAccountsCase{"WhileTheRetryIsUnderWay", "A", false},
                                           LaterAccountsCase{"AfterAFailedStartOnceTheRetryGranted", "A,B", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LiveLifecycle, StartAfterInitUsesTheEarlierSuccess) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_init(), 0);
  for (int i = 0; i < 50 && !mqtt_client_subscribed(current_mqtt_client()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(mqtt_client_subscribed(current_mqtt_client()));
  auto t0 = Clock::now();
  EXPECT_EQ(vxi_start(), 0);
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(LiveLifecycle, StartWithoutAccountIsRefused) {
  EXPECT_EQ(vxi_start(), 1020);
  EXPECT_EQ(current_mqtt_client(), nullptr);
  EXPECT_EQ(g_work.running_threads(), 0);
}

TEST(LiveConnection, EmptyBrokerAddressMakesNoClient) {
  Sdk sdk("");
  EXPECT_EQ(vxi_connect(), 1100);
  EXPECT_EQ(current_mqtt_client(), nullptr);
  EXPECT_EQ(vxi_start(), 1100);
  EXPECT_EQ(current_mqtt_client(), nullptr);
}

// No broker behind the port: the start fails as soon as the attempt does,
// and the attempts go on, one "error" 1100 about every second (polled as
// they come, so each arrival time is its posting time).
TEST(LiveConnection, RefusedBrokerRetriesEverySecond) {
  Sdk sdk("127.0.0.1:" + std::to_string(free_port()));
  Poller poller;
  auto t0 = Clock::now();
  EXPECT_EQ(vxi_start(), -1);
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_TRUE(wait_for("error", 4, 15s));
  vxi_stop();
  auto errors = got("error");
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(error_code_of(errors[i]), "1100");
    if (i == 0) continue;
    auto gap = errors[i].at - errors[i - 1].at;
    EXPECT_GE(gap, 700ms) << "error " << i;
    EXPECT_LT(gap, 4s) << "error " << i;
  }
}

// A start and the reconnection at once: one makes the attempt, the other
// finds it under way (the start then waits for its outcome). Neither is
// refused: the MQTT library takes one attempt at a time, and a second would
// knock the first off. Nothing listens on the port, so each attempt fails
// at once, with one "error" 1100; no worker runs, so no retry comes between
// the rounds.
TEST(LiveConnection, AStartAndTheReconnectionAtOnceMakeOneAttempt) {
  Sdk sdk("127.0.0.1:" + std::to_string(free_port()));
  Poller poller;
  ASSERT_EQ(vxi_connect(), 0);
  ASSERT_TRUE(wait_for("error", 1));
  constexpr int kRounds = 20;
  for (int round = 2; round <= kRounds; ++round) {
    // The failed attempt schedules the next one just after its "error": by
    // now the latest number is that one's, which the reconnection needs.
    std::this_thread::sleep_for(50ms);
    void* const client = current_mqtt_client();
    const uint64_t attempt = latest_connect_attempt();
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      while (ready.load() < 2) {
      }
    };
    auto reconnection = std::async(std::launch::async, [&] {
      together();
      handler_to_connect(client, nullptr, attempt);
    });
    auto start = std::async(std::launch::async, [&] {
      together();
      return vxi_connect();
    });
    EXPECT_EQ(start.get(), 0) << "round " << round;
    reconnection.get();
    ASSERT_TRUE(wait_for("error", round)) << "round " << round;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got("error").size(), static_cast<size_t>(kRounds)) << "one attempt a round";
}

// The MQTT library runs every callback under its own process-wide lock, and
// each callback of the unit takes the unit's client lock. A connect that held
// the client lock while calling into the library would deadlock against any
// event arriving meanwhile. Here a connect-failure callback is parked inside
// the library's lock (in the start handshake, whose lock the test holds)
// while vxi_connect runs: the client lock must stay free.
TEST(LiveConnection, ConnectNeverHoldsTheClientLockInsideTheMqttLibrary) {
  Sdk sdk("127.0.0.1:" + std::to_string(free_port()));
  const size_t initial = g_message_queue.size();
  ASSERT_EQ(vxi_init(), 0);
  // The first failure comes at once. It goes through the handshake before
  // the test takes its lock: one that came just after would be parked with
  // its "error" already counted, and the test would wait for another.
  for (int i = 0; i < 50 && g_message_queue.size() == initial; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(g_message_queue.size(), initial);
  std::this_thread::sleep_for(200ms);
  boost::unique_lock<boost::mutex> park(g_monitor_start);
  // Attempts fail every second; each failure posts its "error" just before
  // it reaches the handshake, where the next one now parks.
  const size_t before = g_message_queue.size();
  for (int i = 0; i < 150 && g_message_queue.size() == before; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(g_message_queue.size(), before);
  std::this_thread::sleep_for(200ms);

  auto connect = std::async(std::launch::async, [] { return vxi_connect(); });
  std::this_thread::sleep_for(300ms);  // now waiting for the library's lock
  auto reader = std::async(std::launch::async, [] { return current_mqtt_client(); });
  const bool lock_free = reader.wait_for(5s) == std::future_status::ready;
  park.unlock();
  EXPECT_TRUE(lock_free) << "vxi_connect waited for the MQTT library holding the client lock";
  EXPECT_EQ(connect.get(), 0);
  reader.get();
  vxi_stop();
}

TEST(LiveConnection, BrokerRestartReconnectsAndResubscribes) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  ASSERT_TRUE(wait_for("td-connected", 1));
  broker.stop();
  ASSERT_TRUE(wait_for("td-disconnected", 1));
  ASSERT_TRUE(wait_for("error", 3));  // 1101, then failed attempts
  broker.start();
  ASSERT_TRUE(wait_for("td-connected", 2, 10s));

  auto errors = got("error");
  EXPECT_EQ(error_code_of(errors[0]), "1101");
  EXPECT_EQ(error_code_of(errors[1]), "1100");
  auto disc = got("td-disconnected")[0];
  EXPECT_LE(errors[0].at, disc.at);
  for (size_t i = 2; i < errors.size(); ++i) {
    EXPECT_EQ(error_code_of(errors[i]), "1100");
    auto gap = errors[i].at - errors[i - 1].at;
    EXPECT_GT(gap, 700ms);
    EXPECT_LT(gap, 2500ms);
  }
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 1);
}

// A subscription request for one of A's filters, as the library makes it,
// for handing an answer to the callbacks directly.
SubscribeRequest* a_request_on(void* client) {
  const std::string filter = build_topic_filters({"A"})[0];
  return new SubscribeRequest{client, filter, std::make_shared<SubscribeRound>(std::vector<std::string>{filter})};
}

// A client dropped by a stop while its retry was scheduled must never come
// back: with one client id, two live clients knock each other off forever.
TEST(LiveConnection, DroppedClientActsNoMore) {
  Broker broker;
  broker.stop();
  Sdk sdk(broker.address());
  EXPECT_EQ(vxi_start(), -1);  // first client now retries every second
  vxi_stop();
  broker.start();
  ASSERT_EQ(vxi_start(), 0);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(broker.count("New client connected"), 1) << broker.log();
  EXPECT_EQ(broker.count("already connected, closing old connection"), 0);
  EXPECT_TRUE(got("td-disconnected").empty());
}

// A connection that ends within a second is followed by a second's wait
// before the next attempt (a broker that drops every new connection would
// otherwise see an endless burst). The broker then refuses every attempt, so
// the program sees "error" 1101 at the loss and the first attempt's 1100.
// (After a connection that lasted, the next attempt is at once, but the MQTT
// library's own handling of the loss blurs that timing from outside.)
TEST(LiveConnection, ShortConnectionDelaysTheNextAttempt) {
  ScriptedBroker broker(300ms, {0}, true);  // outlasts the client's own connect handling
  Sdk sdk(broker.address());
  Poller poller;
  ASSERT_EQ(vxi_init(), 0);
  ASSERT_TRUE(wait_for("error", 2, 15s));
  vxi_stop();
  auto errors = got("error");
  ASSERT_EQ(error_code_of(errors[0]), "1101");
  ASSERT_EQ(error_code_of(errors[1]), "1100");
  auto gap = errors[1].at - errors[0].at;
  EXPECT_GE(gap, 700ms);
  EXPECT_LT(gap, 4s);
  EXPECT_EQ(broker.conns().size(), 1u);
}

// A broker that accepts the connection but refuses a filter: the waiting
// start gets -1 (not a time-out), the program gets "error" 1100, and the
// subscription is made again about a second later on the same connection.
struct GrantCase {
  const char* name;
  std::vector<uint8_t> grants;  // repeated over the filters, on over a connection's SUBSCRIBEs
};

void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class RefusedSubscription : public ::testing::TestWithParam<GrantCase> {};

TEST_P(RefusedSubscription, FailsTheStartAndIsRetried) {
  ScriptedBroker broker(1h, GetParam().grants);
  Sdk sdk(broker.address());
  Poller poller;
  auto t0 = Clock::now();
  EXPECT_EQ(vxi_start(), -1);
  EXPECT_LT(Clock::now() - t0, 8s) << "the refusal ends the wait, not the deadline";
  ASSERT_TRUE(wait_for("error", 1));
  EXPECT_EQ(error_code_of(got("error")[0]), "1100");
  // A's two filters, then both again.
  ASSERT_TRUE(broker.wait([](auto& conns) { return conns.size() == 1 && conns[0].subscribes.size() >= 3; }, 10s));
  // Taken before the stop, whose disconnect closes the connection.
  auto conn = broker.conns()[0];
  vxi_stop();
  auto gap = conn.subscribes[2] - conn.subscribes[0];
  EXPECT_GE(gap, 700ms);
  EXPECT_LT(gap, 4s);
  EXPECT_EQ(conn.closed, Clock::time_point()) << "the connection itself was fine";
}

INSTANTIATE_TEST_SUITE_P(LiveConnection, RefusedSubscription,
                         ::testing::Values(GrantCase{"EveryFilter", {0x80}}, GrantCase{"OneFilterOfTwo", {0x00, 0x80}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A broken or hostile broker answers every SUBSCRIBE with a fixed number
// of grants, however many filters it asked for: the start ends with its
// outcome, and the process goes on. Several grants for a request of one
// filter are no grant of it: the MQTT library then hands over a list,
// whose address is no return code.
struct GrantAnswerCase {
  const char* name;
  uint8_t grant;
  size_t grants_per_answer;
  int start;
};

void PrintTo(const GrantAnswerCase& c, std::ostream* os) { *os << c.name; }

class GrantAnswers : public ::testing::TestWithParam<GrantAnswerCase> {};

TEST_P(GrantAnswers, EndTheStartWithACode) {
  ScriptedBroker broker(1h, {GetParam().grant}, false, 0ms, GetParam().grants_per_answer);
  Sdk sdk(broker.address(), "A,B");
  EXPECT_EQ(vxi_start(), GetParam().start);
  vxi_stop();
}

INSTANTIATE_TEST_SUITE_P(LiveConnection, GrantAnswers,
                         ::testing::Values(GrantAnswerCase{"Qos0", 0x00, 1, 0}, GrantAnswerCase{"Qos1", 0x01, 1, 0},
                                           GrantAnswerCase{"Refused", 0x80, 1, -1},
                                           GrantAnswerCase{"TwoGrantsForOneFilter", 0x00, 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Their requests go out as answers come back, never more than the window
// unanswered at once, each filter once (an account logged in twice too) and
// in order; the start succeeds once every filter is granted.
TEST(LiveConnection, ManyFiltersGoOutWithinTheWindow) {
  ScriptedBroker broker(1h, {0x00}, false, 300ms);
  const std::vector<std::string> ids = many_accounts();
  Sdk sdk(broker.address(), (login_text(ids) + "," + ids[7]).c_str());
  ASSERT_EQ(vxi_start(), 0);
  const ScriptedBroker::Conn conn = broker.conns().at(0);
  EXPECT_EQ(conn.filters, build_topic_filters(ids));
  EXPECT_LE(conn.most_unanswered, kSubscribeWindow);
  EXPECT_GT(conn.most_unanswered, 1u) << "each request waited for the one before";
  vxi_stop();
}

// The same against mosquitto: every filter granted, the last account's
// events arrive.
TEST(LiveConnection, ManyAccountsStartAtABroker) {
  Broker broker;
  const std::vector<std::string> ids = many_accounts();
  Sdk sdk(broker.address(), login_text(ids).c_str());
  ASSERT_EQ(vxi_start(), 0);
  EXPECT_EQ(broker.count("Received SUBSCRIBE from " + get_mqtt_client_id()), 600);
  const std::string last = ids.back();
  publish_until(broker, "pb/accounts/" + last + "/order", order_bytes(last), "core.api.Order", 1);
}

// A broker with access control refuses the filters an account may not read
// and grants the others at once: ten refusals spread through 300 accounts'
// filters. The round sends every filter whatever is refused, so an event to
// the last account arrives right after the start, before any retry; its
// first refusal is reported once, at once. A second later the retry asks
// for the refused filters only, each once (a filter granted twice would
// have the broker send its retained events again), and they are granted.
TEST(LiveConnection, RefusedFiltersHoldBackNoOtherAccount) {
  ScriptedBroker broker(1h, {0x00});
  const std::vector<std::string> ids = many_accounts();
  const std::vector<std::string> all = build_topic_filters(ids);
  std::vector<std::string> refused;
  for (size_t i = 1; i < all.size(); i += 60) refused.push_back(all[i]);
  broker.refuse_once(refused);
  Sdk sdk(broker.address(), login_text(ids).c_str());
  Poller poller;
  EXPECT_EQ(vxi_start(), -1);
  const std::string last = ids.back();
  for (int i = 0; i < 100 && !wait_for("core.api.Order", 1, 50ms); ++i)
    broker.publish("pb/accounts/" + last + "/order", order_bytes(last));
  ASSERT_TRUE(wait_for("core.api.Order", 1, 100ms)) << "the last account's filters were never granted";
  {
    std::lock_guard<std::mutex> lock(g_mu);
    size_t errors_before = 0;
    for (const Delivery& d : g_got) {
      if (d.message_level && d.name == "core.api.Order") break;
      errors_before += d.message_level && d.name == "error";
    }
    EXPECT_EQ(errors_before, 1u) << "rounds reported before the last account's event";
  }
  ASSERT_TRUE(eventually([] { return mqtt_client_subscribed(current_mqtt_client()); }, 5s)) << "the retry succeeds";
  std::vector<std::string> expected = all;
  expected.insert(expected.end(), refused.begin(), refused.end());
  EXPECT_EQ(broker.conns().at(0).filters, expected);
  EXPECT_EQ(got("error").size(), 1u);
  EXPECT_EQ(vexotest::log_messages("ERROR", "subscribe msg fail!").size(), 1u);
  vxi_stop();
}

// A filter of a failed round still under way when the retry is made is not
// asked for by it; refused afterwards, it is asked for once more. Each
// answer comes 1.5 s after its request: filter 256 goes out only as the
// first answers free the window, and its refusal comes after the retry of
// filter 255's.
TEST(LiveConnection, ARefusalThatComesAfterTheRetryIsAskedForAgain) {
  ScriptedBroker broker(1h, {0x00}, false, 1500ms);
  std::vector<std::string> ids = many_accounts();
  ids.resize(130);
  const std::vector<std::string> all = build_topic_filters(ids);
  broker.refuse_once({all[255], all[256]});
  Sdk sdk(broker.address(), login_text(ids).c_str());
  Poller poller;
  EXPECT_EQ(vxi_start(), -1);
  ASSERT_TRUE(eventually([] { return mqtt_client_subscribed(current_mqtt_client()); }, 10s)) << "both are granted";
  const std::vector<std::string> sent = broker.conns().at(0).filters;
  std::map<std::string, int> asked;
  for (const std::string& filter : sent) ++asked[filter];
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(asked[all[i]], i == 255 || i == 256 ? 2 : 1) << all[i];
  EXPECT_EQ(got("error").size(), 1u) << "one report for the round";
  vxi_stop();
}

// How often each filter was asked for on a connection.
std::map<std::string, int> times_asked(const ScriptedBroker::Conn& conn) {
  std::map<std::string, int> asked;
  for (const std::string& filter : conn.filters) ++asked[filter];
  return asked;
}

// Each connection asked for each filter at most once, and the last one for
// every filter of `all`.
void expect_each_asked_once(const std::vector<ScriptedBroker::Conn>& conns, std::vector<std::string> all) {
  for (size_t i = 0; i < conns.size(); ++i) {
    for (const auto& [filter, n] : times_asked(conns[i])) EXPECT_EQ(n, 1) << "connection " << i << ": " << filter;
  }
  std::vector<std::string> last = conns.back().filters;
  std::sort(last.begin(), last.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(last, all);
}

// The connection is lost while a windowed round is under way: the next
// connection asks for every filter once, and no retry of the lost requests
// comes on top. The start's own outcome is left aside: this broker takes one
// connection at a time, so under load the first attempt to reconnect may
// fail, which fails the start.
struct LossCase {
  const char* name;
  std::chrono::milliseconds hold;       // of the first connection
  std::chrono::milliseconds ack_delay;  // of every answer
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LostConnection : public ::testing::TestWithParam<LossCase> {};

TEST_P(LostConnection, EachFilterIsAskedOnceByTheNextConnection) {
  ScriptedBroker broker(GetParam().hold, {0x00}, false, GetParam().ack_delay, 0, true);
  const std::vector<std::string> ids = many_accounts();
  Sdk sdk(broker.address(), login_text(ids).c_str());
  vxi_start();
  ASSERT_TRUE(eventually([] { return mqtt_client_subscribed(current_mqtt_client()); }, 15s));
  std::this_thread::sleep_for(1500ms);  // past a retry's second: what it asked has gone out
  const std::vector<ScriptedBroker::Conn> conns = broker.conns();
  ASSERT_GE(conns.size(), 2u);
  expect_each_asked_once(conns, build_topic_filters(ids));
  vxi_stop();
}

INSTANTIATE_TEST_SUITE_P(
    LiveConnection, LostConnection,
    ::testing::Values(
        // Every filter sent by 1.4 s; the last window's answers due after the loss.
        LossCase{"WithRequestsUnanswered", 1800ms, 700ms},
        // Two windows sent by 1.1 s; the loss comes before the third.
        LossCase{"WithFiltersNotSentYet", 1500ms, 1000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A network cut while a window of requests is out, three times over: the
// MQTT library fails the requests it wrote and had no answer for (some
// before it reports the loss, some as the next connection comes up) and
// sends those still in its queue on the next connection. A request failed
// by the loss is no refusal: no failed round, no retry. Each connection asks
// for each filter at most once, the carried requests included, and the last
// one for every filter; the subscription holds once, on it.
TEST(LiveConnection, RequestsCutOffByALossAreAskedOnceOnTheNextConnection) {
  ScriptedBroker broker(1h, {0x00});
  constexpr size_t kCuts = 3;
  broker.cut(kCuts, 1);  // while the first window is still being handed over
  const std::vector<std::string> ids = many_accounts();
  Sdk sdk(broker.address(), login_text(ids).c_str());
  Poller poller;
  ASSERT_EQ(vxi_init(), 0);
  ASSERT_TRUE(eventually([] { return mqtt_client_subscribed(current_mqtt_client()); }, 15s));
  std::this_thread::sleep_for(1500ms);  // past a retry's second: what it asked has gone out
  const std::vector<ScriptedBroker::Conn> conns = broker.conns();
  ASSERT_EQ(conns.size(), kCuts + 1);
  expect_each_asked_once(conns, build_topic_filters(ids));
  // A failed subscription round is logged with the "error" 1100 it posts;
  // an attempt to reconnect may fail too (this broker takes one connection
  // at a time), with an "error" 1100 of its own.
  EXPECT_EQ(vexotest::log_messages("ERROR", "subscribe msg fail!"), std::vector<std::string>());
  size_t losses = 0;
  for (const Delivery& d : got("error")) losses += error_code_of(d) == "1101";
  EXPECT_EQ(losses, kCuts);
  EXPECT_EQ(vexotest::log_messages("INFO", "subscribe msg successful!").size(), 1u);
  vxi_stop();
}

// A broker that refuses ten filters for good, one refusal every 20 ms: one
// retry is pending at a time, so at most one round a second asks for them,
// with one "error" 1100 each, however many filters it refuses and however
// their refusals are spread. The granted ones are asked for once, and soon:
// a retry asks for the refused ones last.
TEST(LiveConnection, ABrokerThatKeepsRefusingGetsOneRoundASecond) {
  ScriptedBroker broker(1h, {0x00});
  const std::vector<std::string> ids = many_accounts();
  const std::vector<std::string> all = build_topic_filters(ids);
  std::vector<std::string> refused;
  for (size_t i = all.size() - 20; i < all.size(); i += 2) refused.push_back(all[i]);
  broker.refuse_always(refused, 20ms);
  Sdk sdk(broker.address(), login_text(ids).c_str());
  Poller poller;
  const auto t0 = Clock::now();
  EXPECT_EQ(vxi_start(), -1);
  const auto all_asked = [&all](auto& conns) { return !conns.empty() && times_asked(conns[0]).size() == all.size(); };
  EXPECT_TRUE(broker.wait(all_asked, 10s))
      << "every filter is asked for";
  std::this_thread::sleep_for(5s);
  const auto conn = broker.conns().at(0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  vxi_stop();
  std::map<std::string, int> asked = times_asked(conn);
  for (const std::string& filter : all) {
    const bool is_refused = std::count(refused.begin(), refused.end(), filter) > 0;
    if (is_refused) {
      EXPECT_LE(asked[filter], seconds + 1) << filter;
    } else {
      EXPECT_EQ(asked[filter], 1) << filter;
    }
  }
  const auto errors = got("error");
  EXPECT_GE(errors.size(), 3u) << "each retry is refused again";
  EXPECT_LE(errors.size(), seconds + 1);
  for (size_t i = 1; i < errors.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(errors[i].at - errors[i - 1].at);
    EXPECT_GE(gap.count(), 700) << "error " << i;
  }
}

// A start ends with -1 only for a failure of its own. The connection is cut
// halfway through 300 accounts' subscription: the start waiting on it fails
// (unless the MQTT library reports the loss before it fails the requests:
// the start then waits for the next connection). The MQTT library fails the
// requests lost with that connection over the following milliseconds. They
// belong to a connection lost before the next start began, which counts on
// the next connection: that one grants every filter, so the start returns
// 0, whether it comes at once or after a stop.
struct RestartCase {
  const char* name;
  bool stop_first;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class StartAfterALoss : public ::testing::TestWithParam<RestartCase> {};

TEST_P(StartAfterALoss, FailsOnlyForItsOwnReasons) {
  ScriptedBroker broker(1h, {0x00});
  broker.cut(1, 300);
  const std::vector<std::string> ids = many_accounts();
  Sdk sdk(broker.address(), login_text(ids).c_str());
  vxi_start();
  if (GetParam().stop_first) vxi_stop();
  EXPECT_EQ(vxi_start(), 0);
  vxi_stop();
}

INSTANTIATE_TEST_SUITE_P(LiveLifecycle, StartAfterALoss,
                         ::testing::Values(RestartCase{"AtOnce", false}, RestartCase{"AfterAStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nor is a failure found before the start has its attempt. The client of
// vxi_init keeps failing to connect (nothing listens: one "error" 1100 a
// second), and the start runs discovery again, which the terminal answers
// after four seconds. The broker comes up meanwhile: the attempt the start
// makes or finds once discovery is done gets through, so it returns 0,
// although attempts failed while its discovery ran.
TEST(LiveLifecycle, AFailureFoundWhileTheStartDiscoversIsNotItsOwn) {
  Broker broker;
  broker.stop();
  Sdk sdk(broker.address());
  Poller poller;
  ASSERT_EQ(vxi_init(), 0);
  ASSERT_TRUE(wait_for("error", 1));
  sdk.term->script("GetServices", vexotest::Outcome::ok().after(4s));
  vxi_set_serv_addr(sdk.term->address().c_str());  // discovery runs again
  const auto begun = Clock::now();
  auto start = std::async(std::launch::async, [] { return vxi_start(); });
  std::this_thread::sleep_for(1800ms);
  broker.start();
  EXPECT_EQ(start.get(), 0);
  const auto errors = got("error");
  const auto found_while_discovering = std::count_if(errors.begin(), errors.end(), [&](const Delivery& d) {
    return d.at > begun && d.at < begun + 1800ms && error_code_of(d) == "1100";
  });
  EXPECT_GE(found_while_discovering, 1) << "no attempt failed while the start discovered: this shows nothing";
  vxi_stop();
}

// A broker that drops each connection two seconds after accepting it:
// every reconnection is ours, asks for MQTT 3.1.1 and comes with our
// callbacks, so each connection is subscribed in full, and the program
// hears an "error" 1101 per loss and no 1100, as no attempt failed. A
// program that starts again and again meanwhile makes no second attempt: a
// start that finds one under way waits for its outcome.
TEST(LiveConnection, EachConnectionOfADroppingBrokerIsOursAndSubscribed) {
  ScriptedBroker broker(2s, {0x00});
  Sdk sdk(broker.address(), "A,B");
  const std::vector<std::string> all = build_topic_filters({"A", "B"});
  ASSERT_EQ(vxi_start(), 0);
  std::atomic<bool> done{false};
  std::vector<int> codes;
  std::thread starter([&] {
    while (!done) {
      codes.push_back(vxi_start());
      std::this_thread::sleep_for(20ms);
    }
  });
  constexpr size_t kDropped = 4;
  const bool all_came = broker.wait([](auto& conns) { return conns.size() > kDropped; }, 20s);
  done = true;
  starter.join();
  const std::vector<ScriptedBroker::Conn> conns = broker.conns();
  ASSERT_TRUE(wait_for("error", kDropped));
  vxi_stop();
  ASSERT_TRUE(all_came);
  for (size_t i = 0; i < kDropped; ++i) {
    EXPECT_EQ(conns[i].protocol_level, 4) << "connection " << i;
    EXPECT_EQ(conns[i].filters, all) << "connection " << i;
  }
  for (const Delivery& d : got("error")) EXPECT_EQ(error_code_of(d), "1101");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1100), 0) << "a start met a second attempt";
}

// A broker that speaks only MQTT 3.1 refuses 3.1.1 for its version: the
// next attempt, at once, asks for 3.1, and that is no failure: the start
// returns 0 and no "error" is posted. After a loss the reconnection asks for
// 3.1.1 first again.
TEST(LiveConnection, ABrokerOfMqtt31IsConnectedWithoutAFailure) {
  ScriptedBroker broker(2s, {0x00});
  broker.speak_only_3_1();
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  ASSERT_TRUE(wait_for("td-connected", 2));
  const std::vector<ScriptedBroker::Conn> conns = broker.conns();
  vxi_stop();
  std::vector<int> levels;
  for (const auto& conn : conns) levels.push_back(conn.protocol_level);
  EXPECT_EQ(levels, (std::vector<int>{4, 3, 4, 3}));
  ASSERT_EQ(got("error").size(), 1u);
  EXPECT_EQ(error_code_of(got("error")[0]), "1101");
}

// A stop and a start while the network holds new connections: the stopped
// client's reconnection hangs, and so would the new client's. The network
// comes back and lets the held connections through newest first, and
// mosquitto gives a client id's session to its last CONNECT: the client the
// stop dropped must not take the session of the one made after it. The
// start returns 0, its connection stays, and events arrive.
TEST(LiveLifecycle, AStopAndAStartDuringAnOutageEndSubscribed) {
  Broker broker;
  HoldingProxy proxy(broker.port());
  Sdk sdk(proxy.address());
  ASSERT_EQ(vxi_start(), 0);
  proxy.hold_new();
  proxy.cut_all();
  ASSERT_TRUE(wait_for("td-disconnected", 1));
  std::this_thread::sleep_for(1500ms);  // the reconnection is under way, held
  vxi_stop();
  auto start = std::async(std::launch::async, [] { return vxi_start(); });
  std::this_thread::sleep_for(2500ms);
  proxy.release();
  EXPECT_EQ(start.get(), 0);
  publish_until(broker, "pb/accounts/A/order", order_bytes("A"), "core.api.Order", 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(broker.count("already connected, closing old connection"), 0) << broker.log();
  EXPECT_EQ(got("td-disconnected").size(), 1u);
  ASSERT_EQ(got("error").size(), 1u);
  EXPECT_EQ(error_code_of(got("error")[0]), "1101");
}

// The client of vxi_init, stopped while its attempt hangs. The scripted
// broker takes one connection at a time: held by one of the test's own
// (`busy`) that never speaks, it has not answered the client's CONNECT, nor
// will it until that connection closes. Connections made meanwhile wait in
// its queue and are taken in the order they came.
struct HangingStoppedClient {
  explicit HangingStoppedClient(ScriptedBroker& broker) : busy(connect_to_loopback(broker.port())) {
    EXPECT_GE(busy, 0);
    EXPECT_TRUE(broker.wait([](auto& conns) { return conns.size() == 1; }, 5s));
    sdk = std::make_unique<Sdk>(broker.address());
    EXPECT_EQ(vxi_init(), 0);
    std::this_thread::sleep_for(200ms);
    vxi_stop();
  }
  const int busy;
  std::unique_ptr<Sdk> sdk;
};

// vxi_start blocks at most ten seconds beyond discovery, its wait for the
// clients a stop dropped included. The stopped client's attempt hangs (this
// broker takes one connection at a time, and another holds it) for almost
// the two seconds a start gives the dropped clients to go; then the broker
// never answers the new client's subscription.
TEST(LiveLifecycle, AStartWaitsTenSecondsInAll) {
  ScriptedBroker broker(1h, {0x00}, false, 1h);
  const HangingStoppedClient stopped(broker);
  const auto t0 = Clock::now();
  auto start = std::async(std::launch::async, [] { return vxi_start(); });
  std::this_thread::sleep_for(1900ms);
  close(stopped.busy);
  EXPECT_EQ(start.get(), -1);
  EXPECT_LT(Clock::now() - t0, 11s);
  EXPECT_EQ(broker.conns().size(), 3u) << "the dropped client's connection, then the new one's";
}

// A start after a stop waits for the stopped client's attempt to end
// before it makes a client of its own. A stop meanwhile ends that wait at
// once, with -1 as for any start a stop overtook, and no client is made
// after it. The broker never answers the stopped client's CONNECT while
// another connection holds it; freed, it takes the stopped client's
// connection, then that of the next start, and none between them. That
// start is subscribed.
TEST(LiveLifecycle, AStopEndsAStartThatWaitsForAStoppedClient) {
  ScriptedBroker broker(1h, {0x00});
  const HangingStoppedClient stopped(broker);
  auto start = std::async(std::launch::async, [] { return vxi_start(); });
  std::this_thread::sleep_for(300ms);
  const auto stopped_at = Clock::now();
  vxi_stop();
  EXPECT_EQ(start.get(), -1);
  const auto outlived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at);
  EXPECT_LT(outlived.count(), 1000) << "ms the start outlived the stop";
  close(stopped.busy);
  EXPECT_EQ(vxi_start(), 0);
  EXPECT_EQ(broker.conns().size(), 3u) << "ours, the stopped client's, the last start's";
  vxi_stop();
}

// A client that a stop dropped, handed to each of the unit's callbacks and
// attempts as their context while a later client is current: it must post
// nothing, schedule nothing and connect nowhere. (A dropped client that got
// through would take the shared client id and knock the current one off.)
// By then the dropped client is destroyed: its id must find nothing, and
// above all not the client that took its place.
struct StaleCase {
  const char* name;
  std::function<void(void* stale)> act;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleClient : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleClient, ActsNoMore) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  void* stale = current_mqtt_client();
  vxi_stop();
  ASSERT_EQ(vxi_start(), 0);
  void* current = current_mqtt_client();
  ASSERT_NE(current, stale);
  ASSERT_TRUE(wait_for("td-connected", 2));
  for (int i = 0; i < 50 && broker.count("New client connected") < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(broker.count("New client connected"), 2);
  ASSERT_TRUE(eventually([] { return mqtt_clients_alive() == 1; }));
  // Message-level deliveries only: the record-level one of the last
  // "td-connected" may still be on its way.
  auto message_level = [] {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> names;
    for (auto& d : g_got)
      if (d.message_level) names.push_back(d.name);
    return names;
  };
  const size_t delivered = message_level().size();
  const uint64_t attempt = latest_connect_attempt();

  GetParam().act(stale);

  // Long enough for a retry scheduled a second ahead to have run and its
  // connection to have reached the broker.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(latest_connect_attempt(), attempt) << "an attempt was scheduled";
  EXPECT_EQ(broker.count("New client connected"), 2) << broker.log();
  EXPECT_EQ(broker.count("Received SUBSCRIBE"), 4);
  EXPECT_EQ(current_mqtt_client(), current);
  EXPECT_TRUE(mqtt_client_subscribed(current));
  auto names = message_level();
  for (size_t i = delivered; i < names.size(); ++i) ADD_FAILURE() << "delivered " << names[i];
}

MQTTAsync_message* paho_message(const std::string& payload) {
  auto* m = static_cast<MQTTAsync_message*>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
  MQTTAsync_message init = MQTTAsync_message_initializer;
  *m = init;
  m->payload = MQTTAsync_malloc(payload.size());
  std::memcpy(m->payload, payload.data(), payload.size());
  m->payloadlen = static_cast<int>(payload.size());
  return m;
}

char* paho_text(const std::string& text) {
  auto* t = static_cast<char*>(MQTTAsync_malloc(text.size() + 1));
  std::memcpy(t, text.c_str(), text.size() + 1);
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    LiveConnection, StaleClient,
    ::testing::Values(
        StaleCase{"ConnectSuccess", [](void* c) { on_mqtt_connect(c, nullptr); }},
        StaleCase{"ConnectFailure", [](void* c) { on_mqtt_connect_failure(c, nullptr); }},
        StaleCase{"ConnectionLost", [](void* c) { on_mqtt_connlost(c, nullptr); }},
        StaleCase{"SubscriptionRefusedGrant",
                  [](void* c) {
                    MQTTAsync_successData answer{};
                    answer.alt.qos = 0x80;
                    on_mqtt_subcrible(a_request_on(c), &answer);
                  }},
        StaleCase{"SubscriptionFailure", [](void* c) { on_mqtt_subcrible_failure(a_request_on(c), nullptr); }},
        // Answers to requests the current client never sent: read against
        // nothing, they fail no subscription and ask nothing again.
        StaleCase{"StrayRefusedGrantOnTheCurrentClient",
                  [](void*) {
                    MQTTAsync_successData answer{};
                    answer.alt.qos = 0x80;
                    on_mqtt_subcrible(a_request_on(current_mqtt_client()), &answer);
                  }},
        StaleCase{"StraySubscriptionFailureOnTheCurrentClient",
                  [](void*) { on_mqtt_subcrible_failure(a_request_on(current_mqtt_client()), nullptr); }},
        StaleCase{"MessageArrived",
                  [](void* c) {
                    std::string topic = "pb/accounts/A/order";
                    on_mqtt_msgarrvd(c, paho_text(topic), static_cast<int>(topic.size()),
                                     paho_message(order_bytes("A")));
                  }},
        StaleCase{"StopTopicArrived",
                  [](void* c) {
                    std::string topic = "pb/accounts/A/stop";
                    on_mqtt_msgarrvd(c, paho_text(topic), static_cast<int>(topic.size()), paho_message(""));
                  }},
        StaleCase{"ScheduleAnAttempt", [](void* c) { start_to_connect(c, 0); }},
        // The latest attempt number, so that only the client check stands
        // between the stale client and the broker.
        StaleCase{"RunTheLatestAttempt",
                  [](void* c) {
                    uint64_t attempt = latest_connect_attempt();
                    g_work.get_ioservice().post([c, attempt] { handler_to_connect(c, nullptr, attempt); });
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveTimers, TwoTimersTickAndStopWithTheLibrary) {
  Broker broker;
  Sdk sdk(broker.address());
  ASSERT_EQ(vxi_start(), 0);
  vxi_set_timer(200);
  vxi_set_timer(300);
  std::this_thread::sleep_for(1100ms);
  auto ticks = got("timer");
  int n200 = 0, n300 = 0;
  for (auto& t : ticks) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t.bytes, m, std::regex("(200|300)\\|([0-9]+)"))) << t.bytes;
    long long when = std::stoll(m[2]);
    EXPECT_LE(std::llabs(when - static_cast<long long>(time(nullptr))), 2);
    (m[1] == "200" ? n200 : n300)++;
  }
  EXPECT_GE(n200, 4);
  EXPECT_LE(n200, 6);
  EXPECT_GE(n300, 2);
  EXPECT_LE(n300, 4);
  auto rec = got("timer", false);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0].len, static_cast<int>(rec[0].bytes.size()));

  vxi_stop();
  std::this_thread::sleep_for(300ms);
  size_t queued = g_message_queue.size();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(g_message_queue.size(), queued) << "no timer event after the stop";
}

TEST(LiveTimers, NonPositiveIntervalIsIgnoredWithAWarning) {
  vxi_set_timer(0);
  vxi_set_timer(-5);
  g_work.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(g_message_queue.size(), 0u);
  g_work.stop();
  std::string log = read_file(log_file_path());
  EXPECT_NE(log.find("[WARN] vxi_set_timer: interval 0 ms ignored"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] vxi_set_timer: interval -5 ms ignored"), std::string::npos);
}

// Restarting the worker many times never leaves two threads on its loop,
// and work scheduled meanwhile still runs once it runs again.
TEST(LiveTimers, WorkerRunsOneThreadAtATime) {
  CWorker w;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    w.start();
    w.get_ioservice().post([&] { ++ran; });
    w.start();
    ASSERT_LE(w.running_threads(), 1);
    w.stop();
  }
  w.start();
  for (int i = 0; i < 100 && ran < 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(w.running_threads(), 1);
  w.stop();
  for (int i = 0; i < 100 && w.running_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
}

// A throwing callback costs one delivery: the other level still gets it, the
// chunk goes back, and polling goes on.
TEST(LivePoll, ThrowingCallbackIsContained) {
  vxi_set_event_callback_pb([](const char*, void*, int) { throw std::runtime_error("boom"); });
  vxi_set_event_callback(on_record);
  post_back_single_live_message("timer", "5|1", 3);
  void* chunk = MallocBuffer();  // the chunk the event will return
  FreeBuffer(chunk);
  post_back_single_live_message("error", "1101|x", 6);
  EXPECT_EQ(vxi_poll(), 0);
  EXPECT_EQ(vxi_poll(), 0);
  EXPECT_EQ(got("timer", false).size(), 1u);
  EXPECT_EQ(got("error", false).size(), 1u);
  EXPECT_EQ(MallocBuffer(), chunk) << "last polled chunk went back to the pool";
  EXPECT_NE(read_file(log_file_path()).find("threw: boom"), std::string::npos);
  auto t0 = Clock::now();
  EXPECT_EQ(vxi_poll(), -1);
  EXPECT_GE(Clock::now() - t0, 990ms);
}

// A C program that returns from main while started, with two fast timers and
// events in flight, ends with its own exit code: no background thread of the
// library crashes during exit.
TEST(LiveLifecycle, CProgramExitsCleanlyWhileStarted) {
  Broker broker;
  vexotest::FakeTerminal::Options opt;
  opt.broker_address = broker.address();
  vexotest::FakeTerminal term(opt);
  for (int run = 0; run < 3; ++run) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(LIVE_C_CLIENT, LIVE_C_CLIENT, term.address().c_str(), "A", "200", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 5; ++i) broker.publish("pb/accounts/A/order", order_bytes("A"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
}

}  // namespace
