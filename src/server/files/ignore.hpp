// Ignore rules in the gitignore format: git's wildcard matcher, the lines of one ignore file and
// the user's global ignore file. The walker that applies them is in walk.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::files {

// What a set of rules says about a path: no line matches, the last matching line ignores it, or
// the last matching line is a negation ("!") that brings it back.
enum class Match : std::uint8_t { none, ignore, allow };

// Matches a glob against a path the way git does with path names: "*" and "?" never match "/",
// "[...]" is a class ("!" or "^" negates it, ranges and [:alpha:]-style classes are allowed),
// "\" quotes the next character, "**/" at the start or between slashes matches any number of
// folders and "/**" at the end matches everything inside. "?" and classes take whole UTF-8
// characters.
bool wildmatch(std::string_view pattern, std::string_view path);

// The lines of one ignore file, matched against paths relative to that file's folder.
class Rules {
 public:
  Rules() = default;
  // Parses the text of an ignore file (lines separated by "\n", an optional "\r" before it).
  explicit Rules(std::string_view text) { add(text); }
  void add(std::string_view text);
  void add_line(std::string_view line);
  void clear() { patterns_.clear(); }
  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

  // `path` is relative to the rules' folder, with "/" between components and no trailing "/".
  // The last matching line decides.
  Match match(std::string_view path, bool is_dir) const;
  // The same with the last component of `path` already split off.
  Match match(std::string_view path, std::string_view name, bool is_dir) const;

 private:
  struct Pattern {
    std::string glob;     // what wildmatch compares; for `exact` and `suffix` the plain text
    std::uint8_t how;     // Pattern::exact, suffix or glob
    bool negated;
    bool dir_only;
    bool basename;        // no "/" in the line: compared with the last component only
    enum : std::uint8_t { exact, suffix, glob_match };
  };
  std::vector<Pattern> patterns_;
};

// The user's global ignore file: git's core.excludesFile from "$XDG_CONFIG_HOME/git/config"
// (or "~/.config/git/config") and "~/.gitconfig", the latter winning; without one,
// "$XDG_CONFIG_HOME/git/ignore", or "~/.config/git/ignore" when XDG_CONFIG_HOME is unset or
// empty. Nothing when neither HOME nor XDG_CONFIG_HOME is set. The file may not exist.
std::optional<std::string> global_ignore_file();

// The blanks around the values of git's configuration files and of a ".git" file.
inline constexpr std::string_view kBlanks = " \t\r";

// Reads the whole regular file `path`, opened relative to the folder handle `dirfd` (or by
// absolute path with AT_FDCWD), into `out`; false, with `out` empty, when it is no regular file
// or cannot be opened or read.
bool read_file_at(int dirfd, const char* path, std::string& out);

}  // namespace server::files
