#include "server/files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/core/text.hpp"

namespace server::files {
namespace {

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

}  // namespace server::files
