// Times GET /workspaces/{id}/conversations over a generated home of 2,000 claude and 2,000 codex
// session files of 200 KB to 5 MB (sizes spread evenly on a log scale), recorded in 100 project
// folders of which 20 match the workspace (its repository and 19 worktrees). The anchor, timed in
// the same run, reads every byte of those files through an 8 KiB buffer with nothing parsed. The
// server core runs in-process on a free loopback port. Figures only; nothing passes or fails.
//
//   cmake --build build --target bench_conversations && build/bench/bench_conversations [files per engine]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/loopback.hpp"
#include "server/app/serve.hpp"
#include "server/state/state.hpp"
#include "served.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using bench::median;
using bench::time_ms;
using bench::shell;

constexpr int kRuns = 7;
constexpr int kProjects = 100;
// The matching folders are the first entries of the project list, so an index below this value
// means a match.
constexpr int kMatching = 20;  // the repository and its 19 worktrees
constexpr std::size_t kMinSize = 200 * 1000;
constexpr std::size_t kMaxSize = 5 * 1000 * 1000;

// Message texts of 100 bytes to 64 KB, already escaped as JSON strings, with line feeds, quotes
// and non-ASCII letters in them.
std::vector<std::string> text_pool(std::mt19937& rng) {
  const char* words[] = {"the",        "parser",          "fn",   "let",   "return", "error", "\u00e9t\u00e9",
                         "\"quoted\"", "path/to/file.rs", "{",    "}",     "\n",     "\t",    "const",
                         "value",      "\u2192",          "test", "build", "ok",     "match"};
  std::vector<std::string> pool;
  // The 256 texts are made once and reused by all session files, which spares generating gigabytes
  // of fresh text.
  for (int i = 0; i < 256; ++i) {
    // Even on the log scale, so half of the texts are shorter than about 2,530 bytes, the
    // geometric mean of 100 and 64,000.
    double scale = std::uniform_real_distribution<double>(std::log(100.0), std::log(64000.0))(rng);
    auto size = static_cast<std::size_t>(std::exp(scale));
    std::string text;
    while (text.size() < size) {
      text += words[rng() % std::size(words)];
      text += ' ';
    }
    // dump() also adds the surrounding quotes, so an entry can be spliced into handwritten JSON as
    // a complete value.
    pool.push_back(Json(text).dump());
  }
  return pool;
}

// Totals of what was written; `matching_bytes` is the part of `bytes` that belongs to the
// workspace's own folders.
struct Home {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t matching_bytes = 0;
};

// Writes one session file of about `size` bytes and sets its modification time.
void write_session(const fs::path& file, bool codex, const std::string& id, const fs::path& cwd, std::size_t size,
                   const std::vector<std::string>& pool, std::mt19937& rng, std::int64_t mtime_s) {
  std::string body;
  // Whole records are appended until `size` is reached, so the body ends a little past it. The
  // slack is room for that last record; a longer one would merely cause a reallocation.
  body.reserve(size + 70000);
  if (codex) {
    body +=
        Json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd.string()}, {"originator", "codex_exec"}}}}
            .dump();
    body += '\n';
    // Inside the raw literals \n stays a backslash and an n, which is a JSON escape; only the last
    // literal ends the line. The path goes in unescaped, so it must hold no character that JSON
    // would need escaped.
    body +=
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>)" +
        cwd.string() +
        R"(</cwd>\n</environment_context>"}]}})"
        "\n";
  } else {
    body += Json{{"type", "summary"}, {"summary", "Work on " + id}}.dump();
    body += '\n';
  }
  bool first_user = true;
  for (int n = 0; body.size() < size; ++n) {
    const std::string& text = pool[rng() % pool.size()];
    bool user = n % 3 == 0;
    if (codex) {
      // Every fourth codex record is a tool output, whatever `user` says. From n = 0 the order is
      // user, assistant, assistant, output, assistant, assistant, user, output. Skipping the end
      // of the loop does no harm, because record 0 has already cleared `first_user`.
      if (n % 4 == 3) {
        body +=
            R"({"timestamp":"2026-01-02T03:04:05.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
            std::to_string(n) + R"(","output":)" + text + "}}\n";
        continue;
      }
      body += R"({"timestamp":"2026-01-02T03:04:05.000Z","type":"response_item","payload":{"type":"message","role":")";
      body += user ? "user" : "assistant";
      body += R"(","content":[{"type":")";
      body += user ? "input_text" : "output_text";
      body += R"(","text":)" + (first_user && user ? std::string("\"Fix the failing test\"") : text) + "}]}}\n";
    } else {
      // Claude records repeat the folder and session id on each message line, whereas the codex
      // branch gives them once at the top.
      body += R"({"parentUuid":"0f6e","isSidechain":false,"userType":"external","cwd":")" + cwd.string() +
              R"(","sessionId":")" + id + R"(","version":"2.0.0","type":")";
      body += user ? "user" : "assistant";
      body += R"(","message":{"role":")";
      body += user ? "user" : "assistant";
      body += R"(","content":)";
      // Record 0 is a typed prompt as a plain string, record 3 a user record holding a tool
      // result, and record 1 an assistant text block. Only the first user record reads as a
      // prompt.
      if (first_user && user)
        body += "\"Fix the failing test\"";
      else if (user)
        body += R"([{"type":"tool_result","tool_use_id":"t1","content":)" + text + "}]";
      else
        body += R"([{"type":"text","text":)" + text + "}]";
      body += R"(},"uuid":"9a1c","timestamp":"2026-01-02T03:04:05.000Z"})"
              "\n";
    }
    if (user) first_user = false;
  }
  fs::create_directories(file.parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The body must go out in one write; a short count is treated as a failure and ends the program.
  if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    std::perror("write");
    std::exit(1);
  }
  // Sets access and modification time alike. It has to come after the write, which would otherwise
  // renew the modification time.
  struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

Home generate(const fs::path& home, const std::vector<fs::path>& projects, std::size_t per_engine) {
  Home h;
  // The fixed seed repeats the same texts and sizes from run to run, as long as the standard
  // library is the same.
  std::mt19937 rng(7);
  auto pool = text_pool(rng);
  std::uniform_real_distribution<double> log_size(std::log(double(kMinSize)), std::log(double(kMaxSize)));
  for (int engine = 0; engine < 2; ++engine) {
    bool codex = engine == 0;
    for (std::size_t i = 0; i < per_engine; ++i) {
      // Deals the files round the folders: 2,000 per engine gives each folder 20, so 400 per
      // engine, 800 in all, belong to the workspace.
      std::size_t project = i % kProjects;
      auto size = static_cast<std::size_t>(std::exp(log_size(rng)));
      std::string id = (codex ? "0199-codex-" : "7c2d-claude-") + std::to_string(i);
      // Codex files are spread over month and day folders without zero padding, so i = 30 lands in
      // 7/3 and the path says nothing of the project. Claude files are grouped in one folder per
      // project.
      fs::path file = codex ? home / ".codex/sessions/2026" / std::to_string(1 + i % 12) / std::to_string(1 + i % 28) /
                                  ("rollout-2026-01-02T03-04-05-" + id + ".jsonl")
                            : home / ".claude/projects" / ("-p" + std::to_string(project)) / (id + ".jsonl");
      // Each index is one second newer than the last, and the two engines tie at equal indexes.
      // With 2,000 files the newest match is i = 1919, in folder 19, since 1920 to 1999 fall in
      // other folders.
      write_session(file, codex, id, projects[project], size, pool, rng, 1767323045 + static_cast<std::int64_t>(i));
      // Asks for the real size, because the body overshoots the one that was drawn.
      std::size_t written = fs::file_size(file);
      h.files++;
      h.bytes += written;
      if (project < kMatching) h.matching_bytes += written;
    }
  }
  return h;
}

// Reads every byte of every regular file under `root`; returns the byte count.
std::size_t read_all(const fs::path& root) {
  std::size_t total = 0;
  char buffer[8192];
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    // End of file and a read error both end the loop, and just the bytes received are counted.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  return total;
}

// One GET over a fresh loopback connection; the answer's body.
std::string get(unsigned short port, const std::string& target) {
  int fd = test::connect_loopback(port);
  // "Connection: close" matters: the loop below reads until the server closes the connection, and
  // on one kept open it would go on waiting.
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Skips the four bytes of the blank line that ends the headers. Without one the whole answer is
  // returned; the status is not looked at.
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t per_engine = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  std::string tmpl = (fs::temp_directory_path() / "bench-conversations-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = tmpl;
  fs::path home = root / "home";
  fs::create_directories(home);

  // The workspace is the repository p0; p1 to p19 are its worktrees; the rest are other folders.
  std::vector<fs::path> projects;
  for (int i = 0; i < kProjects; ++i) projects.push_back(root / "projects" / ("p" + std::to_string(i)));
  fs::create_directories(projects[0]);
  // The empty commit gives the worktrees something to check out, and the inline name and email
  // make it independent of the user's git settings.
  shell("cd '" + projects[0].string() +
      "' && git init -q -b main && git -c user.name=b -c user.email=b@b commit -q --allow-empty -m init");
  // Every worktree gets its own branch, w1 to w19, as git refuses to check out one branch in two
  // worktrees. Git creates these folders itself.
  for (int i = 1; i < kMatching; ++i)
    shell("cd '" + projects[0].string() + "' && git worktree add -q '" + projects[i].string() + "' -b w" +
        std::to_string(i));
  for (int i = kMatching; i < kProjects; ++i) fs::create_directories(projects[i]);

  Home h;
  double gen_ms = time_ms([&] { h = generate(home, projects, per_engine); });
  std::printf("home: %zu session files, %.2f GB (%.2f GB in the 20 matching folders), made in %.0f s\n", h.files,
              double(h.bytes) / 1e9, double(h.matching_bytes) / 1e9, gen_ms / 1000);

  bench::Served served(home, root / "corvelane.db");
  auto& state = served.state;
  auto port = served.port;
  std::string id = "bench-workspace";
  {
    // The temporary from lock() lasts until the end of this statement, so it is gone before the
    // first GET. The path is that of p0, which ties the workspace to the repository and its
    // worktrees.
    auto stored = state->lock()->db.put(
        server::Table::workspaces,
        {{"id", id}, {"name", "bench"}, {"path", projects[0].string()}, {"createdAt", server::now()}}, id);
    if (!stored) return 1;
  }
  std::string target = "/workspaces/" + id + "/conversations";

  // Left out of the timings. Parsing throws if the body is not JSON, so a broken answer stops the
  // program before anything is measured.
  Json first = Json::parse(get(port, target));  // also warms the page cache with the anchor below
  std::size_t anchor_bytes = read_all(home / ".codex") + read_all(home / ".claude");
  std::printf("answer: %zu entries, newest %s; anchor read %.2f GB\n", first.size(),
              first.empty() ? "-" : first[0]["id"].get<std::string>().c_str(), double(anchor_bytes) / 1e9);

  std::vector<double> route, anchor;
  // Route and anchor take turns, so a change in machine load reaches both medians. The route's
  // time includes connecting and receiving the whole body.
  for (int i = 0; i < kRuns; ++i) {
    route.push_back(time_ms([&] { get(port, target); }));
    anchor.push_back(time_ms([&] { anchor_bytes = read_all(home / ".codex") + read_all(home / ".claude"); }));
  }
  double r = median(route), a = median(anchor);
  std::printf("route GET %s (%d runs, median): %9.1f ms\n", target.c_str(), kRuns, r);
  std::printf("anchor, every byte read, nothing parsed (median):      %9.1f ms\n", a);
  // Below 1 the route takes less time than merely reading the files: 500 ms against 1,000 ms
  // prints 0.50.
  std::printf("route / anchor: %.2f\n", r / a);

  // The server stops before its home and database are deleted. The error_code overload then keeps
  // a failed cleanup from throwing after the figures are out.
  served.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
