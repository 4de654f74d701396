// The git status report of a workspace folder. It runs git synchronously: call it from the
// blocking pool or from a thread of its own.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"

namespace server::git {

// Lines added and removed, by path.
using LineCounts = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>>;

// The status report of the folder `root`: {"ahead", "behind", "branch"?, "files", "isRepo",
// "lastCommit"?, "upstream"?}. A folder where `git status` fails gives the not-a-repository
// report {"ahead":0,"behind":0,"files":[],"isRepo":false}. When `root` lies below the top of its
// repository, file paths are relative to `root` and changes outside it are left out. Only a git
// that cannot be started is an error (404 "File not found" when git or the folder is missing).
server::Result<nlohmann::json> status(const std::filesystem::path& root);
// The same report as its compact text (`compact(*status(root))`, byte for byte), written
// straight from git's output without building the JSON value.
server::Result<std::string> status_text(const std::filesystem::path& root);

// The status report and, for each changed path, the "status" letter of its first entry (the
// index side before the working-tree side).
struct StatusLetters {
  nlohmann::json report;
  std::map<std::string, std::string, std::less<>> letters;
};
server::Result<StatusLetters> status_letters(const std::filesystem::path& root);
// The letters of a report made by `status`.
std::map<std::string, std::string, std::less<>> letters(const nlohmann::json& report);

// Reads the output of `git status --porcelain=v2 --branch -z --untracked-files=all` into a
// report with "isRepo" true and every line count 0. Never fails.
nlohmann::json parse_status(std::string_view bytes);
// Reads the output of `git diff --numstat -z` (with or without --cached). Never fails.
LineCounts numstat(std::string_view bytes);
// An untracked file's line count is kept for the next report of its folder, and reused while the
// file's identity, size and times stay the same, only when the file last changed this long before
// the count began: a change made after the count then gives the file a later change time, even on
// a file system that keeps its times in steps of one or two seconds.
inline constexpr std::chrono::seconds kSettled{2};
// The line count of an untracked file of the workspace: LF bytes, plus one for a last line without
// LF. 0 for a binary file (one holding a NUL byte) and for anything that cannot be opened or read.
std::uint64_t count_lines(const std::filesystem::path& root, std::string_view path);
// The same, with `dir` an open handle of the folder `root`, read through `buffer` (any size above
// zero); the caller may reuse both.
std::uint64_t count_lines(int dir, const std::filesystem::path& root, std::string_view path, std::vector<char>& buffer);

}  // namespace server::git
