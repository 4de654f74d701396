#include "server/files/ignore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/core/fd.hpp"
#include "server/core/text.hpp"

namespace ignore {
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

// Reads a whole file opened relative to `dirfd` (or by absolute path with AT_FDCWD).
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

// The blanks around the values of git's configuration and ".git" files.
constexpr std::string_view kBlanks = " \t\r";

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

struct Level {
  std::size_t rel_off = 0;  // where paths relative to this folder start in the path buffer
  Rules ignore_rules;       // ".ignore"
  Rules git_rules;          // ".gitignore"
  Rules exclude_rules;      // the repository's exclude file, when this folder holds one
  bool has_git = false;

  void reset(std::size_t off) {
    rel_off = off;
    ignore_rules.clear();
    git_rules.clear();
    exclude_rules.clear();
    has_git = false;
  }
  bool any() const { return !ignore_rules.empty() || !git_rules.empty() || !exclude_rules.empty(); }
};

// Loads the repository exclude file of a folder that holds ".git" (a folder, or a file naming
// the repository's folder as linked worktrees and submodules have).
void load_exclude(int dirfd, Level& level, std::string& scratch) {
  if (read_file_at(dirfd, ".git/info/exclude", scratch)) {
    level.exclude_rules.add(scratch);
    return;
  }
  if (!read_file_at(dirfd, ".git", scratch)) return;
  std::string_view first = text::trim_bytes(std::string_view(scratch).substr(0, scratch.find('\n')), kBlanks);
  if (!first.starts_with("gitdir:")) return;
  std::string gitdir(text::trim_bytes(first.substr(7), kBlanks));
  if (gitdir.empty()) return;
  // A relative gitdir is relative to the folder that holds the ".git" file.
  std::string common;
  std::string commondir_file = gitdir + "/commondir";
  if (read_file_at(dirfd, commondir_file.c_str(), scratch)) {
    std::string_view c = text::trim_bytes(std::string_view(scratch).substr(0, scratch.find('\n')), kBlanks);
    if (!c.empty()) common = c.front() == '/' ? std::string(c) : gitdir + "/" + std::string(c);
  }
  if (common.empty()) common = gitdir;
  std::string exclude = common + "/info/exclude";
  if (read_file_at(dirfd, exclude.c_str(), scratch)) level.exclude_rules.add(scratch);
}

}  // namespace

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
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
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

// ---------------------------------------------------------------------------------------------
// Walker

struct Walker::Impl {
  struct Item {
    std::uint32_t offset;  // of the name in `names`
    std::uint32_t length;
    unsigned char type;    // d_type
  };
  struct Frame {
    DIR* dir = nullptr;
    std::string names;
    std::vector<Item> items;
    std::size_t next = 0;
    std::size_t path_len = 0;  // length of this folder's path in the path buffer
    Level level;
  };

  std::string path;      // absolute path of the current entry
  std::size_t root_off;  // where paths relative to the root start
  std::vector<Level> parents;  // the root's parent folders, outermost first
  Rules global;
  std::vector<std::unique_ptr<Frame>> frames;  // by depth, reused
  std::size_t depth = 0;                       // number of open frames
  std::size_t rule_levels = 0;                 // levels holding any rule, for the fast path
  std::string scratch;
  Entry entry{};

  explicit Impl(std::string_view root) {
    if (root.empty()) return;
    if (root.front() != '/') {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) return;
      path = cwd;
      if (path != "/") path += '/';
    }
    path += root;
    while (!path.empty() && path.back() == '/') path.pop_back();  // "/" becomes ""
    root_off = path.size() + 1;

    if (auto file = global_ignore_file(); file && read_file_at(AT_FDCWD, file->c_str(), scratch))
      global.add(scratch);

    // The parent folders, from the file-system root down to the root's own parent: every "/"
    // of the root's path ends one.
    for (std::size_t k = path.empty() ? std::string::npos : 0; k != std::string::npos; k = path.find('/', k + 1)) {
      std::string dir = k == 0 ? "/" : path.substr(0, k);
      Level& level = parents.emplace_back();
      level.reset(k + 1);
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        if (read_file_at(fd, ".ignore", scratch)) level.ignore_rules.add(scratch);
        if (read_file_at(fd, ".gitignore", scratch)) level.git_rules.add(scratch);
        struct stat st;
        if (::fstatat(fd, ".git", &st, 0) == 0) {
          level.has_git = true;
          load_exclude(fd, level, scratch);
        }
        ::close(fd);
      }
      if (level.any()) ++rule_levels;
    }

    int fd = ::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) push(fd);
  }

  ~Impl() {
    while (depth > 0) pop();
  }

  void push(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    if (frames.size() <= depth) frames.push_back(std::make_unique<Frame>());
    Frame& f = *frames[depth];
    f.dir = dir;
    f.names.clear();
    f.items.clear();
    f.next = 0;
    f.path_len = path.size();
    f.level.reset(path.size() + 1);
    ++depth;

    bool has_ignore = false, has_gitignore = false, has_git = false;
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
      const char* name = d->d_name;
      if (name[0] == '.') {
        // Hidden entries are never reported; only the ignore files and ".git" matter here.
        if (std::strcmp(name, ".gitignore") == 0)
          has_gitignore = true;
        else if (std::strcmp(name, ".ignore") == 0)
          has_ignore = true;
        else if (std::strcmp(name, ".git") == 0)
          has_git = true;
        continue;
      }
      std::size_t len = std::strlen(name);
      f.items.push_back({static_cast<std::uint32_t>(f.names.size()), static_cast<std::uint32_t>(len), d->d_type});
      f.names.append(name, len);
    }
    int dfd = ::dirfd(dir);
    if (has_ignore && read_file_at(dfd, ".ignore", scratch)) f.level.ignore_rules.add(scratch);
    if (has_gitignore && read_file_at(dfd, ".gitignore", scratch)) f.level.git_rules.add(scratch);
    if (has_git) {
      f.level.has_git = true;
      load_exclude(dfd, f.level, scratch);
    }
    if (f.level.any()) ++rule_levels;
  }

  void pop() {
    Frame& f = *frames[depth - 1];
    if (f.level.any()) --rule_levels;
    ::closedir(f.dir);
    f.dir = nullptr;
    --depth;
  }

  // Whether the rules ignore the entry whose absolute path is in `path`.
  bool ignored(std::string_view name, bool is_dir) const {
    if (rule_levels == 0 && global.empty()) return false;
    std::string_view full = path;
    Match from_ignore = Match::none, from_git = Match::none, from_exclude = Match::none;
    bool saw_git = false;
    std::size_t repo_off = root_off;
    auto visit = [&](const Level& level) {
      if (from_ignore == Match::none && !level.ignore_rules.empty())
        from_ignore = level.ignore_rules.match(full.substr(level.rel_off), name, is_dir);
      if (!saw_git) {
        // Git's own files count only up to the top of the repository.
        if (from_git == Match::none && !level.git_rules.empty())
          from_git = level.git_rules.match(full.substr(level.rel_off), name, is_dir);
        if (from_exclude == Match::none && !level.exclude_rules.empty())
          from_exclude = level.exclude_rules.match(full.substr(level.rel_off), name, is_dir);
        if (level.has_git) {
          saw_git = true;
          repo_off = level.rel_off;
        }
      }
    };
    for (std::size_t i = depth; i-- > 0;) {
      visit(frames[i]->level);
      if (from_ignore != Match::none) return from_ignore == Match::ignore;
    }
    for (std::size_t i = parents.size(); i-- > 0;) {
      visit(parents[i]);
      if (from_ignore != Match::none) return from_ignore == Match::ignore;
    }
    if (from_git != Match::none) return from_git == Match::ignore;
    if (from_exclude != Match::none) return from_exclude == Match::ignore;
    // The global file's anchored lines are relative to the top of the repository, or to the
    // root outside one.
    if (!global.empty()) return global.match(full.substr(repo_off), name, is_dir) == Match::ignore;
    return false;
  }

  const Entry* next() {
    while (depth > 0) {
      Frame& f = *frames[depth - 1];
      if (f.next == f.items.size()) {
        pop();
        continue;
      }
      const Item& item = f.items[f.next++];
      std::string_view name(f.names.data() + item.offset, item.length);
      path.resize(f.path_len);
      path += '/';
      path.append(name);
      Kind kind;
      switch (item.type) {
        case DT_REG:
          kind = Kind::file;
          break;
        case DT_DIR:
          kind = Kind::dir;
          break;
        case DT_LNK:
          kind = Kind::symlink;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(::dirfd(f.dir), path.c_str() + f.path_len + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          kind = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::dir : S_ISLNK(st.st_mode) ? Kind::symlink : Kind::other;
          break;
        }
        default:
          kind = Kind::other;
          break;
      }
      std::string_view name_view = std::string_view(path).substr(f.path_len + 1);
      if (ignored(name_view, kind == Kind::dir)) continue;
      std::size_t entry_depth = depth;
      if (kind == Kind::dir) {
        int fd = ::openat(::dirfd(f.dir), path.c_str() + f.path_len + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // `f` may move when the frame list grows; nothing below uses it.
        if (fd >= 0) push(fd);
      }
      entry.path = std::string_view(path).substr(root_off);
      entry.name = std::string_view(path).substr(path.size() - name_view.size());
      entry.kind = kind;
      entry.depth = entry_depth;
      return &entry;
    }
    return nullptr;
  }
};

Walker::Walker(std::string_view root) : impl_(std::make_unique<Impl>(root)) {}
Walker::~Walker() = default;
const Entry* Walker::next() { return impl_->next(); }

}  // namespace ignore
