#include "live_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

CLiveMessageQueue& g_message_queue = *new CLiveMessageQueue();
CMdPool& g_mem_pool = *new CMdPool();

// ---- the queue -------------------------------------------------------------------

bool CLiveMessageQueue::add(std::vector<CLiveMessage>& list, std::atomic<bool>& mirror, const CLiveMessage& message) {
  std::lock_guard<std::mutex> lock(mutex);
  list.push_back(message);
  mirror.store(true, std::memory_order_release);
  return waiting > 0;
}

int CLiveMessageQueue::post_back(CLiveMessage& message) {
  // A consumer that is busy with earlier events finds this one without a
  // wake-up, which would cost both threads a system call per event.
  if (add(posted, posted_waiting, message)) cond.notify_one();
  return 0;
}

int CLiveMessageQueue::post_front(CLiveMessage& message) {
  if (add(fronts, fronts_waiting, message)) cond.notify_all();
  return 0;
}

void CLiveMessageQueue::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = true;
    interrupt_waiting.store(true, std::memory_order_release);
  }
  // The interruptible waiter may not be the one notify_one would pick.
  cond.notify_all();
}

bool CLiveMessageQueue::take_next_locked(CLiveMessage& message) {
  if (fronts_waiting.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!fronts.empty()) {
      message = fronts.back();
      fronts.pop_back();
      fronts_waiting.store(!fronts.empty(), std::memory_order_release);
      return true;
    }
  }
  if (next < taken.size()) {
    message = taken[next++];
    if (next == taken.size()) batch_waiting.store(false, std::memory_order_release);
    return true;
  }
  return false;
}

void CLiveMessageQueue::wake_all() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    wakeups.fetch_add(1, std::memory_order_acq_rel);
  }
  cond.notify_all();
}

bool CLiveMessageQueue::wait_over(bool interruptible, uint64_t woken_after) const {
  return posted_waiting.load(std::memory_order_acquire) || fronts_waiting.load(std::memory_order_acquire) ||
         batch_waiting.load(std::memory_order_acquire) ||
         (interruptible && interrupt_waiting.load(std::memory_order_acquire)) ||
         wakeups.load(std::memory_order_acquire) != woken_after;
}

namespace {

// Tells the processor this is a wait loop, so that it spends less power on it
// and leaves more room to a hyper-thread sibling.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

bool CLiveMessageQueue::spin_for_post(std::chrono::steady_clock::time_point deadline, bool interruptible,
                                      uint64_t woken_after) {
  const auto arrived = [&] { return wait_over(interruptible, woken_after); };
  // A few hundred cycles on the spot, then with the processor given up on
  // each turn, so that a poster sharing this processor is not held up.
  for (int i = 0; i < 256; ++i) {
    if (arrived()) return true;
    cpu_relax();
  }
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpinLimit);
  while (std::chrono::steady_clock::now() < until) {
    if (arrived()) return true;
    std::this_thread::yield();
  }
  return arrived();
}

int CLiveMessageQueue::pop_front(CLiveMessage& message, int timeout_ms, bool interruptible, uint64_t woken_after) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (woken_after == kMarkAtStart) woken_after = wake_mark();
  for (;;) {
    {
      std::lock_guard<std::mutex> taking(take_mutex);
      if (interruptible && interrupt_waiting.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (interrupted) {
          interrupted = false;
          interrupt_waiting.store(false, std::memory_order_release);
          return kInterrupted;
        }
      }
      if (take_next_locked(message)) return 0;
      // The batch is used up: take everything posted since, in one go. Both
      // vectors keep their storage, so a steady stream allocates nothing.
      std::lock_guard<std::mutex> lock(mutex);
      if (!posted.empty()) {
        taken.clear();
        next = 0;
        taken.swap(posted);
        posted_waiting.store(false, std::memory_order_release);
        message = taken[next++];
        if (next < taken.size()) {
          batch_waiting.store(true, std::memory_order_release);
          // Another poller waits while this one will be busy with the
          // callbacks: it takes the rest at once.
          if (waiting > 0) cond.notify_all();
        }
        return 0;
      }
    }
    // Nothing to take: a stop's wake-up ends the wait here.
    if (wakeups.load(std::memory_order_acquire) != woken_after) return -1;
    // In a stream the next event is usually a few microseconds away: look
    // for it a little while before going to sleep, which would cost the
    // poster a wake-up (a system call) per event.
    if (spin_for_post(deadline, interruptible, woken_after)) continue;
    // Then wait for a post (the taking side is free meanwhile, for
    // pop_front_named and size). A predicate wait: a spurious wake-up, or an
    // event another consumer took first, sends this one back to waiting for
    // the rest of its time.
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    const bool ready = cond.wait_until(lock, deadline, [&] { return wait_over(interruptible, woken_after); });
    --waiting;
    if (!ready) return -1;
  }
}

bool CLiveMessageQueue::pop_front_named(const char* name, CLiveMessage& message) {
  std::lock_guard<std::mutex> taking(take_mutex);
  std::lock_guard<std::mutex> lock(mutex);
  if (!fronts.empty()) {
    if (std::strcmp(fronts.back().name, name) != 0) return false;
    message = fronts.back();
    fronts.pop_back();
    fronts_waiting.store(!fronts.empty(), std::memory_order_release);
    return true;
  }
  if (next < taken.size()) {
    if (std::strcmp(taken[next].name, name) != 0) return false;
    message = taken[next++];
    if (next == taken.size()) batch_waiting.store(false, std::memory_order_release);
    return true;
  }
  if (posted.empty() || std::strcmp(posted.front().name, name) != 0) return false;
  message = posted.front();
  posted.erase(posted.begin());
  posted_waiting.store(!posted.empty(), std::memory_order_release);
  return true;
}

size_t CLiveMessageQueue::size() {
  std::lock_guard<std::mutex> taking(take_mutex);
  std::lock_guard<std::mutex> lock(mutex);
  return posted.size() + fronts.size() + (taken.size() - next);
}

// ---- the chunk pool --------------------------------------------------------------

namespace {

// In front of every block handed out: which kind it is, so that it goes back
// the right way without a search of the pool.
struct alignas(16) BlockHeader {
  uint64_t kind;
  uint64_t unused;
};
constexpr uint64_t kPoolChunk = 0x766578632d63686bULL;
constexpr uint64_t kOwnBlock = 0x766578632d6f776eULL;
constexpr size_t kHeader = sizeof(BlockHeader);

void* payload_of(void* raw, uint64_t kind) {
  static_cast<BlockHeader*>(raw)->kind = kind;
  return static_cast<char*>(raw) + kHeader;
}

BlockHeader* header_of(void* payload) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(payload) - kHeader); }

// A thread's cache: refilled from the pool this many at a time, and handed
// back down to half when it holds more than its most.
constexpr size_t kCacheRefill = 32;
constexpr size_t kCacheMost = 128;

}  // namespace

class CMdPool::ThreadCache {
 public:
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  // A thread that ends gives its chunks back.
  ~ThreadCache() { flush(chunks_.size()); }

  void* take(CMdPool& pool) {
    use(pool);
    if (chunks_.empty()) {
      std::lock_guard<boost::shared_mutex> lock(pool.mutex);
      for (size_t i = 0; i < kCacheRefill; ++i) {
        void* chunk = pool.pool.malloc();
        if (chunk == nullptr) break;
        chunks_.push_back(chunk);
      }
      if (chunks_.empty()) throw std::bad_alloc();
    }
    void* chunk = chunks_.back();
    chunks_.pop_back();
    return chunk;
  }

  void give(CMdPool& pool, void* chunk) {
    use(pool);
    chunks_.push_back(chunk);
    if (chunks_.size() > kCacheMost) flush(chunks_.size() - kCacheMost / 2);
  }

 private:
  // Chunks belong to one pool: a thread that turns to another gives the
  // first one's back.
  void use(CMdPool& pool) {
    if (owner_ == &pool) return;
    flush(chunks_.size());
    owner_ = &pool;
  }
  // Gives the `count` oldest chunks back to the pool.
  void flush(size_t count) {
    if (owner_ == nullptr || count == 0) return;
    owner_->chunks_to_pool(chunks_.data(), count);
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  CMdPool* owner_ = nullptr;
  std::vector<void*> chunks_;  // raw chunks, header included; the last one goes out first
};

namespace {
thread_local CMdPool::ThreadCache t_chunks;
}  // namespace

CMdPool::CMdPool() : chunk_len(4096), pool(4096 + kHeader, 32) {}

void CMdPool::chunks_to_pool(void** chunks, size_t count) {
  std::lock_guard<boost::shared_mutex> lock(mutex);
  for (size_t i = 0; i < count; ++i) pool.free(chunks[i]);
}

void* CMdPool::take(size_t len) {
  if (len > static_cast<size_t>(chunk_len)) {
    // Larger than a chunk: an exact-size block outside the pool, so the
    // payload is never cut and never written past its block.
    return payload_of(::operator new(kHeader + len), kOwnBlock);
  }
  return payload_of(t_chunks.take(*this), kPoolChunk);
}

void CMdPool::give_back(void* block) {
  if (!block) return;
  BlockHeader* header = header_of(block);
  if (header->kind == kOwnBlock) {
    ::operator delete(header);
    return;
  }
  t_chunks.give(*this, header);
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
