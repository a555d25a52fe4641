/*
 * Replaces pthread_create in the test binary: calls pass to the next definition found with
 * dlsym(RTLD_NEXT), except that after fail_thread_creation names a routine, the next count
 * creations of it return EAGAIN and raise a failure counter. note_next_thread_routine makes the
 * calling thread record the routine of the next thread it creates, read back through
 * noted_thread_routine.
 */
#include "thread_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace vexotest {
namespace {

std::atomic<ThreadRoutine> failing{nullptr};
std::atomic<int> failures_left{0};
std::atomic<int> failed{0};
// Only the thread that asked notes: a thread another one makes meanwhile
// (the fake terminal's, say) is not the kind asked about.
thread_local bool noting = false;
std::atomic<ThreadRoutine> noted{nullptr};

}  // namespace

void fail_thread_creation(ThreadRoutine routine, int count) {
  failures_left = count;
  failing = routine;
}

int failed_thread_creations() { return failed.load(); }

void note_next_thread_routine() {
  noted = nullptr;
  noting = true;
}

ThreadRoutine noted_thread_routine() { return noted.load(); }

}  // namespace vexotest

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  using namespace vexotest;
  if (noting) {
    noting = false;
    noted = routine;
  }
  if (routine == failing.load()) {
    int left = failures_left.load();
    // One failure is taken only while the count is positive, so racing threads never fail more
    // than count creations.
    while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
      ++failed;
      return EAGAIN;
    }
  }
  return real(thread, attr, routine, arg);
}
