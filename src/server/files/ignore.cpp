#include "server/files/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.hpp"
#include "server/core/fd.hpp"
#include "server/core/text.hpp"

namespace server::files {
namespace {

// ---------------------------------------------------------------------------------------------
// Glob matching

enum WildResult { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// The code point at s[i] and its length in bytes. A byte that starts no valid sequence is taken
// alone, as a value past the last code point so that it never equals a real character.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t c;
  len = text::decode_at(s, i, c);
  if (len != 0) return c;
  len = 1;
  return 0x110000 + static_cast<unsigned char>(s[i]);
}

std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t len;
  decode(s, i, len);
  return len;
}

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_named_class(std::string_view name, char32_t c, bool& known) {
  known = true;
  bool ascii = c < 0x80;
  auto a = static_cast<unsigned char>(c);
  if (name == "alnum") return ascii && std::isalnum(a);
  if (name == "alpha") return ascii && std::isalpha(a);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return ascii && std::iscntrl(a);
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return ascii && std::isgraph(a);
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return ascii && std::isprint(a);
  if (name == "punct") return ascii && std::ispunct(a);
  if (name == "space") return ascii && std::isspace(a);
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return ascii && std::isxdigit(a);
  known = false;
  return false;
}

// The matcher of git's own wildmatch (the WM_PATHNAME mode that git uses for ignore files),
// written again here on UTF-8 characters. It matches `pat` from byte `p` against `text` from byte
// `t` and answers with git's four results:
//  - kMatch and kNoMatch: whether this suffix of the pattern matches this suffix of the text;
//  - kAbortAll: the text ran out while the pattern still wants a character; no later start of a
//    "*" can match either, so every pending "*" gives up at once;
//  - kAbortToStarStar: a "*" met a "/" it may not cross; only an enclosing "**" may try further.
// Invariants: "?", a class and a lone "*" never match "/"; only "**" standing between slashes (or
// at either end of the pattern) crosses folders. "?" and a class take one whole UTF-8 character
// (a byte that starts no valid sequence is a character of its own); literals match byte for
// byte. Every nested call starts past a later run of "*" in the pattern, so the recursion is no
// deeper than the pattern has such runs.
int dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  const std::size_t n = pat.size();
  while (p < n) {
    char pc = pat[p];
    if (t >= text.size() && pc != '*') return kAbortAll;
    switch (pc) {
      case '\\':
        ++p;
        if (p >= n) return kNoMatch;
        if (text[t] != pat[p]) return kNoMatch;
        ++p;
        ++t;
        continue;
      default:
        if (text[t] != pc) return kNoMatch;
        ++p;
        ++t;
        continue;
      case '?':
        if (text[t] == '/') return kNoMatch;
        t += char_len(text, t);
        ++p;
        continue;
      case '*': {
        const std::size_t first_star = p;
        bool match_slash = false;
        ++p;
        if (p < n && pat[p] == '*') {
          while (p < n && pat[p] == '*') ++p;
          bool after_slash = first_star == 0 || pat[first_star - 1] == '/';
          bool before_slash = p == n || pat[p] == '/' || (pat[p] == '\\' && p + 1 < n && pat[p + 1] == '/');
          if (after_slash && before_slash) {
            // "**/" may match no folder at all: try the rest right here first.
            if (p < n && pat[p] == '/' && dowild(pat, p + 1, text, t) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (p == n) {
          // A trailing "**" matches everything; a trailing "*" only what holds no "/".
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && pat[p] == '/') {
          // One "*" before a "/" takes the rest of this component.
          std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash + 1;
          ++p;
          continue;
        }
        while (t < text.size()) {
          if (!is_glob_special(pat[p])) {
            // Skip ahead to the next place where the literal that follows can start.
            char want = pat[p];
            while (t < text.size() && (match_slash || text[t] != '/') && text[t] != want) ++t;
            if (t >= text.size() || text[t] != want) return kNoMatch;
          }
          int m = dowild(pat, p, text, t);
          if (m != kNoMatch) {
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && text[t] == '/') {
            return kAbortToStarStar;
          }
          t += char_len(text, t);
        }
        return kAbortAll;
      }
      case '[': {
        std::size_t tl;
        char32_t tc = decode(text, t, tl);
        ++p;
        if (p >= n) return kAbortAll;
        bool negated = false;
        if (pat[p] == '!' || pat[p] == '^') {
          negated = true;
          ++p;
          if (p >= n) return kAbortAll;
        }
        bool matched = false;
        bool have_prev = false;
        char32_t prev = 0;
        bool first = true;
        for (;;) {
          if (p >= n) return kAbortAll;
          if (!first && pat[p] == ']') break;
          first = false;
          std::size_t pl;
          char32_t c = decode(pat, p, pl);
          if (c == '\\') {
            ++p;
            if (p >= n) return kAbortAll;
            c = decode(pat, p, pl);
            if (tc == c) matched = true;
            p += pl;
            prev = c;
            have_prev = true;
          } else if (c == '-' && have_prev && p + 1 < n && pat[p + 1] != ']') {
            ++p;
            c = decode(pat, p, pl);
            if (c == '\\') {
              ++p;
              if (p >= n) return kAbortAll;
              c = decode(pat, p, pl);
            }
            if (tc >= prev && tc <= c) matched = true;
            p += pl;
            have_prev = false;
          } else if (c == '[' && p + 1 < n && pat[p + 1] == ':') {
            std::size_t close = pat.find(']', p + 2);
            if (close == std::string_view::npos) return kAbortAll;
            if (close < p + 3 || pat[close - 1] != ':') {
              // No ":]": the "[" is an ordinary member.
              if (tc == '[') matched = true;
              ++p;
              prev = '[';
              have_prev = true;
              continue;
            }
            bool known;
            if (in_named_class(pat.substr(p + 2, close - 1 - (p + 2)), tc, known)) matched = true;
            if (!known) return kAbortAll;
            p = close + 1;
            have_prev = false;
          } else {
            if (tc == c) matched = true;
            p += pl;
            prev = c;
            have_prev = true;
          }
        }
        if (matched == negated || tc == '/') return kNoMatch;
        ++p;  // the closing "]"
        t += tl;
        continue;
      }
    }
  }
  return t == text.size() ? kMatch : kNoMatch;
}

// ---------------------------------------------------------------------------------------------
// Files and configuration

// The value of core.excludesFile in one git configuration file, when it sets one.
std::optional<std::string> excludes_file_setting(const std::string& config_path) {
  std::string content;
  if (!read_file_at(AT_FDCWD, config_path.c_str(), content)) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = content;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = text::trim_bytes(line, kBlanks);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        in_core = false;
        continue;
      }
      in_core = text::iequals(text::trim_bytes(line.substr(1, close - 1), kBlanks), "core");
      line = text::trim_bytes(line.substr(close + 1), kBlanks);
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::iequals(text::trim_bytes(line.substr(0, eq), kBlanks), "excludesfile")) continue;
    std::string_view raw = text::trim_bytes(line.substr(eq + 1), kBlanks);
    std::string value;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        char e = raw[++i];
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    found = value;
  }
  return found;
}

}  // namespace

bool read_file_at(int dirfd, const char* path, std::string& out) {
  out.clear();
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  int failed = server::read_into(fd, out);
  ::close(fd);
  if (failed) {
    out.clear();
    return false;
  }
  return true;
}


bool wildmatch(std::string_view pattern, std::string_view path) { return dowild(pattern, 0, path, 0) == kMatch; }

// ---------------------------------------------------------------------------------------------
// Rules

void Rules::add(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    add_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void Rules::add_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return;
  // Trailing spaces go unless the last one is quoted with a backslash.
  {
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == ' ') {
        if (last_space == std::string_view::npos) last_space = i;
      } else if (c == '\\') {
        ++i;
        last_space = std::string_view::npos;
      } else {
        last_space = std::string_view::npos;
      }
    }
    if (last_space != std::string_view::npos) line = line.substr(0, last_space);
  }
  Pattern pat{};
  if (!line.empty() && line[0] == '!') {
    pat.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pat.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  if (line.find('/') == std::string_view::npos) {
    pat.basename = true;
  } else {
    if (line[0] == '/') line.remove_prefix(1);
    // "**/name" matches "name" in every folder: the same as a line without a slash.
    if (line.starts_with("**/") && line.size() > 3 && line.find('/', 3) == std::string_view::npos) {
      line.remove_prefix(3);
      pat.basename = true;
    }
  }
  if (line.empty()) return;
  bool special = false;
  for (char c : line) special = special || is_glob_special(c);
  if (!special) {
    pat.how = Pattern::exact;
    pat.glob = std::string(line);
  } else if (pat.basename && line.size() > 1 && line[0] == '*' && [&] {
               for (char c : line.substr(1))
                 if (is_glob_special(c)) return false;
               return true;
             }()) {
    pat.how = Pattern::suffix;
    pat.glob = std::string(line.substr(1));
  } else {
    pat.how = Pattern::glob_match;
    pat.glob = std::string(line);
  }
  patterns_.push_back(std::move(pat));
}

Match Rules::match(std::string_view path, bool is_dir) const {
  std::size_t slash = path.rfind('/');
  return match(path, slash == std::string_view::npos ? path : path.substr(slash + 1), is_dir);
}

Match Rules::match(std::string_view path, std::string_view name, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    std::string_view subject = p.basename ? name : path;
    bool hit;
    switch (p.how) {
      case Pattern::exact:
        hit = subject == p.glob;
        break;
      case Pattern::suffix:
        hit = subject.ends_with(p.glob);
        break;
      default:
        hit = wildmatch(p.glob, subject);
        break;
    }
    if (hit) return p.negated ? Match::allow : Match::ignore;
  }
  return Match::none;
}

// ---------------------------------------------------------------------------------------------
// Global ignore file

std::optional<std::string> global_ignore_file() {
  auto home_folder = platform::home();
  std::string home = home_folder ? home_folder->string() : "";
  const char* xdg_env = std::getenv("XDG_CONFIG_HOME");
  std::string config_home;
  if (xdg_env && *xdg_env)
    config_home = xdg_env;
  else if (!home.empty())
    config_home = home + "/.config";

  std::optional<std::string> setting;
  if (!config_home.empty())
    if (auto v = excludes_file_setting(config_home + "/git/config")) setting = v;
  if (!home.empty())
    if (auto v = excludes_file_setting(home + "/.gitconfig")) setting = v;
  if (setting && !setting->empty()) {
    if (*setting == "~") return home.empty() ? std::nullopt : std::optional<std::string>(home);
    if (setting->starts_with("~/")) {
      if (home.empty()) return std::nullopt;
      return home + setting->substr(1);
    }
    return setting;
  }
  if (config_home.empty()) return std::nullopt;
  return config_home + "/git/ignore";
}

}  // namespace server::files
