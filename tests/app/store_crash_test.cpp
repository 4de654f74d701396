// Random accidents to the store's files under the running headless program, each followed by a
// crash, and what the next start reads. Every round: two clients write at once (workspaces and
// threads made and removed), one accident of the table below happens to the files, the program is
// killed (SIGKILL at a random moment, or by itself at a step of the store's routine), and a new
// start on the same data folder must read exactly what was acknowledged: every record whose
// creation was answered 2xx, none whose removal was, and the records of requests that got no
// answer either way. Where the accident put another file at the path, that file is opened as it
// is and a copy saved beside it holds the acknowledged records; where the user restored a backup
// after the crash (by a copy into the file, a rename, or through SQLite), the next start lists the
// backup's records exactly. In some rounds another program (SQLite's shell) has the database open
// and reads, writes rows of its own and checkpoints at random, across the crash or quitting before
// the next start: every row it committed is there afterwards. Every database file left must pass
// SQLite's integrity check.
//
// A round that names a step of the routine fails unless the program reached that step: each
// accident lists the steps it reaches.
//
// CORVELANE_CRASH_SEED replays a run (the seed is printed first); CORVELANE_CRASH_ROUNDS sets the
// rounds per accident (bench/store_crash.py runs many).
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/storage.hpp"

namespace {

using namespace storage;

// The steps of the store's routine at which a program in test mode kills itself when
// CORVELANE_TEST_CRASH names one (`crash_point` in src/server/store/files.cpp).
const std::vector<std::string> kCrashPoints = {"put back", "log put back", "saved", "copied back"};

// What the program logs right after the name of the database, or of its -wal or -shm, when it
// notices that the name no longer leads to its file ("The database file {path} was removed; …").
const std::vector<std::string> kNoticedAfterName = {" was removed", " was replaced"};

// The rounds per accident when CORVELANE_CRASH_ROUNDS sets none: half of them killed at a random
// moment, half at the steps of `kCrashPoints` in turn.
constexpr int kDefaultRounds = 8;

// How long the clients write before the accident, and the latest moment of the kill after it.
constexpr std::chrono::milliseconds kWriteBefore[2] = {std::chrono::milliseconds(100), std::chrono::milliseconds(800)};
constexpr std::chrono::milliseconds kKillWithin{1500};
// Only a hang waits this long.
constexpr std::chrono::seconds kHang{60};

// One round's seed from the run's (splitmix64): rounds and accidents apart.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::stoull(text);
}

// ---- what the clients were told ----

struct Records {
  std::set<std::string> workspaces, threads;
};

// Every answer the clients got, record by record.
class Ledger {
 public:
  enum class Kind { workspace, thread };
  enum class Fate { present, absent, either };

  // A creation answered 2xx.
  void created(Kind kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    of(kind).fates[id] = Fate::present;
    ++acknowledged_;
  }
  // A removal answered 2xx.
  void removed(Kind kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    of(kind).fates[id] = Fate::absent;
    ++acknowledged_;
  }
  // A request that got no answer: the record it names (none for a creation) may be either way.
  void unanswered(Kind kind, const std::optional<std::string>& id) {
    std::lock_guard lock(mutex_);
    if (id) of(kind).fates[*id] = Fate::either;
    else ++of(kind).unanswered_creations;
    ++unanswered_;
  }
  // A request answered otherwise: not acknowledged, nothing changed. The first few answers other
  // than 503 are kept for the report.
  void refused(int status, const std::string& request) {
    std::lock_guard lock(mutex_);
    ++refused_[status];
    if (status != 503 && odd_.size() < 5) odd_.push_back(std::to_string(status) + " to " + request);
  }

  // How `found` differs from what was acknowledged; empty when it does not.
  struct Difference {
    std::vector<std::string> lost;     // acknowledged creations missing
    std::vector<std::string> revived;  // acknowledged removals present
    std::vector<std::string> unknown;  // present, beyond the creations that got no answer
    bool none() const { return lost.empty() && revived.empty() && unknown.empty(); }
    std::string text() const;
  };
  Difference compare(const Records& found) const {
    std::lock_guard lock(mutex_);
    Difference out;
    compare_kind(workspaces_, found.workspaces, "workspace ", out);
    compare_kind(threads_, found.threads, "thread ", out);
    return out;
  }
  std::string counts() const {
    std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "acknowledged " << acknowledged_ << ", unanswered " << unanswered_ << ", refused";
    int refused = 0;
    for (auto& [status, count] : refused_) refused += count;
    out << " " << refused;
    for (auto& [status, count] : refused_) out << " (" << count << " × " << status << ")";
    return out.str();
  }
  // The first answers other than 2xx and 503, one a line.
  std::string odd() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : odd_) out += "  answered " + line + "\n";
    return out;
  }

 private:
  struct Of {
    std::map<std::string, Fate> fates;
    int unanswered_creations = 0;
  };
  Of& of(Kind kind) { return kind == Kind::workspace ? workspaces_ : threads_; }
  static void compare_kind(const Of& told, const std::set<std::string>& found, const std::string& what, Difference& out) {
    for (const auto& [id, fate] : told.fates) {
      if (fate == Fate::present && !found.contains(id)) out.lost.push_back(what + id);
      if (fate == Fate::absent && found.contains(id)) out.revived.push_back(what + id);
    }
    std::vector<std::string> unknown;
    for (const auto& id : found)
      if (!told.fates.contains(id)) unknown.push_back(what + id);
    if (unknown.size() > static_cast<std::size_t>(told.unanswered_creations))
      out.unknown.insert(out.unknown.end(), unknown.begin(), unknown.end());
  }

  mutable std::mutex mutex_;
  Of workspaces_, threads_;
  int acknowledged_ = 0, unanswered_ = 0;
  std::map<int, int> refused_;
  std::vector<std::string> odd_;
};

std::string Ledger::Difference::text() const {
  std::ostringstream out;
  auto some = [&](const char* what, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out << " " << ids.size() << " " << what << " (";
    for (std::size_t i = 0; i < ids.size() && i < 3; ++i) out << (i ? ", " : "") << ids[i];
    out << (ids.size() > 3 ? ", …)" : ")");
  };
  some("lost", lost);
  some("revived", revived);
  some("unknown", unknown);
  return out.str();
}

// ---- database files, read apart ----

// What was read from a database file, or why nothing was.
template <class T>
struct Read {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
};

// A copy of `db` and its -wal in a fresh folder, for the life of the value.
struct Copy {
  explicit Copy(const fs::path& db) {
    fs::copy_file(db, file);
    std::error_code ec;
    if (fs::is_regular_file(db.string() + "-wal", ec)) fs::copy_file(db.string() + "-wal", file.string() + "-wal");
  }
  test::TempDir dir{"corvelane-crash-copy"};
  fs::path file = dir / "copy.db";
};

// Runs `sql` on `db`: every row's first column.
Read<std::vector<std::string>> column(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return {std::nullopt, sqlite3_errmsg(db)};
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = sqlite3_column_text(st, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return {std::nullopt, sqlite3_errmsg(db)};
  return {std::move(out), {}};
}

// `read` run on a connection to a copy of `db` and its -wal: the originals stay untouched.
template <class T>
Read<T> on_copy(const fs::path& db, const std::function<Read<T>(sqlite3*)>& read) {
  std::optional<Copy> copy;
  try {
    copy.emplace(db);
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("cannot copy: ") + e.what()};
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(copy->file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string cause = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    return {std::nullopt, cause};
  }
  auto out = read(raw);
  sqlite3_close(raw);
  return out;
}

// The workspaces and threads of the SQLite file `db` (see `on_copy`).
Read<Records> read_records(const fs::path& db) {
  return on_copy<Records>(db, [](sqlite3* raw) -> Read<Records> {
    auto workspaces = column(raw, "SELECT id FROM workspaces");
    if (!workspaces) return {std::nullopt, workspaces.error};
    auto threads = column(raw, "SELECT id FROM threads");
    if (!threads) return {std::nullopt, threads.error};
    return {Records{{(*workspaces).begin(), (*workspaces).end()}, {(*threads).begin(), (*threads).end()}}, {}};
  });
}

// PRAGMA integrity_check of `db` with its own -wal (see `on_copy`): "ok", or what it found.
std::string integrity(const fs::path& db) {
  auto found = on_copy<std::vector<std::string>>(db, [](sqlite3* raw) { return column(raw, "PRAGMA integrity_check"); });
  if (!found) return found.error;
  std::string out;
  for (const auto& line : *found) out += (out.empty() ? "" : "; ") + line;
  return out;
}

// `folder`'s files, with their sizes and where links lead, below it too.
std::string listing(const fs::path& folder) {
  std::ostringstream out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return "  " + folder.string() + ": none\n";
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat seen {};
    ::lstat(it->path().c_str(), &seen);
    out << "  " << it->path().string() << "  " << seen.st_size << " bytes, inode " << seen.st_ino;
    if (S_ISLNK(seen.st_mode)) out << " -> " << fs::read_symlink(it->path(), ec).string();
    out << "\n";
  }
  return out.str();
}

// The copies that the store saved beside the database `db` in its folder.
std::vector<fs::path> saved_copies(const fs::path& db) {
  std::vector<fs::path> out;
  std::error_code ec;
  std::string prefix = db.filename().string() + ".saved-";
  for (fs::directory_iterator it(db.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") && !name.ends_with("-journal"))
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the accidents ----

// Where the records must be found after the accident and the crash.
enum class Outcome {
  at_path,        // the path still leads to the database: the next start lists them
  other_at_path,  // another file holds the path: it is opened as it is, a saved copy lists them
  folder_moved,   // the data folder went: the next start lists them, or, when the killed program had
                  // not noticed, the files in the moved folder do
  restored,       // a backup was restored after the crash: the next start lists its records exactly
};

// What an accident works on, in one round.
struct Scene {
  const fs::path& db;
  fs::path folder;  // the data folder
  fs::path backup;  // a copy of the database made earlier in the round (VACUUM INTO or .backup)
  fs::path away;    // a free name outside the data folder on the same disk
  std::mt19937_64& rng;
  pid_t pid = -1;   // the program, while it runs
};

// Runs `change` while the program stands still (SIGSTOP), so that it sees the whole change at once.
void while_stopped(const Scene& s, const std::function<void()>& change) {
  if (!stand_still(s.pid)) throw std::runtime_error("the program did not stop");
  try {
    change();
  } catch (...) {
    ::kill(s.pid, SIGCONT);
    throw;
  }
  ::kill(s.pid, SIGCONT);
}

struct Accident {
  const char* name;
  Outcome outcome;
  bool backup;  // the round makes a backup first
  std::function<void(Scene&)> make;
  // The steps of the routine that the program reaches after the accident (the rounds that kill
  // at a step take them in turn); none: every round kills at a random moment.
  std::vector<std::string> steps = {};
  // Made while the program is stopped, after the kill (a restore, a file removed).
  std::function<void(Scene&)> after_kill = {};
  // Another program may have the database open during the round (the names it opened stay).
  bool shares = false;
  // The disk makes no hard links (every link refused, as on FAT).
  bool no_links = false;
  // A reader holds a snapshot from the accident until the kill.
  bool reader = false;
  // What the program logs once the accident can no longer lose records; a round that kills at a
  // random moment waits for it first. (Once the database has no name left, with its held name
  // removed too or on a disk without hard links, its records are in no file that has a name until
  // its copy is back at the path.)
  const char* settled = nullptr;
};

// Puts a link to `target` at `path` in one step (a link made beside it, renamed over it), so that
// a write-back never finds the path free in between.
void link_over(const fs::path& path, const fs::path& target) {
  fs::path beside = path.parent_path() / "link.tmp";
  fs::create_symlink(target, beside);
  fs::rename(beside, path);
}

// Runs `command` in a shell; throws with what it printed when it fails.
void run(const std::string& command) {
  std::string out = test::sh(command + " 2>&1; echo \"status $?\"");
  if (!out.ends_with("status 0\n")) throw std::runtime_error(command + ": " + out);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

const std::vector<Accident>& accidents() {
  static const std::vector<Accident> table = {
      {"DatabaseRemoved", Outcome::at_path, false, [](Scene& s) { fs::remove(s.db); }, {"put back"}, {}, true},
      {"DatabaseRenamedAway", Outcome::at_path, false, [](Scene& s) { fs::rename(s.db, s.folder / "mine.db"); }, {"put back"}, {}, true},
      // The name that holds the database too: only a copy can give it a name again.
      {"DatabaseRemovedWithItsHeldName", Outcome::at_path, false,
       [](Scene& s) {
         while_stopped(s, [&] {
           fs::remove(s.db);
           fs::remove(s.db.string() + ".held");
         });
       },
       {"copied back"}, {}, false, false, false, "The open database was copied back to "},
      {"DatabaseRemovedWhereNoLinksAreMade", Outcome::at_path, false, [](Scene& s) { fs::remove(s.db); }, {"copied back"}, {},
       false, true, false, "The open database was copied back to "},
      {"LogRemoved", Outcome::at_path, false, [](Scene& s) { fs::remove(s.db.string() + "-wal"); }, {"log put back"}, {}, true},
      {"SharedMemoryRemoved", Outcome::at_path, false, [](Scene& s) { fs::remove(s.db.string() + "-shm"); }, {"log put back"}, {},
       true},
      {"BackupRenamedOver", Outcome::other_at_path, true, [](Scene& s) { fs::rename(s.backup, s.db); }, {"saved"}},
      // `mv corvelane.db elsewhere; ln -s elsewhere corvelane.db`, with the path never free between.
      {"DatabaseMovedAndLinked", Outcome::at_path, false,
       [](Scene& s) {
         fs::create_directories(s.away);
         fs::create_hard_link(s.db, s.away / "corvelane.db");
         link_over(s.db, s.away / "corvelane.db");
       },
       {"log put back"}},
      {"LinkLoopAtPath", Outcome::other_at_path, false, [](Scene& s) { link_over(s.db, s.db.filename()); }, {"saved"}},
      {"DanglingLinkAtPath", Outcome::other_at_path, false,
       [](Scene& s) {
         // Into a missing folder, or to a missing file beside the path.
         link_over(s.db, s.rng() % 2 ? s.folder / "gone" / "corvelane.db" : s.folder / "elsewhere.db");
       },
       {"saved"}},
      {"FolderRenamedAway", Outcome::folder_moved, false, [](Scene& s) { fs::rename(s.folder, s.away); }, {"put back"}},
      // Exchanged with an empty folder in one step.
      {"FolderReplacedByEmptyFolder", Outcome::folder_moved, false,
       [](Scene& s) {
         fs::create_directory(s.away);
         if (::renameat2(AT_FDCWD, s.away.c_str(), AT_FDCWD, s.folder.c_str(), RENAME_EXCHANGE) != 0)
           throw fs::filesystem_error("cannot exchange", s.away, s.folder, std::error_code(errno, std::generic_category()));
       },
       {"put back"}},
      // Nothing happens to the files; another program has the database open.
      {"AnotherProgramBeside", Outcome::at_path, false, [](Scene&) {}, {}, {}, true},
      // Restores of a backup made as the README tells them, with the program stopped.
      {"BackupCopiedInAfterACrash", Outcome::restored, true, [](Scene&) {}, {},
       [](Scene& s) { run("cp " + quoted(s.backup) + " " + quoted(s.db)); }, true},
      {"BackupCopiedInWithItsTimesAfterACrash", Outcome::restored, true, [](Scene&) {}, {},
       [](Scene& s) { run("cp -p " + quoted(s.backup) + " " + quoted(s.db)); }, true},
      // rsync takes a file whose size and modification second match for the same and copies
      // nothing: --ignore-times makes it restore whatever the times.
      {"BackupSyncedInPlaceAfterACrash", Outcome::restored, true, [](Scene&) {}, {},
       [](Scene& s) { run("rsync --inplace --times --ignore-times " + quoted(s.backup) + " " + quoted(s.db)); }, true},
      {"BackupRestoredThroughSqliteAfterACrash", Outcome::restored, true, [](Scene&) {}, {},
       [](Scene& s) { run("sqlite3 " + quoted(s.db) + " \".restore " + quoted(s.backup) + "\""); }, true},
      {"BackupRenamedOverAfterACrash", Outcome::restored, true, [](Scene&) {}, {},
       [](Scene& s) { fs::rename(s.backup, s.db); }, true},
      // A reader's snapshot keeps the checkpoints from taking in what came after it; after the
      // crash the user removes the log.
      {"LogRemovedAfterACrashWithAReader", Outcome::at_path, false, [](Scene&) {}, {},
       [](Scene& s) { fs::remove(s.db.string() + "-wal"); }, false, false, true},
  };
  return table;
}

// ---- another program ----

// The rows that another program committed to a table of its own, told as the shell answered.
class Outside {
 public:
  // Runs random work on `shell` until `stop_`: reads, rows added to its table `outside`, and
  // checkpoints of each kind.
  void work(Shell& shell, std::uint64_t seed, const std::atomic<bool>& stop) {
    std::mt19937_64 rng(seed);
    shell.run("CREATE TABLE IF NOT EXISTS outside(x INTEGER PRIMARY KEY);");
    while (!stop) {
      int dice = static_cast<int>(rng() % 100);
      if (dice < 50) {
        int row = next_++;
        std::string got = shell.run("INSERT INTO outside VALUES(" + std::to_string(row) + ");");
        if (got.empty()) {
          std::lock_guard lock(mutex_);
          rows_.insert(row);
        }
      } else if (dice < 70) {
        shell.run("SELECT count(*) FROM threads;");
      } else {
        const char* kinds[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
        shell.run(std::string("PRAGMA wal_checkpoint(") + kinds[rng() % 4] + ");");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
  }
  // The committed rows that `found` lacks.
  std::vector<int> missing(const std::set<int>& found) const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (int row : rows_)
      if (!found.contains(row)) out.push_back(row);
    return out;
  }
  std::size_t committed() const {
    std::lock_guard lock(mutex_);
    return rows_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<int> rows_;
  int next_ = 1;
};

// The rows of `outside` that `rows` lacks, as text; empty when none.
std::string ledger_missing(const Outside& outside, const std::set<int>& rows) {
  std::string out;
  for (int row : outside.missing(rows)) out += (out.empty() ? "" : ", ") + std::to_string(row);
  return out;
}

// ---- the rounds ----

class StoreCrash : public StorageFaults, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Writes as one client until `stop_`, or until a request gets no answer (the program is gone):
  // workspaces made, threads made in them, threads removed, and workspaces without threads removed.
  void write(std::uint64_t seed, Ledger& ledger) {
    using Kind = Ledger::Kind;
    enum class Op { add_workspace, add_thread, remove_thread, remove_workspace };
    test::Client http(port_);
    std::mt19937_64 rng(seed);
    // This client's workspaces acknowledged present, with their threads acknowledged present.
    std::map<std::string, std::vector<std::string>> mine;
    auto pick = [&](auto& ids) { return std::next(ids.begin(), static_cast<long>(rng() % ids.size())); };
    while (!stop_) {
      std::vector<std::string> bare;  // workspaces without threads
      for (auto& [id, threads] : mine)
        if (threads.empty()) bare.push_back(id);
      int dice = static_cast<int>(rng() % 100);
      Op op = dice < 15 ? Op::add_workspace : dice < 70 ? Op::add_thread : dice < 90 ? Op::remove_thread : Op::remove_workspace;
      if (mine.empty()) op = Op::add_workspace;
      if (op == Op::remove_thread && bare.size() == mine.size()) op = Op::add_thread;
      if (op == Op::remove_workspace && bare.empty()) op = Op::add_workspace;

      Kind kind = op == Op::add_workspace || op == Op::remove_workspace ? Kind::workspace : Kind::thread;
      std::optional<std::string> id;  // the record a removal names
      std::string request;
      test::HttpResponse res;
      std::function<void()> acknowledged;
      if (op == Op::add_workspace) {
        res = http.post(request = "/workspaces", {{"name", "crash"}, {"path", work_.path().string()}});
        acknowledged = [&] {
          std::string made = res.json()["id"];
          mine[made];
          ledger.created(kind, made);
        };
      } else if (op == Op::add_thread) {
        auto workspace = pick(mine);
        res = http.post(request = "/threads", thread_body(Json{{"id", workspace->first}}));
        acknowledged = [&, workspace] {
          std::string made = res.json()["id"];
          workspace->second.push_back(made);
          ledger.created(kind, made);
        };
      } else if (op == Op::remove_thread) {
        auto workspace = pick(mine);
        while (workspace->second.empty()) workspace = pick(mine);
        auto thread = pick(workspace->second);
        id = *thread;
        res = http.del(request = "/threads/" + *id);
        acknowledged = [&, workspace, thread] {
          ledger.removed(kind, *id);
          workspace->second.erase(thread);
        };
      } else {
        id = *pick(bare);
        res = http.del(request = "/workspaces/" + *id);
        acknowledged = [&] {
          ledger.removed(kind, *id);
          mine.erase(*id);
        };
      }
      if (res.status == 0) {
        ledger.unanswered(kind, id);
        return;
      }
      if (res.status / 100 == 2) {
        acknowledged();
      } else {
        ledger.refused(res.status, (id ? "DELETE " : "POST ") + request + ": " + res.body);
        // Refused writes come back at once: no need to spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // Waits until the program answers (true) or ends (false); a hang fails the test.
  bool started(test::Program& program) {
    bool up = false;
    EXPECT_TRUE(test::until([&] {
      if (test::server_answers(port_, std::chrono::milliseconds(500))) return up = true;
      return program.wait(std::chrono::milliseconds(0)) != -1;
    }, kHang)) << "the program neither answered nor ended";
    return up;
  }

  // The records that the program on the port lists.
  Records listed_records() {
    auto set = [](const std::vector<std::string>& ids) { return std::set<std::string>(ids.begin(), ids.end()); };
    return {set(ids(listed("/workspaces"))), set(ids(listed("/threads")))};
  }

  struct Tally {
    int rounds = 0, failed = 0;
    std::size_t lost = 0, revived = 0, unknown = 0;
    std::map<std::string, int> reached;  // rounds killed at each step
    int shared = 0;                      // rounds with another program beside
  };

  void round(int number, int rounds, std::uint64_t seed, Tally& tally);

  std::atomic<bool> stop_ = false;
};

void StoreCrash::round(int number, int rounds, std::uint64_t seed, Tally& tally) {
  const Accident& accident = accidents()[GetParam()];
  std::mt19937_64 rng(seed);
  auto uniform = [&](std::chrono::milliseconds low, std::chrono::milliseconds high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<long>(low.count(), high.count())(rng));
  };
  // Half the rounds kill at a random moment, the other half at the accident's steps in turn.
  std::optional<std::string> crash_point;
  if (number % 2 == 1 && !accident.steps.empty())
    crash_point = accident.steps[static_cast<std::size_t>(number / 2) % accident.steps.size()];
  auto write_before = uniform(kWriteBefore[0], kWriteBefore[1]);
  auto kill_after = uniform(std::chrono::milliseconds(0), kKillWithin);
  // Another program beside: always where that is the accident, else in half the rounds that allow
  // it; it quits before the next start in half of them, else stays open across it.
  bool other = std::string(accident.name) == "AnotherProgramBeside" || (accident.shares && rng() % 2 == 0);
  bool other_quits = accident.outcome == Outcome::restored || rng() % 2 == 0;

  DataFolder data(home_);
  const fs::path& db = data.db;
  test::TempDir elsewhere("corvelane-elsewhere", home_.path());
  Scene scene{db, data.path(), elsewhere / "backup.db", elsewhere / "away", rng};
  Ledger ledger;
  Outside outside;
  std::optional<Shell> shell;
  std::optional<Records> backup;
  std::string killed_err, problems;
  auto problem = [&](const std::string& line) { problems += "  " + line + "\n"; };
  std::ostringstream head;
  head << "round " << number + 1 << "/" << rounds << ": " << accident.name << " after "
       << write_before.count() << " ms of writes, ";
  if (crash_point) head << "killed at the step \"" << *crash_point << "\"";
  else head << "killed " << kill_after.count() << " ms after it";
  if (other) head << (other_quits ? ", another program beside (quits before the next start)" : ", another program beside (open across the next start)");

  auto environment = env(db);
  if (accident.no_links) environment["CORVELANE_TEST_NO_LINKS"] = "1";
  {
    auto first_env = environment;
    if (crash_point) first_env["CORVELANE_TEST_CRASH"] = *crash_point;
    test::Program program({.env = first_env});
    scene.pid = program.pid();
    if (!test::wait_for_server(port_, kHang)) {
      ADD_FAILURE() << head.str() << ": the first start did not answer\n" << program.err();
      return;
    }
    stop_ = false;
    std::atomic<bool> other_stop = false;
    std::thread other_work;
    if (other) {
      shell.emplace(db);
      other_work = std::thread([&, seed = rng()] { outside.work(*shell, seed, other_stop); });
    }
    std::vector<std::thread> clients;
    for (std::uint64_t client : {rng(), rng()}) clients.emplace_back([this, client, &ledger] { write(client, ledger); });
    auto accident_at = std::chrono::steady_clock::now() + write_before;
    if (accident.backup) {
      std::this_thread::sleep_until(accident_at - write_before / 2);
      // A backup as SQLite makes one: VACUUM INTO, or the shell's .backup.
      bool vacuum = rng() % 2 == 0;
      sqlite3* raw = nullptr;
      std::string sql = "VACUUM INTO '" + scene.backup.string() + "'";
      if (vacuum) {
        if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_busy_timeout(raw, 10000) != SQLITE_OK || sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
          problem(std::string("no backup: ") + (raw ? sqlite3_errmsg(raw) : "out of memory"));
        sqlite3_close(raw);
      } else {
        Shell backing(db);
        if (auto said = backing.run(".backup '" + scene.backup.string() + "'"); !said.empty()) problem("no backup: " + said);
        backing.quit();
      }
      if (auto read = read_records(scene.backup)) backup = *read;
      else problem("the backup cannot be read: " + read.error);
    }
    std::this_thread::sleep_until(accident_at);
    std::optional<Shell> reader;
    if (accident.reader) {
      reader.emplace(db);
      reader->run("BEGIN; SELECT count(*) FROM threads;");
    }
    try {
      accident.make(scene);
    } catch (const std::exception& e) {
      problem(std::string("the accident failed: ") + e.what());
    }
    int status = -1;
    if (crash_point) {
      // The routine's step kills it (nothing else does until then); writes go on meanwhile. Only a
      // hang waits long.
      status = program.wait(kHang);
      if (status == -1) problem("the step \"" + *crash_point + "\" was not reached");
      else ++tally.reached[*crash_point];
    } else {
      if (accident.settled && !test::until([&] {
            killed_err += program.err();
            return killed_err.find(accident.settled) != std::string::npos;
          }, kHang))
        problem(std::string("the program never logged \"") + accident.settled + "\"");
      std::this_thread::sleep_for(kill_after);
    }
    if (status == -1) {
      program.signal(SIGKILL);
      status = program.wait(kHang);
    }
    stop_ = true;
    for (auto& client : clients) client.join();
    other_stop = true;
    if (other_work.joinable()) other_work.join();
    if (reader) reader->kill();
    killed_err += program.err();
    if (status != 128 + SIGKILL) problem("the first run ended with status " + std::to_string(status) + ", not by SIGKILL");
  }
  if (shell && other_quits) shell->quit();
  if (accident.after_kill) {
    try {
      accident.after_kill(scene);
    } catch (const std::exception& e) {
      problem(std::string("the change after the kill failed: ") + e.what());
    }
  }
  bool noticed = false;
  for (const auto& line : test::split_err(killed_err).log)
    for (const char* suffix : {"", "-wal", "-shm"})
      for (const auto& part : kNoticedAfterName)
        noticed = noticed || line.message.find(db.string() + suffix + part) != std::string::npos;
  head << "; " << ledger.counts();
  if (other) head << ", the other program committed " << outside.committed() << " rows";
  head << (noticed ? "; the change was noticed" : "; the change was not noticed");

  // The next start, then its stop.
  std::string next_err;
  std::optional<Records> at_path;
  {
    test::Program again({.env = environment});
    if (started(again)) {
      at_path = listed_records();
      again.signal(SIGTERM);
      int status = again.wait(kHang);
      if (status != 0) problem("the next start's stop ended with status " + std::to_string(status));
    }
    next_err = again.err();
  }
  if (shell && !other_quits) {
    // Its rows, read on its own connection, before it quits.
    std::string rows = shell->run("SELECT count(*) FROM outside;");
    if (rows != std::to_string(outside.committed()) + "\n")
      problem("the other program reads " + rows + " rows of its own, not the " + std::to_string(outside.committed()) + " it committed");
    shell->quit();
  }

  auto expect_acknowledged = [&](const std::string& where, const Records& found) {
    auto difference = ledger.compare(found);
    tally.lost += difference.lost.size();
    tally.revived += difference.revived.size();
    tally.unknown += difference.unknown.size();
    if (!difference.none()) problem(where + ":" + difference.text());
  };
  // Whether a copy saved beside `file` holds exactly the acknowledged records.
  auto expect_saved = [&](const fs::path& file) {
    std::string seen;
    for (const auto& copy : saved_copies(file)) {
      auto records = read_records(copy);
      if (!records) {
        seen += " " + copy.filename().string() + ": " + records.error + ";";
        continue;
      }
      auto difference = ledger.compare(*records);
      if (difference.none()) return;
      seen += " " + copy.filename().string() + ":" + difference.text() + ";";
    }
    // Counted as lost: every acknowledged record that no copy holds.
    auto none = ledger.compare(Records{});
    tally.lost += none.lost.size();
    problem("no saved copy holds the acknowledged records" + (seen.empty() ? std::string(" (there is none)") : seen));
  };
  auto expect_started = [&] {
    if (!at_path) problem("the next start failed");
  };
  auto expect_exactly = [&](const Records& own, const std::string& what) {
    if (at_path && (at_path->workspaces != own.workspaces || at_path->threads != own.threads))
      problem("the next start lists " + std::to_string(at_path->workspaces.size()) + " workspaces and " +
              std::to_string(at_path->threads.size()) + " threads, not the " + std::to_string(own.workspaces.size()) +
              " and " + std::to_string(own.threads.size()) + " of " + what);
  };
  std::vector<fs::path> checked;  // the database files whose integrity counts
  switch (accident.outcome) {
    case Outcome::at_path:
      expect_started();
      if (at_path) expect_acknowledged("the next start lists", *at_path);
      if (other) {
        std::set<int> rows;
        for (const auto& row : on_copy<std::vector<std::string>>(db, [](sqlite3* raw) { return column(raw, "SELECT x FROM outside"); })
                                   .value.value_or(std::vector<std::string>{}))
          rows.insert(std::stoi(row));
        if (auto missing = ledger_missing(outside, rows); !missing.empty()) problem("the other program's rows are missing: " + missing);
      }
      break;
    case Outcome::other_at_path:
      if (at_path) {
        // A backup lists its own records; a link that leads nowhere, none.
        expect_exactly(backup.value_or(Records{}), "the file at the path");
      } else if (accident.backup) {
        problem("the next start failed on the backup at the path");
      } else if (next_err.find(db.string()) == std::string::npos) {
        problem("the next start failed without naming " + db.string());
      }
      expect_saved(db);
      break;
    case Outcome::restored:
      expect_started();
      expect_exactly(backup.value_or(Records{}), "the backup restored");
      break;
    case Outcome::folder_moved:
      expect_started();
      if (noticed) {
        if (at_path) expect_acknowledged("the next start lists", *at_path);
      } else if (auto moved = read_records(scene.away / db.filename())) {
        expect_acknowledged("the moved folder's database holds", *moved);
      } else {
        tally.lost += ledger.compare(Records{}).lost.size();
        problem("the moved folder's database cannot be read: " + moved.error);
      }
      checked.push_back(scene.away / db.filename());
      for (const auto& copy : saved_copies(scene.away / db.filename())) checked.push_back(copy);
      break;
  }
  std::error_code ec;
  if (fs::is_regular_file(db, ec)) checked.push_back(fs::canonical(db));
  for (const auto& copy : saved_copies(db)) checked.push_back(copy);
  for (const auto& file : checked) {
    if (!fs::is_regular_file(file, ec)) continue;
    if (auto found = integrity(file); found != "ok") problem("integrity of " + file.string() + ": " + found);
  }

  ++tally.rounds;
  tally.shared += other;
  std::cout << head.str() << (problems.empty() ? ": ok" : ": FAILED") << std::endl;
  if (problems.empty()) return;
  ++tally.failed;
  std::ostringstream detail;
  detail << head.str() << "\n" << problems << ledger.odd() << "files:\n" << listing(data.path()) << listing(elsewhere.path())
         << "the killed run's log:\n" << killed_err << "the next start's log:\n" << next_err;
  ADD_FAILURE() << detail.str();
}

// Every round of one accident: what the next start reads is exactly what was acknowledged.
TEST_P(StoreCrash, WhatTheNextStartReadsIsWhatWasAcknowledged) {
  std::uint64_t seed = env_number("CORVELANE_CRASH_SEED").value_or(std::random_device{}() * 0x100000000ull + std::random_device{}());
  int rounds = static_cast<int>(env_number("CORVELANE_CRASH_ROUNDS").value_or(kDefaultRounds));
  std::cout << "seed " << seed << " (CORVELANE_CRASH_SEED=" << seed << " replays it), " << rounds << " rounds of "
            << accidents()[GetParam()].name << std::endl;
  Tally tally;
  for (int number = 0; number < rounds; ++number) {
    round(number, rounds, mix(seed + GetParam() * 0x10000 + static_cast<std::uint64_t>(number)), tally);
  }
  std::cout << "crash summary: " << accidents()[GetParam()].name << " rounds " << tally.rounds << " failed " << tally.failed
            << " lost " << tally.lost << " revived " << tally.revived << " unknown " << tally.unknown << " shared "
            << tally.shared;
  for (const auto& [step, count] : tally.reached) std::cout << " reached \"" << step << "\" " << count;
  std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Accidents, StoreCrash, ::testing::Range<std::size_t>(0, accidents().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return std::string(accidents()[info.param].name); });

}  // namespace
