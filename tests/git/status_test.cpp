// The git status report and the diff of one file, against real repositories.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "git/fixture.hpp"
#include "platform/proc.hpp"
#include "platform/read_batch.hpp"
#include "server/core/record.hpp"
#include "server/core/runtime.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/git/status.hpp"

// The bounded diff keeps 1 MiB; a longer output is cut to 1,048,558 bytes and marked.
constexpr std::size_t kDiffLimit = 1048576;
constexpr std::size_t kDiffCut = 1048558;

namespace {

using test::Json;
namespace fs = std::filesystem;

Json entry(const std::string& path, const std::string& status, bool staged, int added, int removed) {
  return Json{{"added", added}, {"path", path}, {"removed", removed}, {"staged", staged}, {"status", status}};
}

Json sorted(Json files) {
  std::sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["path"].get<std::string>(), !a["staged"].get<bool>()) <
           std::make_pair(b["path"].get<std::string>(), !b["staged"].get<bool>());
  });
  return files;
}

// The line count of each untracked file of a report's files, by path.
std::map<std::string, int> untracked_lines(const Json& files) {
  std::map<std::string, int> lines;
  for (auto& f : files)
    if (f["status"] == "?") lines[f["path"].get<std::string>()] = f["added"].get<int>();
  return lines;
}

class GitStatus : public test::GitFixture {
 protected:
  // Each untracked file's line count, as `put` wrote it.
  std::map<std::string, int> written;

  void put(const std::string& path, std::string_view content, int lines) {
    write(path, content);
    written[path] = lines;
  }

  // The report's untracked line counts are `expected`, and each is what `count_lines` gives the
  // file alone: with the read batches, and with every file read on its own (as where the kernel
  // has no io_uring).
  void expect_untracked_counts(const std::string& id, const std::map<std::string, int>& expected) {
    for (bool batches : {true, false}) {
      platform::ReadBatch::set_enabled(batches);
      auto counted = untracked_lines(files(id));
      EXPECT_EQ(counted, expected) << (batches ? "batches" : "each on its own");
      for (auto& [path, lines] : counted)
        EXPECT_EQ(server::git::count_lines(dir.path(), path), static_cast<std::uint64_t>(lines)) << path;
    }
    platform::ReadBatch::set_enabled(true);
  }

  // A repository with one commit, 400 untracked files of two lines in four folders and `top`
  // (path, content, lines) at the top, left until their times have settled (only such files'
  // counts are kept); answers the workspace's id.
  std::string settled_files(std::initializer_list<std::tuple<const char*, std::string_view, int>> top) {
    init_repo();
    write("top.txt", "t\n");
    git("add -A && git commit -qm base");
    for (int i = 0; i < 400; ++i) put("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", "a\nb\n", 2);
    for (const auto& [path, content, lines] : top) put(path, content, lines);
    std::this_thread::sleep_for(server::git::kSettled + std::chrono::milliseconds(300));
    return add_workspace(dir.path());
  }
};

// ---- the report ----

TEST_F(GitStatus, FolderOutsideAnyRepositoryIsReportedAsNoRepository) {
  auto id = add_workspace(dir.path());
  auto res = status(id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ahead":0,"behind":0,"files":[],"isRepo":false})");
}

TEST_F(GitStatus, UnknownWorkspaceIsNotFound) {
  auto res = status("no-such-workspace");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), Json({{"error", "Not found"}}));
}

TEST_F(GitStatus, EveryKindOfChangeWithItsLineCounts) {
  init_repo();
  write(".gitignore", "*.log\n");
  write("mod.txt", "one\ntwo\nthree\n");
  write("del.txt", "gone\n");
  write("ren.txt", "r1\nr2\nr3\nr4\n");
  write("mm.txt", "m\n");
  write("bin.dat", std::string("\0\1\2", 3));
  git("add -A && git commit -qm 'first commit'");

  write("mod.txt", "one\nTWO\nthree\nfour\n");
  fs::remove(dir / "del.txt");
  git("mv ren.txt renamed.txt");
  write("mm.txt", "m\nstaged\n");
  git("add mm.txt");
  write("mm.txt", "m\nstaged\nwork\n");
  write("added.txt", "x\ny\n");
  git("add added.txt");
  write("bin.dat", std::string("\0\3", 2));
  write("u two.txt", "a\nb");
  write("one.txt", "a\n");
  write("empty.txt", "");
  write("nul.txt", std::string("a\n\0b\n", 5));
  write("dir/deep.txt", "z");
  write("x.log", "ignored\n");

  auto id = add_workspace(dir.path());
  auto res = status(id);
  ASSERT_EQ(res.status, 200) << res.body;
  Json report = res.json();
  EXPECT_EQ(report["isRepo"], true);
  EXPECT_EQ(report["branch"], "main");
  EXPECT_FALSE(report.contains("upstream"));
  EXPECT_EQ(report["ahead"], 0);
  EXPECT_EQ(report["behind"], 0);

  Json renamed = entry("renamed.txt", "R", true, 0, 0);
  renamed["oldPath"] = "ren.txt";
  Json expected = Json::array({
      entry("added.txt", "A", true, 2, 0),
      entry("bin.dat", "M", false, 0, 0),
      entry("del.txt", "D", false, 0, 1),
      entry("dir/deep.txt", "?", false, 1, 0),
      entry("empty.txt", "?", false, 0, 0),
      entry("mm.txt", "M", true, 1, 0),
      entry("mm.txt", "M", false, 1, 0),
      entry("mod.txt", "M", false, 2, 1),
      entry("nul.txt", "?", false, 0, 0),
      entry("one.txt", "?", false, 1, 0),
      renamed,
      entry("u two.txt", "?", false, 2, 0),
  });
  EXPECT_EQ(sorted(report["files"]), expected) << report.dump(2);

  // A file changed on both sides: the index side comes first.
  auto files = report["files"];
  auto first_mm = std::find_if(files.begin(), files.end(), [](const Json& f) { return f["path"] == "mm.txt"; });
  ASSERT_NE(first_mm, files.end());
  EXPECT_EQ((*first_mm)["staged"], true);

  Json last = report["lastCommit"];
  EXPECT_EQ(last["subject"], "first commit");
  EXPECT_EQ(last["hash"].get<std::string>() + "\n", git("log -1 --format=%h"));
  EXPECT_EQ(last["at"].get<std::string>() + "\n", git("log -1 --format=%cI"));

  // The directory listing's letters: one per path, the index side first.
  auto letters = server::git::letters(report);
  EXPECT_EQ(letters["mm.txt"], "M");
  EXPECT_EQ(letters["renamed.txt"], "R");
  EXPECT_EQ(letters["one.txt"], "?");
  EXPECT_FALSE(letters.contains("x.log"));
  auto direct = server::git::status_letters(dir.path());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->report, report);
}

TEST_F(GitStatus, MergeConflictGivesTwoUnmergedEntries) {
  init_repo();
  write("c.txt", "base\n");
  git("add -A && git commit -qm base && git checkout -qb other");
  write("c.txt", "other\n");
  git("commit -qam other && git checkout -q main");
  write("c.txt", "main\n");
  git("commit -qam main && (git merge -q other >/dev/null 2>&1 || true)");

  auto id = add_workspace(dir.path());
  Json files = sorted(this->files(id));
  ASSERT_EQ(files.size(), 2u) << files.dump();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i]["path"], "c.txt");
    EXPECT_EQ(files[i]["status"], "U");
    EXPECT_EQ(files[i]["staged"], i == 0);
  }
}

TEST_F(GitStatus, BranchAheadAndBehindItsUpstream) {
  init_repo();
  write("a.txt", "0\n");
  git("add -A && git commit -qm base && git branch up && git checkout -q up");
  for (int i = 1; i <= 2; ++i) git("commit -q --allow-empty -m up" + std::to_string(i));
  git("checkout -q main");
  for (int i = 1; i <= 3; ++i) git("commit -q --allow-empty -m main" + std::to_string(i));
  git("branch -q --set-upstream-to=up main");

  auto id = add_workspace(dir.path());
  Json report = status(id).json();
  EXPECT_EQ(report["branch"], "main");
  EXPECT_EQ(report["upstream"], "up");
  EXPECT_EQ(report["ahead"], 3);
  EXPECT_EQ(report["behind"], 2);
  EXPECT_EQ(report["lastCommit"]["subject"], "main3");

  git("checkout -q --detach");
  EXPECT_EQ(status(id).json()["branch"], "(detached)");
}

TEST_F(GitStatus, RepositoryWithoutCommits) {
  init_repo();
  write("a.txt", "1\n2\n");
  git("add a.txt");
  auto id = add_workspace(dir.path());
  Json report = status(id).json();
  EXPECT_EQ(report["isRepo"], true);
  EXPECT_EQ(report["branch"], "main");
  EXPECT_FALSE(report.contains("lastCommit"));
  EXPECT_FALSE(report.contains("upstream"));
  EXPECT_EQ(report["files"], Json::array({entry("a.txt", "A", true, 2, 0)}));
}

// Many untracked files in several folders, counted in parallel, give each file the count it has
// on its own; links count what they lead to while it stays inside the workspace, whether they
// leave their own folder or are written absolute.
TEST_F(GitStatus, UntrackedFilesInFoldersAndThroughLinksCountAsOnTheirOwn) {
  init_repo();
  write("top.txt", "t\n");
  git("add -A && git commit -qm base");
  std::map<std::string, int> expected;
  for (int i = 0; i < 300; ++i) {
    std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    write(path, std::string(static_cast<std::size_t>(i % 5), '\n'));
    expected[path] = i % 5;
  }
  write("top.txt", "t\nu\nv\n");
  test::TempDir outside;
  test::write_file(outside / "o.txt", "1\n2\n");
  fs::create_symlink("../top.txt", dir / "d1/up.txt");
  fs::create_symlink(dir / "d2/f2.txt", dir / "d3/absolute.txt");
  fs::create_symlink(outside / "o.txt", dir / "d4/out.txt");
  fs::create_symlink("d5", dir / "folder-link");
  expected["d1/up.txt"] = 3;
  expected["d3/absolute.txt"] = 2;
  expected["d4/out.txt"] = 0;
  expected["folder-link"] = 0;

  expect_untracked_counts(add_workspace(dir.path()), expected);
}

// The first report of a folder in a repository that tracks little starts counting the folder's
// files while git lists them, and keeps only the counts of the files git lists: ignored files,
// another repository's files, a named pipe and names that sort around a folder's name make no
// difference to what each file counts.
TEST_F(GitStatus, FirstReportCountsOnlyWhatGitListsWhateverTheFolderHolds) {
  init_repo();
  write(".gitignore", "ignored/\n*.log\n");
  write("top.txt", "t\n");
  git("add .gitignore top.txt && git commit -qm base");
  for (int i = 0; i < 300; ++i) {
    write("ignored/i" + std::to_string(i) + ".txt", "1\n2\n3\n4\n5\n6\n7\n");
    write("d" + std::to_string(i % 3) + "/x" + std::to_string(i) + ".log", "1\n2\n3\n");
    put("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", std::string(i % 4 + 1, '\n'), i % 4 + 1);
  }
  for (const char* name : {"a.txt", "a-b", "a0", "a/b.txt", "a/c/d.txt", "a.b/e.txt", "z.txt"}) put(name, "1\n2\n", 2);
  test::init_repo(dir / "inner");
  write("inner/inside.txt", "1\n2\n");
  written["inner/"] = 0;
  ASSERT_EQ(::mkfifo((dir / "d1/pipe").c_str(), 0600), 0);
  fs::create_symlink("../a.txt", dir / "d2/link.txt");
  written["d2/link.txt"] = 2;
  expect_untracked_counts(add_workspace(dir.path()), written);
}

// Counting an untracked file's lines reads it, but leaves its access time as it was: an access
// time older than the file's change, which a read would move to now on a file system mounted with
// the usual `relatime`, stays where it was, with the batches and with each file read on its own.
TEST_F(GitStatus, CountingUntrackedFilesLeavesTheirAccessTimes) {
  init_repo();
  std::vector<std::string> paths{"top.txt", "d/small.txt", "d/large.txt"};
  write(paths[0], "a\n");
  write(paths[1], "a\nb\n");
  write(paths[2], std::string(platform::ReadBatch::kBytes * 3, '\n'));
  auto id = add_workspace(dir.path());
  auto accessed = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / path).c_str(), &st), 0) << path;
    return std::make_pair(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  };
  for (bool batches : {true, false}) {
    platform::ReadBatch::set_enabled(batches);
    const struct timespec long_ago[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    for (const auto& path : paths) ASSERT_EQ(::utimensat(AT_FDCWD, (dir / path).c_str(), long_ago, 0), 0);
    auto counted = untracked_lines(files(id));
    EXPECT_EQ(counted["d/small.txt"], 2);
    for (const auto& path : paths)
      EXPECT_EQ(accessed(path), std::make_pair(std::time_t{1000000000}, 0L)) << path << (batches ? "" : ", each on its own");
  }
  platform::ReadBatch::set_enabled(true);
}

// A report of a folder starts counting the files the folder's last report listed while git lists
// them again; what it answers is still what each file holds at the time, whether the list stayed
// the same, changed, or the files changed under the same names.
TEST_F(GitStatus, EachReportCountsWhatTheFilesHoldNow) {
  init_repo();
  write("top.txt", "t\n");
  git("add -A && git commit -qm base");
  std::map<std::string, int> expected;
  auto put = [&](const std::string& path, int lines) {
    write(path, std::string(static_cast<std::size_t>(lines), '\n'));
    expected[path] = lines;
  };
  for (int i = 0; i < 600; ++i) put("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", i % 4);
  auto id = add_workspace(dir.path());
  auto counted = [&] { return untracked_lines(files(id)); };
  EXPECT_EQ(counted(), expected);
  for (int i = 0; i < 600; i += 7) put("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", 9);
  EXPECT_EQ(counted(), expected) << "same names, new contents";
  put("d1/new.txt", 5);
  fs::remove(dir / "d0/f0.txt");
  expected.erase("d0/f0.txt");
  EXPECT_EQ(counted(), expected) << "a file added and one removed";
  fs::remove_all(dir / "d2");
  std::erase_if(expected, [](const auto& e) { return e.first.starts_with("d2/"); });
  for (int i = 1; i < 600; i += 3) put("d1/f" + std::to_string(i) + ".txt", 2);
  EXPECT_EQ(counted(), expected) << "a folder gone";
  EXPECT_EQ(counted(), expected) << "asked again";
}

// A report keeps its counts for the next one, which takes a file's count without reading it
// again only while the file is the very one counted: a file rewritten to the same size, one
// grown, one replaced by another file or by a link, a file removed and one added all give what
// they hold now, and the files left alone keep theirs.
TEST_F(GitStatus, KeptCountsGiveWayToAnyChangeOfTheirFile) {
  auto id = settled_files({{"t1.txt", "a\nb\n", 2}, {"t2.txt", "a\nb\n", 2}, {"spare.txt", "1\n2\n3\n4\n", 4}});
  auto counted = [&] { return untracked_lines(files(id)); };
  ASSERT_EQ(counted(), written) << "first report";
  EXPECT_EQ(counted(), written) << "nothing changed";

  put("d0/f0.txt", "abc\n", 1);       // same size, same file
  put("t1.txt", "abcd", 1);            // same size, at the top
  put("d1/f1.txt", "a\nb\nc\n", 3);  // grown
  fs::remove(dir / "d2/f2.txt");
  fs::create_symlink("../spare.txt", dir / "d2/f2.txt");
  written["d2/f2.txt"] = 4;
  EXPECT_EQ(counted(), written) << "changed under the same names";

  fs::rename(dir / "spare.txt", dir / "d3/f3.txt");  // another file, settled, in its place
  written.erase("spare.txt");
  written["d3/f3.txt"] = 4;
  written["d2/f2.txt"] = 0;  // its link now leads nowhere
  put("d0/new.txt", "x\n", 1);
  EXPECT_EQ(counted(), written) << "files replaced, moved and added";
  EXPECT_EQ(counted(), written) << "asked again";
}

// The first report of a folder reads its files before looking up their status; the next report
// takes such a count only for a file left alone since: a file rewritten to the same size, one
// replaced by another settled file or by a link give what they hold now.
TEST_F(GitStatus, CountsOfAFirstReportGiveWayToAnyChangeBeforeTheNext) {
  auto id = settled_files({{"t1.txt", "a\nb\n", 2}, {"spare.txt", "1\n2\n3\n4\n", 4}});
  auto counted = [&] { return untracked_lines(files(id)); };
  ASSERT_EQ(counted(), written) << "first report";

  put("d0/f0.txt", "abc\n", 1);  // same size, same file
  put("t1.txt", "abcd", 1);       // same size, at the top
  fs::rename(dir / "spare.txt", dir / "d3/f3.txt");  // another file, settled, in its place
  written.erase("spare.txt");
  written["d3/f3.txt"] = 4;
  fs::remove(dir / "d2/f2.txt");
  fs::create_symlink("../top.txt", dir / "d2/f2.txt");
  written["d2/f2.txt"] = 1;
  EXPECT_EQ(counted(), written) << "changed after the first report";
  EXPECT_EQ(counted(), written) << "asked again";
}

// The report's git commands and line counts start on the blocking pool, but a report made while
// every pool thread is busy does not wait for one: its maker does the work left.
TEST_F(GitStatus, ReportIsMadeWhileEveryPoolThreadIsBusy) {
  init_repo();
  write("a.txt", "1\n");
  git("add -A && git commit -qm base");
  write("a.txt", "1\n2\n");
  for (int i = 0; i < 200; ++i) write("u/f" + std::to_string(i) + ".txt", "x\n");

  // Blockers beyond the pool's threads start after this test has returned: they share the gate
  // by owning it, not through the test's stack.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  unsigned blockers = platform::proc::usable_cpus() * 2 + 8;  // more than the pool has threads
  for (unsigned i = 0; i < blockers; ++i) {
    asio::post(runtime::blocking_pool(), [gate] {
      std::unique_lock lock(gate->mutex);
      gate->released.wait(lock, [&] { return gate->release; });
    });
  }
  auto report = server::git::status(dir.path());
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->released.notify_all();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["lastCommit"]["subject"], "base");
  std::size_t untracked = 0;
  for (auto& f : (*report)["files"]) {
    if (f["status"] == "?") {
      ++untracked;
      EXPECT_EQ(f["added"], 1) << f["path"];
    } else {
      EXPECT_EQ(f, entry("a.txt", "M", false, 1, 0));
    }
  }
  EXPECT_EQ(untracked, 200u);
}

TEST_F(GitStatus, WorkspaceBelowTheTopOfItsRepositorySeesOnlyItsOwnFiles) {
  init_repo();
  write("out.txt", "out\n");
  write("x.txt", "x1\nx2\n");
  write("sub/in.txt", "in\n");
  write("sub/gone.txt", "gone\n");
  git("add -A && git commit -qm base");
  write("out.txt", "out\nchanged\n");
  write("other.txt", "untracked outside\n");
  write("sub/in.txt", "in\nmore\nlines\n");
  fs::remove(dir / "sub/gone.txt");
  git("mv x.txt sub/x.txt");
  write("sub/new.txt", "a\nb\n");

  auto id = add_workspace(dir / "sub");
  Json moved = entry("x.txt", "R", true, 0, 0);
  moved["oldPath"] = "../x.txt";
  Json expected = Json::array({
      entry("gone.txt", "D", false, 0, 1),
      entry("in.txt", "M", false, 2, 0),
      entry("new.txt", "?", false, 2, 0),
      moved,
  });
  EXPECT_EQ(sorted(files(id)), expected);
}

// The report's text is written straight from git's output: for every kind of repository it is
// byte for byte the compact form of the JSON report, and so is the route's answer.
TEST_F(GitStatus, ReportTextIsTheCompactFormOfTheReport) {
  auto put = [](const fs::path& root, const std::string& rel, std::string_view content) {
    fs::create_directories((root / rel).parent_path());
    test::write_file(root / rel, content);
  };
  // Each case makes a folder and answers the workspace folder within it.
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
  };
  std::vector<Case> cases{
      {"not a repository", [&](const fs::path& d) { put(d, "a.txt", "a\n"); return d; }},
      {"no commits",
       [&](const fs::path& d) {
         test::init_repo(d);
         put(d, "a.txt", "1\n2\n");
         test::sh("git add a.txt", d);
         return d;
       }},
      {"every kind of change and odd names",
       [&](const fs::path& d) {
         test::init_repo(d);
         put(d, "mod.txt", "one\ntwo\n");
         put(d, "del.txt", "gone\n");
         put(d, "ren.txt", "r1\nr2\n");
         put(d, "mm.txt", "m\n");
         put(d, "bin.dat", std::string("\0\1", 2));
         test::sh("git add -A && git commit -qm 'say \"hi\" \\ \xc3\xa9 \t tab'", d);
         put(d, "mod.txt", "one\nTWO\nthree\n");
         fs::remove(d / "del.txt");
         test::sh("git mv ren.txt 'new \"name\".txt'", d);
         put(d, "mm.txt", "m\ns\n");
         test::sh("git add mm.txt", d);
         put(d, "mm.txt", "m\ns\nw\n");
         put(d, "bin.dat", std::string("\0\2", 2));
         for (std::string name : {"quote\".txt", "back\\slash.txt", "tab\there.txt", "line\nbreak.txt",
                                  "\x01" "ctl.txt", "\xc3\xa9t\xc3\xa9.txt", "del\x7f.txt", "bad\xff\xfe.txt",
                                  "u two.txt", "dir/deep \xe2\x82\xac.txt", "nul.txt"})
           put(d, name, name == "nul.txt" ? std::string("a\n\0", 3) : std::string("x\ny"));
         return d;
       }},
      {"merge conflict",
       [&](const fs::path& d) {
         test::init_repo(d);
         put(d, "c.txt", "base\n");
         test::sh("git add -A && git commit -qm base && git checkout -qb other", d);
         put(d, "c.txt", "other\n");
         test::sh("git commit -qam other && git checkout -q main", d);
         put(d, "c.txt", "main\n");
         test::sh("git commit -qam main && (git merge -q other >/dev/null 2>&1 || true)", d);
         return d;
       }},
      {"upstream ahead and behind",
       [&](const fs::path& d) {
         test::init_repo(d);
         test::sh("git commit -q --allow-empty -m base && git branch 'up-\xc3\xbc' && git checkout -q 'up-\xc3\xbc'", d);
         test::sh("git commit -q --allow-empty -m up1 && git checkout -q main", d);
         test::sh("git commit -q --allow-empty -m m1 && git commit -q --allow-empty -m m2", d);
         test::sh("git branch -q --set-upstream-to='up-\xc3\xbc' main", d);
         return d;
       }},
      {"detached head",
       [&](const fs::path& d) {
         test::init_repo(d);
         put(d, "a.txt", "a\n");
         test::sh("git add -A && git commit -qm base && git checkout -q --detach", d);
         put(d, "a.txt", "b\n");
         return d;
       }},
      {"workspace below the top",
       [&](const fs::path& d) {
         test::init_repo(d);
         put(d, "x.txt", "x\n");
         put(d, "sub/in.txt", "in\n");
         test::sh("git add -A && git commit -qm base && git mv x.txt sub/x.txt", d);
         put(d, "sub/in.txt", "in\nmore\n");
         put(d, "sub/new.txt", "n\n");
         put(d, "out.txt", "outside\n");
         return d / "sub";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder("corvelane-git-text");
    fs::path root = c.make(folder.path());
    auto report = server::git::status(root);
    auto text = server::git::status_text(root);
    ASSERT_TRUE(report && text);
    EXPECT_FALSE((*report)["files"].empty() && c.name == "every kind of change and odd names");
    std::string expected = server::compact(*report);
    EXPECT_EQ(*text, expected);
    auto answer = status(add_workspace(root));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, expected);
  }
}

TEST_F(GitStatus, ReadingTheStatusAnnouncesNothing) {
  init_repo();
  write("a.txt", "a\n");
  auto id = add_workspace(dir.path());
  auto rx = listen();
  EXPECT_EQ(status(id).status, 200);
  EXPECT_EQ(changes(rx, id), 0);
}

TEST_F(GitStatus, GitMissingFromPathAnswersFileNotFound) {
  auto id = add_workspace(dir.path());
  test::ScopedEnv path("PATH", (dir / "nothing-here").string());
  auto res = status(id);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), Json({{"error", "File not found"}}));
}

// ---- the parsers ----

TEST_F(GitStatus, ParsesPorcelainRecords) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    Json expected;  // the members of the report that the case checks
  };
  Json r = entry("new name", "R", true, 0, 0);
  r["oldPath"] = "old name";
  Json c = entry("copy", "R", true, 0, 0);
  c["oldPath"] = "orig";
  const Case cases[] = {
      {"# branch.oid abc\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -2\0"s,
       {{"branch", "main"}, {"upstream", "origin/main"}, {"ahead", 3}, {"behind", 2}, {"files", Json::array()}}},
      {"# branch.ab +x -2\0"s, {{"ahead", 0}, {"behind", 2}}},
      {"# branch.ab \t+4\xe2\x80\x83\xc2\xa0-5 \0"s, {{"ahead", 4}, {"behind", 5}}},
      {"# branch.ab ++7\0"s, {{"ahead", 7}, {"behind", 0}}},
      {"# branch.ab +99999999999999999999 -1\0"s, {{"ahead", 0}, {"behind", 1}}},
      {"# branch.head (detached)\0"s, {{"branch", "(detached)"}}},
      {"1 .M N... 100644 100644 100644 h1 h2 a file with spaces.txt\0"s,
       {{"files", {entry("a file with spaces.txt", "M", false, 0, 0)}}}},
      {"2 R. N... 100644 100644 100644 h1 h2 R100 new name\0old name\0"s, {{"files", {r}}}},
      {"2 C. N... 100644 100644 100644 h1 h2 C75 copy\0orig\0"s, {{"files", {c}}}},
      {"2 R. N... 100644 100644 100644 h1 h2 R100 last"s, {{"files", {entry("last", "R", true, 0, 0)}}}},
      {"1 T. N... 100644 120000 120000 h1 h2 link\0"s, {{"files", {entry("link", "M", true, 0, 0)}}}},
      {"1 AD N... 000000 100644 000000 h1 h2 f\0"s,
       {{"files", {entry("f", "A", true, 0, 0), entry("f", "D", false, 0, 0)}}}},
      {"u UU N... 100644 100644 100644 100644 h1 h2 h3 c.txt\0"s,
       {{"files", {entry("c.txt", "U", true, 0, 0), entry("c.txt", "U", false, 0, 0)}}}},
      {"1 .M too short\0"s, {{"files", Json::array()}}},
      {"? dir/new file.txt\0\0! ignored.log\0"s, {{"files", {entry("dir/new file.txt", "?", false, 0, 0)}}}},
      {"? bad\xff.txt\0"s, {{"files", {entry("bad\xef\xbf\xbd.txt", "?", false, 0, 0)}}}},
      // Records keep their order, untracked ones among the others included.
      {"1 .M N... 100644 100644 100644 h1 h2 a\0? u1\0? u2\0"
       "1 M. N... 100644 100644 100644 h1 h2 b\0? u3\0"s,
       {{"files",
         {entry("a", "M", false, 0, 0), entry("u1", "?", false, 0, 0), entry("u2", "?", false, 0, 0),
          entry("b", "M", true, 0, 0), entry("u3", "?", false, 0, 0)}}}},
  };
  for (const auto& test_case : cases) {
    Json report = server::git::parse_status(test_case.bytes);
    EXPECT_EQ(report["isRepo"], true);
    for (auto& [key, value] : test_case.expected.items())
      EXPECT_EQ(report[key], value) << key << " of " << Json(text::lossy_utf8(test_case.bytes)).dump();
  }
}

TEST_F(GitStatus, ParsesNumstatRecords) {
  using namespace std::string_literals;
  auto counts = server::git::numstat("3\t1\ta.txt\0-\t-\tbin.dat\0"s
                             "0\t0\t\0old name\0new name\0"s
                             "1\t1\tx\0"s
                             "2\t5\tx\0"s
                             "5\t3\0"s
                             "7\t0\tpath\twith tab\0"s);
  server::git::LineCounts expected{{"a.txt", {3, 1}}, {"bin.dat", {0, 0}}, {"new name", {0, 0}}, {"x", {2, 5}},
                           {"path\twith tab", {7, 0}}};
  EXPECT_EQ(counts, expected);
}

TEST_F(GitStatus, CountsLinesOfUntrackedFiles) {
  using namespace std::string_literals;
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"a\nb", 2}, {"a\n", 1}, {"", 0}, {"a\n\0b\n"s, 0}, {"\n\n\n", 3}, {std::string(20000, 'x') + "\n" + "y", 2},
      // Longer than one read.
      {std::string(700000, '\n'), 700000}, {std::string(700000, '\n') + "z", 700001},
      {std::string(700000, 'a') + std::string(1, '\0'), 0},
  };
  for (const auto& [content, lines] : cases) {
    test::write_file(dir / "f.txt", content);
    EXPECT_EQ(server::git::count_lines(dir.path(), "f.txt"), lines) << Json(text::lossy_utf8(content)).dump();
  }
  // A NUL byte far into the file still makes it binary.
  test::write_file(dir / "late.bin", std::string(10000, 'a') + "\n" + std::string(1, '\0'));
  EXPECT_EQ(server::git::count_lines(dir.path(), "late.bin"), 0u);
  EXPECT_EQ(server::git::count_lines(dir.path(), "missing.txt"), 0u);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(server::git::count_lines(dir.path(), "folder"), 0u);
  test::TempDir outside;
  test::write_file(outside / "o.txt", "1\n2\n");
  fs::create_symlink(outside / "o.txt", dir / "link.txt");
  EXPECT_EQ(server::git::count_lines(dir.path(), "link.txt"), 0u);
  // A link that stays inside counts the file it leads to, written relative or absolute.
  test::write_file(dir / "in.txt", "1\n2\n3\n");
  fs::create_symlink("in.txt", dir / "relative.txt");
  fs::create_symlink(dir / "in.txt", dir / "absolute.txt");
  EXPECT_EQ(server::git::count_lines(dir.path(), "relative.txt"), 3u);
  EXPECT_EQ(server::git::count_lines(dir.path(), "absolute.txt"), 3u);
}

// A report reads small files together and larger ones on their own: around the size where one
// gives way to the other, and in a folder or at the top, a report counts each file as it counts
// on its own.
TEST_F(GitStatus, UntrackedFilesOfEverySizeCountInAReportAsOnTheirOwn) {
  using namespace std::string_literals;
  const std::size_t k = platform::ReadBatch::kBytes;
  const std::pair<std::string, int> cases[] = {
      {"a\nb", 2},
      {"", 0},
      {"a\n\0b\n"s, 0},
      {std::string(k - 1, '\n'), static_cast<int>(k - 1)},
      {std::string(k, '\n'), static_cast<int>(k)},
      {std::string(k + 1, '\n'), static_cast<int>(k + 1)},
      {std::string(k, 'x'), 1},
      {std::string(k - 1, 'x') + "\n", 1},
      {std::string(k, 'x') + "\ny", 2},
      {std::string(k, 'a') + std::string(1, '\0'), 0},
      {std::string(700000, '\n') + "z", 700001},
  };
  init_repo();
  write("top.txt", "t\n");
  git("add -A && git commit -qm base");
  std::map<std::string, int> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::string path : {"d/f" + std::to_string(i), "t" + std::to_string(i)}) {
      test::write_file(dir / path, cases[i].first);
      expected[path] = cases[i].second;
    }
  }
  expect_untracked_counts(add_workspace(dir.path()), expected);
}

// ---- the diff of one file ----

class DiffRepo : public test::GitFixture {
 protected:
  std::string id;
  void SetUp() override {
    init_repo();
    write("a.txt", "one\ntwo\n");
    write("same.txt", "same\n");
    write("*.md", "star\n");
    write("b.md", "bee\n");
    write("src/x.c", "x\n");
    write("src/y.c", "y\n");
    git("add -A && git commit -qm base");
    id = add_workspace(dir.path());
  }
  test::HttpResponse diff(const std::string& query) { return client.get("/workspaces/" + id + "/git/diff?" + query); }
  std::string text_of(const std::string& query) {
    auto res = diff(query);
    EXPECT_EQ(res.status, 200) << query << ": " << res.body;
    return res.json().value("diff", "<none>");
  }
};

using GitDiff = DiffRepo;

TEST_F(GitDiff, TrackedFileWorkingTreeAndIndexSides) {
  EXPECT_EQ(text_of("path=same.txt"), "");

  write("a.txt", "one\ntwo\nthree\n");
  std::string work = text_of("path=a.txt");
  EXPECT_NE(work.find("diff --git a/a.txt b/a.txt"), std::string::npos) << work;
  EXPECT_NE(work.find("\n+three\n"), std::string::npos) << work;
  EXPECT_EQ(text_of("path=a.txt&staged=1"), "");
  // Any value but 1 asks for the working-tree side.
  EXPECT_EQ(text_of("path=a.txt&staged=2"), work);

  git("add a.txt");
  EXPECT_EQ(text_of("path=a.txt"), "");
  EXPECT_EQ(text_of("path=a.txt&staged=1"), work);
}

TEST_F(GitDiff, UntrackedFileIsShownAsEntirelyNew) {
  write("new.txt", "first\nsecond\n");
  std::string d = text_of("path=new.txt");
  EXPECT_NE(d.find("--- /dev/null"), std::string::npos) << d;
  EXPECT_NE(d.find("+first\n+second\n"), std::string::npos) << d;
  EXPECT_EQ(text_of("path=new.txt&staged=1"), "");
}

TEST_F(GitDiff, PathIsLiteralAndFoldersGiveAllTheirFiles) {
  write("*.md", "star\nchanged\n");
  write("b.md", "bee\nchanged\n");
  std::string star = text_of("path=%2A.md");
  EXPECT_NE(star.find("a/*.md"), std::string::npos) << star;
  EXPECT_EQ(star.find("b.md"), std::string::npos) << star;

  write("src/x.c", "x\n1\n");
  write("src/y.c", "y\n2\n");
  std::string folder = text_of("path=src");
  EXPECT_NE(folder.find("a/src/x.c"), std::string::npos) << folder;
  EXPECT_NE(folder.find("a/src/y.c"), std::string::npos) << folder;
}

TEST_F(GitDiff, RefusedQueriesAndPaths) {
  // Untracked paths git would read without end (a named pipe) or cannot compare (a folder).
  test::sh("mkfifo pipe && mkdir -p newdir", dir.path());
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "Missing path"},
      {"path=", 400, "Missing path"},
      {"staged=1", 400, "Missing path"},
      {"path=a.txt&staged=256", 400, "Bad Request"},
      {"path=a.txt&staged=x", 400, "Bad Request"},
      {"path=a.txt&path=b.md", 400, "Bad Request"},
      {"path=../a.txt", 400, "Path must stay inside the workspace and outside .git"},
      {"path=.git/config", 400, "Path must stay inside the workspace and outside .git"},
      {"path=%2Fetc%2Fpasswd", 400, "Path must stay inside the workspace and outside .git"},
      {"path=pipe", 400, "Not a regular file"},
      {"path=newdir", 400, "Not a regular file"},
  };
  for (const auto& c : cases) {
    auto res = diff(c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.query;
    EXPECT_EQ(res.json(), Json({{"error", c.error}})) << c.query;
  }
  auto res = client.get("/workspaces/nope/git/diff?path=a.txt");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), Json({{"error", "Not found"}}));
}

TEST_F(GitDiff, HugeDiffIsCutAtOneMebibyteWithAMarker) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " é\n";
  write("a.txt", big);
  std::string d = text_of("path=a.txt");
  ASSERT_LE(d.size(), kDiffLimit);
  ASSERT_GT(d.size(), kDiffCut - 8);
  EXPECT_TRUE(d.ends_with("\n[diff truncated]\n"));
  EXPECT_TRUE(d.starts_with("diff --git a/a.txt b/a.txt"));
  EXPECT_TRUE(text::valid_utf8(d));
}

TEST_F(GitDiff, ReadingADiffAnnouncesNothing) {
  write("a.txt", "changed\n");
  auto rx = listen();
  EXPECT_EQ(diff("path=a.txt").status, 200);
  EXPECT_EQ(changes(rx, id), 0);
}

TEST_F(GitDiff, WorkspaceBelowTheTopOfItsRepository) {
  write("sub/a.txt", "a\n");
  git("add -A && git commit -qm base");
  write("sub/a.txt", "a\nb\n");
  write("sub/new.txt", "n\n");
  auto sub = add_workspace(dir / "sub");
  auto res = client.get("/workspaces/" + sub + "/git/diff?path=a.txt");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.json()["diff"].get<std::string>().find("+b\n"), std::string::npos) << res.body;
  res = client.get("/workspaces/" + sub + "/git/diff?path=new.txt");
  EXPECT_NE(res.json()["diff"].get<std::string>().find("+n\n"), std::string::npos) << res.body;
}

TEST_F(GitDiff, BoundedOutputLimits) {
  // A blob printed by `cat-file` gives output of an exact size.
  auto blob = [&](const std::string& content) {
    write("blob", content);
    std::string object = git("hash-object -w blob");
    object.pop_back();
    return object;
  };
  std::string exact(kDiffLimit, 'a');
  auto whole = server::git::bounded_diff(dir.path(), {"cat-file", "-p", blob(exact)});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, exact);

  auto over = server::git::bounded_diff(dir.path(), {"cat-file", "-p", blob(exact + "a")});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(*over, std::string(kDiffCut, 'a') + "\n[diff truncated]\n");

  // The cut never splits a character: "x" then two-byte characters put byte 1,048,558 inside one.
  std::string wide = "x";
  while (wide.size() < 2 * kDiffLimit) wide += "é";
  auto cut = server::git::bounded_diff(dir.path(), {"cat-file", "-p", blob(wide)});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, wide.substr(0, kDiffCut - 1) + "\n[diff truncated]\n");

  // Replacement characters can make a short output too long once decoded.
  std::string invalid(kDiffLimit / 2, '\xff');
  auto grown = server::git::bounded_diff(dir.path(), {"cat-file", "-p", blob(invalid)});
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(grown->ends_with("\n[diff truncated]\n"));
  EXPECT_LE(grown->size(), kDiffLimit);

  auto failed = server::git::bounded_diff(dir.path(), {"cat-file", "-p", "0000000000000000000000000000000000000001"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 400);
  EXPECT_EQ(failed.error().message, "Cannot produce diff");
}

}  // namespace
