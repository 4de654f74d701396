// What the storage tests share: the headless program on a database of their own, a small disk
// that fills, and the database's rows read by a connection of their own.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "support.hpp"

namespace storage {

using namespace std::chrono_literals;
using test::Json;
namespace fs = std::filesystem;

// A tmpfs of `size` mounted on a fresh temporary folder for the life of the value.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }

  // Takes every free byte with a file of its own.
  void fill() {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    std::string chunk(64 * 1024, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) filler.flush();
    ASSERT_EQ(::access((dir_ / "filler").c_str(), F_OK), 0);
  }
  // Gives the bytes of `fill` back.
  void release() { fs::remove(dir_ / "filler"); }

 private:
  test::TempDir dir_{"corvelane-disk"};
  bool mounted_ = false;
  std::string error_;
};

// A data folder of its own under a home, with the database's path in it.
struct DataFolder {
  explicit DataFolder(const test::TempDir& home) : dir("corvelane-data", home.path()) {}
  test::TempDir dir;
  const fs::path db = dir / "corvelane.db";
  fs::path operator/(const std::string& rel) const { return dir / rel; }
  const fs::path& path() const { return dir.path(); }
};

// One row of the database file, read by a connection of its own; empty when there is none.
inline std::string stored_row(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return out;
}

// Another program with the database open: SQLite's command-line shell, fed statements on its
// standard input, its answers (errors among them) read from its standard output. It waits up to
// 10 s for a lock, as a database browser does.
class Shell {
 public:
  explicit Shell(const fs::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string file = db.string();
    const char* argv[] = {"sqlite3", "-batch", file.c_str(), nullptr};
    int spawned = ::posix_spawn(&pid_, "/usr/bin/sqlite3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) throw std::runtime_error(std::string("cannot run sqlite3: ") + std::strerror(spawned));
    run(".timeout 10000");
  }
  ~Shell() {
    kill();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs `sql` (statements or dot-commands) and answers what the shell printed for it, once it is
  // done with it. Only a hang waits long.
  std::string run(const std::string& sql) {
    std::string text = sql + "\n.print " + kEnd + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "(the shell is gone)";
    std::string got;
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (auto end = got.find(std::string(kEnd) + "\n"); end != std::string::npos) {
        got.resize(end);
        return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      struct pollfd p {from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got + "(no answer)";
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return got + "(the shell is gone)";
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Quits and waits for it: its connection closes as SQLite closes one.
  int quit() {
    (void)::write(to_, ".quit\n", 6);
    return reap();
  }
  // Kills it (SIGKILL): its connection goes as in a crash.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  static constexpr const char* kEnd = "--shell-done--";
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Stops the process `pid` (SIGSTOP) and waits until every thread of it stands still; false only
// on a hang.
inline bool stand_still(pid_t pid) {
  ::kill(pid, SIGSTOP);
  fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return test::until([&] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::string stat = test::read_file(task.path() / "stat");
      auto end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    }
    return !ec;
  }, 60s);
}

class StorageFaults : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(const fs::path& db) {
    return {{"HOME", home_.path().string()},
            {"CORVELANE_FAKE_ENGINE", "1"},
            {"CORVELANE_TEST_PORT", std::to_string(port_)},
            {"CORVELANE_DB", db.string()},
            {"XDG_DATA_HOME", std::nullopt}};
  }
  static Json thread_body(const Json& workspace, const std::string& engine = "claude") {
    return {{"workspaceId", workspace["id"]}, {"engine", engine}, {"model", "m1"}, {"effort", "max"}, {"mode", "build"}};
  }
  std::string create_thread(const Json& workspace, const std::string& engine = "claude") {
    auto res = client_.post("/threads", thread_body(workspace, engine));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json()["id"].get<std::string>() : std::string();
  }
  test::HttpResponse send(const std::string& id, const std::string& text) {
    return client_.post("/threads/" + id + "/messages", {{"text", text}});
  }
  // The next "status" event of a thread stream, skipping the others; none within `wait`.
  static std::optional<std::string> next_status(test::EventStream& stream, std::chrono::seconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto event = stream.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!event) return std::nullopt;
      if ((*event)["type"] == "status") return (*event)["status"].get<std::string>();
    }
    return std::nullopt;
  }
  // The first assistant message of a thread stream with a part, skipping the other events; null
  // when none comes.
  static Json next_text(test::EventStream& stream) {
    while (auto event = stream.next(10s)) {
      if ((*event)["type"] == "message" && (*event)["message"]["role"] == "assistant" &&
          !(*event)["message"]["parts"].empty())
        return (*event)["message"];
    }
    return nullptr;
  }
  // Starts a turn of thread `id` that runs a while ("fake:slow"), on its `stream` subscribed
  // before, and answers the turn's first published text; null when none comes.
  Json start_slow_turn(const std::string& id, test::EventStream& stream) {
    EXPECT_EQ(stream.next()->at("status"), "idle");
    auto sent = send(id, "fake:slow");
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(next_status(stream, 10s), "working");
    return next_text(stream);
  }
  // Follows a thread stream to its next "status" event: that status (none when it does not come),
  // `last` being the newest message met on the way.
  static std::optional<std::string> status_after_messages(test::EventStream& stream, Json& last) {
    while (auto event = stream.next(10s)) {
      if ((*event)["type"] == "status") return (*event)["status"].get<std::string>();
      if ((*event)["type"] == "message") last = (*event)["message"];
    }
    return std::nullopt;
  }
  // The id of the next notification about a thread on the activity stream; empty when none comes.
  static std::string next_notification(test::EventStream& activity, const std::string& id) {
    while (auto event = activity.next(10s)) {
      if ((*event)["type"] == "notification" && (*event)["notification"]["target"]["id"] == id)
        return (*event)["notification"]["id"];
    }
    return {};
  }
  Json listed(const std::string& target) {
    auto res = client_.get(target);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  Json thread_status(const std::string& id) {
    for (auto& record : listed("/threads"))
      if (record["id"] == id) return record["status"];
    return nullptr;
  }
  // A way storage refuses writes: where its databases lie, how the fault starts and how it ends
  // for one of them.
  struct Fault {
    std::string name;
    fs::path folder;
    std::function<void(const fs::path& db)> begin, end;
  };
  // A full disk (when there is one) and immutable database files, each with the folder it holds.
  static std::vector<Fault> faults(SmallDisk* disk, const test::TempDir& folder) {
    auto immutable = [](const char* flag) {
      return [flag](const fs::path& db) {
        for (const char* suffix : {"", "-wal"}) test::sh(std::string("chattr ") + flag + " '" + db.string() + suffix + "'");
      };
    };
    std::vector<Fault> out;
    if (disk)
      out.push_back({"a full disk", *disk / "", [disk](const fs::path&) { disk->fill(); }, [disk](const fs::path&) { disk->release(); }});
    out.push_back({"immutable files", folder.path(), immutable("+i"), immutable("-i")});
    return out;
  }
  // The thread takes a new message, whose turn runs to its end.
  void expect_next_turn_done(const std::string& id, test::EventStream& stream) {
    auto again = send(id, "again");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(next_status(stream, 10s), "working");
    EXPECT_EQ(next_status(stream, 10s), "done");
  }
  // The copy of the database that the log names last ("The open database was saved to …"); empty
  // when it names none.
  static std::string saved_copy(const std::string& err) {
    const std::string prefix = "The open database was saved to ";
    std::string saved;
    for (const auto& message : test::split_err(err).messages("ERROR"))
      if (message.starts_with(prefix)) saved = message.substr(prefix.size());
    return saved;
  }
  // A start on `db` lists exactly these workspaces and threads; then it stops.
  void expect_start_lists(const fs::path& db, const std::vector<std::string>& workspaces,
                          const std::vector<std::string>& threads) {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(ids(listed("/workspaces")), workspaces);
    EXPECT_EQ(ids(listed("/threads")), threads);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
  }
  // Stops the program (SIGSTOP) and waits until every thread of it stands still, so that a change
  // made meanwhile meets it whole once it goes on (SIGCONT).
  static void freeze(test::Program& program) { EXPECT_TRUE(stand_still(program.pid())) << "the program did not stop"; }
  // The program on `db`, answering, with one workspace made through the API.
  std::unique_ptr<test::Program> start_with_workspace(const fs::path& db, Json& workspace) {
    auto program = std::make_unique<test::Program>(test::Program::Options{.env = env(db)});
    EXPECT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    return program;
  }
  static std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  }

  test::TempDir home_;
  test::TempDir work_;
  unsigned short port_ = test::free_port();
  test::Client client_{port_};
};

}  // namespace storage
