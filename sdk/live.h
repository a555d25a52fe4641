// Start, stop and the event loop of the live side.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>

#include "live_queue.h"

extern std::atomic<bool> g_running;
extern bool g_isstarting;     // guarded by g_monitor_start
extern int32_t g_result_start;  // guarded by g_monitor_start
extern boost::mutex& g_monitor_start;
extern boost::condition_variable_any& g_condition_start;

// The start handshake, called from the MQTT callbacks: a failure wakes a
// waiting vxi_start when it was found after the start made its attempt or
// found one under way (`failure` is its number, see start_failure_mark),
// and only then; so does a success of the subscription rounds made up to
// `covered` when that covers the start's own round (see
// subscribe_for_start), and only then.
void report_start_failure(uint64_t failure);
void report_start_success(uint64_t covered);

// The stop topic: stops the library, then puts the "stop" event ahead of
// every queued event.
void stop_requested_by_broker();

// After a stop: waits until the library's run loops that the stop ended
// have ended, that is until the event they were delivering (if any) has
// been handled. Returns at once on a thread that is inside an event
// callback, which would otherwise wait for itself.
void wait_for_stopped_loops();

void handle_c_event(const char* name, void* data, int len);
void handle_c_event(CLiveMessage& message);
