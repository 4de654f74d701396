// Storage faults under the headless program: a disk that fills during a thread turn, and the
// database file removed while the server runs. The faults happen for real: a small tmpfs that
// fills (mounting it needs root; the tests that need it skip elsewhere) and files removed under
// the running program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support.hpp"

namespace {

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

// One row of the database file, read by a connection of its own; empty when there is none.
std::string stored_row(const fs::path& db, const std::string& sql) {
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

class StorageFaults : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(const fs::path& db) {
    return {{"HOME", home_.path().string()},
            {"CORVELANE_FAKE_ENGINE", "1"},
            {"CORVELANE_TEST_PORT", std::to_string(port_)},
            {"CORVELANE_DB", db.string()},
            {"XDG_DATA_HOME", std::nullopt}};
  }
  static Json thread_body(const Json& workspace) {
    return {{"workspaceId", workspace["id"]}, {"engine", "claude"}, {"model", "m1"}, {"effort", "max"}, {"mode", "build"}};
  }
  std::string create_thread(const Json& workspace) {
    auto res = client_.post("/threads", thread_body(workspace));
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
  Json listed(const std::string& target) {
    auto res = client_.get(target);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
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

// The disk fills while a turn runs. The turn ends on the refused write and says so; reads go on
// with what was published; once the disk has room again the message as the user saw it, the
// status "error" and the notification reach the store without a stop or a restart, and the
// thread takes a new message.
TEST_F(StorageFaults, ATurnWhoseDiskFillsEndsAndIsStoredOnceTheDiskHasRoom) {
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  fs::path db = disk / "corvelane.db";
  test::Program program({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  auto workspace = test::add_workspace(client_, work_.path());
  std::string id = create_thread(workspace);
  test::EventStream stream(port_, "/threads/" + id + "/stream");
  ASSERT_EQ(stream.next()->at("status"), "idle");
  test::EventStream activity(port_, "/activity/stream");
  ASSERT_EQ(send(id, "fake:slow").status, 200);

  // The first published text, then the disk is full.
  Json last;
  while (auto event = stream.next(10s)) {
    if ((*event)["type"] == "message" && (*event)["message"]["role"] == "assistant" &&
        !(*event)["message"]["parts"].empty()) {
      last = (*event)["message"];
      break;
    }
  }
  ASSERT_FALSE(last.is_null()) << "no assistant text was published";
  disk.fill();

  // The turn ends on the refused write: its error text is appended and published.
  const Json failed{{"type", "text"}, {"text", "Internal server error"}};
  bool ended = false;
  while (auto event = stream.next(10s)) {
    if ((*event)["type"] != "message") continue;
    last = (*event)["message"];
    if (last["parts"].back() == failed) {
      ended = true;
      break;
    }
  }
  ASSERT_TRUE(ended) << "the end of the turn was never published; last message: " << last.dump();
  EXPECT_GT(last["parts"].size(), 1u);
  // Reads go on, with what was published.
  auto messages = listed("/threads/" + id + "/messages");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], last);

  disk.release();
  EXPECT_EQ(next_status(stream, 20s), "error");
  EXPECT_EQ(stored_row(db, "SELECT data FROM messages WHERE id='" + last["id"].get<std::string>() + "'"), last.dump());
  Json thread;
  for (auto& record : listed("/threads"))
    if (record["id"] == id) thread = record;
  EXPECT_EQ(thread["status"], "error");
  bool notified = false;
  while (auto event = activity.next(5s)) {
    if ((*event)["type"] == "notification" && (*event)["notification"]["target"]["id"] == id) {
      EXPECT_EQ((*event)["notification"]["title"], "Thread failed");
      notified = true;
      break;
    }
  }
  EXPECT_TRUE(notified);

  // The thread takes a new message, and that turn ends normally.
  auto again = send(id, "again");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(next_status(stream, 10s), "working");
  EXPECT_EQ(next_status(stream, 10s), "done");
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

// The database file (with its -wal and -shm) is removed under the running program. The next write
// notices, logs it once and writes the open database back to its path; a restart finds every
// record, in order.
TEST_F(StorageFaults, ADatabaseFileRemovedUnderTheServerIsWrittenBackAndNothingIsLost) {
  fs::path db = home_ / "data" / "corvelane.db";
  std::vector<std::string> threads, presets;
  Json workspace;
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    std::string first = create_thread(workspace);
    presets = ids(listed("/presets"));
    ASSERT_EQ(presets.size(), 2u);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);

    std::string second = create_thread(workspace);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(fs::exists(db));
    std::string third = create_thread(workspace);
    threads = {third, second, first};
    EXPECT_EQ(ids(listed("/threads")), threads);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    auto err = test::split_err(program.err());
    EXPECT_EQ(err.messages("ERROR"),
              std::vector<std::string>{"The database file " + db.string() +
                                       " was removed; writing the open database back to it"});
  }
  {
    test::Program again({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
    EXPECT_EQ(ids(listed("/threads")), threads);
    EXPECT_EQ(ids(listed("/presets")), presets);
    // Removed again, and no write before the stop: the stop writes it back.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
  }
  test::Program third({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
  EXPECT_EQ(ids(listed("/threads")), threads);
  EXPECT_EQ(ids(listed("/presets")), presets);
}

// The database file is removed while its disk is full: it cannot be written back, so every write
// answers 503 and says why, and reads go on. Once the disk has room, the next write writes it
// back and nothing is lost.
TEST_F(StorageFaults, ARemovedDatabaseThatCannotBeWrittenBackRefusesWritesAndKeepsReading) {
  SmallDisk disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  fs::path db = disk / "corvelane.db";
  Json workspace;
  std::string first;
  {
    test::Program program({.env = env(db)});
    ASSERT_TRUE(test::wait_for_port(port_));
    workspace = test::add_workspace(client_, work_.path());
    first = create_thread(workspace);
    // The open database keeps its bytes on the disk after the names go.
    disk.fill();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);

    for (int i = 0; i < 2; ++i) {
      auto refused = client_.post("/threads", thread_body(workspace));
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_EQ(refused.json(),
                (Json{{"error", "The database file was removed and could not be written back; changes are not saved"}}));
    }
    EXPECT_EQ(ids(listed("/threads")), std::vector<std::string>{first});
    EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
    EXPECT_FALSE(fs::exists(db));

    disk.release();
    std::string second = create_thread(workspace);
    EXPECT_FALSE(second.empty());
    EXPECT_TRUE(fs::exists(db));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0);
    auto errors = test::split_err(program.err()).messages("ERROR");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& m) { return m.find(" was removed; ") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& m) { return m.starts_with("Could not write the database back to "); }),
              1);
    first = second + " " + first;
  }
  test::Program again({.env = env(db)});
  ASSERT_TRUE(test::wait_for_port(port_));
  auto listed_threads = ids(listed("/threads"));
  EXPECT_EQ(listed_threads.size(), 2u);
  EXPECT_EQ(listed_threads.empty() ? "" : listed_threads[0] + " " + listed_threads[1], first);
  EXPECT_EQ(ids(listed("/workspaces")), std::vector<std::string>{workspace["id"].get<std::string>()});
}

}  // namespace
