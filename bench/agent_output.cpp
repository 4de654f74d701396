// Feeds one fresh parser a 10,000-line claude transcript and a 10,000-line codex transcript of
// the agents' own shapes, and compares each with the same lines through the JSON reader alone.
// Then times the codex rate-limit reader on a 1 GiB log (sparse but for its tail) and on a
// 1 MiB one. Figures only; nothing here passes or fails.
//
//   cmake --build build --target bench_agent_output && build/bench/bench_agent_output
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/agents/limits.hpp"
#include "server/agents/parsing.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

using bench::median;

// Both generators end on exactly this many lines. It has to stay a multiple of kBlock, because
// dialect() times whole blocks only but divides the full line count by that time.
constexpr std::size_t kLines = 10'000;
constexpr std::size_t kBlock = 1'000;
constexpr int kRuns = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The source of all generated text and ids. Each draw advances one shared engine, so with the same
// standard library a seed gives the same data only while the calls keep their order.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Both ends are included, so between(0, 9) == 0 holds one time in ten.
  std::size_t between(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  // Log-uniform, so that small outputs are as common as in real turns.
  std::size_t size(std::size_t lo, std::size_t hi) {
    // Drawing the logarithm evenly puts the middle at the geometric mean: for 2 KiB to 100 KiB
    // half the sizes fall below about 14 KiB, where an even draw would centre on 51 KiB. `lo` must
    // be above zero.
    double x = std::uniform_real_distribution<double>(std::log(double(lo)), std::log(double(hi)))(rng_);
    return static_cast<std::size_t>(std::exp(x));
  }
  // Prose and code-ish text with line feeds, quotes, tabs and a little non-ASCII.
  std::string prose(std::size_t bytes) {
    // The non-ASCII entries are complete UTF-8 sequences and are appended whole. A sequence cut in
    // two would make the JSON library's dump() throw.
    static const char* words[] = {"the", "parser", "fn", "main()", "{", "}", "return", "let", "x", "=", "42;",
                                  "\"quoted\"", "path/to/file.rs", "caf\xC3\xA9", "\xE2\x86\x92", "error:",
                                  "warning", "\tindent", "README.md", "src", "test", "ok", "cargo", "build"};
    std::string out;
    // Stops at the first length that reaches `bytes`, so the text can run over by up to 15 bytes:
    // the longest word has 15 and its separator adds one. Zero gives an empty string.
    while (out.size() < bytes) {
      out += words[between(0, std::size(words) - 1)];
      out += between(0, 9) == 0 ? '\n' : ' ';
    }
    return out;
  }
  // One counter serves all prefixes, so ids such as u-1 and msg_2 never share a number, even
  // across the two transcripts made from one generator.
  std::string id(const char* prefix) { return prefix + std::to_string(++next_); }

 private:
  std::mt19937_64 rng_;
  std::size_t next_ = 0;
};

// Without an indent argument dump() writes no line breaks and escapes those inside strings, so
// each record stays on a single line.
std::string compact(const Json& j) { return j.dump(); }

// assistant texts, tool uses (Bash, Read, Edit, Write) and their results, a few huge lines.
std::vector<std::string> claude_transcript(Gen& g) {
  std::vector<std::string> lines;
  const std::string session = "4b1e6c1e-6a52-4a8c-9d55-0c3f6e0b9d21";
  lines.push_back(compact({{"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"cwd", "/work/p"},
                           {"tools", {"Bash", "Read", "Edit", "Write"}}, {"model", "opus"}}));
  // Works as a stack of tool calls still waiting for a result: the newest is answered first, and
  // calls left over when the loop ends stay unanswered.
  std::vector<std::pair<std::string, std::string>> open;  // tool id, name
  auto assistant = [&](Json content) {
    return compact({{"type", "assistant"}, {"session_id", session}, {"uuid", g.id("u-")}, {"parent_tool_use_id", nullptr},
                    {"message", {{"id", g.id("msg_")}, {"type", "message"}, {"role", "assistant"}, {"model", "opus"},
                                 {"content", std::move(content)},
                                 {"usage", {{"input_tokens", 12}, {"output_tokens", 340}}}}}});
  };
  // Each pass adds exactly one line, and stopping one short leaves room for the closing result
  // record.
  while (lines.size() < kLines - 1) {
    std::size_t i = lines.size();
    // True at indexes 1000, 3000, 5000, 7000 and 9000, but it takes effect only if a tool call is
    // open at that point; otherwise the pass makes an ordinary line.
    bool huge = i % 2000 == 1000;  // five lines near 4 MiB
    std::size_t pick = g.between(0, 9);
    // With a call open, the ten picks split into four for a result, three for a new call, two for
    // text and one for a rate limit event. With none open, the first seven all make a call, so a
    // result always has a call to name.
    if (!open.empty() && (pick < 4 || huge)) {
      auto [id, name] = open.back();
      open.pop_back();
      // The size counts raw text. Escaping its quotes, tabs and line feeds makes the JSON line
      // longer still.
      std::string output = g.prose(huge ? 4 * 1024 * 1024 - 4096 : g.size(2 * 1024, 100 * 1024));
      Json line = {{"type", "user"}, {"session_id", session}, {"uuid", g.id("u-")},
                   {"message", {{"role", "user"},
                                {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output},
                                              {"is_error", g.between(0, 19) == 0}}}}}}};
      // Only Edit results carry a diff, and it sits at the top level of the record, beside
      // `message` and not inside it.
      if (name == "Edit") line["tool_use_result"] = {{"diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n+more\n"}};
      lines.push_back(compact(line));
    } else if (pick < 7) {
      std::string id = g.id("toolu_");
      static const char* names[] = {"Bash", "Read", "Edit", "Write"};
      std::string name = names[g.between(0, 3)];
      Json input;
      if (name == "Bash") input = {{"command", g.prose(g.between(10, 200))}, {"description", "Run"}};
      if (name == "Read") input = {{"file_path", "/work/p/src/" + g.id("f") + ".rs"}};
      if (name == "Edit")
        input = {{"file_path", "/work/p/src/lib.rs"}, {"old_string", g.prose(g.between(20, 2000))},
                 {"new_string", g.prose(g.between(20, 2000))}};
      if (name == "Write") input = {{"file_path", "/work/p/new.rs"}, {"content", g.prose(g.size(2 * 1024, 100 * 1024))}};
      // Remembered under the same id that goes into the tool_use block, which is how a later
      // result line points back to this call.
      open.emplace_back(id, name);
      // Starts as an array so that a call without the leading text, about half of them, still has
      // a list as its content.
      Json content = Json::array();
      if (g.between(0, 1)) content.push_back({{"type", "text"}, {"text", g.prose(g.between(40, 400))}});
      content.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
      lines.push_back(assistant(content));
    } else if (pick < 9) {
      // The explicit Json::array keeps the single text block wrapped in a list, the same shape as
      // the tool call content above.
      lines.push_back(assistant(Json::array({{{"type", "text"}, {"text", g.prose(g.between(100, 3000))}}})));
    } else {
      lines.push_back(compact({{"type", "rate_limit_event"}, {"session_id", session},
                               {"rate_limit_info", {{"unifiedWindows", {{"five_hour", {{"utilization", 0.41}, {"resetsAt", 1893456000}}},
                                                                        {"seven_day", {{"utilization", 0.6}, {"resetsAt", 1894060800}}}}}}}}));
    }
  }
  lines.push_back(compact({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"session_id", session},
                           {"result", "Done."}, {"permission_denials", Json::array()},
                           {"usage", {{"input_tokens", 1200}, {"output_tokens", 400}, {"cache_read_input_tokens", 9000}}}}));
  return lines;
}

// command executions started and completed, file changes, agent messages, reasoning, huge lines.
std::vector<std::string> codex_transcript(Gen& g) {
  std::vector<std::string> lines;
  lines.push_back(compact({{"type", "thread.started"}, {"thread_id", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}));
  lines.push_back(compact({{"type", "turn.started"}}));
  while (lines.size() < kLines - 1) {
    std::size_t i = lines.size();
    // A pass can add two lines, so the index may step over one of these values and that huge line
    // is then left out; five is the upper limit.
    bool huge = i % 2000 == 1000;
    std::string id = g.id("item_");
    std::size_t pick = g.between(0, 9);
    if (pick < 4 || huge) {
      std::string command = "bash -lc '" + g.prose(g.between(10, 120)) + "'";
      // The started line is written only if both lines fit before the closing record. At 9,997
      // lines the pair brings the count to 9,999; at 9,998 only the completed line is added. A
      // huge pass also skips it, which keeps the huge line at index i.
      if (!huge && lines.size() + 2 < kLines) {
        lines.push_back(compact({{"type", "item.started"},
                                 {"item", {{"id", id}, {"type", "command_execution"}, {"command", command},
                                           {"aggregated_output", ""}, {"exit_code", nullptr}, {"status", "in_progress"}}}}));
      }
      std::string output = g.prose(huge ? 4 * 1024 * 1024 - 4096 : g.size(2 * 1024, 100 * 1024));
      lines.push_back(compact({{"type", "item.completed"},
                               {"item", {{"id", id}, {"type", "command_execution"}, {"command", command},
                                         {"aggregated_output", output}, {"exit_code", g.between(0, 9) == 0 ? 1 : 0},
                                         {"status", "completed"}}}}));
    } else if (pick < 6) {
      Json changes = Json::array();
      // The count of one to three changes is drawn once, when the loop starts.
      for (std::size_t k = g.between(1, 3); k > 0; --k)
        changes.push_back({{"path", "src/" + g.id("m") + ".rs"}, {"kind", "update"},
                           {"diff", "-" + g.prose(g.between(50, 2000)) + "\n+" + g.prose(g.between(50, 4000))}});
      lines.push_back(compact({{"type", "item.completed"},
                               {"item", {{"id", id}, {"type", "file_change"}, {"changes", changes}, {"status", "completed"}}}}));
    } else if (pick < 8) {
      lines.push_back(compact({{"type", "item.completed"},
                               {"item", {{"id", id}, {"type", "agent_message"}, {"text", g.prose(g.between(100, 3000))}}}}));
    } else {
      lines.push_back(compact({{"type", "item.completed"},
                               {"item", {{"id", id}, {"type", "reasoning"}, {"text", g.prose(g.between(100, 1500))}}}}));
    }
  }
  lines.push_back(compact({{"type", "turn.completed"},
                           {"usage", {{"input_tokens", 24000}, {"cached_input_tokens", 20000}, {"output_tokens", 3000}}}}));
  return lines;
}

// Each run sends all lines through the parser and then through the JSON reader, so both medians
// come from interleaved passes over the same strings. `engine` is handed to the parser with every
// line and also labels the output.
void dialect(const char* engine, const std::vector<std::string>& lines) {
  double bytes = 0;
  std::size_t biggest = 0;
  for (auto& l : lines) {
    bytes += double(l.size());
    biggest = std::max(biggest, l.size());
  }
  const std::size_t blocks = lines.size() / kBlock;
  // Indexed by block first and run second: ten blocks with five times each, so a median can be
  // taken per block.
  std::vector<std::vector<double>> parser_blocks(blocks), json_blocks(blocks);
  std::vector<double> parser_total, json_total;
  std::size_t updates = 0;
  for (int run = 0; run < kRuns; ++run) {
    // A new parser for each run keeps state built up in one run from reaching the next, while
    // within a run it lives through all blocks.
    server::agents::Parser parser;
    double total = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      auto start = Clock::now();
      for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
        auto got = parser.line(engine, lines[i]);
        // A line the parser gives no result for ends the program, since times that include failed
        // lines could not be compared.
        if (!got) std::abort();
        // Summing the sizes makes the results count towards something the program later tests, so
        // the parsing cannot be optimized away.
        updates += got->size();
      }
      double t = ms_since(start);
      parser_blocks[b].push_back(t);
      total += t;
    }
    parser_total.push_back(total);
    total = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      auto start = Clock::now();
      for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
        // Throws on malformed input. The value is destroyed inside the loop, so freeing the tree
        // is part of the measured time, as it is for the parser's result.
        Json value = Json::parse(lines[i]);
        updates += value.size();
      }
      double t = ms_since(start);
      json_blocks[b].push_back(t);
      total += t;
    }
    json_total.push_back(total);
  }
  double p = median(parser_total), j = median(json_total);
  std::printf("%s: %zu lines, %.1f MB, longest line %.2f MiB (%d runs, median)\n", engine, lines.size(), bytes / 1e6,
              double(biggest) / (1024 * 1024), kRuns);
  // Times are in milliseconds, hence the factor 1e3: 200 MB in 500 ms is 200 / 500 * 1000 = 400
  // MB/s.
  std::printf("  parser      %8.1f ms  %9.0f lines/s  %7.1f MB/s\n", p, double(lines.size()) / p * 1e3, bytes / 1e6 / p * 1e3);
  std::printf("  JSON alone  %8.1f ms  %9.0f lines/s  %7.1f MB/s   parser/JSON = %.2f\n", j,
              double(lines.size()) / j * 1e3, bytes / 1e6 / j * 1e3, p / j);
  std::printf("  block of 1,000 lines: parser ms / JSON alone ms (ratio)\n");
  // Blocks are in transcript order, so a ratio that climbs down the column means lines cost more
  // as the parser's state grows. Huge lines fall at the start of the even-numbered rows, which
  // makes those slower on both sides.
  for (std::size_t b = 0; b < blocks; ++b) {
    double pb = median(parser_blocks[b]), jb = median(json_blocks[b]);
    std::printf("    %2zu  %7.1f / %7.1f  (%.2f)\n", b + 1, pb, jb, pb / jb);
  }
  // Reads the sum, which keeps the counted work observable; a blank line appears only if it is
  // zero.
  if (updates == 0) std::puts("");
}

// A home whose only rollout log is `size` bytes long; all but its last `tail` bytes are a hole.
fs::path make_log(const fs::path& home, std::uint64_t size, const std::string& tail) {
  fs::create_directories(home / ".codex" / "sessions" / "2026" / "12" / "14");
  fs::path log = home / ".codex" / "sessions" / "2026" / "12" / "14" / "rollout-2026-12-14T10-00-00-x.jsonl";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate sets the length without writing data, and pwrite then fills only the end. For 1 GiB
  // with a 3 MiB tail the write starts at 1,070,596,096 and everything before it reads as zero
  // bytes. `tail` must not be longer than `size`, or the unsigned offset wraps.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) != static_cast<ssize_t>(tail.size()))
    std::abort();
  ::close(fd);
  return log;
}

void codex_logs() {
  Gen g(7);
  // About 1 MiB of log lines: events, with a rate_limits record every 50 lines.
  std::string tail;
  for (int i = 0; tail.size() < 1024 * 1024 - 4096; ++i) {
    Json line = {{"timestamp", "2026-12-14T10:00:00.000Z"}, {"type", "response_item"},
                 {"payload", {{"type", "message"}, {"content", g.prose(g.between(100, 4000))}}}};
    // Replaces the message just drawn at i = 0, 50, 100 and so on, so the log opens with a
    // rate_limits record.
    if (i % 50 == 0)
      line = {{"timestamp", "2026-12-14T10:00:00.000Z"}, {"type", "event_msg"},
              {"payload", {{"type", "token_count"},
                           {"rate_limits", {{"primary", {{"used_percent", 12.0}, {"window_minutes", 300}, {"resets_at", 4102444800}}},
                                            {"secondary", {{"used_percent", 3.0}, {"window_minutes", 10080}, {"resets_at", 4102444800}}}}}}}};
    tail += line.dump() + "\n";
  }
  fs::path root = fs::temp_directory_path() / ("bench-codex-logs-" + std::to_string(::getpid()));
  make_log(root / "small", 1024 * 1024, std::string(1024 * 1024 - tail.size(), '\n') + tail);
  // The big log: 1 GiB, of which the last 3 MiB are written (lines, then the same tail).
  std::string big_tail = std::string(2 * 1024 * 1024, ' ') + "\n" + tail;
  // Line feeds in front bring the written part to 3 MiB: a tail of 1,046,000 bytes needs 2,575 of
  // them. Both logs therefore end in the same records.
  big_tail = std::string(3 * 1024 * 1024 - big_tail.size(), '\n') + big_tail;
  make_log(root / "big", 1024ull * 1024 * 1024, big_tail);

  std::vector<double> small, big;
  std::size_t windows = 0;
  // Small and big alternate within each run, so a slow spell on the machine touches both medians.
  // Each time covers the whole call, finding the log included.
  for (int run = 0; run < 21; ++run) {
    auto start = Clock::now();
    windows += server::agents::codex_limits(root / "small").size();
    small.push_back(ms_since(start));
    start = Clock::now();
    windows += server::agents::codex_limits(root / "big").size();
    big.push_back(ms_since(start));
  }
  std::printf("codex_limits (21 runs, median; %zu windows found in all):\n", windows);
  std::printf("  1 MiB log  %7.2f ms\n  1 GiB log  %7.2f ms  (1 GiB / 1 MiB = %.2f)\n", median(small), median(big),
              median(big) / median(small));
  fs::remove_all(root);
}

}  // namespace

int main() {
  // One generator feeds both transcripts in turn, so a change to the draws in claude_transcript
  // also changes the codex text.
  Gen g(42);
  auto start = Clock::now();
  auto claude = claude_transcript(g);
  auto codex = codex_transcript(g);
  std::printf("transcripts made in %.0f ms\n", ms_since(start));
  dialect("claude", claude);
  dialect("codex", codex);
  codex_logs();
}
