// Times the one-level folder listing of the Files tab over a git repository whose folder "big"
// holds N files (half committed, half untracked, a tenth of them ignored) beside M committed files
// in 90 other folders, next to `ls` and `git ls-files` of the same folder. Figures only; nothing
// here passes or fails.
//
//   cmake --build build --target bench_dir_listing && build/bench/bench_dir_listing [N [M]]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "server/files/content.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::time_ms;
using bench::shell;

constexpr int kRuns = 5;

// Opening the stream truncates an existing file, so the same call creates a file and later
// replaces its content with "changed".
void write(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::size_t others = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 90000;
  // mkdtemp replaces the six X characters in place, so the pattern must sit in a writable string,
  // which afterwards holds the real folder name.
  std::string tmpl = (fs::temp_directory_path() / "bench-dir-listing-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = tmpl;
  // The home lies beside the workspace, not in it, so it never shows up in the repository. Being
  // empty, it keeps the user's own git settings and global ignore file out of the figures.
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::path repo = root / "workspace";
  fs::create_directories(repo / "big");

  auto start = Clock::now();
  write(repo / ".gitignore", "*.log\n");
  for (std::size_t i = 0; i < total; ++i) {
    // Numbers ending in 9 get the .log suffix that .gitignore names: of 0 to 19, files 9 and 19
    // are ignored.
    bool ignored = i % 10 == 9;
    std::string name = "file" + std::to_string(i) + (ignored ? ".log" : ".txt");
    write(repo / "big" / name, "line one\nline two\n");
  }
  for (std::size_t i = 0; i < others; ++i) {
    fs::path folder = repo / ("g" + std::to_string(i % 90));
    // The first 90 rounds make g0 to g89, so file 90, which goes to g0 again, finds its folder in
    // place.
    if (i < 90) fs::create_directories(folder);
    write(folder / ("f" + std::to_string(i) + ".ts"), "export const v = 1\n");
  }
  // With an empty home git has no identity to commit under, so one is passed on each call. The
  // trailing space lets a subcommand be appended directly.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=bench -c user.email=bench@example.com ";
  shell(git + "init -q");
  // The first half is committed; every fourth committed file is then modified.
  shell("cd '" + repo.string() + "' && ls big | head -n " + std::to_string(total / 2) +
        " | grep -v '\\.log$' | sed 's|^|big/|' | git add --pathspec-from-file=- && git add .gitignore && { git add g* 2>/dev/null || true; } && " + git +
        "commit -q -m init");
  std::size_t modified = 0;
  for (std::size_t i = 0; i < total; i += 4) {
    fs::path p = repo / "big" / ("file" + std::to_string(i) + ".txt");
    if (fs::exists(p)) {
      write(p, "changed\n");
      ++modified;
    }
  }
  // Covers writing the files, the commit and the rewrites; none of it enters the timings below.
  double made = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("repository %s: big/ holds %zu entries (%zu modified), %zu more files committed, made in %.0f ms\n",
              repo.c_str(), total, modified, others, made);

  std::size_t listed = 0;
  std::vector<double> listing, ls, ls_files, status;
  // Each round times all four commands in turn, so a change in machine load during the run touches
  // every figure.
  for (int i = 0; i < kRuns; ++i) {
    listing.push_back(time_ms([&] {
      auto answer = server::files::list_dir(repo, "big");
      if (!answer) {
        std::fprintf(stderr, "listing failed\n");
        std::exit(1);
      }
      listed = answer->size();
    }));
    // -f leaves the entries unsorted, so this is close to the bare cost of reading the folder plus
    // starting the processes.
    ls.push_back(time_ms([&] { shell("ls -f '" + (repo / "big").string() + "' >/dev/null"); }));
    // Answers from the index, so untracked files are not listed.
    ls_files.push_back(time_ms([&] { shell(git + "ls-files -- big >/dev/null"); }));
    // Unlike the other three, this covers the whole repository, so its time also depends on the
    // number of files outside big/.
    status.push_back(time_ms([&] { shell(git + "status --porcelain=v2 -z --untracked-files=all >/dev/null"); }));
  }
  std::printf("entries listed: %zu\n", listed);
  std::printf("listing of big/ (%d runs, median):     %9.1f ms\n", kRuns, median(listing));
  std::printf("ls -f big:                              %9.1f ms\n", median(ls));
  std::printf("git ls-files -- big:                    %9.1f ms\n", median(ls_files));
  std::printf("git status --untracked-files=all:       %9.1f ms\n", median(status));

  // With an error code, a failed removal does not throw after the figures are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
}
