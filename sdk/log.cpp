#include "log.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

constexpr long kMaxLogFileSize = 10L * 1024 * 1024;
constexpr int kLogBackups = 1;

std::string uuid_text() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

// Constructed ahead of the library's other load-time objects, so that any of
// them may already log.
log4cplus::Logger loggerA __attribute__((init_priority(200)));

// Constant-initialized: usable from the first constructor to the last
// destructor of the process.
CExitGate g_log_gate;

void InitLog(const char* file) {
  log4cplus::initialize();
  loggerA = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("logA"));

  log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(
      LOG4CPLUS_C_STR_TO_TSTRING(file), kMaxLogFileSize, kLogBackups, /*immediateFlush=*/true));
  appender->setName(LOG4CPLUS_TEXT("vexo3-sdk"));
  appender->setLayout(std::unique_ptr<log4cplus::Layout>(
      new log4cplus::PatternLayout(LOG4CPLUS_TEXT("[%D{%Y-%m-%d %X}][%p] %m%n"))));

  loggerA.addAppender(appender);
  loggerA.setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

bool create_log_dir(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (mkdir(path, 0755) != 0) return false;
    if (stat(path, &st) != 0) return false;
  }
  // Writing a file needs both write and search permission on the folder.
  return S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

std::string select_log_dir(const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    if (create_log_dir(dir.c_str())) return dir + "/";
  }
  return "./";
}

std::string select_log_dir() { return select_log_dir({"/tmp/vexo", "./log"}); }

std::string nowstring() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::string random_string(int n) {
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::string text(static_cast<size_t>(n), 'a');
  for (char& c : text) c = static_cast<char>('a' + std::rand() % 25);
  return text;
}

std::string _get_linux_log_dir() {
  char path[1024];
  std::snprintf(path, sizeof path, "%svexotrade.%s.%s.log", select_log_dir().c_str(), nowstring().c_str(),
                uuid_text().c_str());
  return path;
}

namespace {

std::string& load_time_path() {
  static std::string path;
  return path;
}

// How long exit waits for lines that other threads are writing.
constexpr std::chrono::milliseconds kLogDrainLimit{2000};

// Load-time set-up: runs before main() (and before any interface call) in
// every process that loads the library, the Python module's included.
struct LogSetup {
  LogSetup() {
    load_time_path() = _get_linux_log_dir();
    InitLog(load_time_path().c_str());
  }
  // Runs when the library itself is torn down: after the program's own exit
  // work and its static destructors (which may still log through the
  // library), and before the logger and the logging library go. A destructor
  // of the library's own, not an atexit() hook: it stays tied to the
  // library's teardown wherever atexit() puts its hooks.
  ~LogSetup() { g_log_gate.close(kLogDrainLimit); }
};

LogSetup log_setup __attribute__((init_priority(201)));

}  // namespace

const std::string& log_file_path() { return load_time_path(); }
