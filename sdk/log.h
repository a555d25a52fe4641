// The library's own log: one logger, one rolling file per process, set up
// when the library is loaded so that a file exists before any interface call.
//
// Log through the VEXO_LOG_ macros at INFO, WARN or ERROR:
//   VEXO_LOG_ERROR("PlaceOrders: " << code << " " << message);
// Never put the access token or the authorization text into a log line.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "exit_gate.h"

#include <string>
#include <vector>

// After load: the logger named "logA", level INFO, writing to the file that
// log_file_path() names.
extern log4cplus::Logger loggerA;

// Process exit destroys the logger while other threads (the keep-alive, the
// MQTT library's, a program's own thread inside a call) may still log. Every
// line of the library passes this gate: exit closes it once the program's
// own exit work is done, waits for the lines being written, and from then on
// lines are dropped instead of reaching a logger that is gone.
extern CExitGate g_log_gate;

#define VEXO_LOG_AT(level_macro, text)           \
  do {                                            \
    if (const CExitGate::Pass vexo_log_pass_{g_log_gate}) { \
      level_macro(loggerA, text);                 \
    }                                             \
  } while (0)
#define VEXO_LOG_INFO(text) VEXO_LOG_AT(LOG4CPLUS_INFO, text)
#define VEXO_LOG_WARN(text) VEXO_LOG_AT(LOG4CPLUS_WARN, text)
#define VEXO_LOG_ERROR(text) VEXO_LOG_AT(LOG4CPLUS_ERROR, text)

// Attaches a rolling file appender on `file` (10 MiB, one backup, each line
// flushed) with the library's line layout to loggerA and sets its level to
// INFO. Runs once at load; a second call would add a second appender.
void InitLog(const char* file);

// Full path of a new log file: "<folder>vexotrade.<local time>.<uuid>.log",
// the folder from select_log_dir(). Each call makes a fresh UUID, so two
// calls never give the same name.
std::string _get_linux_log_dir();

// The path that the load-time set-up gave to InitLog.
const std::string& log_file_path();

// First usable folder of "/tmp/vexo" and "./log", with its trailing "/";
// "./" when neither is usable.
std::string select_log_dir();

// The same choice over any list of candidates (folder paths without the
// trailing "/"), so that every branch of the fall-back can be exercised.
std::string select_log_dir(const std::vector<std::string>& candidates);

// True when `path` is a folder this process can create files in, making the
// folder first when it is missing (its parent must exist). A plain file or a
// read-only folder does not count: a log file could not be opened there.
bool create_log_dir(const char* path);

// Current local time as "%Y%m%d-%H%M%S".
std::string nowstring();

// `n` random letters from "a" to "y" (at most 255); reseeds rand() from the
// clock on every call.
std::string random_string(int n);
