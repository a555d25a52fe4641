#include "live_queue.h"

#include <boost/chrono.hpp>

#include <algorithm>
#include <cstring>
#include <new>

CLiveMessageQueue& g_message_queue = *new CLiveMessageQueue();
CMdPool& g_mem_pool = *new CMdPool();

int CLiveMessageQueue::post_back(CLiveMessage& message) {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    messages.push_back(message);
  }
  cond.notify_one();
  return 0;
}

int CLiveMessageQueue::post_front(CLiveMessage& message) {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    messages.push_front(message);
  }
  cond.notify_one();
  return 0;
}

int CLiveMessageQueue::pop_front(CLiveMessage& message, int timeout_ms, bool interruptible) {
  boost::unique_lock<boost::mutex> lock(mutex);
  // A predicate wait: a spurious wake-up or an event taken by another
  // consumer sends this one back to waiting for the rest of its time.
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeout_ms);
  const bool woken = cond.wait_until(lock, deadline, [&] { return (interruptible && interrupted) || !messages.empty(); });
  if (interruptible && interrupted) {
    interrupted = false;
    return kInterrupted;
  }
  if (!woken) return -1;
  message = messages.front();
  messages.pop_front();
  return 0;
}

void CLiveMessageQueue::interrupt() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    interrupted = true;
  }
  cond.notify_all();
}

bool CLiveMessageQueue::pop_front_named(const char* name, CLiveMessage& message) {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (messages.empty() || std::strcmp(messages.front().name, name) != 0) return false;
  message = messages.front();
  messages.pop_front();
  return true;
}

size_t CLiveMessageQueue::size() {
  boost::lock_guard<boost::mutex> lock(mutex);
  return messages.size();
}

CMdPool::CMdPool() : chunk_len(4096), pool(4096, 32) {}

void* CMdPool::take(size_t len) {
  if (len > static_cast<size_t>(chunk_len)) {
    // Larger than a chunk: an exact-size block outside the pool, so the
    // payload is never cut and never written past its block.
    return ::operator new(len);
  }
  boost::unique_lock<boost::shared_mutex> lock(mutex);
  void* chunk = pool.malloc();
  if (!chunk) throw std::bad_alloc();
  return chunk;
}

void CMdPool::give_back(void* block) {
  if (!block) return;
  boost::unique_lock<boost::shared_mutex> lock(mutex);
  if (pool.is_from(block)) {
    pool.free(block);
    return;
  }
  lock.unlock();
  ::operator delete(block);
}

CLiveMessageQueue* get_message_queue() { return &g_message_queue; }

void* MallocBuffer() { return g_mem_pool.take(static_cast<size_t>(g_mem_pool.chunk_len)); }

void* MallocBuffer(size_t len) { return g_mem_pool.take(len); }

void FreeBuffer(void* chunk) { g_mem_pool.give_back(chunk); }

void convert_single_message(const char* name, const void* data, int len, CLiveMessage& out) {
  std::memset(out.name, 0, sizeof(out.name));
  if (name) std::strncpy(out.name, name, sizeof(out.name) - 1);
  if (len < 0 || (len > 0 && !data)) len = 0;
  const size_t block = std::max(static_cast<size_t>(len), static_cast<size_t>(g_mem_pool.chunk_len));
  out.data = MallocBuffer(block);
  std::memset(out.data, 0, block);
  if (len > 0) std::memcpy(out.data, data, static_cast<size_t>(len));
  out.len = len;
}

void post_back_single_live_message(const char* name, const void* data, int len) {
  CLiveMessage message;
  convert_single_message(name, data, len, message);
  g_message_queue.post_back(message);
}

void post_front_single_live_message(const char* name, const void* data, int len) {
  CLiveMessage message;
  convert_single_message(name, data, len, message);
  g_message_queue.post_front(message);
}
