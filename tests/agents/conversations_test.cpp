// The earlier sessions of the agents over real HTTP: session files written under the test server's
// home with modification times set by the test, real repositories with worktrees, real links.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"
#include "server/state/state.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;

// Nanoseconds in a second. The 64-bit type carries over to the times computed from it: kBase is
// about 1.77e18, too large for 32 bits and below the signed 64-bit limit of about 9.22e18.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-01-02T03:04:05Z.
constexpr std::int64_t kBase = 1767323045 * kSecond;

// Writes a session file of the given lines (each followed by a line feed) and sets its
// modification time to `mtime_ns` nanoseconds after the epoch.
void session(const fs::path& file, const std::vector<std::string>& lines, std::int64_t mtime_ns) {
  // Tests name files in folders that do not exist yet. This makes the whole chain and is content
  // with folders already there, so several sessions can share one.
  fs::create_directories(file.parent_path());
  std::string body;
  for (const auto& line : lines) body += line + "\n";
  test::write_file(file, body);
  struct timespec times[2];
  // The same time goes into both entries, access time first and modification time second. For
  // kBase + 123'999'999 the split gives 1767323045 seconds and 123999999 nanoseconds. `mtime_ns`
  // must not be negative, since the remainder would then be negative too, which is no valid
  // tv_nsec.
  times[0].tv_sec = times[1].tv_sec = mtime_ns / kSecond;
  times[0].tv_nsec = times[1].tv_nsec = mtime_ns % kSecond;
  // This has to follow the write, which itself moves the modification time to the present. A
  // failed ASSERT leaves only this function: the failure is recorded, but the calling test goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Builds one line of a claude session file; session() adds the line feed. `content` may be plain
// text or an array of blocks, and the tests use both. The folder and the session id stand on each
// line built here, so one file can hold lines that disagree about them.
std::string claude(const fs::path& cwd, const std::string& id, const std::string& type, const Json& content,
                   Json extra = Json::object()) {
  Json line = {
      {"cwd", cwd.string()}, {"sessionId", id}, {"type", type}, {"message", {{"role", type}, {"content", content}}}};
  // Merged last and at the top level, so `extra` can add members such as "isMeta" or "pad" and
  // would replace a member of the same name.
  line.update(extra);
  return line.dump();
}

// In a codex file the folder and the id come from this line and not from the messages, so the
// tests write it before the messages that belong to it.
std::string codex_meta(const fs::path& cwd, const std::string& id) {
  return Json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd.string()}}}}.dump();
}

std::string codex_message(const std::string& role, const std::string& text) {
  // Any role but "user" gets the output kind. The "developer" line of the tests is thus shaped
  // like an assistant's, and only its role can keep it from being counted.
  std::string kind = role == "user" ? "input_text" : "output_text";
  // Json::array keeps the content an array of one block. With plain braces alone, a list of pairs
  // that each start with a string is taken for an object.
  return Json{
      {"type", "response_item"},
      {"payload", {{"type", "message"}, {"role", role}, {"content", Json::array({{{"type", kind}, {"text", text}}})}}}}
      .dump();
}

// googletest makes a new object of this class for every test, so each one starts with its own
// server, home folder and temporary folder. A test writes session files under the roots, stores a
// workspace and asks for its list. Files written after one listing show up in the next, so a test
// can list, add files and list again.
class Conversations : public ::testing::Test {
 protected:
  Conversations() : client(server.client()) {}

  // This and codex_root() only compute a path and create nothing. The first test relies on that
  // when it lists before either root exists.
  fs::path claude_root() const { return server.home() / ".claude" / "projects"; }
  fs::path codex_root() const { return server.home() / ".codex" / "sessions"; }

  // A listed claude session of one real prompt, in its own file named after the id.
  void claude_session(const fs::path& cwd, const std::string& id, std::int64_t mtime_ns,
                      const std::string& prompt = "a prompt", const std::string& project = "-project") {
    // The id is also the file name, so a second call with the same id and project overwrites the
    // first file. An empty `project` puts the file straight into the root.
    session(claude_root() / project / (id + ".jsonl"), {claude(cwd, id, "user", prompt)}, mtime_ns);
  }

  // The checks are EXPECT because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failure the answer is still handed back, so the caller's own checks
  // may fail as well.
  Json list(const std::string& workspace_id) {
    auto res = client.get("/workspaces/" + workspace_id + "/conversations");
    EXPECT_EQ(res.status, 200) << res.body;
    Json answer = res.json();
    EXPECT_TRUE(answer.is_array()) << res.body;
    return answer;
  }

  // The listed ids, in answer order.
  std::vector<std::string> ids(const std::string& workspace_id) {
    std::vector<std::string> out;
    for (const auto& entry : list(workspace_id)) out.push_back(entry["id"]);
    return out;
  }

  // A workspace record whose path is stored exactly as given.
  std::string workspace(const fs::path& path) {
    // The record goes straight into the database and not through the HTTP route. Tests use this to
    // store a folder that is gone, or the path of a link in place of its target.
    std::string id = server::uid();
    auto state = server.state();
    // What lock() returns is a temporary that ends with this statement, so it is no longer held
    // when the test sends its next request to the server.
    auto stored =
        state.lock()->db.put(server::Table::workspaces,
                             {{"id", id}, {"name", "w"}, {"path", path.string()}, {"createdAt", server::now()}}, id);
    EXPECT_TRUE(stored.has_value());
    return id;
  }

  // The order of these members matters: they are constructed from top to bottom, and the
  // constructor asks `server` for the client, so `server` has to stand above `client`. They are
  // destroyed in reverse, the client before the server.
  test::Server server;
  test::Client client;
  test::TempDir dir{"conversations"};
};

// An id that names no workspace gives a 404 with an error, while a known workspace without
// sessions gives an empty array. Missing root folders count as having no sessions and not as a
// failure.
TEST_F(Conversations, UnknownWorkspaceAndEmptyList) {
  auto res = client.get("/workspaces/nope/conversations");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), (Json{{"error", "Not found"}}));

  fs::create_directories(dir / "w");
  std::string id = test::add_workspace(client, dir / "w")["id"];
  // Neither root exists, then both exist and are empty.
  EXPECT_EQ(list(id), Json::array());
  fs::create_directories(claude_root());
  fs::create_directories(codex_root());
  EXPECT_EQ(list(id), Json::array());
}

TEST_F(Conversations, ClaudeAndCodexSessionsInTheirAnswerForm) {
  // canonical() resolves links in the temporary folder's own path. It needs an existing path, so
  // "w" is appended afterwards and created on the next line.
  fs::path w = fs::canonical(fs::path(dir.path())) / "w";
  fs::create_directories(w);
  std::string id = test::add_workspace(client, w)["id"];

  // A codex session: a first "session_meta" without a folder is looked at again by a later one;
  // only "message" items of a user or the assistant count, and the injected context is no title.
  session(codex_root() / "2026" / "01" / "02" / "rollout-2026-01-02-c1.jsonl",
          {
              Json{{"type", "session_meta"}, {"payload", {{"id", "early"}}}}.dump(),
              codex_meta(w, "c1"),
              codex_meta("/elsewhere", "late"),
              codex_message("user", "<environment_context>\n<cwd>/w</cwd>\n</environment_context>"),
              codex_message("user", "Fix the parser\nand the tests"),
              codex_message("assistant", "Done."),
              codex_message("developer", "rules"),
              Json{{"type", "response_item"}, {"payload", {{"type", "function_call"}, {"name", "shell"}}}}.dump(),
              Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "x"}}}}.dump(),
          },
          kBase + 123'999'999);

  // A claude session: the first line that gives a folder fixes it, the last "sessionId" counts,
  // "isMeta" lines neither count nor give the title.
  session(claude_root() / "-w" / "file-name.jsonl",
          {
              Json{{"type", "summary"}, {"summary", "Earlier work"}}.dump(),
              claude(w, "s-early", "user", "<command-name>/clear</command-name>"),
              claude(w, "s1", "user", "Real prompt from meta", {{"isMeta", true}}),
              claude(w, "s1", "user", Json::array({{{"type", "text"}, {"text", "Add tests\nfor the walk"}}})),
              claude("/elsewhere", "s1", "assistant", Json::array({{{"type", "text"}, {"text", "Sure"}}})),
              claude(w, "s1", "user", Json::array({{{"type", "tool_result"}, {"content", "ok"}}}), {{"isMeta", false}}),
          },
          kBase + kSecond + 5'000'000);

  // The claude count of 4 is made up of the command line, "Add tests", the assistant's "Sure" and
  // the tool result, whose "isMeta" is false. The codex count of 3 is the injected context, the
  // real prompt and "Done.". Times are cut to milliseconds and not rounded: 123'999'999 ns gives
  // .123, and kBase plus one second and 5'000'000 ns gives 06.005.
  Json expected = Json::parse(R"([
    {"engine":"claude","id":"s1","messages":4,"title":"Add tests","updatedAt":"2026-01-02T03:04:06.005Z"},
    {"engine":"codex","id":"c1","messages":3,"title":"Fix the parser","updatedAt":"2026-01-02T03:04:05.123Z"}
  ])");
  auto res = client.get("/workspaces/" + id + "/conversations");
  EXPECT_EQ(res.status, 200);
  // Comparing the body as text also fixes what a comparison of parsed values would let pass, such
  // as the order of members and the spacing.
  EXPECT_EQ(res.body, expected.dump());

  // Without "sessionId" lines a claude session is named by its file.
  session(claude_root() / "-w" / "named-by-file.jsonl",
          {Json{{"cwd", w.string()}, {"type", "user"}, {"message", {{"content", "hello"}}}}.dump()}, kBase);
  // The new file's time is exactly kBase, about 0.124 seconds before c1, so it comes last in an
  // answer sorted from newest to oldest.
  EXPECT_EQ(ids(id), (std::vector<std::string>{"s1", "c1", "named-by-file"}));
}

// Injected texts count as messages but give no title. A session that holds nothing else is left
// out of the list altogether, which is why two files are written and one entry is expected.
TEST_F(Conversations, InjectedPromptsArePassedOver) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  // The last two entries concern white space: a prompt of nothing but blanks is passed over, and a
  // marker is recognized behind a leading line feed and a blank. The title itself is not trimmed,
  // as "  The real one  " shows.
  std::vector<std::string> injected = {
      "<environment_context>x",       "<system-reminder>x",
      "<local-command-caveat>x",      "<command-name>/model",
      "<local-command-stdout>x",      "# AGENTS.md instructions for /w",
      "Caveat: messages below",       "  \n\t",
      "\n <system-reminder>indented",
  };
  std::vector<std::string> lines;
  for (const auto& text : injected) lines.push_back(claude(w, "only-injected", "user", text));
  session(claude_root() / "p" / "only-injected.jsonl", lines, kBase);
  lines.clear();
  for (const auto& text : injected) lines.push_back(claude(w, "then-real", "user", text));
  lines.push_back(claude(w, "then-real", "user", "  The real one  "));
  session(claude_root() / "p" / "then-real.jsonl", lines, kBase);

  Json answer = list(id);
  ASSERT_EQ(answer.size(), 1u) << answer;
  EXPECT_EQ(answer[0]["id"], "then-real");
  EXPECT_EQ(answer[0]["title"], "  The real one  ");
  // The nine injected lines count along with the real one, which makes 10.
  EXPECT_EQ(answer[0]["messages"], injected.size() + 1);
}

TEST_F(Conversations, TitlesAreTheFirstLineCutTo60Characters) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  std::string e_acute = "\u00e9";
  std::string many_e;
  for (int i = 0; i < 70; ++i) many_e += e_acute;
  std::string sixty_e;
  for (int i = 0; i < 60; ++i) sixty_e += e_acute;
  // A prompt that starts with a line feed is still a real prompt, so its session is listed with an
  // empty title. A carriage return is dropped only as part of a CRLF: "line one\r\n" gives "line
  // one", while "a\rb" stays whole. Seventy two-byte characters are cut to 60 characters, which
  // are 120 bytes.
  struct Case {
    std::string id, prompt, title;
  } cases[] = {
      {"lead-feed", "\nthe prompt below", ""},
      {"hundred", std::string(100, 'x'), std::string(60, 'x')},
      {"accents", many_e, sixty_e},
      {"crlf", "line one\r\nline two", "line one"},
      {"lone-cr", "a\rb", "a\rb"},
      {"padded", "  padded  ", "  padded  "},
  };
  std::int64_t t = kBase;
  for (const auto& c : cases) claude_session(w, c.id, t += kSecond, c.prompt);
  std::map<std::string, std::string> titles;
  for (const auto& entry : list(id)) titles[entry["id"]] = entry["title"];
  // The size has to be checked before the lookups below: operator[] adds an empty title for an id
  // that is not there, and "lead-feed" expects an empty title, so its absence would otherwise go
  // unnoticed.
  ASSERT_EQ(titles.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(titles[c.id], c.title) << c.id;
}

TEST_F(Conversations, WorktreesAndLinksMatchButSubfoldersDoNot) {
  fs::path base = fs::canonical(dir.path());
  fs::path repo = base / "repo";
  test::init_repo(repo);
  // A worktree on a new branch needs a commit to start from, and --allow-empty makes one without
  // files. The relative path puts the worktree at base / "tree", beside the repository and not
  // inside it.
  test::sh("git commit -q --allow-empty -m init && git worktree add -q ../tree -b feature", repo);
  fs::create_directories(repo / "sub");
  fs::create_symlink(repo, base / "link");
  fs::path other = base / "other";
  test::init_repo(other);
  std::string id = test::add_workspace(client, repo)["id"];

  // Each session is one second newer than the one before it, so the expected list is the order of
  // writing turned round: the codex session first, "repo" last.
  std::int64_t t = kBase;
  claude_session(repo, "repo", t += kSecond);
  claude_session(base / "tree", "worktree", t += kSecond);
  claude_session(base / "link", "through-link", t += kSecond);
  claude_session(repo.string() + "/", "trailing-slash", t += kSecond);
  // The doubled slash and the closing "/./" name the same folder as `repo`, so spelling alone must
  // not keep a session out.
  claude_session(base.string() + "//repo/./", "doubled-slash", t += kSecond);
  claude_session(repo / "sub", "subfolder", t += kSecond);
  claude_session(base, "parent", t += kSecond);
  claude_session(other, "other-repo", t += kSecond);
  claude_session(base / "missing", "missing-folder", t += kSecond);
  session(codex_root() / "rollout-tree.jsonl", {codex_meta(base / "tree", "codex-tree"), codex_message("user", "go")},
          t += kSecond);

  // Four of the sessions written are absent here: the subfolder, the parent, the other repository
  // and the missing folder. Belonging to a workspace means being one of the repository's worktree
  // folders, not lying inside or above one.
  std::vector<std::string> matched = {"codex-tree",   "doubled-slash", "trailing-slash",
                                      "through-link", "worktree",      "repo"};
  EXPECT_EQ(ids(id), matched);
  // From the worktree's side the main folder is a worktree too.
  EXPECT_EQ(ids(test::add_workspace(client, base / "tree")["id"]), matched);
  // A workspace stored under the link matches what was recorded under the resolved folder.
  EXPECT_EQ(ids(workspace(base / "link")), matched);
}

// Without a repository there are no worktrees to add, so only the folder itself matches. The link
// still counts, because it resolves to that folder, while the inner folder and the one above it do
// not.
TEST_F(Conversations, AWorkspaceOutsideGitIsMatchedAlone) {
  fs::path base = fs::canonical(dir.path());
  fs::path plain = base / "plain";
  fs::create_directories(plain / "inner");
  fs::create_symlink(plain, base / "alias");
  std::string id = test::add_workspace(client, plain)["id"];
  std::int64_t t = kBase;
  claude_session(plain, "here", t += kSecond);
  claude_session(base / "alias", "alias", t += kSecond);
  claude_session(plain / "inner", "inner", t += kSecond);
  claude_session(base, "above", t += kSecond);
  EXPECT_EQ(ids(id), (std::vector<std::string>{"alias", "here"}));
  // A workspace whose folder is gone lists the sessions recorded under its path.
  std::string gone = workspace(base / "gone");
  // Nothing exists at this path, so it cannot be resolved on disk, and the match has to come from
  // the path's text. The closing slash is there in the session and not in the workspace, and must
  // make no difference.
  claude_session(base / "gone/", "gone", t += kSecond);
  EXPECT_EQ(ids(gone), (std::vector<std::string>{"gone"}));
}

TEST_F(Conversations, DepthLimitsNamesAndLinks) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  // All these files get the same time, since the test is about which files are found and not about
  // their order.
  auto codex = [&](const fs::path& rel, const std::string& sid) {
    session(codex_root() / rel, {codex_meta(w, sid), codex_message("user", "go")}, kBase);
  };
  fs::path level16, level17;
  // The fifteen folders d1 to d15 put a file inside them at level 16 below the root, the deepest
  // one still found. One more folder puts the next file at level 17, which is left out.
  for (int i = 1; i <= 15; ++i) level16 /= "d" + std::to_string(i);
  level17 = level16 / "d16";
  // The names below test one condition each. A file needs the "rollout-" start and exactly
  // ".jsonl" at the end, in lower case, so ".json", ".JSONL" and ".jsonl.bak" are left out. A
  // folder whose name starts with a dot is searched like any other.
  codex("rollout-top.jsonl", "codex-level-1");
  codex(level16 / "rollout-deep.jsonl", "codex-level-16");
  codex(level17 / "rollout-deeper.jsonl", "codex-level-17");
  codex(".hidden/rollout-hidden.jsonl", "codex-hidden");
  codex("session-1.jsonl", "codex-no-rollout");
  codex("rollout-2.json", "codex-json");
  codex("rollout-3.JSONL", "codex-upper");
  codex("rollout-4.jsonl.bak", "codex-bak");

  // Claude files are found in the root itself and one folder down, but no deeper: "project/deeper"
  // puts its file at level 3, which is left out.
  claude_session(w, "claude-level-1", kBase, "go", "");
  claude_session(w, "claude-level-2", kBase, "go", "project");
  claude_session(w, "claude-level-3", kBase, "go", "project/deeper");
  claude_session(w, "claude-hidden", kBase, "go", ".hidden");
  // Here nothing stands before the suffix. The file is not listed, although its line carries a
  // session id and a real prompt.
  session(claude_root() / ".jsonl", {claude(w, "claude-dot-name", "user", "go")}, kBase);

  // Links are not followed: neither a link to a session file nor one to a folder of them.
  fs::path outside = dir / "outside";
  session(outside / "rollout-linked.jsonl", {codex_meta(w, "codex-linked-file"), codex_message("user", "go")}, kBase);
  session(outside / "sub" / "rollout-in-linked-folder.jsonl",
          {codex_meta(w, "codex-linked-folder"), codex_message("user", "go")}, kBase);
  session(outside / "linked.jsonl", {claude(w, "claude-linked-file", "user", "go")}, kBase);
  // The targets are complete sessions of this same workspace with fitting names, so the links are
  // the only reason for their absence. The folders that receive the links already exist, made by
  // the sessions written above.
  fs::create_symlink(outside / "rollout-linked.jsonl", codex_root() / "rollout-link.jsonl");
  fs::create_symlink(outside / "sub", codex_root() / "linked-folder");
  fs::create_symlink(outside / "linked.jsonl", claude_root() / "project" / "link.jsonl");

  auto listed = ids(id);
  // With equal modification times the listing order is not what this test fixes, so the ids are
  // sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"claude-hidden", "claude-level-1", "claude-level-2", "codex-hidden",
                                              "codex-level-1", "codex-level-16"}));
}

TEST_F(Conversations, FiftyOneSessionsGiveTheFiftyNewest) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  // Session s0 gets kBase and s50 gets fifty seconds more. With room for 50, the one dropped is
  // the oldest, s0, and the list runs from s50 down to s1.
  for (int i = 0; i < 51; ++i) claude_session(w, "s" + std::to_string(i), kBase + i * kSecond);
  auto listed = ids(id);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), "s50");
  EXPECT_EQ(listed.back(), "s1");
}

// Ids are unique per engine and not overall: of the two claude files with id "same" the one from
// kBase + 3 seconds is kept, and the codex session with that id stays as an entry of its own.
TEST_F(Conversations, ADuplicateIdKeepsTheNewerFile) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  session(claude_root() / "a" / "old.jsonl", {claude(w, "same", "user", "older")}, kBase + 2 * kSecond);
  session(claude_root() / "b" / "new.jsonl", {claude(w, "same", "user", "newer")}, kBase + 3 * kSecond);
  session(codex_root() / "rollout-same.jsonl", {codex_meta(w, "same"), codex_message("user", "codex")}, kBase);
  Json answer = list(id);
  ASSERT_EQ(answer.size(), 2u) << answer;
  EXPECT_EQ(answer[0]["title"], "newer");
  EXPECT_EQ(answer[1]["engine"], "codex");
  EXPECT_EQ(answer[1]["id"], "same");
}

TEST_F(Conversations, OneInvalidUtf8LineDropsItsFile) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  // Without "sessionId" each file is named by its file name.
  std::string good = Json{{"cwd", w.string()}, {"type", "user"}, {"message", {{"content", "fine"}}}}.dump();
  // The invalid bytes sit in places that are easy to pass over: inside a text, in a line that is
  // not JSON anyway, and in a three-byte character that lacks its last byte. The last row puts an
  // encoded surrogate, which UTF-8 does not allow, at the end of a line of more than 6 MiB, so the
  // bytes of overlong lines must be checked as well.
  struct Case {
    std::string name, bad_line;
  } cases[] = {
      {"in-a-text", "{\"type\":\"assistant\",\"message\":{\"content\":\"bad \xff byte\"}}"},
      {"not-json", "\xc3\x28 not json"},
      {"cut-sequence", "{\"type\":\"assistant\",\"text\":\"\xe2\x82\"}"},
      {"overlong-line", "{\"pad\":\"" + std::string(6 << 20, 'a') + "\xed\xa0\x80\"}"},
  };
  std::int64_t t = kBase;
  for (const auto& c : cases) {
    // The bad line stands between two good ones, either of which would be enough to list the
    // session. The "-ok" twin on the next line is the same file without the bad line, which shows
    // that this line alone makes the difference.
    session(claude_root() / "p" / (c.name + ".jsonl"), {good, c.bad_line, good}, t += kSecond);
    session(claude_root() / "p" / (c.name + "-ok.jsonl"), {good, good}, t += kSecond);
  }
  auto listed = ids(id);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"cut-sequence-ok", "in-a-text-ok", "not-json-ok", "overlong-line-ok"}));
}

TEST_F(Conversations, LongAndBrokenLinesAreSkippedAndTheRestCounts) {
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  // The limit counts the line feed: a line of 4194304 bytes with its feed is still read, and one
  // of 4194305 bytes is skipped as if it were not there.
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  // A user line of exactly `bytes` bytes with its line feed, whose text would be the title.
  auto sized = [&](std::size_t bytes, const std::string& title) {
    // The line is first built with an empty "pad", which measures everything else in it. `bytes`
    // must be larger than that length plus one, because the subtraction on the next line is
    // unsigned and would wrap round to a huge size.
    std::string line = claude(w, "sized", "user", title, {{"pad", ""}});
    std::string pad(bytes - 1 - line.size(), 'p');
    // The text searched for is 7 characters long, so the padding goes in right behind the opening
    // quote of the value.
    line.insert(line.find("\"pad\":\"") + 7, pad);
    EXPECT_EQ(line.size() + 1, bytes);
    return line;
  };
  // The long line and the three broken ones give neither a title nor a message, so the title comes
  // from the fifth line and the count is 2. The long line's id "sized" leaves no trace either.
  session(claude_root() / "p" / "six-mib.jsonl",
          {
              sized(6 << 20, "from the long line"),
              "not json at all",
              "",
              "[1, 2",
              claude(w, "six-mib", "user", "after the long line"),
              claude(w, "six-mib", "assistant", "ok"),
          },
          kBase + kSecond);
  // The line at the limit counts in full: it gives the title, and with the short line the count is
  // 2. The id is still "at-limit", since the last one in the file wins.
  session(claude_root() / "p" / "at-limit.jsonl", {sized(kLimit, "at the limit"), claude(w, "at-limit", "user", "x")},
          kBase + 2 * kSecond);
  session(claude_root() / "p" / "over-limit.jsonl",
          {sized(kLimit + 1, "over the limit"), claude(w, "over-limit", "user", "next")}, kBase + 3 * kSecond);
  // Characters of two, three and four bytes cut by every read of a long line are no fault.
  std::string wide;
  while (wide.size() < (6 << 20)) wide += "\u00e9\u20ac\U0001F600x";
  // The repeated piece is 2 + 3 + 4 + 1 = 10 bytes, so reads whose size is a power of two end at
  // changing places within it. The long middle line is valid UTF-8 and is merely skipped, so the
  // file stays listed with the 2 messages around it.
  session(claude_root() / "p" / "wide.jsonl",
          {claude(w, "wide", "user", "before"), Json{{"type", "assistant"}, {"text", wide}}.dump(),
           claude(w, "wide", "assistant", "after")},
          kBase + 4 * kSecond);
  // The last line needs no line feed.
  test::write_file(claude_root() / "p" / "no-final-feed.jsonl", claude(w, "no-final-feed", "user", "last"));

  std::map<std::string, Json> by_id;
  for (const auto& entry : list(id)) by_id[entry["id"]] = entry;
  ASSERT_EQ(by_id.size(), 5u) << Json(by_id);
  EXPECT_EQ(by_id["wide"]["messages"], 2);
  EXPECT_EQ(by_id["six-mib"]["title"], "after the long line");
  EXPECT_EQ(by_id["six-mib"]["messages"], 2);
  EXPECT_EQ(by_id["at-limit"]["title"], "at the limit");
  EXPECT_EQ(by_id["at-limit"]["messages"], 2);
  EXPECT_EQ(by_id["over-limit"]["title"], "next");
  EXPECT_EQ(by_id["over-limit"]["messages"], 1);
  EXPECT_EQ(by_id["no-final-feed"]["title"], "last");
}

TEST_F(Conversations, LongStringsAreReadAsAJsonParserReadsThem) {
  // After a prompt, a line whose "pad" holds a long string token: when that line is JSON, it
  // counts and renames the session.
  fs::path w = dir / "w";
  fs::create_directories(w);
  std::string id = workspace(w);
  std::string long_text(100, 'a');
  // The rows pair each kind of escape with its broken form. A high surrogate is valid only with a
  // low one directly after it, so a lone one of either kind makes the line invalid. In
  // "escape-at-end" the backslash turns the closing quote into text, so the string never ends.
  struct Case {
    std::string name, pad;  // the token between the quotes, as written in the file
    bool json;
  } cases[] = {
      {"plain", long_text, true},
      {"escapes", long_text + R"(\" \\ \/ \b \f \n \r \t \u00e9 \u20AC \uD83D\uDE00 \u0000)", true},
      {"raw-utf8", long_text + "\u00e9\u20ac\U0001F600\x7f", true},
      {"escaped-quote-last", long_text + R"(\")", true},
      {"control", long_text + "\x01", false},
      {"raw-tab", long_text + "\t", false},
      {"unknown-escape", long_text + R"(\x)", false},
      {"short-unicode", long_text + R"(\u12)", false},
      {"bad-hex", long_text + R"(\uZZZZ)", false},
      {"lone-high", long_text + R"(\uD800)", false},
      {"high-then-other", long_text + R"(\uD800\u0041)", false},
      {"high-then-escape", long_text + R"(\uD800\n)", false},
      {"lone-low", long_text + R"(\uDC00)", false},
      {"escape-at-end", long_text + R"(\)", false},
  };
  std::vector<std::string> expected;
  std::int64_t t = kBase;
  for (const auto& c : cases) {
    // The line carries a new session id, and the last id in a file wins. If the line is accepted,
    // the session is listed as "plain-read", for example; if it is skipped, the id "plain" from
    // the prompt line remains.
    std::string line = R"({"type":"assistant","sessionId":")" + c.name + R"(-read","pad":")" + c.pad + R"("})";
    // Checks the table itself against the JSON library, so a wrong flag in a row shows here and
    // not as a puzzling difference in the list.
    EXPECT_EQ(Json::accept(line), c.json) << c.name;
    session(claude_root() / "p" / (c.name + ".jsonl"), {claude(w, c.name, "user", "prompt"), line}, t += kSecond);
    // Each file is newer than the one before and the answer starts with the newest, so every name
    // goes to the front.
    expected.insert(expected.begin(), c.json ? c.name + "-read" : c.name);
  }
  // Looked-at members that are long: a folder and an id written with escapes, a long key.
  fs::path deep = w / std::string(80, 'd');
  fs::create_directories(deep);
  std::string escaped_folder = Json(deep.string()).dump();
  // Writes each slash of the folder as "\/", which JSON reads as a plain slash. The step of 2
  // passes over both the backslash and the slash just written; a step of 1 would find the same
  // slash again and the loop would not end.
  for (std::size_t at = 0; (at = escaped_folder.find('/', at)) != std::string::npos; at += 2)
    escaped_folder.replace(at, 1, R"(\/)");
  std::string long_id = "\\u0049d-" + std::string(80, 'i');
  session(claude_root() / "p" / "escaped.jsonl",
          {R"({")" + std::string(100, 'k') + R"(":1,"cwd":)" + escaped_folder + R"(,"sessionId":")" + long_id +
           R"(","type":"user","message":{"content":"prompt"}})"},
          kBase);
  EXPECT_EQ(ids(id), expected);
  // This folder lies inside `w`, so its session is missing from the list above and needs a
  // workspace of its own. It is found only if the escaped slashes were decoded before the folders
  // were compared.
  Json deep_answer = list(workspace(deep));
  ASSERT_EQ(deep_answer.size(), 1u) << deep_answer;
  EXPECT_EQ(deep_answer[0]["id"], "Id-" + std::string(80, 'i'));
}

}  // namespace
