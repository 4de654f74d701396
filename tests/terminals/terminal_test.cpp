// A terminal's scrollback log (load, saves and their order, removal during a save) and the
// settling of a resume guard.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "../code/panes_fixture.hpp"
#include "server/store/db.hpp"
#include "server/terminals/terminal.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::State;
using server::terminals::Clock;
using server::terminals::log_path;
using server::terminals::Terminal;

// An interior over a temporary database, with its data folder.
struct Fixture {
  test::TempDir dir{"corvelane-terminal"};
  std::shared_ptr<State::Cell> cell = make_cell(dir.path());

  static std::shared_ptr<State::Cell> make_cell(const fs::path& folder) {
    auto db = server::Db::open(folder / "corvelane.db");
    EXPECT_TRUE(db.has_value());
    return std::make_shared<State::Cell>(server::Inner(std::move(*db)));
  }
  fs::path log(const std::string& id) const { return log_path(dir.path(), id); }
  fs::path tmp(const std::string& id) const { return fs::path(log(id)).replace_extension("tmp"); }

  // Registers a new terminal under `id` holding `text` as changed scrollback.
  Terminal& add(const std::string& id, const std::string& text) {
    State::Guard inner(*cell);
    auto& t = inner->terminals[id];
    t = std::make_shared<Terminal>(log(id), cell);
    t->scrollback.append(text);
    t->dirty = true;
    return *t;
  }
  void persist(Terminal& t) {
    State::Guard inner(*cell);
    t.persist();
  }
};

// Holds the first save that comes by, until `release`: right after its write (before it looks
// whether its terminal is still registered), or, with `at_rename`, once it found its terminal
// registered, right before its rename.
struct HeldSave {
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false}, let_go{false};
  bool at_rename;
  explicit HeldSave(bool rename = false) : at_rename(rename) {
    auto hold = [this](const fs::path&) {
      if (once.exchange(true)) return;
      reached.set_value();
      released.wait();
    };
    if (at_rename) server::terminals::testing::set_rename_hook(hold);
    else server::terminals::testing::set_save_hook(hold);
  }
  void let_it_go() {
    if (!let_go.exchange(true)) release.set_value();
  }
  ~HeldSave() {
    let_it_go();
    server::terminals::wait_saves();
    if (at_rename) server::terminals::testing::set_rename_hook({});
    else server::terminals::testing::set_save_hook({});
  }
};

TEST(TerminalLog, LoadKeepsTheTailOfValidTextOnly) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string want;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"small", "hello\x1b[0m", "hello\x1b[0m"},
      {"invalid byte", "good\xFFgood", ""},
      {"3 MiB of ASCII", std::string(1024 * 1024, 'x') + std::string(2 * 1024 * 1024, 'y'),
       std::string(2 * 1024 * 1024, 'y')},
  };
  for (const auto& c : cases) {
    fs::path log = dir / "a.log";
    fs::remove(log);
    if (c.content) test::write_file(log, *c.content);
    Terminal t(log, {});
    EXPECT_EQ(t.scrollback.view(), c.want) << c.name;
    EXPECT_FALSE(t.dirty) << c.name;
    EXPECT_EQ(t.id.size(), 36u);
  }
}

TEST(TerminalLog, SaveWritesTheScrollbackPrivatelyAndLeavesNoTemporaryFile) {
  Fixture f;
  auto& t = f.add("p1", "line one\r\n\xE2\x82\xAC");
  f.persist(t);
  EXPECT_FALSE(t.dirty);
  server::terminals::wait_saves();
  EXPECT_EQ(test::read_file(f.log("p1")), "line one\r\n\xE2\x82\xAC");
  struct stat st {};
  ASSERT_EQ(::stat(f.log("p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(f.tmp("p1")));
  // Reopened, the log gives the same history.
  EXPECT_EQ(Terminal(f.log("p1"), {}).scrollback.view(), "line one\r\n\xE2\x82\xAC");
}

TEST(TerminalLog, NothingIsWrittenUnderAResumeGuardForASetUpOrWhenUnchanged) {
  struct Case {
    const char* name;
    void (*prepare)(Terminal&);
    bool dirty_after;
  } cases[] = {
      {"resume guard", [](Terminal& t) { t.resume_guard.emplace("earlier", Clock::now()); }, true},
      {"set-up terminal", [](Terminal& t) { t.setup.emplace(); }, true},
      {"unchanged", [](Terminal& t) { t.dirty = false; }, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto& t = f.add("p1", "text");
    c.prepare(t);
    f.persist(t);
    server::terminals::wait_saves();
    EXPECT_FALSE(fs::exists(f.log("p1"))) << c.name;
    EXPECT_FALSE(fs::exists(f.tmp("p1"))) << c.name;
    EXPECT_EQ(t.dirty, c.dirty_after) << c.name;
  }
}

TEST(TerminalLog, ARemovedTerminalsLogNeverReappears) {
  Fixture f;
  test::write_file(f.log("p1"), "old");
  auto& t = f.add("p1", "newer");
  HeldSave held;
  f.persist(t);
  held.reached.get_future().wait();
  {
    // The pane removal: the terminal goes (its stop finds nothing changed) and so does its log.
    State::Guard inner(*f.cell);
    inner->terminals.erase("p1");
    fs::remove(f.log("p1"));
  }
  held.let_it_go();
  server::terminals::wait_saves();
  EXPECT_FALSE(fs::exists(f.log("p1")));
  EXPECT_FALSE(fs::exists(f.tmp("p1")));
}

// A pane removed through the API while a save that found it still registered is about to
// rename: the removal waits for that rename, and the log it deletes after it stays gone.
TEST(TerminalLog, ARemovalWaitsForTheRenameInFlightAndTheLogStaysGone) {
  panes_test::Panes p;
  HeldSave held(true);
  std::string id = p.make({{"kind", "shell"}})["pane"]["id"];
  fs::path log = log_path(p.state.data_dir, id);
  // The housekeeping pass saves the shell's first output within about a second.
  ASSERT_EQ(held.reached.get_future().wait_for(20s), std::future_status::ready);
  // The removal comes to the log's gate while the save holds it at the rename.
  std::promise<void> removing;
  std::atomic<bool> came{false};
  server::terminals::testing::set_remove_hook([&](const fs::path& removed) {
    if (removed == log && !came.exchange(true)) removing.set_value();
  });
  auto removal = std::async(std::launch::async, [&] { return p.client().del("/panes/" + id).status; });
  ASSERT_EQ(removing.get_future().wait_for(20s), std::future_status::ready);
  held.let_it_go();
  EXPECT_EQ(removal.get(), 204);
  server::terminals::testing::set_remove_hook({});
  server::terminals::wait_saves();
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(fs::path(log).replace_extension("tmp")));
}

TEST(TerminalLog, SavesOfOneLogLandInTheOrderTheyWereCopied) {
  Fixture f;
  auto& t = f.add("p1", "first");
  HeldSave held;
  f.persist(t);
  held.reached.get_future().wait();
  {
    State::Guard inner(*f.cell);
    t.scrollback.append(" second");
    t.dirty = true;
    t.persist();
  }
  held.let_it_go();
  server::terminals::wait_saves();
  EXPECT_EQ(test::read_file(f.log("p1")), "first second");
}

TEST(TerminalLog, AFailedSaveKeepsThePreviousLogAndTriesAgainLater) {
  Fixture f;
  test::write_file(f.log("p1"), "old");
  fs::create_directories(f.tmp("p1") / "in-the-way");  // the temporary file cannot be made
  test::LogCapture logs;
  auto& t = f.add("p1", "new");
  f.persist(t);
  server::terminals::wait_saves();
  EXPECT_EQ(test::read_file(f.log("p1")), "old");
  EXPECT_EQ(logs.count("Scrollback save failed: Internal server error"), 1u);
  {
    State::Guard inner(*f.cell);
    EXPECT_TRUE(t.dirty);
    t.stop();
  }
  server::terminals::wait_saves();
  EXPECT_EQ(logs.count("Scrollback persistence: Internal server error"), 1u);
  fs::remove_all(f.tmp("p1"));
  {
    State::Guard inner(*f.cell);
    t.persist();
  }
  server::terminals::wait_saves();
  // The terminal loaded the old log and added to it.
  EXPECT_EQ(test::read_file(f.log("p1")), "oldnew");
}

TEST(TerminalLog, DroppingARegisteredTerminalSavesItsLog) {
  Fixture f;
  f.add("p1", "kept");
  {
    State::Guard inner(*f.cell);
    // Replaced by a successor that shares the log: the old one's last save still lands.
    inner->terminals["p1"] = std::make_shared<Terminal>(f.log("p1"), f.cell);
  }
  server::terminals::wait_saves();
  EXPECT_EQ(test::read_file(f.log("p1")), "kept");
}

TEST(TerminalResume, SettleRestoresHistoryOnlyForAQuickFailureWithLittleOutput) {
  test::TempDir dir;
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    bool failed;
    std::chrono::milliseconds age;
    std::size_t output;
    bool restored;
  } cases[] = {
      {"failed at 14.9 s with 4,095 bytes", true, 14900ms, 4095, true},
      {"failed at once with nothing", true, 0ms, 0, true},
      {"failed at 15.0 s", true, 15000ms, 10, false},
      {"failed with 4,096 bytes", true, 1000ms, 4096, false},
      {"succeeded", false, 1000ms, 10, false},
  };
  for (const auto& c : cases) {
    Terminal t(dir / (std::string(c.name) + ".log"), {}, t0);
    t.resume_guard.emplace("history|", t0);
    std::string output(c.output, 'o');
    t.scrollback.append(output);
    t.settle_resume(c.failed, t0 + c.age);
    EXPECT_FALSE(t.resume_guard) << c.name;
    EXPECT_EQ(t.scrollback.view(), c.restored ? "history|" + output : output) << c.name;
    EXPECT_EQ(t.dirty, c.restored) << c.name;
  }
  Terminal t(dir / "x.log", {}, t0);
  t.settle_resume(true, t0);  // no guard: nothing changes
  EXPECT_EQ(t.scrollback.view(), "");
  server::terminals::wait_saves();  // the restored terminals saved their logs as they went
}

TEST(TerminalResume, RestoredHistoryIsCapped) {
  test::TempDir dir;
  const auto t0 = Clock::now();
  Terminal t(dir / "x.log", {}, t0);
  t.resume_guard.emplace(std::string(server::terminals::kScrollbackCap, 'h'), t0);
  t.scrollback.append("error");
  t.settle_resume(true, t0 + 1s);
  EXPECT_EQ(t.scrollback.size(), server::terminals::kScrollbackCap);
  EXPECT_TRUE(t.scrollback.view().ends_with("hhherror"));
  t.stop();
  server::terminals::wait_saves();
}

}  // namespace
