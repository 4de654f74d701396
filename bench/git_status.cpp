// Times the git status report of a repository holding N untracked files (in folders of 1,000), as
// the route answers it (its compact text written straight from git's output), beside
// `git status --porcelain=v2 -uall`; and, apart, the same report built as a JSON value, its
// compact text and its freeing. The first report of the folder is shown on its own as well: it
// has no line counts kept from an earlier one. Figures only; nothing passes or fails.
//
//   cmake --build build --target bench_git_status && build/bench/bench_git_status [N [folder]]
//
// With a folder that already exists, its files are used as they are.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/core/record.hpp"
#include "server/git/git.hpp"
#include "server/git/status.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

using bench::median;

// "min / median / max" of a run's figures.
std::string spread(const std::vector<double>& v) {
  char out[96];
  std::snprintf(out, sizeof out, "%.1f / %.1f / %.1f", *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()));
  return out;
}
using bench::shell;
using bench::time_ms;

constexpr int kRuns = 5;

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 80000;
  fs::path repo;
  bool made = false;
  if (argc > 2 && fs::exists(argv[2])) {
    repo = argv[2];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "bench-git-status-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    repo = tmpl;
    made = true;
    shell("git init -q '" + repo.string() + "'");
    for (std::size_t d = 0; d * 1000 < total; ++d) {
      fs::path sub = repo / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (std::size_t i = 0; i < 1000 && d * 1000 + i < total; ++i)
        std::ofstream(sub / ("f" + std::to_string(i) + ".txt")) << "one\ntwo\nthree\n";
    }
  }

  std::vector<double> direct, report, anchor, parse, text, freeing;
  std::size_t files = 0, bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    anchor.push_back(
        time_ms([&] { shell("git -C '" + repo.string() + "' status -uall --porcelain=v2 >/dev/null"); }));
    std::string answer;
    direct.push_back(time_ms([&] {
      auto t = server::git::status_text(repo);
      if (!t) std::exit(1);
      answer = std::move(*t);
    }));
    std::unique_ptr<nlohmann::json> kept;
    report.push_back(time_ms([&] {
      auto r = server::git::status(repo);
      if (!r) std::exit(1);
      kept = std::make_unique<nlohmann::json>(std::move(*r));
    }));
    files = (*kept)["files"].size();
    std::string compact;
    text.push_back(time_ms([&] { compact = server::compact(*kept); }));
    bytes = compact.size();
    if (compact != answer) {
      std::fprintf(stderr, "the two forms of the report differ\n");
      return 1;
    }
    freeing.push_back(time_ms([&] { kept.reset(); }));
    auto out = server::git::output(repo, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
    if (!out) return 1;
    parse.push_back(time_ms([&] { (void)server::git::parse_status(out->out); }));
  }
  std::printf("git status report, %zu files (%zu bytes of text), %d runs, ms min / median / max:\n", files, bytes,
              kRuns);
  std::printf("  report text %s, git status --porcelain=v2 -uall %s: %.2fx (medians)\n", spread(direct).c_str(),
              spread(anchor).c_str(), median(direct) / median(anchor));
  std::printf("  first report of the folder %.1f ms beside git's %.1f ms: %.2fx\n", direct.front(), anchor.front(),
              direct.front() / anchor.front());
  std::printf("  as a JSON value %8.1f ms (%.2fx), then its compact text %.1f ms, freeing %.1f ms; reading git's"
              " output into it %.1f ms\n",
              median(report), median(report) / median(anchor), median(text), median(freeing), median(parse));
  if (made) fs::remove_all(repo);
  return 0;
}
