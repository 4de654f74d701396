// The search of a workspace's files by name over real HTTP, on real folder trees with ignore
// files at several levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;

// Drops the order of an answer, so a comparison through it checks which entries came and not how
// they were sorted. An entry answered twice would also count once here.
std::set<std::string> as_set(const Json& array) {
  std::set<std::string> out;
  for (auto& item : array) out.insert(item.get<std::string>());
  return out;
}

// One running server with one workspace added to it. The client is made from the server, so
// `server` has to stay declared before `client`; the members are also destroyed in the reverse
// order, the client first.
struct Search {
  test::Server server;
  test::Client client = server.client();
  std::string id;

  Search(const fs::path& folder, const std::string& name) { id = test::add_workspace(client, folder, name)["id"]; }
  // The query is appended as it stands: the caller writes the "?" and the percent escapes, and an
  // empty string asks without any query string.
  test::HttpResponse get(const std::string& query) { return client.get("/workspaces/" + id + "/files" + query); }
  // A wrong status is recorded as a failure with the query and the body, but does not stop the
  // test; the body is parsed either way.
  Json found(const std::string& query) {
    auto res = get(query);
    EXPECT_EQ(res.status, 200) << query << ": " << res.body;
    return res.json();
  }
};

TEST(WorkspaceFileSearch, HonoursIgnoreFilesAtEveryLevelOutsideARepository) {
  test::TempDir dir;
  const fs::path root = dir / "proj";
  test::write_file(dir / ".gitignore", "*.log\n");  // a parent folder of the workspace
  // The nearer file wins over the parent's: "*.log" above hides debug.log, while "!keep.log"
  // brings keep.log back.
  test::write_file(root / ".gitignore", "build/\n/secret.txt\n!keep.log\n");
  test::write_file(root / ".ignore", "*.tmp\n");
  // No ignore line names .hidden or .env, yet both are expected to be left out because their names
  // begin with a dot.
  test::write_file(root / ".hidden" / "inner.txt", "");
  test::write_file(root / ".env", "");
  test::write_file(root / "build" / "out.txt", "");
  test::write_file(root / "secret.txt", "");
  test::write_file(root / "debug.log", "");
  test::write_file(root / "keep.log", "");
  test::write_file(root / "notes.tmp", "");
  test::write_file(root / "src" / "main.rs", "");
  test::write_file(root / "src" / ".gitignore", "gen/\n*.bak\n");
  test::write_file(root / "src" / "gen" / "x.rs", "");
  test::write_file(root / "src" / "old.bak", "");
  test::write_file(root / "src" / "lib" / ".ignore", "skip.rs\n");
  test::write_file(root / "src" / "lib" / "util.rs", "");
  test::write_file(root / "src" / "lib" / "skip.rs", "");
  test::write_file(root / "src" / "sub" / "secret.txt", "");  // "/secret.txt" holds only at the top
  // Links are neither listed nor followed: src/main.rs is expected once, under its real path, and
  // a search for "linked" finds nothing.
  fs::create_directory_symlink(root / "src", root / "linked-dir");
  fs::create_symlink(root / "src" / "main.rs", root / "linked-file.rs");

  Search search(root, "proj");
  // Folders are entries of their own, ending in "/", but the workspace's top folder is not. These
  // are seven entries, below the limit of eight answers, so the whole set can be compared.
  const std::set<std::string> visible{"proj/keep.log",     "proj/src/",     "proj/src/main.rs",
                                      "proj/src/lib/",     "proj/src/lib/util.rs",
                                      "proj/src/sub/",     "proj/src/sub/secret.txt"};
  EXPECT_EQ(as_set(search.found("")), visible);
  EXPECT_EQ(as_set(search.found("?q=")), visible);
  EXPECT_EQ(as_set(search.found("?q=proj")), visible);  // the workspace's name matches every entry
  EXPECT_EQ(as_set(search.found("?q=%2F")), visible);   // and so does "/"
  for (const char* hidden : {"out", "inner", "debug", "notes", "gen", "x.rs", "old", "skip", "linked", ".env"})
    EXPECT_EQ(search.found(std::string("?q=") + hidden), Json::array()) << hidden;
  EXPECT_EQ(as_set(search.found("?q=secret")), (std::set<std::string>{"proj/src/sub/secret.txt"}));
}

TEST(WorkspaceFileSearch, HonoursTheRepositoryExcludeFile) {
  test::TempDir dir;
  test::sh("git init -q", dir.path());
  // This rule is in no .gitignore, so local-notes.md stays hidden only if the repository's own
  // exclude file is read.
  test::write_file(dir / ".git" / "info" / "exclude", "local-*\n");
  test::write_file(dir / ".gitignore", "/vendor/\n");
  test::write_file(dir / "local-notes.md", "");
  test::write_file(dir / "vendor" / "dep.c", "");
  test::write_file(dir / "app" / "vendor" / "mine.c", "");  // the anchored line holds only at the top
  test::write_file(dir / "app" / "readme.md", "");

  Search search(dir.path(), "repo");
  EXPECT_EQ(as_set(search.found("")),
            (std::set<std::string>{"repo/app/", "repo/app/vendor/", "repo/app/vendor/mine.c", "repo/app/readme.md"}));
}

TEST(WorkspaceFileSearch, MatchesCaseInsensitivelyAndStopsAtEightAnswers) {
  test::TempDir dir;
  for (int i = 0; i < 12; ++i) test::write_file(dir / "docs" / ("page" + std::to_string(i) + ".md"), "");
  test::write_file(dir / "src" / "Main.RS", "");
  test::write_file(dir / "src" / "a b.txt", "");
  test::write_file(dir / "Ärger.txt", "");
  test::write_file(dir / "bad\xff.txt", "");

  Search search(dir.path(), "App");
  EXPECT_EQ(search.found("?q=MAIN"), Json::array({"App/src/Main.RS"}));
  EXPECT_EQ(search.found("?q=main.rs"), Json::array({"App/src/Main.RS"}));
  // The text is matched against the whole answered path, not the last name alone: "src/" finds the
  // folder itself and both files below it.
  EXPECT_EQ(as_set(search.found("?q=SRC%2F")),
            (std::set<std::string>{"App/src/", "App/src/Main.RS", "App/src/a b.txt"}));
  EXPECT_EQ(search.found("?q=a+b"), Json::array({"App/src/a b.txt"}));
  EXPECT_EQ(search.found("?q=a%20b"), Json::array({"App/src/a b.txt"}));
  EXPECT_EQ(search.found("?q=%C3%A4rger"), Json::array({"App/Ärger.txt"}));  // "ä" finds "Ä"
  // A name that is not UTF-8 is answered with U+FFFD, and a query byte that is not UTF-8 is read so too.
  EXPECT_EQ(search.found("?q=%FF"), Json::array({"App/bad\xEF\xBF\xBD.txt"}));
  // Other members of the query string are ignored.
  EXPECT_EQ(search.found("?other=1&q=main&x"), Json::array({"App/src/Main.RS"}));

  // The tree has 18 entries: docs/ with 12 pages, src/ with 2 files, and 2 files at the top. Which
  // eight of them come is left open, so only their number and form are checked.
  auto all = search.found("");
  ASSERT_EQ(all.size(), 8u);
  for (auto& entry : all) {
    std::string text = entry;
    EXPECT_TRUE(text.starts_with("App/")) << text;
    // Dropping the 4 characters of "App/" gives the path on disk. The answered form of the
    // non-UTF-8 name does not exist there, which counts as no folder and agrees with its missing
    // "/".
    bool folder = fs::is_directory(dir.path() / text.substr(4));
    EXPECT_EQ(text.ends_with("/"), folder) << text;
  }
  EXPECT_EQ(search.found("?q=page").size(), 8u);
  EXPECT_EQ(search.found("?q=APP").size(), 8u);
  EXPECT_EQ(search.found("?q=nothing-like-this"), Json::array());
}

TEST(WorkspaceFileSearch, RefusesLongQueriesUnknownWorkspacesAndRepeatedQ) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "");
  Search search(dir.path(), "app");

  EXPECT_EQ(search.found("?q=" + std::string(1024, 'a')), Json::array());
  // The limit counts decoded bytes: three escapes make one byte each.
  EXPECT_EQ(search.found("?q=%61%61%61" + std::string(1021, 'a')), Json::array());

  auto too_long = search.get("?q=" + std::string(1025, 'a'));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.json(), (Json{{"error", "Search query too long"}}));
  // The length is checked before the workspace is looked up.
  too_long = search.client.get("/workspaces/unknown/files?q=" + std::string(1025, 'a'));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.json(), (Json{{"error", "Search query too long"}}));

  auto missing = search.client.get("/workspaces/unknown/files?q=a");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"error", "Not found"}}));

  // A repeated name is refused even without values, and names are compared after decoding: "%71"
  // is "q".
  for (const char* query : {"?q=a&q=b", "?q&q", "?%71=a&q=a"}) {
    auto twice = search.get(query);
    EXPECT_EQ(twice.status, 400) << query;
    EXPECT_EQ(twice.header("content-type"), "application/json") << query;
    EXPECT_EQ(twice.json(), (Json{{"error", "Bad Request"}})) << query;
  }
}

}  // namespace
