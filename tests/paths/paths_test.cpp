/*
 * Checks path confinement against a real folder tree in the temporary directory, from resolving a
 * relative path to opening the file it names. Each test builds its own Workspace, whose destructor
 * removes the tree, so no files are shared between tests. The two table tests run their rows
 * through the real root and through a link to it, and compare either the answer or the exact
 * status and message. The last test works one level lower, on a folder descriptor, while a second
 * thread renames files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "server/paths/paths.hpp"

namespace fs = std::filesystem;

namespace {

// Expected where the spelling alone is refused: a ".." part, a leading slash, a .git part in any
// letter case, or a NUL byte. A path that leaves through a link gets a different message.
const std::string kOutside = "Path must stay inside the workspace and outside .git";

// A workspace with links that point inside, outside, into .git and nowhere.
struct Workspace {
  fs::path base, root, canon;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "paths-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable string. Making the base canonical
    // here lets root serve as the canonical root even where the temporary directory is itself
    // reached through a link.
    base = fs::canonical(::mkdtemp(tmpl.data()));
    root = base / "ws";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "docs_real");
    fs::create_directories(root / ".git");
    fs::create_directories(base / "outside");
    std::ofstream(root / "notes.txt") << "hello";
    std::ofstream(root / "sub" / "inner.txt") << "inner";
    std::ofstream(root / "docs_real" / "doc.md") << "# doc";
    std::ofstream(root / ".git" / "config") << "[core]";
    std::ofstream(base / "outside" / "secret") << "secret";
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_symlink(base / "outside" / "secret", root / "secret_link");
    // A relative target is read from the folder holding the link, so this leads to root/.git, and
    // "docs" below leads to root/docs_real.
    fs::create_directory_symlink(".git", root / "g");
    // Nothing creates "missing", so this link dangles.
    fs::create_symlink(root / "missing", root / "dead");
    fs::create_directory_symlink("docs_real", root / "docs");
    fs::create_directory_symlink("ws", base / "linked-ws");
    ::mkfifo((root / "fifo").c_str(), 0600);
    canon = root;
  }
  ~Workspace() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the whole test process.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// One table row. Status 0, the default, marks a path that must succeed; in the open_file table the
// result is then the file's content, not a path.
struct Expect {
  std::string path;
  std::string result;  // relative to the canonical root when ok, else the message
  std::uint16_t status = 0;
};

}  // namespace

TEST(PathsResolve, ConfinesEveryCase) {
  Workspace ws;
  // The length is given because a plain C string would stop at the NUL and leave just "a", an
  // acceptable path.
  std::string nul("a\0b", 3);
  Expect cases[] = {
      {"", ""},
      {".", ""},
      {"./a", "a"},
      {"notes.txt", "notes.txt"},
      {"sub//inner.txt", "sub/inner.txt"},
      {"sub/", "sub"},
      {"new/dir/file.txt", "new/dir/file.txt"},
      {".gitignore", ".gitignore"},
      {"x.git/y", "x.git/y"},
      {"docs", "docs_real"},
      {"docs/doc.md", "docs_real/doc.md"},
      {"docs/new/page.md", "docs_real/new/page.md"},
      {"a/../b", kOutside, 400},
      {"../x", kOutside, 400},
      {"..", kOutside, 400},
      {"/etc/passwd", kOutside, 400},
      {".git/config", kOutside, 400},
      {".git", kOutside, 400},
      {"sub/.Git/HEAD", kOutside, 400},
      {".GIT", kOutside, 400},
      {nul, kOutside, 400},
      {"out", "Path escapes the workspace", 400},
      {"out/x", "Path escapes the workspace", 400},
      {"out/secret", "Path escapes the workspace", 400},
      {"secret_link", "Path escapes the workspace", 400},
      {"g", "Path escapes the workspace", 400},
      {"g/config", "Path escapes the workspace", 400},
      {"g/new", "Path escapes the workspace", 400},
      {"dead", "Invalid symlink", 400},
      {"dead/x", "Invalid symlink", 400},
      {"notes.txt/x", "Internal server error", 500},
  };
  // The same answers whether the workspace folder is named directly or through a link.
  for (const auto& root : {ws.root, ws.base / "linked-ws"}) {
    for (const auto& c : cases) {
      auto r = server::paths::resolve(root, c.path);
      if (c.status == 0) {
        ASSERT_TRUE(r) << c.path << ": " << r.error().message;
        // Links in the existing part are followed and a missing tail is kept: "docs/new/page.md"
        // gives canon/docs_real/new/page.md. An empty result is compared with canon itself, since
        // appending an empty path would add a trailing separator and compare unequal.
        EXPECT_EQ(*r, c.result.empty() ? ws.canon : ws.canon / c.result) << c.path;
      } else {
        ASSERT_FALSE(r) << c.path << " gave " << r->string();
        EXPECT_EQ(r.error().status, c.status) << c.path;
        EXPECT_EQ(r.error().message, c.result) << c.path;
      }
    }
  }
}

TEST(PathsResolve, DeletedWorkspaceAnswersFileNotFound) {
  Workspace ws;
  // This folder is never created. The same "new/dir/file.txt" that resolves under an existing root
  // must fail here, so a missing tail is accepted only beneath a root that exists.
  auto gone = ws.base / "deleted";
  for (std::string path : {"", "a", "new/dir/file.txt"}) {
    auto r = server::paths::resolve(gone, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "File not found");
  }
}

// Unlike resolving, opening needs the file to exist, so a missing name is a 404. A folder inside
// the workspace is a 400, while the root itself, asked for as "" or ".", is a 404.
TEST(PathsOpenFile, OpensOnlyRegularFilesInsideTheWorkspace) {
  Workspace ws;
  Expect cases[] = {
      {"notes.txt", "hello"},
      {"./sub/inner.txt", "inner"},
      {"docs/doc.md", "# doc"},
      {"sub", "Not a regular file", 400},
      {"fifo", "Not a regular file", 400},  // must not block on the pipe
      {"missing.txt", "File not found", 404},
      {"", "File not found", 404},
      {".", "File not found", 404},
      {"out/secret", "Path escapes the workspace", 400},
      {"secret_link", "Path escapes the workspace", 400},
      {"../outside/secret", kOutside, 400},
      {".git/config", kOutside, 400},
  };
  for (const auto& root : {ws.root, ws.base / "linked-ws"}) {
    for (const auto& c : cases) {
      auto r = server::paths::open_file(root, c.path);
      if (c.status == 0) {
        ASSERT_TRUE(r) << c.path << ": " << r.error().message;
        // The longest expected content is 5 bytes, so one read into 64 takes the whole file and
        // would also show extra bytes.
        char buf[64];
        ssize_t n = ::read(r->get(), buf, sizeof buf);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.result) << c.path;
      } else {
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().status, c.status) << c.path;
        EXPECT_EQ(r.error().message, c.result) << c.path;
      }
    }
  }
}

// A lookup through ".." stays beneath its folder while files are renamed elsewhere on the system
// (the kernel asks such a lookup to be tried again when a rename ran beside it): every open of a
// link to "../notes.txt" and of "sub/../notes.txt" finds the file.
TEST(PathsOpenBeneath, LooksUpThroughDotDotWhileRenamesRunBeside) {
  Workspace w;
  // Read from sub, the target leads back up to root/notes.txt, so both paths looked up below pass
  // through "..".
  fs::create_symlink("../notes.txt", w.root / "sub" / "up.txt");
  std::atomic<bool> stop{false};
  // The renames stay in the outside folder and never touch the files being looked up. A round
  // moves a to b and back, so the next one finds a in place again.
  std::thread renamer([&] {
    const fs::path a = w.base / "outside" / "a", b = w.base / "outside" / "b";
    std::ofstream(a) << "x";
    while (!stop) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  server::UniqueFd dir(::open(w.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // Failures are counted and reported once after the loop, with errno saved at once because later
  // calls may overwrite it.
  int failed = 0, last_errno = 0;
  for (int i = 0; i < 20000; ++i) {
    for (const char* path : {"sub/up.txt", "sub/../notes.txt"}) {
      // The descriptor comes back raw and is closed on success; 20000 rounds of two opens would
      // otherwise exhaust the process's limit.
      int fd = server::paths::open_beneath(dir.get(), path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++failed;
        last_errno = errno;
      } else {
        ::close(fd);
      }
    }
  }
  // The flag must be set before the join, or the renamer would loop forever and the join would
  // never return.
  stop = true;
  renamer.join();
  EXPECT_EQ(failed, 0) << "the last failure: " << std::strerror(last_errno);
}
