/*
 * Checks the desktop log from the format of one line up to a logger that takes the records of the
 * whole process. Most tests hand the logger two descriptors in place of standard output and error
 * and read back what arrived. Output gets each line while the file starts over at its limit, so
 * the captured output serves as the full record to hold the file against. The last tests replace
 * the process's sink and run the headless server as a child.
 */
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "desktop/logger.hpp"
#include "platform/paths.hpp"
#include "server/core/text.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using logging::Level;

// A descriptor on a fresh temporary file, closed at the end.
struct Capture {
  fs::path path;
  int fd;
  // Close-on-exec keeps the descriptor out of child processes. Reading goes through the path and
  // leaves the write position alone.
  explicit Capture(const fs::path& p) : path(p), fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~Capture() { ::close(fd); }
  std::vector<std::string> lines() const {
    auto all = test::read_file(path);
    std::vector<std::string> out;
    // The lines are views into `all`, so they are copied before it goes away.
    for (auto l : text::lines(all)) out.emplace_back(l);
    return out;
  }
};

// A logger on `dir`/Vantrel.log whose standard output goes to `dir`/out.
struct Fixture {
  // Declared first, so the folder exists before the captures open files in it and is removed after
  // they are closed.
  test::TempDir dir;
  Capture out{dir / "out"};
  Capture err{dir / "err"};
  fs::path file() const { return dir / "logs" / "Vantrel.log"; }
  std::shared_ptr<desktop::Logger> open() {
    auto logger = desktop::Logger::open(dir / "logs", "Vantrel.log", out.fd, err.fd);
    EXPECT_TRUE(logger) << logger.error();
    return *logger;
  }
};

// The groups are target, level and message. "." does not match a line feed, so a full match also
// proves that the text is a single line.
const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]*)\]\[(ERROR|WARN|INFO)\] (.*))");

TEST(LoggerLine, FormatsInUtcWithEscapedLineBreaks) {
  // 2026-03-14 23:59:59 in Tokyo is 14:59:59 UTC.
  test::ScopedEnv tz("TZ", "Asia/Tokyo");
  ::tzset();
  // Midnight UTC of that day is 1773446400, and 53,999 seconds later it is 14:59:59. Formatting in
  // local time would give 23:59:59 instead.
  long long t = 1773500399;
  struct Case {
    Level level;
    const char* target;
    // Line breaks in it come out as the two characters \n or \r, which keeps one record on one
    // line; an empty message still leaves the blank after the level.
    std::string message;
    std::string line;
  } cases[] = {
      {Level::Warn, "app_lib::updater", "no framework", "[2026-03-14][14:59:59][app_lib::updater][WARN] no framework\n"},
      {Level::Info, "app_lib", "", "[2026-03-14][14:59:59][app_lib][INFO] \n"},
      {Level::Error, "app_lib::server", "a\nb\r\nc", "[2026-03-14][14:59:59][app_lib::server][ERROR] a\\nb\\r\\nc\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::line(t, c.level, c.target, c.message), c.line);
  EXPECT_EQ(logging::line(0, Level::Info, "x", "y"), "[1970-01-01][00:00:00][x][INFO] y\n");
}

TEST(Logger, WritesEachLineToStandardOutputAndTheFile) {
  Fixture f;
  auto logger = f.open();
  logger->write(Level::Warn, "app_lib::updater", "first");
  logger->write(Level::Info, "app_lib", "second");
  auto file = test::read_file(f.file());
  EXPECT_EQ(test::read_file(f.out.path), file);
  auto lines = f.out.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "app_lib::updater");
  EXPECT_EQ(m[2], "WARN");
  EXPECT_EQ(m[3], "first");
  EXPECT_EQ(test::read_file(f.err.path), "");
}

// The file is started afresh at opening from 40,000 bytes on, and before a line only when the
// line would take it past 40,000 bytes.
TEST(Logger, KeepsTheFileWithinItsLimit) {
  const std::string message = "a line of the log";
  // Date and time have a fixed width, so a line written now is as long as this one: 50 bytes.
  const std::size_t line = logging::line(0, Level::Info, "t", message).size();
  struct Case {
    // File size before opening. With a 50-byte line, 39,950 fills the file to exactly 40,000 and
    // is kept; 39,951 would reach 40,001, so the file starts over.
    std::size_t before;
    bool reset_at_open;
    bool reset_at_line;
  } cases[] = {
      {0, false, false},
      {desktop::Logger::kLimit - line, false, false},  // exactly 40,000 after the line
      {desktop::Logger::kLimit - line + 1, false, true},
      {desktop::Logger::kLimit - 10, false, true},
      {desktop::Logger::kLimit - 1, false, true},
      {desktop::Logger::kLimit, true, false},
      {50'000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Fixture f;
    std::string old(c.before, 'x');
    test::write_file(f.file(), old);
    auto logger = f.open();
    // Measured before the first write, to tell a reset at opening from one made by the line.
    EXPECT_EQ(fs::file_size(f.file()), c.reset_at_open ? 0 : c.before);
    logger->write(Level::Info, "t", message);
    auto file = test::read_file(f.file());
    std::string kept = c.reset_at_open || c.reset_at_line ? "" : old;
    ASSERT_EQ(file.size(), kept.size() + line);
    EXPECT_EQ(file.substr(0, kept.size()), kept);
    // Leaves off the final line feed, which the pattern cannot match.
    EXPECT_TRUE(std::regex_match(file.substr(kept.size(), line - 1), kLine));
    EXPECT_TRUE(file.ends_with(message + "\n"));
  }
}

TEST(Logger, WritesAnOverlongLineWholeIntoAnEmptyFile) {
  Fixture f;
  auto logger = f.open();
  // Longer than the limit by itself, so starting over cannot make it fit; it is written uncut all
  // the same.
  std::string big(50'000, 'b');
  logger->write(Level::Info, "t", big);
  auto line = logging::line(0, Level::Info, "t", big);
  EXPECT_EQ(fs::file_size(f.file()), line.size());
  logger->write(Level::Info, "t", "next");
  auto file = test::read_file(f.file());
  EXPECT_TRUE(file.ends_with("] next\n"));
  EXPECT_EQ(file.find(big), std::string::npos) << "the over-long line was dropped by the next one";
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  Fixture f;
  auto logger = f.open();
  // At 114 bytes or more a line, the run writes over 900,000 bytes, so the file starts over many
  // times while threads compete.
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger->write(Level::Info, "app_lib::server::terminals",
                      "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'p'));
    });
  for (auto& th : threads) th.join();
  const std::regex message(R"(thread (\d) line (\d+) p{40})");
  // The next line number due from each thread. Threads may interleave freely, but none may lose,
  // repeat or swap its own lines.
  std::vector<int> next(kThreads, 0);
  auto out = f.out.lines();
  ASSERT_EQ(out.size(), std::size_t{kThreads * kLines});
  for (const auto& l : out) {
    std::smatch m, n;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    // A named copy, since the match results in `n` point into the string they were made from.
    std::string text = m[3];
    ASSERT_TRUE(std::regex_match(text, n, message)) << l;
    int t = std::stoi(n[1]);
    EXPECT_EQ(std::stoi(n[2]), next[t]++) << "each thread's lines arrive in its order";
  }
  // The file holds the tail of the same sequence, every line whole, within its limit.
  auto file = test::read_file(f.file());
  EXPECT_LE(file.size(), desktop::Logger::kLimit);
  auto all = test::read_file(f.out.path);
  // Holds only if output and file receive the lines in one common order.
  EXPECT_TRUE(all.ends_with(file));
  for (auto l : text::lines(file)) EXPECT_TRUE(std::regex_match(std::string(l), kLine)) << l;
}

// A file that cannot take a line: each line gives one report on standard error, and the caller
// goes on; standard output still gets every line.
TEST(Logger, ReportsEachFailedWriteAndGoesOn) {
  Fixture f;
  fs::create_directories(f.file().parent_path());
  // Writes to this device fail with "no space left", while opening it succeeds, so the failure
  // comes at each line and not at opening.
  fs::create_symlink("/dev/full", f.file());
  auto logger = f.open();
  for (int i = 0; i < 5; ++i) logger->write(Level::Info, "app_lib", "line " + std::to_string(i));
  auto errors = f.err.lines();
  ASSERT_EQ(errors.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The report carries the lost line itself as well as the system's reason.
    EXPECT_NE(errors[i].find("][app_lib][INFO] line " + std::to_string(i)), std::string::npos) << errors[i];
    EXPECT_NE(errors[i].find(std::strerror(ENOSPC)), std::string::npos) << errors[i];
  }
  EXPECT_EQ(f.out.lines().size(), 5u);
}

TEST(Logger, OpeningFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so making the folder fails whatever the
  // user's rights.
  test::write_file(dir / "file", "x");
  auto logger = desktop::Logger::open(dir / "file" / "logs", "Vantrel.log");
  ASSERT_FALSE(logger);
  EXPECT_NE(logger.error().find("log folder"), std::string::npos) << logger.error();
}

// The installed logger takes the records of the whole process, GLib's under their domain (debug
// dropped, even when GLib is asked to show it), into platform::log_dir()/Vantrel.log.
TEST(Logger, InstalledLoggerTakesEveryRecordOfTheProcess) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  // Unset, so that the log folder falls back to .local/state under the temporary home.
  test::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  test::ScopedEnv debug("G_MESSAGES_DEBUG", "all");
  auto previous = logging::set_sink({});
  ASSERT_TRUE(desktop::install_logger());
  logging::warn("app_lib::updater", "framework missing");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "a debug record");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a warning");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "a critical record");
  g_log("Gdk", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("WebKit", G_LOG_LEVEL_INFO, "an info record");
  // Put back before the file is read, so that later records no longer go to the installed logger.
  logging::set_sink(std::move(previous));
  auto path = home / ".local/state/com.dravelin.vantrel/Vantrel.log";
  EXPECT_EQ(path, platform::log_dir() / "Vantrel.log");
  std::vector<std::pair<std::string, std::string>> got;
  // Kept in a variable because the lines are views into it for the whole loop.
  const std::string file = test::read_file(path);
  for (auto l : text::lines(file)) {
    std::smatch m;
    std::string line(l);
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    got.emplace_back(m[1].str() + " " + m[2].str(), m[3]);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"app_lib::updater WARN", "framework missing"},
      {"Gtk WARN", "a warning"},
      {"GLib-GIO WARN", "a critical record"},
      {"Gdk INFO", "a message"},
      {"WebKit INFO", "an info record"},
  };
  EXPECT_EQ(got, want);
}

// The headless program installs no logger: a run writes no log file anywhere in its home.
TEST(Logger, HeadlessProgramWritesNoLog) {
  test::TempDir home;
  auto port = test::free_port();
  // The child's entire environment: nothing set for the test run, such as another state folder,
  // reaches it.
  std::vector<std::string> vars{"HOME=" + home.path().string(), "CORVELANE_FAKE_ENGINE=1",
                                "CORVELANE_TEST_PORT=" + std::to_string(port),
                                "CORVELANE_DB=" + (home / "corvelane.db").string(), "PATH=/usr/bin:/bin"};
  // Points into the strings of `vars`, which must not change until the child is started; the list
  // ends with a null.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(CORVELANE_SERVER_BIN), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, CORVELANE_SERVER_BIN, nullptr, nullptr, argv, envp.data()), 0);
  EXPECT_TRUE(test::wait_for_server(port));
  // The status does not matter, only that the server has handled a request before the search for
  // logs.
  auto answer = test::Client(port).get("/nothing-here");
  EXPECT_GT(answer.status, 0);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit, not death by the signal: the server handles SIGTERM itself. The search follows
  // once it has ended and can write nothing more.
  EXPECT_TRUE(WIFEXITED(status));
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    EXPECT_NE(entry.path().extension(), ".log") << entry.path();
  EXPECT_FALSE(fs::exists(home / ".local/state"));
}

}  // namespace
