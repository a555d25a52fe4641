// Makes the creation of a chosen kind of thread fail, as it does at the
// system's thread limit (EAGAIN). A test program that links
// thread_failure.cpp interposes pthread_create for the whole process; every
// creation not chosen goes on to the real one.
#pragma once

namespace vexotest {

using ThreadRoutine = void* (*)(void*);

// The routine through which the threads that `make_one` creates start: all
// std::threads share one, all boost::threads another. `make_one` creates
// one thread and joins it.
template <class MakeOne>
ThreadRoutine thread_routine_of(MakeOne make_one);

// The next `count` creations of threads that start through `routine` fail.
void fail_thread_creation(ThreadRoutine routine, int count = 1);
// Creations failed so far.
int failed_thread_creations();

// What thread_routine_of uses: the routine of the next creation is noted.
void note_next_thread_routine();
ThreadRoutine noted_thread_routine();

template <class MakeOne>
ThreadRoutine thread_routine_of(MakeOne make_one) {
  note_next_thread_routine();
  make_one();
  return noted_thread_routine();
}

}  // namespace vexotest
