// The branch list, checkout, push and pull of a workspace repository, against real repositories
// with a bare "origin" in a temporary folder.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/app/serve.hpp"
#include "server/git/branch_routes.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Json;

namespace {

using test::eventually_gone;
using test::read_pid;
using test::run_co;

// Cuts line ends and spaces from the end only, so "main\n" becomes "main" and an empty string
// stays empty. Command output needs this before it can be compared with plain names or hashes.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Makes a path one word for the shell. The path must hold no single quote itself, since nothing is
// escaped.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A server with a repository "work" (branch "main", one commit) whose "origin" is a bare
// repository next to it, and a workspace record for it.
class GitRepo : public ::testing::Test {
 protected:
  // Members are built in this order and later ones read earlier ones: work and origin need dir,
  // client needs server.
  test::Server server;
  test::TempDir dir{"git-branches"};
  fs::path work = dir / "work";
  fs::path origin = dir / "origin.git";
  test::Client client = server.client();
  std::string id;

  // The order counts. The bare origin must exist before the push, and main has nothing to push
  // until its first commit. Naming the branch with -b keeps the tests free of the machine's own
  // default branch name.
  void SetUp() override {
    test::sh("git init -q --bare -b main origin.git && git init -q -b main work", dir.path());
    configure(work);
    commit(work, "first", "2024-01-01T10:00:00+00:00");
    // With -u, origin/main becomes the upstream of main, which the pulls and the plain push of
    // main depend on.
    test::sh("git remote add origin ../origin.git && git push -q -u origin main", work);
    id = add_record(work);
  }

  server::State state() { return server.state(); }

  // The identity goes into the repository's own config, so commits work on a machine without a
  // global one. A clone does not take this config over, so each clone that commits has to be
  // configured again.
  static void configure(const fs::path& repo) {
    test::sh("git config user.name Tester && git config user.email tester@example.com", repo);
  }

  // The file name doubles as content and commit message, so each call needs a new name to have
  // something to commit. Both dates are fixed, which makes the order of the branch list and its
  // updatedAt values exact.
  static void commit(const fs::path& repo, const std::string& file, const std::string& date) {
    test::write_file(repo / file, file + "\n");
    test::sh("git add -- '" + file + "' && GIT_AUTHOR_DATE='" + date + "' GIT_COMMITTER_DATE='" + date +
                 "' git commit -q -m '" + file + "'",
             repo);
  }

  // Reads the branch that HEAD points at, so it needs a HEAD that is on a branch, not a detached
  // one.
  static std::string head(const fs::path& repo) { return trimmed(test::sh("git symbolic-ref --short HEAD", repo)); }
  // Gives the full hash, so equal results from two repositories mean the same commit in both.
  static std::string rev(const fs::path& repo, const std::string& ref) {
    return trimmed(test::sh("git rev-parse --verify -q '" + ref + "'", repo));
  }

  // Stores a workspace record for the folder directly in the server's state.
  std::string add_record(const fs::path& folder) {
    std::string wid = server::uid();
    // The record says main whatever the folder has checked out. The linked worktree in the listing
    // test gets such a record while it is on feature/x, and the route must still mark feature/x as
    // current.
    Json record{{"id", wid},          {"name", "ws"},           {"path", folder.string()},
                {"pinned", false},    {"createdAt", server::now()}, {"branch", "main"}};
    // What lock() returns is a temporary that ends with this statement, so nothing is still held
    // when the caller sends its request.
    auto stored = state().lock()->updated(server::Table::workspaces, record);
    EXPECT_TRUE(stored.has_value());
    return wid;
  }

  // Reads the stored record anew on each call, so it shows what a request has just changed. The
  // record must exist, because the result is dereferenced unchecked.
  Json record() { return *state().lock()->db.get(server::Table::workspaces, id); }

  bus::Receiver<server::Event> subscribe() { return state().lock()->activity.subscribe(); }

  // The events received so far, as "type" or "type:workspaceId".
  static std::vector<std::string> events(bus::Receiver<server::Event>& rx) {
    std::vector<std::string> out;
    // Takes what is already there and stops at the first result that is no event, without waiting.
    // A second call therefore gives only what came after the first, and an event has to be out by
    // the time the response is.
    for (auto r = rx.try_recv(); r.is_event(); r = rx.try_recv()) {
      const Json& e = **r.event;
      std::string type = e.value("type", "");
      // An event for one workspace becomes "git.changed:" and its id, while one without that
      // field, such as workspace.updated, stays a bare type.
      if (e.contains("workspaceId")) type += ":" + e["workspaceId"].get<std::string>();
      out.push_back(type);
    }
    return out;
  }

  std::string path(const std::string& tail) { return "/workspaces/" + id + "/git/" + tail; }
};

using GitBranches = GitRepo;
using GitPushPull = GitRepo;

// ---- listing ----

TEST_F(GitBranches, ListsLocalBranchesNewestFirstWithTheirWorktrees) {
  // Made while main is still at its first commit, so old keeps the January date and ends up last
  // in the list.
  test::sh("git branch old", work);
  test::sh("git switch -q -c feature/x", work);
  commit(work, "feature", "2024-03-01T10:00:00+02:00");
  // Git allows a branch in one worktree at a time, so work has to leave feature/x before ../linked
  // can take it. The next commit also has to land on main to make it the newest.
  test::sh("git switch -q main", work);
  commit(work, "second", "2024-05-01T10:00:00+00:00");
  test::sh("git worktree add -q ../linked feature/x", work);
  auto linked = dir / "linked";

  auto res = client.get(path("branches"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The current branch carries no worktree key although work has it checked out, and old has none
  // because no folder holds it. The +02:00 offset comes back as committed, not turned into UTC.
  EXPECT_EQ(res.json(), Json::parse(R"([
    {"current": true, "name": "main", "updatedAt": "2024-05-01T10:00:00+00:00"},
    {"current": false, "name": "feature/x", "updatedAt": "2024-03-01T10:00:00+02:00",
     "worktree": ")" + linked.string() + R"("},
    {"current": false, "name": "old", "updatedAt": "2024-01-01T10:00:00+00:00"}
  ])"));

  // Seen from the linked worktree, its own branch carries no folder and main carries the first one.
  auto linked_id = add_record(linked);
  res = client.get("/workspaces/" + linked_id + "/git/branches");
  ASSERT_EQ(res.status, 200) << res.body;
  auto list = res.json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Json{{"current", false}, {"name", "main"}, {"updatedAt", "2024-05-01T10:00:00+00:00"},
                           {"worktree", work.string()}}));
  EXPECT_EQ(list[1], (Json{{"current", true}, {"name", "feature/x"}, {"updatedAt", "2024-03-01T10:00:00+02:00"}}));
}

TEST_F(GitBranches, ListsAtMostTheTwoHundredNewestBranches) {
  // 250 branches, one commit each, committed one second apart and all after "main".
  std::string stream;
  // The times are seconds since 1970. They start in 2027, after the 2024 commit on main, and b249
  // gets the latest one.
  for (int i = 0; i < 250; ++i) {
    std::string when = std::to_string(1800000000 + i) + " +0000";
    // In a fast-import stream "data 2" announces two bytes, here the message "c" and its newline.
    // One import makes all the branches without a git process for each commit.
    stream += "commit refs/heads/b" + std::to_string(i) + "\n" + "committer T <t@example.com> " + when +
              "\ndata 2\nc\n\n";
  }
  test::write_file(dir / "stream", stream);
  test::sh("git fast-import --quiet < ../stream", work);

  auto res = client.get(path("branches"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto list = res.json();
  ASSERT_EQ(list.size(), 200u);
  // Newest first: i = 0 must be b249 and i = 199 must be b50, so b0 to b49 are cut off.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i]["name"], "b" + std::to_string(249 - i));
  // main is checked out but older than all 250 others, so the limit drops it and no entry is the
  // current one.
  for (const auto& entry : list) EXPECT_FALSE(entry["current"].get<bool>());
}

TEST_F(GitBranches, DetachedHeadHasNoCurrentBranch) {
  // HEAD now names a commit instead of a branch. main still points at that same commit, yet it
  // must not count as current.
  test::sh("git switch -q --detach HEAD", work);
  auto res = client.get(path("branches"));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json().size(), 1u);
  EXPECT_EQ(res.json()[0]["current"], false);
}

TEST_F(GitBranches, FolderThatIsNoRepositoryOrMissingWorkspaceIsRefused) {
  // A temporary folder of its own rather than one below work, because git also looks for a
  // repository in the parent folders.
  test::TempDir plain("git-plain");
  auto plain_id = add_record(plain.path());
  auto res = client.get("/workspaces/" + plain_id + "/git/branches");
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.json()["error"].get<std::string>().find("not a git repository"), std::string::npos) << res.body;

  res = client.get("/workspaces/no-such-id/git/branches");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), (Json{{"error", "Not found"}}));
}

// The listings with "|" standing for a NUL byte.
std::string nul(std::string s) {
  // Replacing characters in place keeps the string's length. NUL bytes written straight into a
  // literal would end the string at the first one when it is converted.
  for (auto& c : s) {
    if (c == '|') c = '\0';
  }
  return s;
}

// The parser works on text alone, so odd listings can be fed to it without a repository. A ref
// line holds name, current mark and date; the third argument is the folder the list is seen from.
TEST(GitBranchParse, ReadsTheListingsByTheirRules) {
  using server::git::parse_branches;
  auto refs = nul(
      "refs/heads/a|*|2024-01-01T00:00:00Z\r\n"
      "refs/heads/b| |\n"          // no date
      "refs/tags/v1| |x\n"         // not a branch
      "refs/heads/c| \n"           // two fields only
      "refs/heads| |x\n"           // too short to be a branch
      "refs/heads/| |x\n"          // the empty name still is one
      "refs/heads/d| |x|extra\n");
  // Two NULs in a row end a record. "/repo/" still counts as the own folder "/repo" despite its
  // slash, so a gets no worktree. The detached field after the branch does not stop b from getting
  // /other, and of the two folders for d the later one wins.
  auto worktrees = nul(
      "worktree /repo/|HEAD 1|branch refs/heads/a||"
      "worktree /other|branch refs/heads/b|detached||"
      "worktree /third|branch refs/heads/d||"
      "worktree /fourth|branch refs/heads/d||");
  // Four of the seven lines survive. An empty date leaves updatedAt out, the carriage return is
  // not part of a's date, and the fourth field of d is ignored.
  EXPECT_EQ(parse_branches(refs, worktrees, "/repo"), Json::parse(R"([
    {"current": true, "name": "a", "updatedAt": "2024-01-01T00:00:00Z"},
    {"current": false, "name": "b", "worktree": "/other"},
    {"current": false, "name": "", "updatedAt": "x"},
    {"current": false, "name": "d", "updatedAt": "x", "worktree": "/fourth"}
  ])"));
  EXPECT_EQ(parse_branches("", "", "/repo"), Json::array());

  // Only the first 200 lines count.
  std::string many;
  // Entries keep the order of the input, so b0 to b199 remain; newest first has to come from the
  // listing that is passed in.
  for (int i = 0; i < 250; ++i) many += nul("refs/heads/b" + std::to_string(i) + "| |\n");
  auto list = parse_branches(many, "", "/repo");
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[199]["name"], "b199");
}

// ---- checkout ----

TEST_F(GitBranches, ChecksOutAnExistingBranchAndRecordsIt) {
  test::sh("git branch feature/x", work);
  auto rx = subscribe();
  auto res = client.post(path("checkout"), {{"branch", "feature/x"}});
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(head(work), "feature/x");
  EXPECT_EQ(record()["branch"], "feature/x");
  // The order is part of the check: the record's update is announced first, then the change in the
  // repository.
  EXPECT_EQ(events(rx), (std::vector<std::string>{"workspace.updated", "git.changed:" + id}));
}

TEST_F(GitBranches, CreatesANewBranchAndRefusesOneThatExists) {
  auto res = client.post(path("checkout"), {{"branch", "topic"}, {"create", true}});
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(head(work), "topic");
  // A new branch starts at the commit that was checked out, here the one main is on.
  EXPECT_EQ(rev(work, "topic"), rev(work, "main"));
  EXPECT_EQ(record()["branch"], "topic");

  // Subscribing only now leaves out the events of the successful checkout above, so the refused
  // one can be shown to send none.
  auto rx = subscribe();
  res = client.post(path("checkout"), {{"branch", "main"}, {"create", true}});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.json()["error"].get<std::string>().find("already exists"), std::string::npos) << res.body;
  EXPECT_EQ(head(work), "topic");
  EXPECT_EQ(record()["branch"], "topic");
  EXPECT_TRUE(events(rx).empty());

  // An explicit false must act like a missing flag: an unknown branch is an error and is not
  // created.
  res = client.post(path("checkout"), {{"branch", "nowhere"}, {"create", false}});
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(head(work), "topic");
}

TEST_F(GitBranches, RefusesBadRequestsBeforeSwitching) {
  struct Case {
    std::string body;
    std::string error;  // exact message, or a part of git's own message after "git:"
  };
  // Git would read "-x" as an option and "main@{1}" as a reflog entry, so neither may reach it as
  // a name. The control characters include DEL and U+0085, which lies outside ASCII. The last two
  // names pass the server's own checks and are refused by git.
  const std::vector<Case> cases = {
      {R"({"branch": "-x"})", "Invalid branch name"},
      {R"({"branch": "main@{1}"})", "Invalid branch name"},
      {R"({"branch": "a\tb"})", "Invalid branch name"},
      {R"({"branch": "a\u007fb"})", "Invalid branch name"},
      {R"({"branch": "a\u0085b"})", "Invalid branch name"},
      {R"({"branch": ""})", "Invalid branch"},
      {R"({"branch": "  "})", "Invalid branch"},
      {R"({"branch": 5})", "Invalid branch"},
      {R"({"create": true})", "Invalid branch"},
      {R"({"branch": ")" + std::string(1025, 'b') + R"("})", "Invalid branch"},
      {R"({"branch": "x", "create": "true"})", "Invalid create flag"},
      {R"({"branch": "x", "create": null})", "Invalid create flag"},
      {R"({"branch": "x", "force": true})", "Unknown field"},
      {R"({"branch": "has space", "create": true})", "git:is not a valid branch name"},
      {R"({"branch": "a..b", "create": true})", "git:is not a valid branch name"},
  };
  auto rx = subscribe();
  for (const auto& c : cases) {
    auto res = client.request("POST", path("checkout"), c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 400) << c.body;
    auto message = res.json()["error"].get<std::string>();
    if (c.error.starts_with("git:")) {
      // Dropping four characters removes the "git:" mark. The rest is only searched for, since
      // git's message has other text around it.
      EXPECT_NE(message.find(c.error.substr(4)), std::string::npos) << c.body << " -> " << message;
    } else {
      EXPECT_EQ(message, c.error) << c.body;
    }
  }
  // One check after the loop is enough, because no case may leave a trace. The branch list shows
  // that the failed creations left nothing behind.
  EXPECT_EQ(head(work), "main");
  EXPECT_EQ(trimmed(test::sh("git branch --format='%(refname:short)'", work)), "main");
  EXPECT_EQ(record()["branch"], "main");
  EXPECT_TRUE(events(rx).empty());
}

TEST_F(GitBranches, CheckoutOfAMissingWorkspaceIsNotFound) {
  auto res = client.post("/workspaces/missing/git/checkout", {{"branch", "main"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), (Json{{"error", "Not found"}}));
}

// ---- push and pull ----

TEST_F(GitPushPull, PushOfABranchWithoutUpstreamSetsItOnOrigin) {
  // The new branch has no upstream, unlike main, which got one in SetUp.
  test::sh("git switch -q -c topic", work);
  commit(work, "topic-file", "2024-02-01T10:00:00+00:00");
  auto rx = subscribe();
  auto res = client.post(path("push"), Json::object());
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(trimmed(test::sh("git rev-parse --abbrev-ref 'topic@{upstream}'", work)), "origin/topic");
  EXPECT_EQ(rev(origin, "refs/heads/topic"), rev(work, "topic"));
  // The record's branch does not change with a push, so no workspace.updated comes along.
  EXPECT_EQ(events(rx), (std::vector<std::string>{"git.changed:" + id}));
}

TEST_F(GitPushPull, PushOfABranchWithUpstreamUpdatesIt) {
  commit(work, "second", "2024-02-01T10:00:00+00:00");
  auto res = client.request("POST", path("push"));
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(rev(origin, "refs/heads/main"), rev(work, "main"));
}

TEST_F(GitPushPull, PushOnADetachedHeadIsRefusedWithoutAnnouncing) {
  test::sh("git switch -q --detach HEAD", work);
  auto rx = subscribe();
  auto res = client.request("POST", path("push"));
  EXPECT_EQ(res.status, 400);
  // This is git's answer when asked for the branch behind a detached HEAD. The request ends there,
  // before a push, and so sends no git.changed, unlike a push that the remote rejects.
  EXPECT_NE(res.json()["error"].get<std::string>().find("not a symbolic ref"), std::string::npos) << res.body;
  EXPECT_TRUE(events(rx).empty());
}

TEST_F(GitPushPull, RejectedPushAnswersGitsMessageAndAnnounces) {
  // The second clone plays another user. Its commit reaches origin first, then work gets one of
  // its own, so neither main contains the other and origin refuses the push as no fast-forward.
  test::sh("git clone -q origin.git other", dir.path());
  configure(dir / "other");
  commit(dir / "other", "theirs", "2024-02-01T10:00:00+00:00");
  test::sh("git push -q", dir / "other");
  commit(work, "mine", "2024-02-02T10:00:00+00:00");

  auto rx = subscribe();
  auto res = client.request("POST", path("push"));
  EXPECT_EQ(res.status, 400);
  auto message = res.json()["error"].get<std::string>();
  EXPECT_NE(message.find("rejected"), std::string::npos) << message;
  EXPECT_EQ(events(rx), (std::vector<std::string>{"git.changed:" + id}));
}

TEST_F(GitPushPull, PullFastForwardsOrHasNothingToDo) {
  test::sh("git clone -q origin.git other", dir.path());
  configure(dir / "other");
  commit(dir / "other", "theirs", "2024-02-01T10:00:00+00:00");
  test::sh("git push -q", dir / "other");

  auto rx = subscribe();
  auto res = client.request("POST", path("pull"));
  ASSERT_EQ(res.status, 204) << res.body;
  // Equal hashes show a true fast-forward; a merge commit would have given work a hash of its own.
  EXPECT_EQ(rev(work, "main"), rev(dir / "other", "main"));
  EXPECT_TRUE(fs::exists(work / "theirs"));
  EXPECT_EQ(events(rx), (std::vector<std::string>{"git.changed:" + id}));

  // Now there is nothing to fetch, which still counts as success and is still announced. The
  // receiver was drained above, so exactly one new event is expected.
  res = client.request("POST", path("pull"));
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(rev(work, "main"), rev(dir / "other", "main"));
  EXPECT_EQ(events(rx), (std::vector<std::string>{"git.changed:" + id}));
}

TEST_F(GitPushPull, PullOfDivergedBranchesAnswersConflictAndAnnounces) {
  test::sh("git clone -q origin.git other", dir.path());
  configure(dir / "other");
  commit(dir / "other", "theirs", "2024-02-01T10:00:00+00:00");
  test::sh("git push -q", dir / "other");
  commit(work, "mine", "2024-02-02T10:00:00+00:00");
  // Kept from before the pull, so that an unchanged main proves that nothing was merged or
  // rebased.
  auto mine = rev(work, "main");

  auto rx = subscribe();
  auto res = client.request("POST", path("pull"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json(), (Json{{"error", "Your branch and the remote have diverged. Pull or rebase in a terminal."}}));
  EXPECT_EQ(rev(work, "main"), mine);
  EXPECT_EQ(events(rx), (std::vector<std::string>{"git.changed:" + id}));
}

TEST_F(GitPushPull, PullWithoutUpstreamAnswersGitsMessage) {
  // origin is known here, but the new branch tracks nothing on it, so git cannot tell what to
  // pull.
  test::sh("git switch -q -c lonely", work);
  auto rx = subscribe();
  auto res = client.request("POST", path("pull"));
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.json()["error"].get<std::string>().find("no tracking information"), std::string::npos) << res.body;
  EXPECT_EQ(events(rx), (std::vector<std::string>{"git.changed:" + id}));
}

TEST_F(GitPushPull, PullAndCheckoutWaitForTheWriteLock) {
  test::sh("git clone -q origin.git other", dir.path());
  configure(dir / "other");
  commit(dir / "other", "theirs", "2024-02-01T10:00:00+00:00");
  test::sh("git push -q", dir / "other");
  test::sh("git branch feature", work);
  auto before = rev(work, "main");

  // While another operation holds the lock, neither touches the repository.
  auto guard = state().write_lock->try_lock();
  ASSERT_TRUE(guard.has_value());
  // The request blocks until it is answered, so it needs its own thread. Use no ASSERT from here
  // to the release: returning early would destroy this future first, and its destructor waits for
  // the request while guard still holds the lock.
  auto pull = std::async(std::launch::async, [&] { return client.request("POST", path("pull")).status; });
  // Waits until the pull has queued at the lock. Without this the next checks could pass just
  // because the request had not arrived yet.
  EXPECT_TRUE(test::until([&] { return state().write_lock->waiting() == 1; }));
  EXPECT_EQ(pull.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(rev(work, "main"), before);
  // Must come before pull.get(), which would otherwise wait for a request that is itself waiting
  // for this guard.
  guard->release();
  EXPECT_EQ(pull.get(), 204);
  EXPECT_EQ(rev(work, "main"), rev(dir / "other", "main"));

  guard = state().write_lock->try_lock();
  ASSERT_TRUE(guard.has_value());
  auto checkout = std::async(std::launch::async, [&] {
    return client.post(path("checkout"), {{"branch", "feature"}}).status;
  });
  EXPECT_TRUE(test::until([&] { return state().write_lock->waiting() == 1; }));
  EXPECT_EQ(checkout.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(head(work), "main");
  guard->release();
  EXPECT_EQ(checkout.get(), 204);
  EXPECT_EQ(head(work), "feature");
}

TEST_F(GitPushPull, RemoteThatDoesNotAnswerEndsAtTheTimeLimit) {
  // The remote is reached through an SSH program that never answers; it notes its process id.
  auto pid_file = dir / "ssh.pid";
  auto fake_ssh = dir / "fake-ssh";
  // exec puts sleep in the shell's place under the same process id, so the noted id is that of the
  // process that has to disappear.
  test::write_file(fake_ssh, "#!/bin/sh\necho $$ > " + quoted(pid_file) + "\nexec sleep 600\n");
  fs::permissions(fake_ssh, fs::perms::owner_all);
  // The simple variant keeps git from first running an unknown SSH program just to learn which
  // options it takes.
  test::sh("git remote set-url origin ssh://git.invalid/origin.git && git config core.sshCommand " + quoted(fake_ssh) +
               " && git config ssh.variant simple",
           work);

  for (bool pull : {true, false}) {
    SCOPED_TRACE(pull ? "pull" : "push");
    // Without this the push round could read the id left by the pull round. Removing a file that
    // is not there is no error.
    fs::remove(pid_file);
    auto rx = subscribe();
    // Calling the functions directly instead of the routes lets the test pass its own limit of
    // 1500 ms.
    auto result = pull ? run_co(server::git::pull(state(), id, 1500ms)) : run_co(server::git::push(state(), id, 1500ms));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 504);
    EXPECT_EQ(result.error().message, "Operation timed out");
    EXPECT_TRUE(events(rx).empty());
    pid_t ssh = read_pid(pid_file);
    ASSERT_GT(ssh, 0) << "the remote was never reached";
    // Git starts the SSH program itself, so ending git alone would leave it asleep for ten
    // minutes. The whole process tree has to go.
    EXPECT_TRUE(eventually_gone(ssh));
  }
  // The write lock was released each time: a later operation is not kept waiting.
  auto res = client.get(path("branches"));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(state().write_lock->try_lock().has_value());
}

}  // namespace
