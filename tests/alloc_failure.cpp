#include "alloc_failure.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vexotest {
namespace {

// Per thread: the library's other threads allocate on.
thread_local int skips_left = 0;
thread_local int failures_left = 0;
thread_local int failed = 0;

void* allocate(std::size_t size) {
  if (failures_left > 0) {
    if (skips_left > 0) {
      --skips_left;
    } else {
      --failures_left;
      ++failed;
      throw std::bad_alloc();
    }
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void fail_allocations(int count, int skipped) {
  failures_left = count;
  skips_left = skipped;
}

int failed_allocations() { return failed; }

}  // namespace vexotest

// Every delete of memory from these forms must reach free(), so all of them
// are replaced together: a sanitizer's own delete would report a mismatch.
void* operator new(std::size_t size) { return vexotest::allocate(size); }
void* operator new[](std::size_t size) { return vexotest::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return vexotest::allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return vexotest::allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
