// The workspace file routes: reading, saving, images and the directory listing, through the real
// HTTP API on real folders and git repositories.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include "server/app/serve.hpp"
#include "server/files/content.hpp"
#include "support.hpp"
#include "support_impl.hpp"

namespace {

using test::Json;
namespace fs = std::filesystem;

const std::string kChanged = "This file changed on disk. Reload it first.";

std::string encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string file_version(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return server::files::version(st);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in the folder that a save may have left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".corvelane-")) out.push_back(e.path().string());
  return out;
}

// A server with one workspace record whose folder is a fresh temporary folder.
struct Workspace {
  test::Server server;
  test::TempDir dir{"corvelane-ws"};
  test::Client client = server.client();
  std::string id;

  Workspace() { id = add_record(dir.path()); }

  // The server's state, once the server has published it.
  server::State state() {
    for (int i = 0; i < 500; ++i) {
      if (auto published = server.impl().control.state()) return *published;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test server published no state");
  }

  std::string add_record(const fs::path& folder) {
    auto state = this->state();
    std::string record_id = server::uid();
    Json record{{"id", record_id},          {"name", "ws"},   {"path", folder.string()},
                {"pinned", false},          {"createdAt", server::now()}};
    auto stored = state.lock()->updated(server::Table::workspaces, record);
    EXPECT_TRUE(stored.has_value());
    return record_id;
  }

  fs::path operator/(const std::string& rel) const { return dir / rel; }
  std::string base() const { return "/workspaces/" + id; }
  test::HttpResponse read(const std::string& path) { return client.get(base() + "/file?path=" + encode(path)); }
  test::HttpResponse image(const std::string& path) {
    return client.get(base() + "/file/image?path=" + encode(path));
  }
  test::HttpResponse list(const std::string& path) { return client.get(base() + "/dir?path=" + encode(path)); }
  test::HttpResponse save(const std::string& path, const std::string& content, const std::string& version) {
    return client.put(base() + "/file", {{"path", path}, {"content", content}, {"version", version}});
  }
};

Json error(const std::string& message) { return Json{{"error", message}}; }

// Sets the immutable attribute of a path for the life of the value; as root, that is what makes
// creating and renaming fail.
class Immutable {
 public:
  explicit Immutable(fs::path p) : path_(std::move(p)) {
    ok_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (ok_) [[maybe_unused]] int rc = std::system(("chattr -i '" + path_.string() + "'").c_str());
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading

TEST(WorkspaceFiles, ReadsTextFileRecord) {
  Workspace ws;
  test::write_file(ws / "src/main.rs", "fn main() {}\n");
  auto res = ws.read("./src/main.rs");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (Json{{"binary", false},
                              {"content", "fn main() {}\n"},
                              {"language", "rust"},
                              {"path", "./src/main.rs"},
                              {"size", 13},
                              {"tooLarge", false},
                              {"version", file_version(ws / "src/main.rs")}}));
  EXPECT_EQ(res.header("content-type"), "application/json");
}

TEST(WorkspaceFiles, VersionIsNanosecondsAndSize) {
  test::TempDir dir;
  test::write_file(dir / "f", "hello");
  test::sh("touch -d '2021-02-03 04:05:06.123456789 UTC' f", dir.path());
  EXPECT_EQ(file_version(dir / "f"), "1612325106123456789:5");
  test::sh("touch -d '1969-12-31 23:59:00 UTC' f", dir.path());
  EXPECT_EQ(file_version(dir / "f"), "0:5");
}

TEST(WorkspaceFiles, LanguageAndImageTypeByExtension) {
  struct Case {
    std::string path, language;
    std::optional<std::string> image;
  };
  std::vector<Case> cases = {
      {"a.ts", "typescript", {}},       {"a.tsx", "typescript", {}},     {"a.js", "javascript", {}},
      {"a.jsx", "javascript", {}},      {"a.mjs", "javascript", {}},     {"docs/a.md", "markdown", {}},
      {"README.MD", "text", {}},        {"lib.rs", "rust", {}},          {"x.py", "python", {}},
      {"run.sh", "shell", {}},          {"s.css", "css", {}},            {"p.json", "json", {}},
      {"i.html", "html", {}},           {"c.toml", "toml", {}},          {"c.yaml", "yaml", {}},
      {"c.yml", "yaml", {}},            {"v.swift", "swift", {}},        {".bashrc", "text", {}},
      {"Makefile", "text", {}},         {"a.", "text", {}},              {"dir.md/", "markdown", {}},
      {"a.tar.py", "python", {}},       {"LOGO.PNG", "text", "image/png"},
      {"x.jpg", "text", "image/jpeg"},  {"x.JPEG", "text", "image/jpeg"}, {"x.gif", "text", "image/gif"},
      {"x.webp", "text", "image/webp"}, {"x.avif", "text", "image/avif"}, {"x.bmp", "text", "image/bmp"},
      {"x.ico", "text", "image/x-icon"}, {"x.svg", "text", {}},          {".png", "text", {}},
      {"", "text", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::files::language(c.path), c.language) << c.path;
    EXPECT_EQ(server::files::image_type(c.path), c.image) << c.path;
  }
}

TEST(WorkspaceFiles, BinaryMeansNulAmongFirst8192Bytes) {
  Workspace ws;
  std::string early(10000, 'a'), late(10000, 'a');
  early[8191] = '\0';
  late[8192] = '\0';
  test::write_file(ws / "early.bin", early);
  test::write_file(ws / "late.bin", late);

  auto res = ws.read("early.bin").json();
  EXPECT_EQ(res["binary"], true);
  EXPECT_EQ(res["content"], "");
  EXPECT_EQ(res["size"], 10000);

  res = ws.read("late.bin").json();
  EXPECT_EQ(res["binary"], false);
  EXPECT_EQ(res["content"].get<std::string>().size(), 10000u);
}

TEST(WorkspaceFiles, InvalidUtf8ReadsWithReplacementCharacters) {
  Workspace ws;
  test::write_file(ws / "latin1.txt", "caf\xe9 ok\n\xff");
  auto res = ws.read("latin1.txt").json();
  EXPECT_EQ(res["binary"], false);
  EXPECT_EQ(res["content"], "caf\xef\xbf\xbd ok\n\xef\xbf\xbd");
  EXPECT_EQ(res["size"], 9);
}

TEST(WorkspaceFiles, TwoMebibyteRuleForLargeFiles) {
  Workspace ws;
  const std::size_t mib = 1024 * 1024;
  // Lines of 100 bytes: the last line feed within the first MiB ends at byte 1,048,500.
  std::string line(99, 'x');
  line += '\n';
  std::string exact;
  while (exact.size() < 2 * mib) exact += line;
  exact.resize(2 * mib);
  test::write_file(ws / "exact.txt", exact);
  test::write_file(ws / "over.txt", exact + "y");
  test::write_file(ws / "flat.txt", std::string(3 * mib, 'z'));

  auto res = ws.read("exact.txt").json();
  EXPECT_EQ(res["tooLarge"], false);
  EXPECT_EQ(res["size"], 2 * mib);
  EXPECT_EQ(res["content"].get<std::string>(), exact);

  res = ws.read("over.txt").json();
  EXPECT_EQ(res["tooLarge"], true);
  EXPECT_EQ(res["size"], 2 * mib + 1);
  EXPECT_EQ(res["content"].get<std::string>(), exact.substr(0, 1048500));

  res = ws.read("flat.txt").json();
  EXPECT_EQ(res["tooLarge"], true);
  EXPECT_EQ(res["size"], 3 * mib);
  EXPECT_EQ(res["content"], "");
  EXPECT_EQ(res["binary"], false);
}

TEST(WorkspaceFiles, ReadRefusals) {
  Workspace ws;
  test::write_file(ws / "notes.txt", "n");
  fs::create_directory(ws / "folder");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string target;
    int status;
    Json body;
  };
  std::vector<Case> cases = {
      {ws.base() + "/file", 404, error("File not found")},
      {ws.base() + "/file?path=.", 404, error("File not found")},
      {ws.base() + "/file?path=missing.txt", 404, error("File not found")},
      {ws.base() + "/file?path=folder", 400, error("Not a regular file")},
      {ws.base() + "/file?path=pipe", 400, error("Not a regular file")},
      {ws.base() + "/file?path=notes.txt&path=notes.txt", 400, error("Bad Request")},
      {"/workspaces/nope/file?path=notes.txt", 404, error("Not found")},
  };
  for (const auto& c : cases) {
    auto res = ws.client.get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.json(), c.body) << c.target;
  }
}

TEST(WorkspaceFiles, PathsEscapingTheWorkspaceAreRefusedOnEveryRoute) {
  Workspace ws;
  test::TempDir outside;
  test::write_file(outside / "secret.png", "s");
  test::write_file(ws / "a.txt", "a");
  test::sh("git init -q && ln -s '" + outside.path().string() + "' out.png", ws.dir.path());
  const std::string kOutside = "Path must stay inside the workspace and outside .git";
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {"../x.png", kOutside},          {"/etc/passwd.png", kOutside},
      {".git/config.png", kOutside},   {"sub/.Git/HEAD.png", kOutside},
      {"a/../b.png", kOutside},        {"out.png/secret.png", "Path escapes the workspace"},
      {"out.png", "Path escapes the workspace"},
  };
  for (const auto& c : cases) {
    for (auto res : {ws.read(c.path), ws.image(c.path), ws.list(c.path), ws.save(c.path, "x", "")}) {
      EXPECT_EQ(res.status, 400) << c.path << " " << res.body;
      EXPECT_EQ(res.json(), error(c.message)) << c.path;
    }
  }
  EXPECT_EQ(test::read_file(outside / "secret.png"), "s");
  EXPECT_TRUE(leftovers(outside.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST(WorkspaceFiles, SaveKeepsModeAnnouncesAndLeavesNoTemporaryFile) {
  Workspace ws;
  auto receiver = ws.state().lock()->activity.subscribe();
  test::write_file(ws / "run.sh", "echo old\n");
  fs::permissions(ws / "run.sh", static_cast<fs::perms>(0754));
  auto read = ws.read("run.sh").json();

  auto res = ws.save("run.sh", "echo new\n", read["version"]);
  ASSERT_EQ(res.status, 200) << res.body;
  auto saved = res.json();
  EXPECT_EQ(saved["content"], "echo new\n");
  EXPECT_EQ(saved["language"], "shell");
  EXPECT_EQ(saved["path"], "run.sh");
  EXPECT_NE(saved["version"], read["version"]);
  EXPECT_EQ(saved["version"], file_version(ws / "run.sh"));
  EXPECT_EQ(test::read_file(ws / "run.sh"), "echo new\n");
  EXPECT_EQ(mode_of(ws / "run.sh"), 0754u);
  EXPECT_TRUE(leftovers(ws.dir.path()).empty());

  auto event = receiver.try_recv();
  ASSERT_TRUE(event.is_event());
  EXPECT_EQ(**event.event, (Json{{"type", "git.changed"}, {"workspaceId", ws.id}}));

  // The version read before the save is stale now.
  res = ws.save("run.sh", "echo again\n", read["version"]);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json(), error(kChanged));
  EXPECT_EQ(test::read_file(ws / "run.sh"), "echo new\n");
  EXPECT_TRUE(receiver.try_recv().is_empty());
}

TEST(WorkspaceFiles, RapidSavesOfTheSameSizeEachGetANewVersion) {
  Workspace ws;
  test::write_file(ws / "a.txt", "0");
  std::string version = ws.read("a.txt").json()["version"];
  for (char c = '1'; c <= '8'; ++c) {
    auto res = ws.save("a.txt", std::string(1, c), version);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string next = res.json()["version"];
    EXPECT_NE(next, version);
    EXPECT_EQ(ws.save("a.txt", "stale", version).status, 409);
    version = next;
  }
  EXPECT_EQ(test::read_file(ws / "a.txt"), "8");
}

TEST(WorkspaceFiles, NewFileGetsOwnerOnlyModeAndCannotBeCreatedTwice) {
  Workspace ws;
  fs::create_directory(ws / "docs");
  auto res = ws.save("docs/new.md", "", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["content"], "");
  EXPECT_EQ(res.json()["language"], "markdown");
  EXPECT_EQ(mode_of(ws / "docs/new.md"), 0600u & ~0022u);

  res = ws.save("docs/new.md", "again", "");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json(), error(kChanged));
  EXPECT_TRUE(leftovers(ws.dir.path()).empty());
}

TEST(WorkspaceFiles, SaveThroughLinkReplacesTheLinkedFile) {
  Workspace ws;
  test::write_file(ws / "real/a.txt", "old");
  test::sh("ln -s real docs", ws.dir.path());
  auto read = ws.read("docs/a.txt").json();
  auto res = ws.save("docs/a.txt", "new", read["version"]);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["path"], "docs/a.txt");
  EXPECT_EQ(test::read_file(ws / "real/a.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(ws / "docs"));
}

TEST(WorkspaceFiles, StaleVersionAfterChangeOnDiskIsRefused) {
  Workspace ws;
  test::write_file(ws / "a.txt", "first");
  auto read = ws.read("a.txt").json();
  // Another program rewrites the file with the same size but another time.
  test::write_file(ws / "a.txt", "other");
  test::sh("touch -d '2020-01-01 00:00:00' a.txt", ws.dir.path());
  auto res = ws.save("a.txt", "mine", read["version"]);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json(), error(kChanged));
  EXPECT_EQ(test::read_file(ws / "a.txt"), "other");
  EXPECT_TRUE(leftovers(ws.dir.path()).empty());
}

TEST(WorkspaceFiles, FailedSaveLeavesTargetAndNoTemporaryFile) {
  Workspace ws;
  test::write_file(ws / "locked/a.txt", "kept");
  test::write_file(ws / "frozen/b.txt", "kept");
  auto locked_version = ws.read("locked/a.txt").json()["version"].get<std::string>();
  auto frozen_version = ws.read("frozen/b.txt").json()["version"].get<std::string>();
  {
    // An immutable target: the temporary file is written, then the rename over it fails.
    Immutable target(ws / "locked/a.txt");
    if (!target.ok()) GTEST_SKIP() << "the file system does not support the immutable attribute";
    // An immutable folder: not even the temporary file can be created.
    Immutable folder(ws / "frozen");
    ASSERT_TRUE(folder.ok());
    test::LogCapture logs;
    for (auto [path, version] : {std::pair{"locked/a.txt", locked_version}, {"frozen/b.txt", frozen_version}}) {
      auto res = ws.save(path, "lost", version);
      EXPECT_EQ(res.status, 500) << path;
      EXPECT_EQ(res.json(), error("Internal server error")) << path;
    }
    EXPECT_EQ(test::read_file(ws / "locked/a.txt"), "kept");
    EXPECT_EQ(test::read_file(ws / "frozen/b.txt"), "kept");
    EXPECT_TRUE(leftovers(ws.dir.path()).empty());
    EXPECT_EQ(logs.count("Backend error: Operation not permitted"), 2u);
  }
}

TEST(WorkspaceFiles, SaveRefusals) {
  Workspace ws;
  fs::create_directory(ws / "folder");
  auto folder_version = file_version(ws / "folder");
  struct Case {
    Json body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"path", "dir/new.txt"}, {"content", "x"}, {"version", ""}}, 404, "File not found"},
      {{{"path", "folder"}, {"content", "x"}, {"version", ""}}, 409, kChanged},
      {{{"path", "folder"}, {"content", "x"}, {"version", folder_version}}, 400, "Not a regular file"},
      {{{"path", "."}, {"content", "x"}, {"version", ""}}, 400, "Invalid file path"},
      {{{"path", "./"}, {"content", "x"}, {"version", ""}}, 400, "Invalid file path"},
      {{{"path", ""}, {"content", "x"}, {"version", ""}}, 400, "Invalid path"},
      {{{"path", "  "}, {"content", "x"}, {"version", ""}}, 400, "Invalid path"},
      {{{"path", std::string(4097, 'a')}, {"content", "x"}, {"version", ""}}, 400, "Invalid path"},
      {{{"content", "x"}, {"version", ""}}, 400, "Invalid path"},
      {{{"path", "a.txt"}, {"content", "x"}, {"version", ""}, {"mode", 1}}, 400, "Unknown field"},
      {{{"path", "a.txt"}, {"version", ""}}, 400, "Invalid content (maximum 2 MB)"},
      {{{"path", "a.txt"}, {"content", 5}, {"version", ""}}, 400, "Invalid content (maximum 2 MB)"},
      {{{"path", "a.txt"}, {"content", std::string(2097153, 'c')}, {"version", ""}},
       400,
       "Invalid content (maximum 2 MB)"},
      {{{"path", "a.txt"}, {"content", "x"}}, 400, "Missing version"},
      {{{"path", "a.txt"}, {"content", "x"}, {"version", 0}}, 400, "Missing version"},
  };
  for (const auto& c : cases) {
    auto res = ws.client.put(ws.base() + "/file", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump().substr(0, 120);
    EXPECT_EQ(res.json(), error(c.message)) << c.body.dump().substr(0, 120);
  }
  EXPECT_FALSE(fs::exists(ws / "dir"));
  EXPECT_FALSE(fs::exists(ws / "a.txt"));
  EXPECT_TRUE(leftovers(ws.dir.path()).empty());

  auto res = ws.client.put("/workspaces/nope/file", {{"path", "a.txt"}, {"content", "x"}, {"version", ""}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), error("Not found"));

  // Exactly 2 MiB of content is accepted.
  res = ws.save("big.txt", std::string(2097152, 'c'), "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(fs::file_size(ws / "big.txt"), 2097152u);
}

// ---------------------------------------------------------------------------------------------
// Images

TEST(WorkspaceFiles, ServesImagesWithTheirContentTypes) {
  Workspace ws;
  struct Case {
    std::string name, type;
  };
  std::vector<Case> cases = {
      {"LOGO.PNG", "image/png"},   {"a.jpg", "image/jpeg"},  {"b.jpeg", "image/jpeg"}, {"c.gif", "image/gif"},
      {"d.webp", "image/webp"},    {"e.avif", "image/avif"}, {"f.bmp", "image/bmp"},   {"g.ico", "image/x-icon"},
  };
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff\x01", 11);
  for (const auto& c : cases) {
    test::write_file(ws / ("img/" + c.name), bytes + c.name);
    auto res = ws.image("img/" + c.name);
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    EXPECT_EQ(res.body, bytes + c.name);
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.header("cache-control"), "no-store");
    EXPECT_EQ(res.header("content-security-policy"), "default-src 'none'; sandbox");
  }
}

TEST(WorkspaceFiles, ImageRefusals) {
  Workspace ws;
  test::write_file(ws / "notes.txt", "n");
  test::write_file(ws / "big.png", "");
  fs::resize_file(ws / "big.png", 26214401);
  test::write_file(ws / "max.png", "");
  fs::resize_file(ws / "max.png", 26214400);
  fs::create_directory(ws / "folder.png");
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {ws.base() + "/file/image", 400, "Not an image"},
      {ws.base() + "/file/image?path=notes.txt", 400, "Not an image"},
      {ws.base() + "/file/image?path=missing.png", 404, "File not found"},
      {ws.base() + "/file/image?path=folder.png", 400, "Not a regular file"},
      {ws.base() + "/file/image?path=big.png", 400, "This image is too large to preview (maximum 25 MB)"},
  };
  for (const auto& c : cases) {
    auto res = ws.client.get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.json(), error(c.message)) << c.target;
  }
  auto res = ws.image("max.png");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 26214400u);
}

// ---------------------------------------------------------------------------------------------
// Directory listing

std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e["name"]);
  return out;
}

const Json* entry(const Json& listing, const std::string& name) {
  for (const auto& e : listing)
    if (e["name"] == name) return &e;
  return nullptr;
}

TEST(WorkspaceDir, ListsFoldersFirstWithGitLettersAndIgnoredEntries) {
  Workspace ws;
  test::TempDir outside;
  auto root = ws.dir.path();
  test::init_repo(root);
  test::write_file(ws / ".gitignore", "*.log\nbuild/\n");
  test::write_file(ws / "tracked.txt", "one\n");
  test::write_file(ws / "Zeta/z.txt", "z\n");
  test::sh("git add -A && git commit -qm init", root);
  test::write_file(ws / "tracked.txt", "two\n");
  test::write_file(ws / "staged.txt", "s\n");
  test::sh("git add staged.txt", root);
  test::write_file(ws / "README.md", "r\n");
  test::write_file(ws / "b.txt", "b\n");
  test::write_file(ws / "debug.log", "l\n");
  test::write_file(ws / "build/out.o", "o");
  test::write_file(ws / "src/main.rs", "m\n");
  test::write_file(ws / "alpha/a.txt", "a\n");
  test::write_file(ws / ".DS_Store", "d");
  test::write_file(ws / ".Git/HEAD", "h");
  test::write_file(ws / "caf\xe9.txt", "c\n");
  test::sh("ln -s '" + outside.path().string() + "' escape && ln -s src code && ln -s missing dead", root);

  auto res = ws.list("");
  ASSERT_EQ(res.status, 200) << res.body;
  auto listing = res.json();
  EXPECT_EQ(names(listing), (std::vector<std::string>{"Zeta", "alpha", "build", "code", "src", ".gitignore",
                                                      "README.md", "b.txt", "caf\xef\xbf\xbd.txt", "debug.log",
                                                      "staged.txt", "tracked.txt"}));
  auto expect = [&](const std::string& name, Json want) {
    auto* e = entry(listing, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(*e, want) << name;
  };
  expect("tracked.txt", {{"dir", false}, {"git", "M"}, {"ignored", false}, {"name", "tracked.txt"}, {"path", "tracked.txt"}});
  expect("staged.txt", {{"dir", false}, {"git", "A"}, {"ignored", false}, {"name", "staged.txt"}, {"path", "staged.txt"}});
  expect("README.md", {{"dir", false}, {"git", "?"}, {"ignored", false}, {"name", "README.md"}, {"path", "README.md"}});
  expect("debug.log", {{"dir", false}, {"ignored", true}, {"name", "debug.log"}, {"path", "debug.log"}});
  expect("build", {{"dir", true}, {"ignored", true}, {"name", "build"}, {"path", "build"}});
  expect("Zeta", {{"dir", true}, {"ignored", false}, {"name", "Zeta"}, {"path", "Zeta"}});
  // A link to a folder inside the workspace counts as a folder; git sees the link itself.
  expect("code", {{"dir", true}, {"git", "?"}, {"ignored", false}, {"name", "code"}, {"path", "code"}});
  expect("src", {{"dir", true}, {"ignored", false}, {"name", "src"}, {"path", "src"}});
  expect("caf\xef\xbf\xbd.txt", {{"dir", false},
                                 {"git", "?"},
                                 {"ignored", false},
                                 {"name", "caf\xef\xbf\xbd.txt"},
                                 {"path", "caf\xef\xbf\xbd.txt"}});
}

TEST(WorkspaceDir, SubfolderPathsAndTheDotFolder) {
  Workspace ws;
  auto root = ws.dir.path();
  test::sh("git init -q", root);
  test::write_file(ws / "src/main.rs", "m\n");
  test::write_file(ws / "src/lib/x.rs", "x\n");

  auto listing = ws.list("src/").json();
  EXPECT_EQ(listing, (Json::array({
                         {{"dir", true}, {"ignored", false}, {"name", "lib"}, {"path", "src/lib"}},
                         {{"dir", false}, {"git", "?"}, {"ignored", false}, {"name", "main.rs"}, {"path", "src/main.rs"}},
                     })));

  // Through "." the paths begin with "./" and match no status path.
  listing = ws.list(".").json();
  EXPECT_EQ(listing, (Json::array({{{"dir", true}, {"ignored", false}, {"name", "src"}, {"path", "./src"}}})));
}

TEST(WorkspaceDir, FolderOutsideGitHasNoLettersAndNothingIgnored) {
  Workspace ws;
  test::write_file(ws / ".gitignore", "*.log\n");
  test::write_file(ws / "debug.log", "l\n");
  auto listing = ws.list("").json();
  EXPECT_EQ(listing, (Json::array({
                         {{"dir", false}, {"ignored", false}, {"name", ".gitignore"}, {"path", ".gitignore"}},
                         {{"dir", false}, {"ignored", false}, {"name", "debug.log"}, {"path", "debug.log"}},
                     })));
}

TEST(WorkspaceDir, ListingRefusals) {
  Workspace ws;
  test::write_file(ws / "notes.txt", "n");
  auto gone_id = ws.add_record(ws / "gone");
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {ws.base() + "/dir?path=notes.txt", 500, "Internal server error"},
      {ws.base() + "/dir?path=missing", 404, "File not found"},
      {"/workspaces/" + gone_id + "/dir", 404, "File not found"},
      {"/workspaces/nope/dir", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto res = ws.client.get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.json(), error(c.message)) << c.target;
  }
}

}  // namespace
