// The library's log file: made at load, named so that no two processes share
// it, one layout per line, rolled at 10 MiB with one backup, and placed in
// the first folder that can really take it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../sdk/log.h"

namespace {

const std::regex kFileName(
    R"((.*/)vexotrade\.(\d{8}-\d{6})\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.log)");

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// ---------------------------------------------------------------- the load-time file

TEST(LogFile, ExistsAtLoadNamedByFolderStartTimeAndUuid) {
  const std::time_t now = std::time(nullptr);
  const std::string& path = log_file_path();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(path, m, kFileName)) << path;
  // No interface call has been made: the file must be there already.
  EXPECT_TRUE(exists(path)) << path;

  // The start time is local time, taken a moment ago at load.
  std::tm tm{};
  ASSERT_NE(strptime(m[2].str().c_str(), "%Y%m%d-%H%M%S", &tm), nullptr);
  tm.tm_isdst = -1;
  const std::time_t started = std::mktime(&tm);
  EXPECT_LE(started, now);
  EXPECT_GT(started, now - 300);

  if (is_dir("/tmp/vexo") && access("/tmp/vexo", W_OK | X_OK) == 0) {
    EXPECT_EQ(m[1].str(), "/tmp/vexo/");
  }
}

TEST(LogFile, TwoNamesInTheSameSecondDiffer) {
  const std::string a = _get_linux_log_dir();
  const std::string b = _get_linux_log_dir();
  EXPECT_TRUE(std::regex_match(a, kFileName)) << a;
  EXPECT_TRUE(std::regex_match(b, kFileName)) << b;
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- lines

struct LevelCase {
  const char* name;
  std::function<void(const std::string&)> log;
  const char* level;  // nullptr: the line must not be written
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLine : public ::testing::TestWithParam<LevelCase> {};

// "[YYYY-MM-DD HH:MM:SS][LEVEL] text", in local time: a zone far from UTC
// makes a UTC stamp show.
TEST_P(LogLine, HasLocalTimeLevelAndText) {
  const LevelCase& c = GetParam();
  ASSERT_EQ(setenv("TZ", "VXT-8", 1), 0);
  tzset();
  const std::string marker = std::string("marker ") + c.name + " " + std::to_string(getpid());

  const std::time_t before = std::time(nullptr);
  c.log(marker);
  const std::time_t after = std::time(nullptr);

  std::vector<std::string> hits;
  for (const std::string& line : lines_of(log_file_path()))
    if (line.find(marker) != std::string::npos) hits.push_back(line);

  if (c.level == nullptr) {
    EXPECT_TRUE(hits.empty()) << hits.front();
    return;
  }
  ASSERT_EQ(hits.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(hits[0], m, std::regex(R"(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\]\[(\w+)\] (.*))")))
      << hits[0];
  EXPECT_TRUE(m[1] == local_time(before, "%Y-%m-%d %H:%M:%S") || m[1] == local_time(after, "%Y-%m-%d %H:%M:%S"))
      << m[1];
  EXPECT_EQ(m[2], c.level);
  EXPECT_EQ(m[3], marker);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLine,
    ::testing::Values(LevelCase{"Info", [](const std::string& t) { LOG4CPLUS_INFO(loggerA, t); }, "INFO"},
                      LevelCase{"Warn", [](const std::string& t) { LOG4CPLUS_WARN(loggerA, t); }, "WARN"},
                      LevelCase{"Error", [](const std::string& t) { LOG4CPLUS_ERROR(loggerA, t); }, "ERROR"},
                      LevelCase{"DebugDropped", [](const std::string& t) { LOG4CPLUS_DEBUG(loggerA, t); }, nullptr},
                      LevelCase{"TraceDropped", [](const std::string& t) { LOG4CPLUS_TRACE(loggerA, t); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- folder choice

struct FolderCase {
  const char* name;
  std::function<void(const std::string& root)> prepare;  // runs with full rights
  std::vector<std::string> candidates;                   // relative to root
  const char* chosen;                                    // relative to root; "./" as is
  const char* never_made = nullptr;                      // relative to root
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class LogFolder : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexo-logdir-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Open to the unprivileged user the choice runs as.
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  }
  void TearDown() override {
    if (!root_.empty()) std::system(("chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "'").c_str());
  }

  // Runs the choice in a child process that, when started as root, gives up
  // its rights first: root may write into any folder, which would hide the
  // read-only cases. Answers the folder and, after a "|", whether the child
  // could make a file in it.
  std::string choose(const std::vector<std::string>& candidates) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      std::string dir = select_log_dir(candidates);
      // What matters in the end: a log file can be made there.
      if (dir != "./") {
        const int fd = open((dir + "probe.log").c_str(), O_CREAT | O_WRONLY, 0644);
        dir += fd >= 0 ? "|probe made" : "|probe failed";
        if (fd >= 0) close(fd);
      }
      const bool written = write(fds[1], dir.data(), dir.size()) == static_cast<ssize_t>(dir.size());
      _exit(written ? 0 : 3);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return kNoDrop;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
    return out;
  }

  static constexpr const char* kNoDrop = "cannot give up root rights";
  std::string root_;
};

void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void make_file(const std::string& path) { std::ofstream(path) << "not a folder"; }

TEST_P(LogFolder, PicksTheFirstFolderThatCanTakeAFile) {
  const FolderCase& c = GetParam();
  c.prepare(root_);
  std::vector<std::string> candidates;
  for (const std::string& rel : c.candidates) candidates.push_back(root_ + "/" + rel);

  const std::string chosen = choose(candidates);
  if (chosen == kNoDrop) GTEST_SKIP() << kNoDrop << ": read-only folders would look writable";
  const std::string want = std::string(c.chosen) == "./" ? "./" : root_ + "/" + c.chosen + "|probe made";
  EXPECT_EQ(chosen, want);
  if (c.never_made != nullptr) EXPECT_FALSE(exists(root_ + "/" + c.never_made));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFolder,
    ::testing::Values(
        FolderCase{"MissingFolderIsMade", [](const std::string&) {}, {"vexo", "log"}, "vexo/"},
        FolderCase{"ExistingFolderIsUsed", [](const std::string& r) { make_dir(r + "/vexo", 0777); },
                   {"vexo", "log"}, "vexo/"},
        FolderCase{"PlainFileIsSkipped", [](const std::string& r) { make_file(r + "/vexo"); }, {"vexo", "log"},
                   "log/"},
        FolderCase{"ReadOnlyFolderIsSkipped", [](const std::string& r) { make_dir(r + "/vexo", 0555); },
                   {"vexo", "log"}, "log/"},
        FolderCase{"UnsearchableFolderIsSkipped", [](const std::string& r) { make_dir(r + "/vexo", 0666); },
                   {"vexo", "log"}, "log/"},
        FolderCase{"NoParentsAreMade", [](const std::string&) {}, {"tmp/vexo", "log"}, "log/", "tmp"},
        FolderCase{"FolderUnderReadOnlyParentIsSkipped", [](const std::string& r) { make_dir(r + "/ro", 0555); },
                   {"ro/vexo", "log"}, "log/"},
        FolderCase{"NothingUsableFallsBackToWorkingFolder",
                   [](const std::string& r) {
                     make_file(r + "/vexo");
                     make_dir(r + "/log", 0555);
                   },
                   {"vexo", "log"}, "./"},
        FolderCase{"NoCandidates", [](const std::string&) {}, {}, "./"}),
    [](const auto& info) { return std::string(info.param.name); });

// At 10 MiB the file moves to its one backup and starts anew, so a busy
// process keeps at most about 20 MiB of log.
TEST(LogRolling, KeepsTenMebibytesAndOneBackup) {
  const std::string& path = log_file_path();
  const std::string line(1023, 'r');
  const off_t limit = 10L * 1024 * 1024;
  const off_t line_len = static_cast<off_t>(line.size() + 40);

  // Write until the file has rolled twice: the second roll must replace the
  // one backup rather than add a second, and leaves an almost empty file, so
  // that the test does not leave 10 MiB of filler behind.
  int rolls = 0;
  off_t before = size_of(path);
  for (off_t written = 0; rolls < 2 && written < 3 * limit; written += line_len) {
    LOG4CPLUS_INFO(loggerA, line);
    const off_t now = size_of(path);
    if (now < before) {
      ++rolls;
      SCOPED_TRACE("roll " + std::to_string(rolls));
      EXPECT_GT(size_of(path + ".1"), limit);
      EXPECT_LE(size_of(path + ".1"), limit + line_len);
      EXPECT_FALSE(exists(path + ".2"));
    }
    before = now;
  }
  EXPECT_EQ(rolls, 2);
  EXPECT_LT(size_of(path), line_len);
  unlink((path + ".1").c_str());
}

}  // namespace
