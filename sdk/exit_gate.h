// A gate for work that other threads do with something process exit tears
// down (the logger, the program's own callbacks and globals).
//
// Exit runs while the library's background threads (MQTT, worker, run loop,
// keep-alive) and the program's own threads may still be inside the library.
// Work that needs the torn-down thing passes through the gate; the exit hook
// closes it, waits a bounded time for the passes still inside and then lets
// exit go on; a pass asked for after that is refused and the work skipped.
//
// A gate is constant-initialized and trivially destructible, so it is usable
// before any constructor of the library has run and after every destructor.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>

class CExitGate {
 public:
  constexpr CExitGate() = default;
  CExitGate(const CExitGate&) = delete;
  CExitGate& operator=(const CExitGate&) = delete;

  // One pass; false (and nothing held) once the gate is closed.
  bool enter() noexcept {
    // Counted before the closed flag is read, and the closer sets the flag
    // before it reads the count (all sequentially consistent): either this
    // pass sees the gate closed, or the closer sees this pass and waits.
    inside_.fetch_add(1);
    if (closed_.load()) {
      inside_.fetch_sub(1);
      return false;
    }
    return true;
  }
  void leave() noexcept { inside_.fetch_sub(1); }

  // Refuses every later pass and waits at most `limit` for the passes inside
  // to leave, not counting `own` passes that the calling thread holds itself
  // (exit called from inside a pass must not wait for its own caller).
  void close(std::chrono::milliseconds limit, int own = 0) noexcept {
    closed_.store(true);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (inside_.load() > own && std::chrono::steady_clock::now() < end) usleep(1000);
  }

  bool closed() const noexcept { return closed_.load(); }

  // RAII form of enter/leave: `if (CExitGate::Pass pass{gate}) { ... }`.
  class Pass {
   public:
    explicit Pass(CExitGate& gate) noexcept : gate_(gate.enter() ? &gate : nullptr) {}
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const noexcept { return gate_ != nullptr; }

   private:
    CExitGate* gate_;
  };

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};
