// Makes allocations fail, as they do when memory runs out. A test program
// that links alloc_failure.cpp replaces the global operator new and delete
// for the whole process (every form but the aligned ones, which keep their
// own pairs): memory comes from malloc, or, when asked, std::bad_alloc is
// thrown instead.
#pragma once

namespace vexotest {

// On the calling thread, the next `count` allocations by operator new after
// the next `skipped` ones fail.
void fail_allocations(int count, int skipped = 0);
// Allocations failed so far on the calling thread.
int failed_allocations();

}  // namespace vexotest
