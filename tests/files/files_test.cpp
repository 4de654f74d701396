// The workspace file routes: reading, saving, images and the directory listing, through the real
// HTTP API on real folders and git repositories.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <atomic>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include "server/app/serve.hpp"
#include "server/core/runtime.hpp"
#include "server/files/content.hpp"
#include "loopback.hpp"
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

// The version text of a file, or the empty text when it does not exist.
std::string file_version_or_empty(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  return server::files::version(st);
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
    std::optional<server::State> published;
    if (!test::until([&] { return (published = server.impl().control.state()).has_value(); }))
      throw std::runtime_error("the test server published no state");
    return *published;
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

// A link on the way to the file is swapped between a folder inside and one outside the
// workspace while saves run: whatever a save answers must say what happened on disk. A save that
// answers success stored its content with the answered version; one that answers an error stored
// nothing.
TEST(WorkspaceFiles, ASaveAnswersWhatItDidWhileALinkOnItsWayIsSwapped) {
  Workspace ws;
  test::TempDir outside{"corvelane-outside"};
  test::write_file(ws / "real/a.txt", "start");
  fs::create_directory_symlink("real", ws / "link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    for (bool out = true; !stop; out = !out) {
      fs::remove(ws / "link.new", ec);
      fs::create_directory_symlink(out ? outside.path() : fs::path("real"), ws / "link.new", ec);
      fs::rename(ws / "link.new", ws / "link", ec);
    }
  });
  int succeeded = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::string content = "save " + std::to_string(i);
    auto res = ws.save("link/a.txt", content, file_version(ws / "real/a.txt"));
    if (res.status == 200) {
      ++succeeded;
      EXPECT_EQ(test::read_file(ws / "real/a.txt"), content) << i;
      EXPECT_EQ(res.json()["version"], file_version(ws / "real/a.txt")) << i;
      EXPECT_EQ(res.json()["content"], content) << i;
      EXPECT_EQ(res.json()["path"], "link/a.txt") << i;
    } else {
      ++refused;
      EXPECT_NE(test::read_file(ws / "real/a.txt"), content) << i << ": answered " << res.status << " " << res.body;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(fs::exists(outside / "a.txt"));
  EXPECT_TRUE(leftovers(ws.dir.path()).empty());
}

// Holds every open of one folder (a fanotify permission mark, which needs CAP_SYS_ADMIN) until a
// thread of its own has run `first` once, at the first such open; every open is then let through.
class OpenGate {
 public:
  OpenGate(const fs::path& folder, std::function<void()> first) : first_(std::move(first)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0) {
      ::close(std::exchange(fd_, -1));
      return;
    }
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~OpenGate() {
    if (fd_ < 0) return;
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool opened() const { return opened_; }

 private:
  void serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      auto n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        if (!opened_.exchange(true)) first_();
        fanotify_response answer{event->fd, FAN_ALLOW};
        [[maybe_unused]] auto written = ::write(fd_, &answer, sizeof answer);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }
  std::function<void()> first_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// A folder on the way is swapped for a link to another file system after the path was resolved
// and before the confined open: the kernel refuses that open (EXDEV), and every route answers it
// as it answers a link that was there from the start. The workspace folder's own open lies between.
TEST(WorkspaceFiles, AFolderSwappedForALinkAfterTheCheckIsAnEscape) {
  fs::path shm = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path();
  struct Case {
    std::string route;
    std::function<test::HttpResponse(Workspace&)> call;
  };
  std::vector<Case> cases = {
      {"read", [](Workspace& ws) { return ws.read("d/a.txt"); }},
      {"image", [](Workspace& ws) { return ws.image("d/p.png"); }},
      {"list", [](Workspace& ws) { return ws.list("d"); }},
      {"save", [](Workspace& ws) { return ws.save("d/a.txt", "new", file_version(ws / "d/a.txt")); }},
      {"save new", [](Workspace& ws) { return ws.save("d/b.txt", "new", ""); }},
  };
  for (auto& c : cases) {
    Workspace ws;
    test::TempDir outside{"corvelane-outside", shm};
    for (const auto& folder : {ws / "d", outside.path()}) {
      test::write_file(folder / "a.txt", "kept");
      test::write_file(folder / "p.png", "png");
    }
    auto swap = [&] {
      fs::rename(ws / "d", ws / "d.real");
      fs::create_directory_symlink(outside.path(), ws / "d");
    };
    test::LogCapture logs;
    test::HttpResponse res;
    {
      OpenGate gate(ws.dir.path(), swap);
      if (!gate.ok()) GTEST_SKIP() << "fanotify permission marks need CAP_SYS_ADMIN";
      res = c.call(ws);
      EXPECT_TRUE(gate.opened()) << c.route;
    }
    ASSERT_TRUE(fs::is_symlink(ws / "d")) << c.route;
    EXPECT_EQ(res.status, 400) << c.route << ": " << res.body;
    EXPECT_EQ(res.json(), error("Path escapes the workspace")) << c.route;
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << c.route << ": " << line;
    EXPECT_EQ(test::read_file(ws / "d.real/a.txt"), "kept") << c.route;
    EXPECT_EQ(test::read_file(outside / "a.txt"), "kept") << c.route;
    EXPECT_FALSE(fs::exists(outside / "b.txt")) << c.route;
    EXPECT_TRUE(leftovers(outside.path()).empty()) << c.route;
  }
}

// A name longer than the file system allows is the client's error, answered without a log line.
TEST(WorkspaceFiles, ANameOverTheFileSystemLimitIsRefused) {
  Workspace ws;
  const std::string name = std::string(300, 'n');
  test::LogCapture logs;
  std::pair<std::string, test::HttpResponse> answers[] = {
      {"read", ws.read(name + ".txt")},
      {"image", ws.image(name + ".png")},
      {"listing", ws.list(name)},
      {"save", ws.save(name + ".txt", "x", "")},
  };
  for (auto& [what, res] : answers) {
    EXPECT_EQ(res.status, 400) << what << ": " << res.body;
    EXPECT_EQ(res.json(), error("File name too long")) << what;
  }
  for (auto& line : logs.lines()) EXPECT_EQ(line.find("Backend error"), std::string::npos) << line;
  EXPECT_TRUE(leftovers(ws.dir.path()).empty());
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

// ---------------------------------------------------------------------------------------------
// Large folders, large answers and slow neighbours

// Whether git ignores the path, asked the way one entry at a time would ask.
bool ignored_by_git(const fs::path& root, const std::string& path) {
  return std::system(("cd '" + root.string() + "' && git check-ignore -q -- '" + path + "'").c_str()) == 0;
}

// The resident memory of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST(WorkspaceDir, LargeFolderIsCheckedAtOnceWithTheSameIgnoredMarks) {
  Workspace ws;
  auto root = ws.dir.path();
  test::init_repo(root);
  test::write_file(ws / ".gitignore", "*7.txt\n!17.txt\nd1*/\n");
  for (int i = 0; i < 2000; ++i) test::write_file(ws / ("f/" + std::to_string(i) + ".txt"), "x");
  for (int i = 0; i < 20; ++i) fs::create_directories(ws / ("f/d" + std::to_string(i)));
  test::sh("ln -s f linked", root);

  auto res = ws.list("f");
  ASSERT_EQ(res.status, 200) << res.body;
  auto listing = res.json();
  ASSERT_EQ(listing.size(), 2020u);
  int ignored = 0;
  for (std::size_t i = 0; i < listing.size(); i += 37) {
    auto path = listing[i]["path"].get<std::string>();
    EXPECT_EQ(listing[i]["ignored"].get<bool>(), ignored_by_git(root, path)) << path;
  }
  for (auto& e : listing) ignored += e["ignored"].get<bool>();
  // *7.txt less 17.txt, and d1 with d10 to d19.
  EXPECT_EQ(ignored, 200 - 1 + 11);
  EXPECT_EQ(entry(listing, "17.txt")->at("ignored"), false);
  EXPECT_EQ(entry(listing, "27.txt")->at("ignored"), true);

  // Paths beyond a link make git refuse the whole batch; each entry answers as its own check would.
  auto through = ws.list("linked");
  ASSERT_EQ(through.status, 200) << through.body;
  ASSERT_EQ(through.json().size(), 2020u);
  EXPECT_EQ(entry(through.json(), "27.txt")->at("ignored"), ignored_by_git(root, "linked/27.txt"));
}

// Tracked entries that the rules name are not ignored, and a skip-worktree ignore file missing
// from the work tree still ignores through the index.
TEST(WorkspaceDir, IgnoredMarksHeedTheIndex) {
  Workspace ws;
  auto root = ws.dir.path();
  test::init_repo(root);
  test::write_file(ws / ".gitignore", "*.log\nkept/\nlone/\n");
  test::write_file(ws / "tracked.log", "t\n");
  test::write_file(ws / "kept/a.txt", "a\n");
  test::write_file(ws / "sub/.gitignore", "*.tmp\n");
  test::write_file(ws / "sub/k.txt", "k\n");
  test::write_file(ws / "xa.log", "x\n");
  test::sh("git add -A && git add -f tracked.log kept/a.txt xa.log && git commit -qm init", root);
  test::write_file(ws / "loose.log", "l\n");
  test::write_file(ws / "kept/new.txt", "n\n");
  // Read as a pattern, this name matches the tracked xa.log, so git does not ignore it.
  test::write_file(ws / "x*.log", "x\n");
  test::write_file(ws / "lone/b.txt", "b\n");
  test::write_file(ws / "sub/x.tmp", "x\n");

  struct Case {
    std::string folder, name;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"", "tracked.log", false}, {"", "kept", false},          {"", "loose.log", true},
      {"", "lone", true},         {"", "x*.log", false},        {"kept", "a.txt", false},
      {"kept", "new.txt", true},  {"lone", "b.txt", true},      {"sub", "x.tmp", true},
      {"sub", "k.txt", false},
  };
  auto check = [&](const std::string& when) {
    for (const auto& c : cases) {
      auto res = ws.list(c.folder);
      ASSERT_EQ(res.status, 200) << res.body;
      auto listing = res.json();
      auto* e = entry(listing, c.name);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->at("ignored"), c.ignored) << when << ": " << c.name;
      EXPECT_EQ(c.ignored, ignored_by_git(root, e->at("path").get<std::string>())) << when << ": " << c.name;
    }
  };
  check("in the work tree");
  test::sh("git update-index --skip-worktree sub/.gitignore && rm sub/.gitignore", root);
  check("in the index only");
}

TEST(WorkspaceFiles, LargeImagesAreWrittenFromTheFileToClientsThatDoNotRead) {
  Workspace ws;
  std::string picture(20 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 % 251);
  test::write_file(ws / "big.png", picture);
  const std::string request = "GET " + ws.base() + "/file/image?path=big.png HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(ws.server.port()) + "\r\n\r\n";

  auto whole = ws.image("big.png");
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == picture);

  std::size_t before = resident_bytes();
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    int fd = test::connect_loopback(ws.server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    clients.push_back(fd);
  }
  // Each client takes the first bytes of its answer, then reads no more. The first bytes leave
  // only once the answer is built: a body held whole is in memory by then.
  for (int fd : clients) {
    char head[16];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
  }
  std::size_t during = resident_bytes();
  for (int fd : clients) ::close(fd);
  EXPECT_LT(during, before + 100u * 1024 * 1024) << "before " << before << ", during " << during;
}

// A silent page: connections are taken and never answered.
class SilentPage {
 public:
  SilentPage() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = test::loopback_address(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPage() { close(); }
  // Closing resets every waiting connection.
  void close() {
    for (int held : held_) ::close(held);
    held_.clear();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Whether `n` connections have come, within 10 s.
  bool connected(std::size_t n) {
    return test::until([&] {
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, 0) == 1) {
        int held = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (held < 0) break;
        held_.push_back(held);
      }
      return held_.size() >= n;
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  unsigned short port_ = 0;
  std::vector<int> held_;
};

TEST(WorkspaceFiles, AFileReadIsAnsweredWhileSlowListingsAndPageChecksRun) {
  Workspace ws;
  test::init_repo(ws.dir.path());
  for (int i = 0; i < 2000; ++i) test::write_file(ws / ("many/" + std::to_string(i) + ".txt"), "x");
  test::write_file(ws / "note.txt", "note\n");
  SilentPage page;
  std::atomic<int> checks_done{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 16; ++i) {
    slow.emplace_back([&] {
      ws.server.client().post("/browser/check", {{"url", page.url()}});
      checks_done++;
    });
    slow.emplace_back([&] { ws.server.client().get(ws.base() + "/dir?path=many"); });
  }
  // Every slot for page checks is taken by a check that waits for the page, which never answers,
  // and more checks wait for a slot: the read does not wait behind them.
  EXPECT_TRUE(page.connected(1));
  EXPECT_TRUE(test::until([] { return runtime::slow_permits(runtime::Slow::page).waiting() > 0; }));
  auto read = ws.read("note.txt");
  EXPECT_EQ(checks_done.load(), 0);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json()["content"], "note\n");
  page.close();
  for (auto& t : slow) t.join();
}

// ---------------------------------------------------------------------------------------------
// Saves that are interrupted

TEST(WorkspaceFiles, ASaveKilledMidWriteLeavesNoFileBehind) {
  test::TempDir dir{"corvelane-ws"};
  const std::string content(2 * 1024 * 1024, 'k');
  for (int attempt = 0; attempt < 6; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        auto saved = server::files::write_content(dir.path(), "killed.txt", content,
                                                  file_version_or_empty(dir.path() / "killed.txt"));
        (void)saved;
      }
    }
    // The kill lands at a different moment of a save each time, once the saves have begun.
    bool began = test::until([&] { return fs::exists(dir / "killed.txt") || !leftovers(dir.path()).empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + attempt * 7));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(began);
  }
  // A kill that lands while the new content is being linked under its temporary name leaves that
  // name behind (the link completes before the kill takes effect); the next save removes it.
  auto saved =
      server::files::write_content(dir.path(), "killed.txt", "after", file_version_or_empty(dir.path() / "killed.txt"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(WorkspaceFiles, ASaveRemovesTemporaryFilesOfEndedSavers) {
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  Workspace ws;
  const std::string gone = ".corvelane-" + std::to_string(ended) + "-0b5c.tmp";
  const std::string alive = ".corvelane-" + std::to_string(::getpid()) + "-0b5c.tmp";
  test::write_file(ws / gone, "left by a killed save");
  test::write_file(ws / alive, "a save under way");
  auto res = ws.save("new.txt", "n", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(ws / gone));
  EXPECT_TRUE(fs::exists(ws / alive));
}

TEST(WorkspaceFiles, StaleTemporaryFilesAreRemovedBeforeTheNextSave) {
  Workspace ws;
  test::write_file(ws / "sub/.corvelane-old.tmp", "old");
  test::write_file(ws / "sub/.corvelane-recent.tmp", "recent");
  test::write_file(ws / "sub/.corvelane-old.txt", "other pattern");
  test::sh("touch -d '2 days ago' sub/.corvelane-old.tmp sub/.corvelane-old.txt", ws.dir.path());
  auto res = ws.save("sub/new.txt", "n", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(ws / "sub/.corvelane-old.tmp"));
  EXPECT_TRUE(fs::exists(ws / "sub/.corvelane-recent.tmp"));
  EXPECT_TRUE(fs::exists(ws / "sub/.corvelane-old.txt"));
}

}  // namespace
