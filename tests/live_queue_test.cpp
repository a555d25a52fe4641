// The event queue and its chunk pool. Built twice: into the normal suite, and
// alone with ThreadSanitizer (test_live_queue_tsan) for the threaded cases.
#include "live_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

CLiveMessage event(const char* name, const std::string& payload) {
  CLiveMessage m;
  convert_single_message(name, payload.data(), static_cast<int>(payload.size()), m);
  return m;
}

// Pops one event and returns its name, handing the chunk back.
std::string pop_name(CLiveMessageQueue& q) {
  CLiveMessage m;
  if (q.pop_front(m) != 0) return "<none>";
  std::string name = m.name;
  FreeBuffer(m.data);
  return name;
}

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(LiveQueue, FrontsGoAheadOfQueuedEventsLatestFirst) {
  CLiveMessageQueue q;
  CLiveMessage a = event("A", "a"), b = event("B", "b"), s1 = event("stop1", ""), s2 = event("stop2", "");
  q.post_back(a);
  q.post_back(b);
  q.post_front(s1);
  q.post_front(s2);
  EXPECT_EQ(pop_name(q), "stop2");
  EXPECT_EQ(pop_name(q), "stop1");
  EXPECT_EQ(pop_name(q), "A");
  EXPECT_EQ(pop_name(q), "B");
}

// The consumer takes every posted event at once and hands them out one by
// one: an event put ahead meanwhile still goes first, and so does a "stop"
// looked for by name.
TEST(LiveQueue, FrontsGoAheadOfABatchAlreadyTaken) {
  CLiveMessageQueue q;
  for (const char* name : {"A", "B", "C"}) {
    CLiveMessage e = event(name, "x");
    q.post_back(e);
  }
  EXPECT_EQ(pop_name(q), "A");  // B and C now lie in the consumer's batch
  CLiveMessage stop = event("stop", "");
  q.post_front(stop);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(pop_name(q), "stop");
  CLiveMessage m;
  EXPECT_FALSE(q.pop_front_named("stop", m)) << "B is at the front";
  CLiveMessage second = event("stop", "");
  q.post_front(second);
  ASSERT_TRUE(q.pop_front_named("stop", m));
  FreeBuffer(m.data);
  EXPECT_EQ(pop_name(q), "B");
  EXPECT_EQ(pop_name(q), "C");
  EXPECT_EQ(q.size(), 0u);
}

// Posts that land while the consumer looks for them, as it goes to sleep, or
// once it sleeps: every one ends the wait (none waits out the second).
TEST(LiveQueue, APostAsTheConsumerStartsToWaitIsNeverMissed) {
  CLiveMessageQueue q;
  constexpr int kRounds = 2000;
  std::atomic<int> taken{0};
  std::atomic<int> missed{0};
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      CLiveMessage m;
      if (q.pop_front(m, 5000) != 0) {
        ++missed;
        return;
      }
      FreeBuffer(m.data);
      ++taken;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    while (taken.load() < i && missed.load() == 0) std::this_thread::yield();
    // From at once to well past the consumer's look-out, across the rounds.
    const auto at = Clock::now() + std::chrono::microseconds((i * 37) % 150);
    while (Clock::now() < at) {
    }
    CLiveMessage e = event("tick", "");
    q.post_back(e);
  }
  consumer.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(taken.load(), kRounds);
}

TEST(LiveQueue, InterruptEndsOnlyAnInterruptibleWaitOnce) {
  CLiveMessageQueue q;
  CLiveMessage m;
  q.interrupt();  // before the wait: kept for the next interruptible one
  EXPECT_EQ(q.pop_front(m, 50), -1);
  EXPECT_EQ(q.pop_front(m, 5000, true), CLiveMessageQueue::kInterrupted);
  EXPECT_EQ(q.pop_front(m, 50, true), -1) << "one interrupt ends one wait";

  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.interrupt();  // during the wait
  });
  EXPECT_EQ(q.pop_front(m, 5000, true), CLiveMessageQueue::kInterrupted);
  interrupter.join();

  CLiveMessage a = event("A", "a");
  q.post_back(a);
  q.interrupt();
  EXPECT_EQ(q.pop_front(m, 5000, true), CLiveMessageQueue::kInterrupted) << "an interrupt goes ahead of events";
  EXPECT_EQ(pop_name(q), "A");
}

TEST(LiveQueue, WakeAllEndsEveryWaitAndWaitsMarkedBeforeIt) {
  CLiveMessageQueue q;
  // Two pollers asleep, one of them interruptible: both end at once.
  std::vector<std::thread> pollers;
  std::atomic<int> ended{0};
  for (bool interruptible : {false, true}) {
    pollers.emplace_back([&, interruptible] {
      CLiveMessage m;
      if (q.pop_front(m, 20000, interruptible) == -1) ++ended;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t before = q.wake_mark();
  q.wake_all();
  for (auto& t : pollers) t.join();  // the test times out if a poller sleeps on
  EXPECT_EQ(ended.load(), 2);

  // A wait marked before the wake-up ends at once, but events queued are
  // still handed out first.
  CLiveMessage m;
  EXPECT_EQ(q.pop_front(m, 20000, false, before), -1);
  CLiveMessage a = event("A", "a");
  q.post_back(a);
  ASSERT_EQ(q.pop_front(m, 20000, false, before), 0);
  EXPECT_STREQ(m.name, "A");
  FreeBuffer(m.data);
  // A wait begun after it is not ended by it.
  EXPECT_EQ(q.pop_front(m, 0), -1);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CLiveMessage b = event("B", "b");
    q.post_back(b);
  });
  ASSERT_EQ(q.pop_front(m, 20000), 0);
  EXPECT_STREQ(m.name, "B");
  FreeBuffer(m.data);
  poster.join();
}

TEST(LiveQueue, ASecondPollerTakesTheRestOfABatchWhileTheFirstIsBusy) {
  // Two pollers wait; two events come at once. Whichever poller takes them
  // stays in its callback until the other event has been handed out: it must
  // be, to the other poller, without waiting for the first to come back.
  CLiveMessageQueue q;
  std::atomic<int> handed{0};
  std::atomic<int> waited_in_vain{0};
  auto poller = [&] {
    CLiveMessage m;
    if (q.pop_front(m, 20000) != 0) return;
    FreeBuffer(m.data);
    ++handed;
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (handed.load() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (handed.load() < 2) ++waited_in_vain;
  };
  for (int round = 0; round < 5; ++round) {
    handed = 0;
    std::thread p1(poller), p2(poller);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both asleep
    CLiveMessage a = event("A", "a"), b = event("B", "b");
    q.post_back(a);
    q.post_back(b);
    p1.join();
    p2.join();
    ASSERT_EQ(handed.load(), 2) << "round " << round;
  }
  EXPECT_EQ(waited_in_vain.load(), 0) << "an event waited while a poller was free";
}

TEST(LiveQueue, EmptyPopGivesMinusOneAfterAboutASecondAndLeavesTheRecord) {
  CLiveMessageQueue q;
  CLiveMessage m;
  std::memset(&m, 0x5A, sizeof m);
  CLiveMessage before = m;
  auto t0 = Clock::now();
  EXPECT_EQ(q.pop_front(m), -1);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 990);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
}

TEST(LiveQueue, PostWakesAWaitingConsumerAtOnce) {
  CLiveMessageQueue q;
  std::atomic<long> waited{-1};
  std::atomic<bool> started{false};
  std::string got;
  std::thread consumer([&] {
    auto t0 = Clock::now();
    started = true;
    CLiveMessage m;
    if (q.pop_front(m) == 0) {
      got = m.name;
      FreeBuffer(m.data);
    }
    waited = elapsed_ms(t0);
  });
  // Counted from the consumer's own start: a thread that starts late on a
  // busy machine still shows it waited for the post.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CLiveMessage e = event("core.api.Order", "x");
  q.post_back(e);
  consumer.join();
  EXPECT_EQ(got, "core.api.Order");
  EXPECT_GE(waited.load(), 150);
  EXPECT_LT(waited.load(), 700);
}

TEST(LiveQueue, OfTwoWaitingConsumersOneGetsTheEventTheOtherTimesOut) {
  CLiveMessageQueue q;
  std::atomic<int> got{0}, missed{0};
  std::atomic<long> slowest{0};
  auto consume = [&] {
    auto t0 = Clock::now();
    CLiveMessage m;
    if (q.pop_front(m) == 0) {
      ++got;
      FreeBuffer(m.data);
    } else {
      ++missed;
    }
    long ms = elapsed_ms(t0);
    long prev = slowest.load();
    while (ms > prev && !slowest.compare_exchange_weak(prev, ms)) {
    }
  };
  std::thread c1(consume), c2(consume);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CLiveMessage e = event("one", "");
  q.post_back(e);
  c1.join();
  c2.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(missed.load(), 1);
  EXPECT_LT(slowest.load(), 1500);
}

// Many producers, one consumer: nothing lost, and each producer's events
// arrive in the order it posted them.
TEST(LiveQueue, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  CLiveMessageQueue q;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload = std::to_string(i);
        CLiveMessage m;
        convert_single_message(("p" + std::to_string(p)).c_str(), payload.data(), static_cast<int>(payload.size()), m);
        q.post_back(m);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (total < kProducers * kEach) {
    CLiveMessage m;
    ASSERT_EQ(q.pop_front(m), 0) << "stalled after " << total;
    int p = m.name[1] - '0';
    ASSERT_EQ(std::string(static_cast<char*>(m.data), m.len), std::to_string(next[p])) << "producer " << p;
    ++next[p];
    FreeBuffer(m.data);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(ChunkPool, ReturnedChunkIsTheNextOneHandedOut) {
  void* a = MallocBuffer();
  FreeBuffer(a);
  void* b = MallocBuffer();
  EXPECT_EQ(a, b);
  FreeBuffer(b);
}

// Library-made events lie in a zeroed chunk: a text is followed by a NUL that
// `len` does not count, an empty payload is a chunk of zeros.
TEST(ChunkPool, OwnEventsLieInAZeroFilledChunk) {
  // Dirty a chunk first so that the next builder gets it back unzeroed.
  void* dirty = MallocBuffer();
  std::memset(dirty, 0xEE, 4096);
  FreeBuffer(dirty);

  CLiveMessage m = event("error", "1100|text");
  EXPECT_STREQ(m.name, "error");
  EXPECT_EQ(m.len, 9);
  const char* bytes = static_cast<const char*>(m.data);
  EXPECT_EQ(std::string(bytes, 9), "1100|text");
  for (int i = 9; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  FreeBuffer(m.data);

  CLiveMessage empty = event("td-connected", "");
  EXPECT_EQ(empty.len, 0);
  ASSERT_NE(empty.data, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(static_cast<const char*>(empty.data)[i], 0);
  FreeBuffer(empty.data);
}

TEST(ChunkPool, LongNameIsCutAt63Characters) {
  std::string name(100, 'n');
  CLiveMessage m = event(name.c_str(), "");
  EXPECT_EQ(std::strlen(m.name), 63u);
  FreeBuffer(m.data);
}

// A payload longer than a chunk travels whole in its own block, which goes
// back through FreeBuffer like any chunk (a pool free of it would corrupt the
// pool; the sanitizer builds catch a wrong release).
TEST(ChunkPool, PayloadLongerThanAChunkTravelsIntact) {
  std::string payload(10000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);

  CLiveMessageQueue q;
  CLiveMessage m = event("core.api.Order", payload);
  q.post_back(m);
  CLiveMessage out;
  ASSERT_EQ(q.pop_front(out), 0);
  ASSERT_EQ(out.len, 10000);
  EXPECT_EQ(std::memcmp(out.data, payload.data(), payload.size()), 0);
  FreeBuffer(out.data);

  // Raw path, as the MQTT intake uses it: exact-size block, then a chunk
  // still comes from the pool.
  void* big = MallocBuffer(payload.size());
  std::memcpy(big, payload.data(), payload.size());
  EXPECT_EQ(std::memcmp(big, payload.data(), payload.size()), 0);
  FreeBuffer(big);
  void* small = MallocBuffer(4096);
  void* again = MallocBuffer();
  FreeBuffer(again);
  EXPECT_EQ(MallocBuffer(), again);
  FreeBuffer(again);
  FreeBuffer(small);
}

}  // namespace
