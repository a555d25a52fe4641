// The hand-off of live events between threads: MQTT callbacks and the worker
// post CLiveMessage records, the thread that polls takes them out.
//
// Every payload lives in a block of g_mem_pool: a 4096-byte chunk for
// payloads up to that size, an exact-size block for longer ones.
// MallocBuffer/FreeBuffer are the only way in and out, so the consumer never
// needs to know which it got.
//
// Events can come at the full rate of the broker connection, so neither side
// pays more than it must per event: a poster wakes the consumer only when it
// waits, the consumer takes all posted events in one go and hands them out
// one by one, and chunks come from and go to a small cache of each thread.
// Several threads may poll at once: one that waits takes from the batch
// another took, so no event waits while a poller is free.
#pragma once

#include <boost/pool/pool.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// One event, copied by value into and out of the queue. The chunk belongs to
// the event until the consumer hands it back with FreeBuffer.
struct CLiveMessage {
  char name[64];   // type name, NUL-terminated, at most 63 characters
  void* data;      // payload chunk from MallocBuffer (never null once built)
  int32_t len;     // payload length in bytes
};

class CLiveMessageQueue {
 public:
  // Appends a copy at the back and wakes a waiting consumer.
  int post_back(CLiveMessage& message);
  // Puts a copy ahead of every queued event (the later of two goes first).
  int post_front(CLiveMessage& message);
  // 0 with the front event moved into `message`; -1 when nothing came within
  // `timeout_ms`, or when wake_all() was called since `woken_after` (a
  // wake_mark(); by default the one at the call's start) and nothing is
  // queued (then `message` is untouched). An `interruptible` wait also ends,
  // with kInterrupted, at an interrupt() made before or during it.
  static constexpr uint64_t kMarkAtStart = UINT64_MAX;
  int pop_front(CLiveMessage& message, int timeout_ms = 1000, bool interruptible = false,
                uint64_t woken_after = kMarkAtStart);
  static constexpr int kInterrupted = 1;
  // Ends the current or the next interruptible wait at once.
  void interrupt();
  // Ends every wait under way, interruptible or not, and every later one
  // begun under an earlier mark (a stop: the pollers then see it at once).
  void wake_all();
  uint64_t wake_mark() const { return wakeups.load(std::memory_order_acquire); }
  // True with the front event moved into `message` when it is named `name`;
  // false (nothing taken, no wait) otherwise.
  bool pop_front_named(const char* name, CLiveMessage& message);
  // Number of queued events.
  size_t size();

 private:
  // Appends `message` to `list` (posted or fronts) and sets its mirror;
  // true when a consumer waits and must be woken.
  bool add(std::vector<CLiveMessage>& list, std::atomic<bool>& mirror, const CLiveMessage& message);
  // Moves the next event (fronts first, then the batch) into `message`;
  // take_mutex held.
  bool take_next_locked(CLiveMessage& message);
  // True when a wait must end: an event to take, an interrupt, a wake-up.
  bool wait_over(bool interruptible, uint64_t woken_after) const;
  // Looks for a post (or a front, or an interrupt) for a short while, not
  // past `deadline`; true when one came.
  bool spin_for_post(std::chrono::steady_clock::time_point deadline, bool interruptible, uint64_t woken_after);
  static constexpr std::chrono::microseconds kSpinLimit{50};

  // The posting side.
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<CLiveMessage> posted;  // guarded by mutex: in posting order
  std::vector<CLiveMessage> fronts;  // guarded by mutex: the last one goes first
  bool interrupted = false;          // guarded by mutex: an interrupt no wait has taken yet
  int waiting = 0;                   // guarded by mutex: consumers waiting on cond
  // Mirror `!posted.empty()`, `!fronts.empty()` and `interrupted`, so that
  // the consumer looks for them without taking the lock.
  std::atomic<bool> posted_waiting{false};
  std::atomic<bool> fronts_waiting{false};
  std::atomic<bool> interrupt_waiting{false};
  // Counts wake_all() calls; raised under mutex.
  std::atomic<uint64_t> wakeups{0};

  // The taking side: one consumer at a time (taken before mutex, never
  // held while waiting).
  std::mutex take_mutex;
  std::vector<CLiveMessage> taken;   // guarded by take_mutex: a batch from `posted`
  size_t next = 0;                   // guarded by take_mutex: first event of `taken` not handed out
  // Mirrors `next < taken.size()`: while one poller is busy with an event of
  // a batch, another that waits takes the rest of it. Set true only under
  // both locks, so that a consumer deciding to wait cannot miss it.
  std::atomic<bool> batch_waiting{false};
};

class CMdPool {
 public:
  CMdPool();
  CMdPool(const CMdPool&) = delete;
  CMdPool& operator=(const CMdPool&) = delete;

  // A block able to hold `len` bytes: a pool chunk when len <= chunk_len,
  // else a block of exactly `len` bytes. Contents undefined.
  void* take(size_t len);
  // Returns a block that take() gave out, whichever kind it is.
  void give_back(void* block);

  const int32_t chunk_len;

  // Chunks a thread keeps for itself, so that the pool's lock is taken once
  // for many events rather than twice for each.
  class ThreadCache;

 private:
  friend class ThreadCache;
  void* chunk_from_pool();
  void chunks_to_pool(void** chunks, size_t count);

  boost::shared_mutex mutex;  // always taken exclusively; guards pool
  boost::pool<> pool;
};

// Both live from library load until the process ends. They are deliberately
// never destroyed: detached threads (the MQTT library's, the worker, a run
// loop) may still touch them while the process exits.
extern CLiveMessageQueue& g_message_queue;
extern CMdPool& g_mem_pool;

CLiveMessageQueue* get_message_queue();

// A 4096-byte chunk of g_mem_pool.
void* MallocBuffer();
// A block for a payload of `len` bytes (see CMdPool::take).
void* MallocBuffer(size_t len);
// Returns a block from either MallocBuffer; null is ignored.
void FreeBuffer(void* chunk);

// Builds an event of the library's own making: the name (cut at 63
// characters), a zero-filled block (at least one chunk) with `len` bytes of
// `data` copied in, so a text payload is always followed by a NUL.
void convert_single_message(const char* name, const void* data, int len, CLiveMessage& out);
void post_back_single_live_message(const char* name, const void* data, int len);
void post_front_single_live_message(const char* name, const void* data, int len);
