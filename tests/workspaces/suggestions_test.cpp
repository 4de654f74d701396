// Project folder suggestions from the usual project roots of a (temporary) home folder.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/app/serve.hpp"
#include "server/workspaces/suggestions.hpp"
#include "support.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;

// Sets a folder's modification time to the given UTC text ("2024-01-02 03:04:05.250").
void set_mtime(const fs::path& p, const std::string& utc) {
  test::sh("touch -h -d '" + utc + " UTC' '" + p.string() + "'");
}

void make_project(const fs::path& dir, const std::string& marker) {
  fs::create_directories(dir);
  if (marker == ".git/") {
    fs::create_directories(dir / ".git");
  } else if (marker.ends_with("/")) {
    fs::create_directories(dir / marker);
  } else {
    test::write_file(dir / marker, "x");
  }
}

void store_workspace(const test::Server& server, const fs::path& folder) {
  auto stored = server.state().lock()->updated(
      server::Table::workspaces, Json{{"id", server::uid()}, {"name", "stored"}, {"path", folder.string()},
                                      {"pinned", false}, {"createdAt", server::now()}});
  ASSERT_TRUE(stored.has_value());
}

Json suggestion(const fs::path& path, const std::string& name, bool repo, const std::string& modified) {
  return Json{{"isRepo", repo}, {"modifiedAt", modified}, {"name", name}, {"path", fs::canonical(path).string()}};
}

TEST(FolderSuggestions, ProjectsBelowTheRootsNewestFirst) {
  test::Server server;
  fs::path home = fs::canonical(server.home());
  fs::path elsewhere = home / "elsewhere";

  make_project(home / "Projects/repo", ".git/");
  make_project(home / "Projects/node", "package.json");
  make_project(home / "Projects/rusty", "Cargo.toml");
  make_project(home / "Projects/notes", "README.md");            // no project file
  make_project(home / "Projects/.hidden", "package.json");        // dot-folder
  make_project(home / "Projects/linked", "package.json");         // a linked worktree
  test::write_file(home / "Projects/linked/.git", "gitdir: /somewhere");
  make_project(home / "Projects/App", "App.xcodeproj/");          // an Xcode bundle only
  make_project(home / "Projects/stored", "go.mod");               // already a workspace
  make_project(home / "Projects/stored-by-link", "go.mod");       // a workspace, stored through a link
  fs::create_directory_symlink(home / "Projects/stored-by-link", home / "stored-link");
  test::write_file(home / "Projects/plain-file", "not a folder");
  make_project(home / "code/gomod", "go.mod");
  make_project(home / "Documents/GitHub/py", "pyproject.toml");
  make_project(home / "Sites/swift", "Package.swift");
  // Reached a second time through a link in a later root: suggested once, under its first name.
  fs::create_directory_symlink(home / "Projects/node", home / "Sites/node-again");
  // A link to a project elsewhere in the home folder: its own name, the target's path.
  make_project(elsewhere / "target", "package.json");
  make_project(home / "Developer", "");
  fs::create_directory_symlink(elsewhere / "target", home / "Developer/proj");
  // A root that links outside the home folder, and one that links into the system's own folder.
  test::TempDir outside("corvelane-outside");
  make_project(outside.path() / "far", "package.json");
  fs::create_directory_symlink(outside.path(), home / "dev");
  make_project(home / ".corvelane/worktrees/wt", "package.json");
  fs::create_directory_symlink(home / ".corvelane/worktrees", home / "src");
  // A root that links to another folder inside the home folder is scanned there.
  make_project(home / "work/inner", "Cargo.toml");
  fs::create_directory_symlink(home / "work", home / "Code");

  store_workspace(server, home / "Projects/stored");
  store_workspace(server, home / "stored-link");

  set_mtime(home / "Projects/repo", "2024-03-01 10:00:00.250");
  set_mtime(home / "Projects/node", "2024-03-05 10:00:00");
  set_mtime(home / "Projects/rusty", "2024-02-01 00:00:00.007");
  set_mtime(home / "Projects/App", "2024-02-01 00:00:00.007");  // same time as rusty: path order
  set_mtime(home / "code/gomod", "2023-12-31 23:59:59.999");
  set_mtime(home / "Documents/GitHub/py", "2024-01-15 12:00:00");
  set_mtime(home / "Sites/swift", "2022-06-01 08:15:00.5");
  set_mtime(elsewhere / "target", "2024-04-01 00:00:00");
  set_mtime(home / "work/inner", "2021-01-01 00:00:00");

  auto client = server.client();
  auto res = client.get("/fs/suggestions");
  ASSERT_EQ(res.status, 200) << res.body;
  Json expected = Json::array({
      suggestion(elsewhere / "target", "proj", false, "2024-04-01T00:00:00.000Z"),
      suggestion(home / "Projects/node", "node", false, "2024-03-05T10:00:00.000Z"),
      suggestion(home / "Projects/repo", "repo", true, "2024-03-01T10:00:00.250Z"),
      suggestion(home / "Projects/App", "App", false, "2024-02-01T00:00:00.007Z"),
      suggestion(home / "Projects/rusty", "rusty", false, "2024-02-01T00:00:00.007Z"),
      suggestion(home / "Documents/GitHub/py", "py", false, "2024-01-15T12:00:00.000Z"),
      suggestion(home / "code/gomod", "gomod", false, "2023-12-31T23:59:59.999Z"),
      suggestion(home / "Sites/swift", "swift", false, "2022-06-01T08:15:00.500Z"),
      suggestion(home / "work/inner", "inner", false, "2021-01-01T00:00:00.000Z"),
  });
  EXPECT_EQ(res.json(), expected) << res.json().dump(2);
}

TEST(FolderSuggestions, AtMostFortyTheNewestWithEqualTimesInPathOrder) {
  test::TempDir home("corvelane-home");
  // 41 projects; two at a time share a modification time.
  for (int i = 0; i <= 40; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%02d", i);
    make_project(home / ("Projects/" + std::string(name)), "package.json");
    char when[64];
    std::snprintf(when, sizeof when, "2024-01-01 00:00:%02d", i / 2);
    set_mtime(home / ("Projects/" + std::string(name)), when);
  }
  auto list = server::workspaces::discover(home.path(), {});
  ASSERT_EQ(list.size(), 40u);
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"]);
  std::vector<std::string> expected = {"n40"};
  for (int t = 19; t >= 0; --t) {
    for (int i : {2 * t, 2 * t + 1}) {
      char name[8];
      std::snprintf(name, sizeof name, "n%02d", i);
      expected.push_back(name);
    }
  }
  expected.resize(40);  // n01, the older of the last pair by path, falls off
  EXPECT_EQ(names, expected);
}

TEST(FolderSuggestions, NoHomeFolderGivesAnEmptyList) {
  EXPECT_TRUE(server::workspaces::discover("", {}).empty());
  EXPECT_TRUE(server::workspaces::discover("/nonexistent/home/folder", {}).empty());

  test::Server server;
  make_project(server.home() / "Projects/node", "package.json");
  auto client = server.client();
  EXPECT_EQ(client.get("/fs/suggestions").json().size(), 1u);
  {
    test::ScopedEnv unset("HOME", std::nullopt);
    auto res = client.get("/fs/suggestions");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), Json::array());
  }
  {
    test::ScopedEnv missing("HOME", (server.home() / "gone").string());
    EXPECT_EQ(client.get("/fs/suggestions").json(), Json::array());
  }
}

}  // namespace
