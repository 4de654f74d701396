// Times the git status report of a repository holding N untracked files (in folders of 1,000), as
// the route answers it (its compact text written straight from git's output), beside
// `git status --porcelain=v2 -uall`; and, apart, the same report built as a JSON value, its
// compact text and its freeing. The first report of a folder is timed on its own, on new folders
// of the same shape: it has no line counts kept from an earlier report, and reads every file.
// Figures only; nothing passes or fails.
//
//   cmake --build build --target bench_git_status && taskset -c 0-3 build/bench/bench_git_status [N [folder]]
//
// With a folder that already exists, its files are used as they are, and no first report is timed.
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
#include "server/core/text.hpp"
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
constexpr int kFirstRuns = 3;

// A new repository of `total` untracked files of three lines each, in folders of 1,000.
fs::path make_repo(std::size_t total) {
  std::string tmpl = (fs::temp_directory_path() / "bench-git-status-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  fs::path repo = tmpl;
  shell("git init -q '" + repo.string() + "'");
  for (std::size_t d = 0; d * 1000 < total; ++d) {
    fs::path sub = repo / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (std::size_t i = 0; i < 1000 && d * 1000 + i < total; ++i)
      std::ofstream(sub / ("f" + std::to_string(i) + ".txt")) << "one\ntwo\nthree\n";
  }
  return repo;
}

double git_status_ms(const fs::path& repo) {
  return time_ms([&] { shell("git -C '" + repo.string() + "' status -uall --porcelain=v2 >/dev/null"); });
}

// The report's text, timed into `times`.
std::string report_text(const fs::path& repo, std::vector<double>& times) {
  std::string answer;
  times.push_back(time_ms([&] {
    auto t = server::git::status_text(repo);
    if (!t) std::exit(1);
    answer = std::move(*t);
  }));
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 80000;
  const bool given = argc > 2 && fs::exists(argv[2]);
  const fs::path repo = given ? fs::path(argv[2]) : make_repo(total);

  // The anchor's answer first: git lists every file of a made repository as untracked.
  if (!given) {
    auto listing = server::git::output(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    if (!listing || !listing->status.success()) return 1;
    std::size_t untracked = 0;
    for (auto part : text::split(listing->out, '\0')) untracked += part.starts_with("? ") ? 1 : 0;
    if (untracked != total) {
      std::fprintf(stderr, "git lists %zu untracked files of %zu\n", untracked, total);
      return 1;
    }
  }

  // First reports, each of a folder of its own.
  std::vector<double> first, first_anchor;
  for (int run = 0; !given && run < kFirstRuns; ++run) {
    fs::path fresh = make_repo(total);
    first_anchor.push_back(git_status_ms(fresh));
    report_text(fresh, first);
    fs::remove_all(fresh);
  }

  // The steady reports follow a first report of the folder, whose counts they may reuse.
  std::vector<double> direct, report, anchor, parse, text, freeing, warm;
  report_text(repo, warm);
  std::size_t files = 0, bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    anchor.push_back(git_status_ms(repo));
    std::string answer = report_text(repo, direct);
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
  if (!first.empty())
    std::printf("  first report of a folder (%d folders) %s, git %s: %.2fx (medians)\n", kFirstRuns,
                spread(first).c_str(), spread(first_anchor).c_str(), median(first) / median(first_anchor));
  std::printf("  as a JSON value %8.1f ms (%.2fx), then its compact text %.1f ms, freeing %.1f ms; reading git's"
              " output into it %.1f ms\n",
              median(report), median(report) / median(anchor), median(text), median(freeing), median(parse));
  if (!given) fs::remove_all(repo);
  return 0;
}
