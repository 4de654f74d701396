// Times the workspace file search over a generated tree of 100,000 files and compares it with
// `rg --files` on the same tree. Figures only; nothing here passes or fails.
//
//   cmake --build build --target bench_file_search && build/bench/bench_file_search [files]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/files/search.hpp"
#include "server/files/walk.hpp"
#include "support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::time_ms;

constexpr int kRuns = 7;

void write(const fs::path& p, const std::string& content = {}) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

struct Tree {
  std::size_t files = 0;          // every regular file written (ignore files included)
  std::size_t visible_files = 0;  // those the walk should report
};

// A source tree: packages of nested folders with files, a .gitignore at the top and in some
// packages, and ignored folders (dependencies, build output, logs) holding a fifth of the files.
Tree generate(const fs::path& root, std::size_t total) {
  Tree t;
  std::mt19937 rng(42);
  const char* exts[] = {".rs", ".ts", ".tsx", ".json", ".md", ".py", ".c", ".h", ".go", ".css"};
  fs::create_directories(root);
  write(root / ".gitignore", "node_modules/\ntarget/\n*.log\n/dist\n");
  ++t.files;
  fs::create_directories(root / ".git_like_hidden");
  write(root / ".git_like_hidden" / "config");
  ++t.files;

  const std::size_t ignored_target = total / 5;
  std::size_t ignored_files = 0;
  std::size_t pkg = 0;
  while (t.files < total) {
    fs::path p = root / ("package" + std::to_string(pkg));
    fs::create_directories(p);
    if (pkg % 3 == 0) {
      write(p / ".gitignore", "generated/\n!keep.log\n");
      ++t.files;
    }
    // Ignored folders first, until they hold their share.
    if (ignored_files < ignored_target) {
      for (const char* ignored : {"node_modules/lib/dist", "target/debug/deps", "generated/out"}) {
        fs::path d = p / ignored;
        fs::create_directories(d);
        // "generated" is ignored only in the packages whose own .gitignore names it.
        bool shown = std::string_view(ignored).starts_with("generated") && pkg % 3 != 0;
        for (int i = 0; i < 60 && t.files < total; ++i, ++t.files, t.visible_files += shown, ignored_files += !shown)
          write(d / ("f" + std::to_string(i) + ".js"));
      }
      write(p / "debug.log");
      ++t.files;
      ++ignored_files;
    }
    // Visible sources: three levels of folders.
    for (int a = 0; a < 4 && t.files < total; ++a)
      for (int b = 0; b < 4 && t.files < total; ++b) {
        fs::path d = p / "src" / ("mod" + std::to_string(a)) / ("part" + std::to_string(b));
        fs::create_directories(d);
        int n = 10 + static_cast<int>(rng() % 20);
        for (int i = 0; i < n && t.files < total; ++i, ++t.files, ++t.visible_files)
          write(d / ("Source_File" + std::to_string(i) + exts[rng() % std::size(exts)]));
      }
    if (pkg % 3 == 0 && t.files < total) {
      write(p / "keep.log");
      ++t.files;
      ++t.visible_files;
    }
    ++pkg;
  }
  return t;
}

// Runs a command with its output sent to /dev/null and waits for it.
void run_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
}

std::size_t count_lines_of(const std::string& command) {
  std::size_t n = 0;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
    ::pclose(f);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::string tmpl = (fs::temp_directory_path() / "bench-file-search-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = tmpl;
  // A home of its own, so that the user's global ignore file plays no part.
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::path tree = root / "workspace";

  Tree t;
  double gen_ms = time_ms([&] { t = generate(tree, total); });
  std::printf("tree: %zu files (%zu outside ignored folders and not hidden) in %s, made in %.0f ms\n", t.files,
              t.visible_files, tree.c_str(), gen_ms);

  // How many files each side finds.
  std::size_t walked_files = 0, walked_entries = 0;
  {
    server::files::Walker w(tree.string());
    while (const server::files::Entry* e = w.next()) {
      ++walked_entries;
      walked_files += e->kind == server::files::Kind::file;
    }
  }
  const std::string rg = "/usr/bin/rg";
  std::size_t rg_files = count_lines_of(rg + " --files --no-require-git '" + tree.string() + "'");
  std::printf("files found: walker %zu (%zu entries with folders), rg --files %zu\n", walked_files, walked_entries,
              rg_files);

  const std::string rare = "no-such-name-anywhere";
  server::files::search(tree.string(), "bench", rare);  // warm the caches
  std::vector<double> search_full, search_common, walk_only, rg_parallel, rg_single;
  for (int i = 0; i < kRuns; ++i) {
    search_full.push_back(time_ms([&] {
      auto m = server::files::search(tree.string(), "bench", rare);
      if (!m.empty()) std::abort();
    }));
    search_common.push_back(time_ms([&] { server::files::search(tree.string(), "bench", "source_file1"); }));
    walk_only.push_back(time_ms([&] {
      server::files::Walker w(tree.string());
      while (w.next()) {
      }
    }));
    rg_parallel.push_back(time_ms([&] { run_quiet({rg, "--files", "--no-require-git", tree.string()}); }));
    rg_single.push_back(time_ms([&] { run_quiet({rg, "--files", "--no-require-git", "-j1", tree.string()}); }));
  }
  double full = median(search_full);
  std::printf("search, no match (whole walk, %d runs, median): %8.1f ms\n", kRuns, full);
  std::printf("search, common text (stops at 8):              %8.2f ms\n", median(search_common));
  std::printf("walk alone (no match texts):                   %8.1f ms\n", median(walk_only));
  std::printf("rg --files --no-require-git:                   %8.1f ms  (search/rg = %.2f)\n", median(rg_parallel),
              full / median(rg_parallel));
  std::printf("rg --files --no-require-git -j1:               %8.1f ms  (search/rg = %.2f)\n", median(rg_single),
              full / median(rg_single));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
