// The hand-off of live events between threads: MQTT callbacks and the worker
// post CLiveMessage records, the thread that polls takes them out.
//
// Every payload lives in a chunk of g_mem_pool: 4096 bytes for payloads up to
// that size, an exact-size block for longer ones. MallocBuffer/FreeBuffer are
// the only way in and out, so the consumer never needs to know which it got.
#pragma once

#include <boost/pool/pool.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <list>

// One event, copied by value into and out of the queue. The chunk belongs to
// the event until the consumer hands it back with FreeBuffer.
struct CLiveMessage {
  char name[64];   // type name, NUL-terminated, at most 63 characters
  void* data;      // payload chunk from MallocBuffer (never null once built)
  int32_t len;     // payload length in bytes
};

class CLiveMessageQueue {
 public:
  // Appends a copy at the back and wakes one waiting consumer.
  int post_back(CLiveMessage& message);
  // Puts a copy ahead of every queued event (the later of two goes first).
  int post_front(CLiveMessage& message);
  // 0 with the front event moved into `message`; -1 when nothing came within
  // `timeout_ms` (then `message` is untouched). An `interruptible` wait also
  // ends, with kInterrupted, at an interrupt() made before or during it.
  int pop_front(CLiveMessage& message, int timeout_ms = 1000, bool interruptible = false);
  static constexpr int kInterrupted = 1;
  // Ends the current or the next interruptible wait at once.
  void interrupt();
  // True with the front event moved into `message` when it is named `name`;
  // false (nothing taken, no wait) otherwise.
  bool pop_front_named(const char* name, CLiveMessage& message);
  // Number of queued events.
  size_t size();

 private:
  boost::condition_variable_any cond;
  boost::mutex mutex;
  std::list<CLiveMessage> messages;  // guarded by mutex
  bool interrupted = false;          // guarded by mutex: an interrupt no wait has taken yet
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

 private:
  boost::shared_mutex mutex;  // always taken exclusively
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
