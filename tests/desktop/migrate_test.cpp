/*
 * Builds throwaway home folders that hold the previous identifier's data, runs the carry-over on
 * them and compares the folder trees before and after. `Home` lays out the folders, `snapshot`
 * turns a tree into a map that can be compared, and the local `carry_over` forks a child and
 * returns its standard error, which must be the success line, a failure line or nothing. The child
 * keeps changes of HOME, user and standard error out of the test process. Tests that take this
 * path first wait for port 8787, because a held port makes the carry-over do nothing.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/migrate.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSuccess = "Vantrel: carried the data over from com.dravelin.corvelane\n";
// Only a prefix, since the reason follows it; `kSuccess` is compared whole, its newline included.
const std::string kFailure = "Vantrel: could not carry the data over from com.dravelin.corvelane: ";
constexpr std::string_view kNew = "com.dravelin.vantrel";

// Every entry below `root` by relative path: "file <mode> <contents>", "dir" or "link".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives the same empty map as an empty folder, so an empty result does not show
  // that the folder exists.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // By default the iterator does not descend into links to folders, so what lies behind `dir-link`
  // is never listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    // Links must be caught before the last branch, which would read the target through them. The
    // target is not recorded, so two links to different places compare equal.
    if (fs::is_symlink(st)) out[rel] = "link";
    else if (fs::is_directory(st)) out[rel] = "dir";
    else out[rel] = "file " + std::to_string(static_cast<int>(st.permissions())) + " " + test::read_file(it->path());
  }
  return out;
}

// A temporary home with the previous identifier's data, the paths of both identifiers' folders.
struct Home {
  test::TempDir dir{"carry-over"};
  fs::path support() const { return dir / ".local/share"; }
  fs::path old_data() const { return support() / "com.dravelin.corvelane"; }
  fs::path new_data() const { return support() / std::string(kNew); }
  fs::path old_webview() const { return support() / "WebKit/com.dravelin.corvelane"; }
  fs::path new_webview() const { return support() / "WebKit" / std::string(kNew); }

  // Lays out what a careless copy loses or adds: a private mode, execute bits, and links to a file
  // and a folder. `outside` lies beside `.local`, so a copy that followed the links would show
  // extra entries in the new folder.
  void old_database() {
    test::write_file(old_data() / "corvelane.db", "database");
    test::write_file(old_data() / "sub" / "private.txt", "private");
    fs::permissions(old_data() / "sub" / "private.txt", fs::perms(0600));
    test::write_file(old_data() / "tool.sh", "#!/bin/sh");
    fs::permissions(old_data() / "tool.sh", fs::perms(0751));
    test::write_file(dir / "outside" / "secret", "secret");
    fs::create_symlink(dir / "outside" / "secret", old_data() / "secret-link");
    fs::create_directory_symlink(dir / "outside", old_data() / "dir-link");
  }
  void old_webview_data() {
    test::write_file(old_webview() / "LocalStorage" / "vantrel.sqlite3", "prefs and notes");
    fs::create_symlink("LocalStorage", old_webview() / "link");
  }
  // What a copy of `from` holds: everything but the links.
  static std::map<std::string, std::string> copy_of(const fs::path& from) {
    // The links are dropped because the carry-over skips them; modes and contents stay in the
    // comparison.
    auto out = snapshot(from);
    std::erase_if(out, [](const auto& e) { return e.second == "link"; });
    return out;
  }
};

struct Outcome {
  std::string err;
};

// `FAIL` returns from this helper only: after a timeout the calling test goes on, already marked
// as failed.
void wait_until_port_free() {
  if (!test::until([] { return !test::port_answers(8787); }, 30s)) FAIL() << "127.0.0.1:8787 stays busy";
}

// Runs carry_over in a child process with HOME = `home` (unset when empty) and no XDG variables,
// as `user` when given; returns what it wrote on standard error.
Outcome carry_over(const fs::path& home, std::string_view identifier = kNew, const passwd* user = nullptr) {
  // Standard error goes to a folder of its own, so the file never appears in a snapshot of the
  // home.
  test::TempDir out;
  auto err_path = out / "stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the switch of user, so the descriptor stays writable even where that user
    // could not create the file.
    int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, 2);
    if (home.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    // The user id goes last: once root is given up, the process may no longer change its groups.
    // Exit status 3 makes the parent's check fail.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0))
      ::_exit(3);
    migrate::carry_over(identifier);
    // `_exit` does not flush stdio buffers, and it also keeps the child from running the parent's
    // exit handlers.
    std::fflush(stderr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or a failed switch of user is recorded here, and the text written so far is still
  // returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return {test::read_file(err_path)};
}

TEST(CarryOver, CopiesBothFoldersOnceAndLeavesTheOldOnes) {
  wait_until_port_free();
  Home h;
  h.old_database();
  h.old_webview_data();
  auto old_data = snapshot(h.old_data());
  auto old_webview = snapshot(h.old_webview());
  EXPECT_EQ(carry_over(h.dir.path()).err, kSuccess);
  // The maps include file modes, so 0600 and 0751 must survive the copy as well as the contents.
  EXPECT_EQ(snapshot(h.new_data()), Home::copy_of(h.old_data()));
  EXPECT_EQ(snapshot(h.new_webview()), Home::copy_of(h.old_webview()));
  EXPECT_FALSE(fs::exists(h.new_data() / "secret-link"));
  EXPECT_FALSE(fs::exists(h.new_data() / "dir-link"));
  EXPECT_EQ(snapshot(h.old_data()), old_data);
  EXPECT_EQ(snapshot(h.old_webview()), old_webview);
  EXPECT_FALSE(fs::exists(h.support() / "com.dravelin.vantrel.partial"));
  EXPECT_FALSE(fs::exists(h.support() / "WebKit/com.dravelin.vantrel.partial"));

  // The second start finds the new database and does nothing.
  test::write_file(h.old_data() / "later.txt", "later");
  // Silence alone would not prove that nothing was copied; `later.txt` would turn up in the new
  // folder after a second copy.
  EXPECT_EQ(carry_over(h.dir.path()).err, "");
  EXPECT_FALSE(fs::exists(h.new_data() / "later.txt"));
}

TEST(CarryOver, WithoutWebviewDataCopiesTheDataFolder) {
  wait_until_port_free();
  Home h;
  h.old_database();
  EXPECT_EQ(carry_over(h.dir.path()).err, kSuccess);
  EXPECT_EQ(snapshot(h.new_data()), Home::copy_of(h.old_data()));
  EXPECT_FALSE(fs::exists(h.new_webview()));
}

// A new folder without a database, a leftover copy of an interrupted run and a link in place of
// the new webview folder are all replaced; the link's target stays untouched.
TEST(CarryOver, ReplacesWhatStandsInTheWay) {
  wait_until_port_free();
  Home h;
  h.old_database();
  h.old_webview_data();
  // Neither `stale.txt` nor `half.db` is in the old folder, so the comparison of the data folders
  // fails if the copy merges with what it finds instead of replacing it.
  test::write_file(h.new_data() / "stale.txt", "stale");
  test::write_file(h.support() / "com.dravelin.vantrel.partial" / "half.db", "half");
  test::write_file(h.dir / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(h.new_webview().parent_path());
  fs::create_directory_symlink(h.dir / "elsewhere", h.new_webview());
  EXPECT_EQ(carry_over(h.dir.path()).err, kSuccess);
  EXPECT_EQ(snapshot(h.new_data()), Home::copy_of(h.old_data()));
  // Checked separately because `snapshot` walks into a root that is itself a link, so the
  // comparison of maps cannot tell a real folder from a linked one.
  EXPECT_FALSE(fs::is_symlink(h.new_webview()));
  EXPECT_EQ(snapshot(h.new_webview()), Home::copy_of(h.old_webview()));
  EXPECT_EQ(test::read_file(h.dir / "elsewhere" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(h.support() / "com.dravelin.vantrel.partial"));
}

// Conditions that do not hold end the carry-over silently, changing nothing.
TEST(CarryOver, DoesNothingWhenAConditionFails) {
  wait_until_port_free();
  // Each case starts from a home that would be carried over, and `prepare` or the arguments then
  // break one condition. At the new database's path even an empty file, a folder or a link stops
  // the copy; at the old one, a folder counts as no database.
  struct Case {
    const char* what;
    std::function<void(Home&)> prepare;
    bool unset_home = false;
    std::string_view identifier = kNew;
  } cases[] = {
      {"HOME unset", [](Home&) {}, true},
      {"same identifier", [](Home&) {}, false, "com.dravelin.corvelane"},
      {"new database is an empty file", [](Home& h) { test::write_file(h.new_data() / "corvelane.db", ""); }},
      {"new database is a folder", [](Home& h) { fs::create_directories(h.new_data() / "corvelane.db"); }},
      {"new database is a link to a file",
       [](Home& h) {
         fs::create_directories(h.new_data());
         fs::create_symlink(h.old_data() / "corvelane.db", h.new_data() / "corvelane.db");
       }},
      {"old database missing", [](Home& h) { fs::remove(h.old_data() / "corvelane.db"); }},
      {"old database is a folder",
       [](Home& h) {
         // The file has to go first, because a folder cannot be created over it.
         fs::remove(h.old_data() / "corvelane.db");
         fs::create_directories(h.old_data() / "corvelane.db");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    h.old_database();
    h.old_webview_data();
    c.prepare(h);
    // Taken after `prepare` and over the whole home, so a leftover partial folder in any place
    // would show.
    auto before = snapshot(h.dir.path());
    // The empty path tells the helper to unset HOME.
    EXPECT_EQ(carry_over(c.unset_home ? fs::path() : h.dir.path(), c.identifier).err, "");
    EXPECT_EQ(snapshot(h.dir.path()), before);
  }
}

TEST(CarryOver, DoesNothingWhileThePortIsHeld) {
  wait_until_port_free();
  Home h;
  h.old_database();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without this option, connections of earlier tests still in TIME_WAIT could make the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = test::loopback_address(8787);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing accepts here: the kernel completes connections from the backlog, so the port answers
  // all the same.
  ASSERT_EQ(::listen(fd, 1), 0);
  auto before = snapshot(h.dir.path());
  EXPECT_EQ(carry_over(h.dir.path()).err, "");
  EXPECT_EQ(snapshot(h.dir.path()), before);
  ::close(fd);
}

// A copy that fails (here a file that the user cannot read, in the webview data) prints one
// failure line and leaves neither a partial copy nor a database; the data folder is not tried.
TEST(CarryOver, FailureIsOneLineAndLeavesNothingBehind) {
  wait_until_port_free();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Home h;
  h.old_database();
  h.old_webview_data();
  test::write_file(h.old_webview() / "LocalStorage" / "locked", "locked");
  // Root reads any file whatever its mode: the carry-over then runs as nobody.
  const passwd* user = nullptr;
  if (::geteuid() == 0) {
    // The other user must own the tree to create the new folders in it; otherwise the copy could
    // fail before it reaches `locked`.
    test::sh("chown -R nobody '" + h.dir.path().string() + "'");
    user = nobody;
  }
  // No mode bits at all shut out the owner too, which gives the EACCES expected below.
  fs::permissions(h.old_webview() / "LocalStorage" / "locked", fs::perms::none);
  auto err = carry_over(h.dir.path(), kNew, user).err;
  EXPECT_TRUE(err.starts_with(kFailure)) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(std::strerror(EACCES)), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(h.support() / "WebKit/com.dravelin.vantrel.partial"));
  EXPECT_FALSE(fs::exists(h.new_webview()));
  // The webview data is copied first, so its failure must leave no new data folder either.
  EXPECT_FALSE(fs::exists(h.new_data()));
}

TEST(CarryOverCopy, CopiesFilesAndFoldersOnly) {
  test::TempDir dir;
  test::write_file(dir / "src" / "a.txt", "a");
  fs::permissions(dir / "src" / "a.txt", fs::perms(0604));
  test::write_file(dir / "src" / "deep" / "er" / "b", "b");
  fs::create_symlink("a.txt", dir / "src" / "link");
  // `snapshot` is not run on this source, since it would treat the fifo as a file and try to read
  // it.
  ASSERT_EQ(::mkfifo((dir / "src" / "fifo").c_str(), 0600), 0);
  // The result tests false on success. The missing parents `x` and `y` have to be created by the
  // copy.
  ASSERT_FALSE(migrate::copy_dir(dir / "src", dir / "x" / "y" / "dst"));
  // Modes appear in decimal: 0604 is 6 * 64 + 0 * 8 + 4 = 388. The mode of `b` depends on the
  // umask, so it is read from the source.
  EXPECT_EQ(snapshot(dir / "x" / "y" / "dst"),
            (std::map<std::string, std::string>{{"a.txt", "file 388 a"},
                                                {"deep", "dir"},
                                                {"deep/er", "dir"},
                                                {"deep/er/b", "file " + std::to_string(static_cast<int>(
                                                                           fs::status(dir / "src/deep/er/b").permissions())) +
                                                                  " b"}}));
  EXPECT_TRUE(migrate::copy_dir(dir / "missing", dir / "dst2"));
}

}  // namespace
