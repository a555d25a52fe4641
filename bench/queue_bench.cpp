// Where an event's time goes between the MQTT library's thread and the
// polling thread, without the network: the intake's side (a block from the
// chunk pool, the payload copied in, the event posted), the hand-off, and the
// polling side (the event taken, its block given back), as the library does
// them for every event.
//
//   vexo_queue_bench [EVENTS]
//
// Prints, per event: each side alone on one thread; both on two threads
// streaming as fast as they can; and the wake-up latency of a poller that
// waits for each event. Not a test: run it by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "live_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 200;
char g_payload[kPayload];

// What the MQTT intake does for one delivered message.
void produce(CLiveMessageQueue& q) {
  CLiveMessage live;
  std::memset(live.name, 0, sizeof live.name);
  std::strncpy(live.name, "core.api.Order", sizeof live.name - 1);
  live.len = static_cast<int32_t>(kPayload);
  live.data = MallocBuffer(kPayload);
  std::memcpy(live.data, g_payload, kPayload);
  q.post_back(live);
}

// What a poll does around the callbacks; false when nothing came.
bool consume(CLiveMessageQueue& q) {
  CLiveMessage m;
  if (q.pop_front(m, 1000) != 0) return false;
  FreeBuffer(m.data);
  return true;
}

double ns_per(Clock::duration d, size_t n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t events = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 1000000;
  std::memset(g_payload, 'x', sizeof g_payload);
  CLiveMessageQueue q;

  // One thread: posts, then polls, a thousand at a time (no waiting, no
  // hand-off; the pool's chunks are reused as they are in a live stream).
  constexpr size_t kBatch = 1000;
  Clock::duration posting{}, polling{};
  for (size_t done = 0; done < events; done += kBatch) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) produce(q);
    auto t1 = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) consume(q);
    polling += Clock::now() - t1;
    posting += t1 - t0;
  }
  const size_t batched = (events + kBatch - 1) / kBatch * kBatch;
  const double post_ns = ns_per(posting, batched);
  const double poll_ns = ns_per(polling, batched);

  // Two threads streaming: the producer's time per event and the rate.
  std::atomic<bool> go{false};
  Clock::duration produced{};
  std::thread producer([&] {
    while (!go) std::this_thread::yield();
    const auto start = Clock::now();
    for (size_t i = 0; i < events; ++i) produce(q);
    produced = Clock::now() - start;
  });
  const auto start = Clock::now();
  go = true;
  size_t got = 0;
  while (got < events && consume(q)) ++got;
  const auto streamed = Clock::now() - start;
  producer.join();

  // Ping-pong: each event posted while the poller waits for it.
  constexpr size_t kRounds = 20000;
  std::vector<double> wake_us;
  wake_us.reserve(kRounds);
  std::atomic<int64_t> posted_at{0};
  std::atomic<size_t> taken{0};
  std::thread poller([&] {
    for (size_t i = 0; i < kRounds; ++i) {
      if (!consume(q)) break;
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      wake_us.push_back(static_cast<double>(now - posted_at.load()) / 1e3);
      taken = i + 1;
    }
  });
  for (size_t i = 0; i < kRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // the poller is waiting by now
    posted_at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    produce(q);
    while (taken.load() <= i) {
    }
  }
  poller.join();
  std::sort(wake_us.begin(), wake_us.end());

  std::printf("events %zu, payload %zu bytes\n", events, kPayload);
  std::printf("one thread:  post %.0f ns/event, poll %.0f ns/event\n", post_ns, poll_ns);
  std::printf("two threads: %.0f events/s, producer %.0f ns/event, %zu taken\n",
              static_cast<double>(got) / std::chrono::duration<double>(streamed).count(), ns_per(produced, events),
              got);
  std::printf("wake-up of a waiting poller: p50 %.1f us, p99 %.1f us\n", wake_us[wake_us.size() / 2],
              wake_us[wake_us.size() * 99 / 100]);
  return 0;
}
