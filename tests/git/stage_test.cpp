// Staging, unstaging, discarding and committing, against real repositories.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "git/fixture.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;

// The Trash of these tests lives in a folder of the test process. GLib reads the home and data
// folders once per process, so they are fixed here before anything else asks for them.
const fs::path& trash_home() {
  // Function-local statics are initialised in order on the first call, so the folder exists by the
  // time the block below reads its path. Later calls only return that path.
  static test::TempDir dir("corvelane-trash-home");
  // Runs once per process. The two ScopedEnv objects end with the lambda, so both GLib calls must
  // come before its return, while the variables still name the test folder; GLib then keeps those
  // answers.
  static bool primed = [] {
    test::ScopedEnv home("HOME", dir.path().string());
    test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    g_get_home_dir();
    g_get_user_data_dir();
    return true;
  }();
  (void)primed;
  return dir.path();
}

// Where the Trash keeps a trashed file of that name.
fs::path trashed(const std::string& name) { return fs::path(g_get_user_data_dir()) / "Trash" / "files" / name; }

// Does its work as a base class: constructing it fixes the Trash folders before any member or
// later base of the test exists.
struct TrashHome {
  TrashHome() { trash_home(); }
};

// One element of the report's `files`, as the tests expect it. Json equality covers the whole
// object, so an element with an additional member such as `oldPath` does not match.
Json entry(const std::string& path, const std::string& status, bool staged, int added, int removed) {
  return Json{{"added", added}, {"path", path}, {"removed", removed}, {"staged", staged}, {"status", status}};
}

// C++ constructs bases in the order they are listed, so TrashHome has to stay first: the Trash is
// then fixed before the GitFixture part is constructed.
class StageRepo : private TrashHome, public test::GitFixture {
 protected:
  std::string id;
  // Leaves a repository with one commit and no pending change. The ignore file is part of that
  // commit, so it does not turn up as untracked in the reports the tests compare.
  void SetUp() override {
    init_repo();
    write(".gitignore", "*.log\n");
    write("a.txt", "a\n");
    write("b.txt", "b\n");
    write("dir/t.txt", "t\n");
    git("add -A && git commit -qm base");
    id = add_workspace(dir.path());
  }
  // An empty `workspace` stands for the one made in SetUp; tests with a second repository or an
  // unknown id pass their own.
  test::HttpResponse post(const std::string& route, const Json& body, const std::string& workspace = {}) {
    return client.post("/workspaces/" + (workspace.empty() ? id : workspace) + "/git/" + route, body);
  }
  void expect_done(const test::HttpResponse& res) {
    EXPECT_EQ(res.status, 204) << res.body;
    EXPECT_EQ(res.body, "");
  }
  // Compares the whole body, so a refusal must carry the message and no other member.
  void expect_error(const test::HttpResponse& res, int status, const std::string& message) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.json(), Json({{"error", message}})) << res.body;
  }
};

using GitStage = StageRepo;
using GitCommit = StageRepo;

// ---- stage and unstage ----

TEST_F(GitStage, StageMovesWorkingTreeChangesIntoTheIndex) {
  write("a.txt", "A\n");
  write("new.txt", "1\n2\n");
  // Listening starts before the request, so its announcement falls within what is counted. The
  // count expected below is 1 for two paths: a request announces once, not once per path.
  auto rx = listen();
  expect_done(post("stage", {{"paths", {"a.txt", "new.txt"}}}));
  EXPECT_EQ(changes(rx, id), 1);
  EXPECT_EQ(files(id), Json::array({entry("a.txt", "M", true, 1, 1), entry("new.txt", "A", true, 2, 0)}));
}

TEST_F(GitStage, StageOfAPathGitDoesNotKnowFailsWithGitsMessage) {
  auto rx = listen();
  auto res = post("stage", {{"paths", {"nope.txt"}}});
  EXPECT_EQ(res.status, 400);
  // Only the start is compared, because git's message goes on after these words.
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("Git: fatal: pathspec 'nope.txt' did not match"))
      << res.body;
  EXPECT_EQ(changes(rx, id), 0);
}

TEST_F(GitStage, PathsAreTakenLiterally) {
  write("*.txt", "star\n");
  expect_done(post("stage", {{"paths", {"*.txt"}}}));
  write("a.txt", "changed\n");
  auto staged = git("diff --cached --name-only");
  EXPECT_EQ(staged, "*.txt\n");
}

TEST_F(GitStage, RefusedBodiesChangeNothingAndAnnounceNothing) {
  write("a.txt", "A\n");
  const std::string long_path(4097, 'p');
  // One more than the 1000 paths that AThousandPathsAreAccepted sends with success. The entries
  // repeat a valid path, so only their number can be the reason for the refusal.
  Json thousand_and_one = Json::array();
  for (int i = 0; i < 1001; ++i) thousand_and_one.push_back("a.txt");
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Lists that begin with the valid a.txt check that one bad path refuses the whole request, with
  // a.txt left untouched. The body with both an empty list and `other` fixes the precedence: the
  // unknown field is reported, not the invalid paths.
  const Case cases[] = {
      {Json::object(), 400, "Invalid paths"},
      {{{"paths", Json::array()}}, 400, "Invalid paths"},
      {{{"paths", "a.txt"}}, 400, "Invalid paths"},
      {{{"paths", thousand_and_one}}, 400, "Invalid paths"},
      {{{"paths", {""}}}, 400, "Invalid path"},
      {{{"paths", {1}}}, 400, "Invalid path"},
      {{{"paths", {"a.txt", long_path}}}, 400, "Invalid path"},
      {{{"paths", Json::array()}, {"other", 1}}, 400, "Unknown field"},
      {{{"paths", {"a.txt", "../x"}}}, 400, "Path must stay inside the workspace and outside .git"},
      {{{"paths", {".git/config"}}}, 400, "Path must stay inside the workspace and outside .git"},
      {{{"paths", {"/etc/passwd"}}}, 400, "Path must stay inside the workspace and outside .git"},
  };
  // One listener spans all three routes, so the zero expected after the loops covers each refused
  // request.
  auto rx = listen();
  for (const char* route : {"stage", "unstage", "discard"}) {
    for (const auto& c : cases) {
      // The trace is cut to 80 characters because some bodies hold a thousand paths or a path of
      // 4097 characters.
      SCOPED_TRACE(std::string(route) + " " + c.body.dump().substr(0, 80));
      expect_error(post(route, c.body), c.status, c.error);
    }
    expect_error(post(route, {{"paths", {"a.txt"}}}, "no-such-workspace"), 404, "Not found");
    // Sent through the client directly, since `post` takes a Json value and so cannot express
    // malformed text.
    auto raw = client.request("POST", "/workspaces/" + id + "/git/" + route, "{not json",
                              {{"Content-Type", "application/json"}});
    expect_error(raw, 400, "Expected a valid JSON body");
  }
  EXPECT_EQ(changes(rx, id), 0);
  // An empty index shows that no stage took effect, and a.txt still holding its edit shows that no
  // discard did: a discard would have brought back "a\n".
  EXPECT_EQ(git("diff --cached --name-only"), "");
  EXPECT_EQ(test::read_file(dir / "a.txt"), "A\n");
}

TEST_F(GitStage, AThousandPathsAreAccepted) {
  write("a.txt", "A\n");
  Json paths = Json::array();
  // Even positions hold "./a.txt" and odd ones "a.txt", so the longest accepted list also covers
  // duplicates and two spellings of one file. The index must end up with a single changed entry.
  for (int i = 0; i < 1000; ++i) paths.push_back(i % 2 ? "a.txt" : "./a.txt");
  expect_done(post("stage", {{"paths", paths}}));
  EXPECT_EQ(git("diff --cached --name-only"), "a.txt\n");
}

TEST_F(GitStage, UnstageKeepsTheChangeInTheWorkingTree) {
  write("a.txt", "A\n");
  // The index is prepared with git itself, before listening starts, so the one announcement
  // counted below belongs to the unstage request.
  git("add a.txt");
  auto rx = listen();
  expect_done(post("unstage", {{"paths", {"a.txt"}}}));
  EXPECT_EQ(changes(rx, id), 1);
  EXPECT_EQ(files(id), Json::array({entry("a.txt", "M", false, 1, 1)}));
  EXPECT_EQ(test::read_file(dir / "a.txt"), "A\n");
}

// There is no HEAD to reset the index to, so the entry has to leave the index altogether and the
// file becomes untracked. The second path exists neither in the index nor on disk and is still
// accepted, unlike an unknown path given to `stage`.
TEST_F(GitStage, UnstageInARepositoryWithoutCommitsEmptiesTheIndexOnly) {
  test::TempDir fresh("corvelane-git-fresh");
  init_repo(fresh.path());
  test::write_file(fresh / "new.txt", "n\n");
  git("add new.txt", fresh.path());
  auto ws = add_workspace(fresh.path());
  auto rx = listen();
  expect_done(post("unstage", {{"paths", {"new.txt", "never-staged.txt"}}}, ws));
  EXPECT_EQ(changes(rx, ws), 1);
  EXPECT_EQ(files(ws), Json::array({entry("new.txt", "?", false, 1, 0)}));
  EXPECT_EQ(test::read_file(fresh / "new.txt"), "n\n");
}

// ---- discard ----

TEST_F(GitStage, DiscardRestoresTrackedFilesAndTrashesUntrackedOnes) {
  // Gives a.txt three contents: "a" in HEAD, "A" in the index and "AA" on disk. Without
  // `keepStaged` the discard goes back to HEAD, so both later layers vanish and the report is
  // empty.
  write("a.txt", "A\n");
  git("add a.txt");
  write("a.txt", "AA\n");
  write("u.txt", "untracked\n");
  auto rx = listen();
  expect_done(post("discard", {{"paths", {"a.txt", "u.txt"}}}));
  EXPECT_EQ(changes(rx, id), 1);
  EXPECT_EQ(test::read_file(dir / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(dir / "u.txt"));
  // ASSERT ends the test here if the file is missing, before its contents are read.
  ASSERT_TRUE(fs::exists(trashed("u.txt")));
  EXPECT_EQ(test::read_file(trashed("u.txt")), "untracked\n");
  EXPECT_EQ(files(id), Json::array());
}

// One folder path covers three kinds of file: the tracked one is restored, the untracked one is
// trashed under its bare name without the folder, and the one matching `*.log` stays.
TEST_F(GitStage, DiscardOfAFolderLeavesIgnoredFilesAlone) {
  write("dir/t.txt", "changed\n");
  write("dir/fresh-in-folder.txt", "f\n");
  write("dir/keep.log", "log\n");
  expect_done(post("discard", {{"paths", {"dir"}}}));
  EXPECT_EQ(test::read_file(dir / "dir/t.txt"), "t\n");
  EXPECT_FALSE(fs::exists(dir / "dir/fresh-in-folder.txt"));
  EXPECT_TRUE(fs::exists(trashed("fresh-in-folder.txt")));
  EXPECT_EQ(test::read_file(dir / "dir/keep.log"), "log\n");
}

TEST_F(GitStage, DiscardOfAFileStagedAsNewRemovesItWithoutTheTrash) {
  write("staged-new.txt", "s\n");
  git("add staged-new.txt");
  expect_done(post("discard", {{"paths", {"staged-new.txt"}}}));
  EXPECT_FALSE(fs::exists(dir / "staged-new.txt"));
  // The Trash is shared by the tests of one process, so this check holds only while no other test
  // trashes a file of this name.
  EXPECT_FALSE(fs::exists(trashed("staged-new.txt")));
  EXPECT_EQ(git("ls-files staged-new.txt"), "");
}

// Restoring a tracked path needs a commit to restore from, so that request fails and leaves the
// file in place. Trashing an untracked file needs none, so the second request succeeds in the same
// repository.
TEST_F(GitStage, DiscardWithoutCommitsFailsForTrackedPathsOnly) {
  test::TempDir fresh("corvelane-git-fresh");
  init_repo(fresh.path());
  test::write_file(fresh / "tracked.txt", "t\n");
  git("add tracked.txt", fresh.path());
  test::write_file(fresh / "loose.txt", "l\n");
  auto ws = add_workspace(fresh.path());
  auto rx = listen();
  auto res = post("discard", {{"paths", {"tracked.txt"}}}, ws);
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("Git: ")) << res.body;
  EXPECT_EQ(changes(rx, ws), 0);
  EXPECT_TRUE(fs::exists(fresh / "tracked.txt"));

  expect_done(post("discard", {{"paths", {"loose.txt"}}}, ws));
  EXPECT_EQ(changes(rx, ws), 1);
  EXPECT_FALSE(fs::exists(fresh / "loose.txt"));
  EXPECT_TRUE(fs::exists(trashed("loose.txt")));
}

// With `keepStaged` the index is the source instead of HEAD: a.txt goes from "AA" to the staged
// "A", and staged-new.txt from "s changed" to "s" rather than being removed. Untracked files are
// trashed as before, and only the staged side remains in the report.
TEST_F(GitStage, DiscardKeepingStagedSetsTheWorkingTreeBackToTheIndex) {
  write("a.txt", "A\n");
  git("add a.txt");
  write("a.txt", "AA\n");
  write("staged-new.txt", "s\n");
  git("add staged-new.txt");
  write("staged-new.txt", "s changed\n");
  write("u.txt", "untracked\n");
  auto rx = listen();
  expect_done(post("discard", {{"paths", {"a.txt", "staged-new.txt", "u.txt"}}, {"keepStaged", true}}));
  EXPECT_EQ(changes(rx, id), 1);
  EXPECT_EQ(test::read_file(dir / "a.txt"), "A\n");
  EXPECT_EQ(test::read_file(dir / "staged-new.txt"), "s\n");
  EXPECT_FALSE(fs::exists(trashed("staged-new.txt")));
  EXPECT_FALSE(fs::exists(dir / "u.txt"));
  EXPECT_EQ(test::read_file(trashed("u.txt")), "untracked\n");
  EXPECT_EQ(files(id), Json::array({entry("a.txt", "M", true, 1, 1), entry("staged-new.txt", "A", true, 1, 0)}));
}

// Restoring from the index needs no HEAD, so a tracked path that a plain discard refuses here is
// accepted.
TEST_F(GitStage, DiscardKeepingStagedWorksWithoutCommits) {
  test::TempDir fresh("corvelane-git-fresh");
  init_repo(fresh.path());
  test::write_file(fresh / "tracked.txt", "t\n");
  git("add tracked.txt", fresh.path());
  test::write_file(fresh / "tracked.txt", "t changed\n");
  auto ws = add_workspace(fresh.path());
  auto rx = listen();
  expect_done(post("discard", {{"paths", {"tracked.txt"}}, {"keepStaged", true}}, ws));
  EXPECT_EQ(changes(rx, ws), 1);
  EXPECT_EQ(test::read_file(fresh / "tracked.txt"), "t\n");
  EXPECT_EQ(files(ws), Json::array({entry("tracked.txt", "A", true, 1, 0)}));
}

// An explicit false gives the same result as leaving the field out: the staged "A" is dropped too.
TEST_F(GitStage, DiscardWithKeepStagedFalseRestoresTheLastCommit) {
  write("a.txt", "A\n");
  git("add a.txt");
  write("a.txt", "AA\n");
  expect_done(post("discard", {{"paths", {"a.txt"}}, {"keepStaged", false}}));
  EXPECT_EQ(test::read_file(dir / "a.txt"), "a\n");
  EXPECT_EQ(files(id), Json::array());
}

TEST_F(GitStage, KeepStagedIsABooleanOfDiscardOnly) {
  write("a.txt", "A\n");
  auto rx = listen();
  // There is no conversion: 1 does not count as true, and null is refused rather than taken as an
  // absent field.
  for (const Json& flag : {Json("yes"), Json(1), Json(nullptr)})
    expect_error(post("discard", {{"paths", {"a.txt"}}, {"keepStaged", flag}}), 400, "Invalid keepStaged");
  for (const char* route : {"stage", "unstage"})
    expect_error(post(route, {{"paths", {"a.txt"}}, {"keepStaged", true}}), 400, "Unknown field");
  EXPECT_EQ(changes(rx, id), 0);
  EXPECT_EQ(test::read_file(dir / "a.txt"), "A\n");
  EXPECT_EQ(git("diff --cached --name-only"), "");
}

// Paths in requests and reports are relative to the workspace folder, so "." means `sub`, not the
// top of the repository. The `git` helper runs at the top, which is why its output has the `sub/`
// prefix and the report's names do not.
TEST_F(GitStage, WorkspaceBelowTheTopOfItsRepositoryActsOnItsOwnFiles) {
  write("sub/in.txt", "in\n");
  git("add -A && git commit -qm sub");
  write("a.txt", "outside change\n");
  write("other.txt", "outside untracked\n");
  write("sub/in.txt", "inside change\n");
  write("sub/sub-new.txt", "inside untracked\n");
  auto sub = add_workspace(dir / "sub");

  expect_done(post("stage", {{"paths", {"."}}}, sub));
  EXPECT_EQ(git("diff --cached --name-only"), "sub/in.txt\nsub/sub-new.txt\n");
  expect_done(post("unstage", {{"paths", {"."}}}, sub));
  EXPECT_EQ(git("diff --cached --name-only"), "");

  Json before = files(sub);
  EXPECT_EQ(before, Json::array({entry("in.txt", "M", false, 1, 1), entry("sub-new.txt", "?", false, 1, 0)}));
  expect_done(post("discard", {{"paths", {"."}}}, sub));
  EXPECT_EQ(test::read_file(dir / "sub/in.txt"), "in\n");
  EXPECT_FALSE(fs::exists(dir / "sub/sub-new.txt"));
  EXPECT_TRUE(fs::exists(trashed("sub-new.txt")));
  // The changes outside `sub`, one tracked and one untracked, must survive a discard of everything
  // in the workspace.
  EXPECT_EQ(test::read_file(dir / "a.txt"), "outside change\n");
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
  EXPECT_EQ(files(sub), Json::array());
}

TEST_F(GitStage, StatusIsAnsweredWhileTheWriteLockIsHeld) {
  // `held` keeps the lock until the test ends, so a status or diff request that needed it could
  // not obtain it.
  auto held = state().write_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(status(id).status, 200);
  EXPECT_EQ(client.get("/workspaces/" + id + "/git/diff?path=a.txt").status, 200);
}

// ---- commit ----

TEST_F(GitCommit, CommitsWhatIsStagedWithTheMessageAsSent) {
  write("a.txt", "A\n");
  write("b.txt", "B\n");
  // b.txt is changed but not staged; it must stay out of the commit and remain in the report
  // afterwards.
  git("add a.txt");
  auto rx = listen();
  // The two leading spaces are deliberate: they must come through untrimmed in git's log and in
  // the report's `lastCommit`.
  expect_done(post("commit", {{"message", "  Tidy up"}}));
  EXPECT_EQ(changes(rx, id), 1);
  EXPECT_EQ(git("log -1 --format=%s"), "  Tidy up\n");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "a.txt\n");
  EXPECT_EQ(files(id), Json::array({entry("b.txt", "M", false, 1, 1)}));
  EXPECT_EQ(status(id).json()["lastCommit"]["subject"], "  Tidy up");
}

TEST_F(GitCommit, NothingStagedIsRefused) {
  write("a.txt", "A\n");
  std::string head = git("rev-parse HEAD");
  auto rx = listen();
  expect_error(post("commit", {{"message", "Nothing here"}}), 400, "Nothing staged to commit.");
  EXPECT_EQ(changes(rx, id), 0);
  EXPECT_EQ(git("rev-parse HEAD"), head);
}

TEST_F(GitCommit, RefusedBodies) {
  git("add -A");
  write("a.txt", "A\n");
  // Something has to be staged, or a refusal could come from the empty index instead of the body.
  git("add a.txt");
  struct Case {
    Json body;
    std::string error;
  };
  // The NUL case passes its length, 3, because a plain literal would end at the NUL and arrive as
  // a valid "a".
  const Case cases[] = {
      {Json::object(), "Invalid message"},
      {{{"message", "   \n\t"}}, "Invalid message"},
      {{{"message", 5}}, "Invalid message"},
      {{{"message", std::string(65537, 'm')}}, "Invalid message"},
      {{{"message", std::string("a\0b", 3)}}, "Invalid message"},
      {{{"message", "ok"}, {"paths", {"a.txt"}}}, "Unknown field"},
  };
  auto rx = listen();
  for (const auto& c : cases) expect_error(post("commit", c.body), 400, c.error);
  expect_error(post("commit", {{"message", "x"}}, "no-such-workspace"), 404, "Not found");
  EXPECT_EQ(changes(rx, id), 0);
  EXPECT_EQ(git("rev-list --count HEAD"), "1\n");

  // The longest accepted message, one byte below the refused 65537. The change staged above is
  // still there after the refusals, so this commit raises the count from 1 to 2.
  expect_done(post("commit", {{"message", std::string(65536, 'm')}}));
  EXPECT_EQ(git("rev-list --count HEAD"), "2\n");
}

TEST_F(GitCommit, RefusalOfAHookIsAnsweredWithGitsMessage) {
  write(".git/hooks/pre-commit", "#!/bin/sh\necho 'refused by hook' >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the commit would then succeed.
  fs::permissions(dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  write("a.txt", "A\n");
  git("add a.txt");
  auto rx = listen();
  // The hook's error output becomes the message, with "Git: " in front and without its final
  // newline.
  expect_error(post("commit", {{"message", "Try"}}), 400, "Git: refused by hook");
  EXPECT_EQ(changes(rx, id), 0);
}

TEST_F(GitCommit, FirstCommitOfANewRepository) {
  test::TempDir fresh("corvelane-git-fresh");
  init_repo(fresh.path());
  test::write_file(fresh / "first.txt", "1\n");
  auto ws = add_workspace(fresh.path());
  expect_error(post("commit", {{"message", "Empty"}}, ws), 400, "Nothing staged to commit.");
  expect_done(post("stage", {{"paths", {"first.txt"}}}, ws));
  // Listening starts after the stage request, which announces a change of its own, so the count
  // covers the commit alone.
  auto rx = listen();
  expect_done(post("commit", {{"message", "First"}}, ws));
  EXPECT_EQ(changes(rx, ws), 1);
  Json report = status(ws).json();
  EXPECT_EQ(report["lastCommit"]["subject"], "First");
  EXPECT_EQ(report["files"], Json::array());
}

}  // namespace
