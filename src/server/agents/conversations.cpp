#include "server/agents/conversations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "platform/paths.hpp"
#include "server/api/answer.hpp"
#include "server/api/workspace.hpp"
#include "server/core/clock.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/fd.hpp"
#include "server/core/text.hpp"
#include "server/git/git.hpp"
#include "server/state/state.hpp"

namespace server::agents {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kTitleChars = 60;
constexpr int kCodexDepth = 16;
constexpr int kClaudeDepth = 2;

constexpr std::string_view kInjected[] = {
    "<environment_context>",
    "<system-reminder>",
    "<local-command-caveat>",
    "<command-name>",
    "<local-command-stdout>",
    "# AGENTS.md instructions",
    "Caveat:",
};

// The components of a path (`text::components`), held as texts of their own.
std::vector<std::string> components(std::string_view path) {
  auto parts = text::components(path);
  return {parts.begin(), parts.end()};
}

// The absolute path with every link resolved; nothing when the path does not resolve.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Where the extension of a file name begins: after its last dot, unless that dot begins the name.
std::size_t extension_dot(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == 0 || name == "..") return std::string_view::npos;
  return dot;
}

// The extension of a file name; empty when it has none.
std::string_view extension(std::string_view name) {
  auto dot = extension_dot(name);
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// The file name without its extension.
std::string_view stem(std::string_view name) { return name.substr(0, extension_dot(name)); }

// String tokens longer than this, quotes included, are checked by `Compact` and left out of what
// the JSON parser sees.
constexpr std::size_t kLongString = 64;

int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The end of the JSON string token that begins with the quote at `p`: the position after its
// closing quote, or nullptr when the token is not a string that a JSON parser accepts (an
// unescaped control character, an unknown escape, a "\u" without four hex digits, a lone
// surrogate). The bytes are valid UTF-8 already.
const char* string_end(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t w) { return (w - ones) & ~w & highs; };
  for (++p; p < end; ++p) {
    // Eight bytes at a time while none is a quote, a backslash or a control character.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs)) break;
      p += 8;
    }
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    if (c != '\\') continue;
    if (++p == end) return nullptr;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        continue;
      case 'u':
        break;
      default:
        return nullptr;
    }
    if (end - p < 5) return nullptr;
    int unit = hex4(p + 1);
    p += 4;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    if (end - p < 7 || p[1] != '\\' || p[2] != 'u') return nullptr;
    int low = hex4(p + 3);
    if (low < 0xDC00 || low > 0xDFFF) return nullptr;
    p += 6;
  }
  return nullptr;
}

// A JSON line with every long string token replaced by "", so that the parser only walks its
// structure. The line is JSON exactly when `make` succeeds and the compact text is JSON: only
// whole string tokens that were checked are replaced. `strings` lists the line's string tokens
// (keys and values) in order; a replaced one keeps its original span.
class Compact {
 public:
  bool make(std::string_view line) {
    text.clear();
    strings.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end) {
      auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (!quote) break;
      text.append(p, quote);
      const char* after = string_end(quote, end);
      if (!after) return false;
      std::string_view token(quote, static_cast<std::size_t>(after - quote));
      if (token.size() > kLongString) {
        text.append("\"\"");
        strings.push_back(token);
      } else {
        text.append(token);
        strings.emplace_back();
      }
      p = after;
    }
    text.append(p, end);
    return true;
  }

  std::string text;
  std::vector<std::string_view> strings;  // empty for a token kept as it was
};

// The top-level members of one JSON line that the line rules look at, gathered while the line is
// parsed, without building it. A member given twice counts by its last value, as in a parsed
// object. `outer` names the member whose object holds the inner members ("message" for claude,
// "payload" for codex).
class LineFacts final : public Json::json_sax_t {
 public:
  enum Field : std::uint8_t { none, type, cwd, session_id, is_meta, outer, inner_type, role, inner_cwd, inner_id };

  LineFacts(ConversationEngine engine, const Compact& compact) : engine_(engine), compact_(compact) {}

  std::array<std::optional<std::string>, 10> texts;  // by Field; set when the member is text
  bool meta = false;                                 // "isMeta" is the value true

  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    if (skip_ == 0 && pending_ == is_meta) meta = value;
    return scalar();
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    std::string_view whole = token_ < compact_.strings.size() ? compact_.strings[token_] : std::string_view{};
    ++token_;
    if (skip_ == 0 && pending_ != none && pending_ != outer && pending_ != is_meta) {
      if (!whole.empty()) {
        // A replaced token: its value is read from the line itself.
        Json original = Json::parse(whole, nullptr, false);
        value = original.is_string() ? original.get<std::string>() : std::string();
      }
      texts[pending_] = std::move(value);
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (skip_ == 0 && depth_ == 0) {
      depth_ = 1;
    } else if (skip_ == 0 && depth_ == 1 && pending_ == outer) {
      depth_ = 2;
    } else {
      ++skip_;
    }
    pending_ = none;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0)
      --skip_;
    else
      --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++skip_;
    pending_ = none;
    return true;
  }
  bool end_array() override {
    --skip_;
    return true;
  }
  bool key(string_t& name) override {
    // A replaced key is longer than any key looked at and reads as "", which none is.
    ++token_;
    if (skip_ > 0) return true;
    pending_ = depth_ == 1 ? top_field(name) : inner_field(name);
    if (pending_ == is_meta) meta = false;
    if (pending_ == outer)
      for (Field f : {inner_type, role, inner_cwd, inner_id}) texts[f].reset();
    else if (pending_ != none)
      texts[pending_].reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  Field top_field(std::string_view name) const {
    if (name == "type") return type;
    if (engine_ == ConversationEngine::claude) {
      if (name == "cwd") return cwd;
      if (name == "sessionId") return session_id;
      if (name == "isMeta") return is_meta;
      if (name == "message") return outer;
    } else if (name == "payload") {
      return outer;
    }
    return none;
  }
  Field inner_field(std::string_view name) const {
    if (engine_ != ConversationEngine::codex) return none;
    if (name == "type") return inner_type;
    if (name == "role") return role;
    if (name == "cwd") return inner_cwd;
    if (name == "id") return inner_id;
    return none;
  }
  bool scalar() {
    pending_ = none;
    return true;
  }

  ConversationEngine engine_;
  const Compact& compact_;
  std::size_t token_ = 0;  // string tokens seen
  int depth_ = 0;          // 1 inside the top-level object, 2 inside its `outer` object
  std::size_t skip_ = 0;   // depth inside a value that no rule looks at
  Field pending_ = none;   // the member whose value comes next
};

// The member `key` of an object; null for anything else.
const Json& member(const Json& value, const char* key) {
  static const Json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

// The state of one file's parse: the line rules of its engine.
class Session {
 public:
  Session(ConversationEngine engine, std::string id, ConversationFolders& folders)
      : engine_(engine), id_(std::move(id)), folders_(folders) {}

  enum class Next { more, stop };

  // Applies one line (its line feed may be kept). A line that is not JSON changes nothing. Stops
  // once the recorded working folder is known to match no folder.
  Next line(std::string_view bytes) {
    if (!compact_.make(bytes)) return Next::more;
    LineFacts facts(engine_, compact_);
    if (!Json::sax_parse(compact_.text.begin(), compact_.text.end(), &facts)) return Next::more;
    const auto& t = facts.texts;
    auto is = [&](LineFacts::Field f, std::string_view value) { return t[f] && *t[f] == value; };
    if (engine_ == ConversationEngine::claude) {
      if (!cwd_ && t[LineFacts::cwd]) {
        cwd_ = t[LineFacts::cwd];
        if (!folders_.matches(*cwd_)) return Next::stop;
      }
      if (t[LineFacts::session_id]) id_ = *t[LineFacts::session_id];
      bool user = is(LineFacts::type, "user");
      if ((user || is(LineFacts::type, "assistant")) && !facts.meta) {
        ++messages_;
        if (user && !title_) take_title(bytes, "message");
      }
      return Next::more;
    }
    if (is(LineFacts::type, "session_meta") && !cwd_) {
      if (t[LineFacts::inner_cwd]) cwd_ = t[LineFacts::inner_cwd];
      id_ = t[LineFacts::inner_id].value_or("");
      if (cwd_ && !folders_.matches(*cwd_)) return Next::stop;
    }
    if (is(LineFacts::type, "response_item") && is(LineFacts::inner_type, "message")) {
      bool user = is(LineFacts::role, "user");
      if (user || is(LineFacts::role, "assistant")) {
        ++messages_;
        if (user && !title_) take_title(bytes, "payload");
      }
    }
    return Next::more;
  }

  // The entry once every line is read; nothing when the session is not one to list.
  std::optional<ConversationEntry> finish(std::string updated_at) && {
    if (!cwd_ || folders_.empty() || !folders_.matches(*cwd_)) return std::nullopt;
    if (id_.empty() || !title_) return std::nullopt;
    auto first = text::lines(*title_);
    std::string_view line = first.empty() ? std::string_view{} : first.front();
    return ConversationEntry{engine_, std::move(id_), std::string(text::first_chars(line, kTitleChars)),
                             std::move(updated_at), messages_};
  }

 private:
  // The title from the content of a user message, when it is a real prompt. The line is parsed
  // again whole: this happens only until a title is found.
  void take_title(std::string_view bytes, const char* outer) {
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    std::string said = content_text(member(member(value, outer), "content"));
    if (real_prompt(said)) title_ = std::move(said);
  }

  ConversationEngine engine_;
  std::string id_;
  ConversationFolders& folders_;
  Compact compact_;  // reused line to line
  std::optional<std::string> cwd_;
  std::optional<std::string> title_;
  std::uint64_t messages_ = 0;
};

// A UTF-8 check over a line that arrives in pieces; a sequence may be split between pieces.
class Utf8Stream {
 public:
  bool feed(std::string_view piece) {
    while (!tail_.empty() && !piece.empty()) {
      tail_ += piece.front();
      piece.remove_prefix(1);
      if (text::valid_utf8(tail_)) tail_.clear();
      else if (text::unfinished_tail(tail_) != tail_.size()) return false;
    }
    if (!tail_.empty()) return true;  // the whole piece went into the tail
    std::size_t cut = piece.size() - text::unfinished_tail(piece);
    if (!text::valid_utf8(piece.substr(0, cut))) return false;
    tail_.assign(piece.substr(cut));
    return true;
  }
  // Whether the bytes fed end on a whole sequence.
  bool finish() const { return tail_.empty(); }

 private:
  std::string tail_;
};

// Reads the open file line by line and hands each line of at most kConversationLineBytes (its line feed
// counted) to the session. A longer line is checked as UTF-8 while it streams by, never held.
std::error_code read_lines(int fd, Session& session) {
  std::array<char, kReadBuffer> buffer;
  std::string held;  // the start of a line that began in an earlier read
  bool overlong = false;
  Utf8Stream stream;
  auto too_long = [&](std::string_view more) {
    // The line passes the limit: what was held is checked and let go.
    overlong = true;
    bool ok = stream.feed(held) && stream.feed(more);
    held.clear();
    held.shrink_to_fit();
    return ok;
  };
  auto bad_text = std::make_error_code(std::errc::illegal_byte_sequence);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
    if (n == 0) {
      // The last line, without a line feed.
      if (overlong) return stream.finish() ? std::error_code{} : bad_text;
      if (held.empty()) return {};
      if (!text::valid_utf8(held)) return bad_text;
      session.line(held);
      return {};
    }
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      bool ends = lf != std::string_view::npos;
      std::string_view piece = rest.substr(0, ends ? lf + 1 : rest.size());
      rest.remove_prefix(piece.size());
      if (overlong) {
        if (!stream.feed(piece)) return bad_text;
      } else if (held.size() + piece.size() > kConversationLineBytes) {
        if (!too_long(piece)) return bad_text;
      } else if (ends) {
        std::string_view line = piece;
        if (!held.empty()) {
          held.append(piece);
          line = held;
        }
        if (!text::valid_utf8(line)) return bad_text;
        if (session.line(line) == Session::Next::stop) return {};
        held.clear();
        continue;
      } else {
        held.append(piece);
        continue;
      }
      if (ends) {
        if (!stream.finish()) return bad_text;
        overlong = false;
        stream = Utf8Stream();
      }
    }
  }
}

// The modification time, cut to milliseconds.
std::string modified(const struct stat& st) {
  using namespace std::chrono;
  auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  auto cut = floor<milliseconds>(since);
  return clock_text::rfc3339_ms(clock_text::TimePoint(duration_cast<system_clock::duration>(cut)));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Walks one session root depth first in directory order, handing each session file to `parse_conversation`.
class Walk {
 public:
  Walk(ConversationEngine engine, int deepest, ConversationFolders& folders, std::vector<ConversationEntry>& found)
      : engine_(engine), deepest_(deepest), folders_(folders), found_(found) {}

  // The root is followed when it is a link; nothing below it is.
  void root(const fs::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) folder(fd, root.string(), 0);
  }

 private:
  // Takes ownership of `fd`, the open folder at `level`.
  void folder(int fd, const std::string& path, int level) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return;
    }
    while (struct dirent* item = ::readdir(dir.get())) {
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = item->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      std::string child = path + "/" + std::string(name);
      if (type == DT_DIR && level + 1 < deepest_) {
        int sub = ::openat(::dirfd(dir.get()), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) folder(sub, child, level + 1);
      } else if (type == DT_REG && taken(name)) {
        auto entry = parse_conversation(engine_, child, folders_);
        if (entry && *entry) found_.push_back(std::move(**entry));
      }
    }
  }

  bool taken(std::string_view name) const {
    if (extension(name) != "jsonl") return false;
    return engine_ != ConversationEngine::codex || name.starts_with("rollout-");
  }

  ConversationEngine engine_;
  int deepest_;
  ConversationFolders& folders_;
  std::vector<ConversationEntry>& found_;
};

}  // namespace

std::string_view engine_id(ConversationEngine engine) {
  return engine == ConversationEngine::codex ? engine_table::kCodex : engine_table::kClaude;
}

Json ConversationEntry::to_json() const {
  return {
      {"engine", engine_id(engine)}, {"id", id}, {"title", title}, {"updatedAt", updated_at}, {"messages", messages}};
}

ConversationFolders::ConversationFolders(std::vector<fs::path> folders) {
  for (auto& folder : folders) folders_.push_back({components(folder.native()), resolved(folder)});
}

bool ConversationFolders::matches(const std::string& recorded) {
  if (auto it = seen_.find(recorded); it != seen_.end()) return it->second;
  auto parts = components(recorded);
  bool found = std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.parts == parts; });
  if (!found) {
    if (auto real = resolved(recorded))
      found = std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.resolved == real; });
  }
  seen_.emplace(recorded, found);
  return found;
}

std::string content_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& element : value) {
    const Json& type = member(element, "type");
    const Json& said = member(element, "text");
    if (!said.is_string() || !(type == "input_text" || type == "text")) continue;
    if (!std::exchange(first, false)) joined += '\n';
    joined += said.get_ref<const std::string&>();
  }
  return joined;
}

bool real_prompt(std::string_view said) {
  std::string_view trimmed = text::trim(said);
  if (trimmed.empty()) return false;
  return std::none_of(std::begin(kInjected), std::end(kInjected),
                      [&](std::string_view marker) { return trimmed.starts_with(marker); });
}

std::expected<std::optional<ConversationEntry>, std::error_code> parse_conversation(ConversationEngine engine,
                                                                                    const fs::path& file,
                                                                                    ConversationFolders& folders) {
  server::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string id;
  if (engine == ConversationEngine::claude) {
    std::string name = file.filename().native();
    if (text::valid_utf8(name)) id = stem(name);
  }
  Session session(engine, std::move(id), folders);
  if (auto ec = read_lines(fd.get(), session)) return std::unexpected(ec);
  return std::move(session).finish(modified(st));
}

std::vector<fs::path> workspace_folders(const fs::path& folder) {
  std::vector<fs::path> folders{folder};
  if (auto listed = server::git::run(folder, {"worktree", "list", "--porcelain", "-z"})) {
    for (auto piece : text::split(*listed, '\0'))
      if (piece.starts_with("worktree ")) folders.emplace_back(std::string(piece.substr(9)));
  }
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  for (auto& f : folders) keyed.emplace_back(components(f.native()), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  folders.clear();
  for (auto& [parts, f] : keyed) folders.push_back(std::move(f));
  return folders;
}

Json scan_conversations(const fs::path& home, const std::vector<fs::path>& folders) {
  ConversationFolders matcher(folders);
  std::vector<ConversationEntry> found;
  Walk(ConversationEngine::codex, kCodexDepth, matcher, found).root(home / ".codex" / "sessions");
  Walk(ConversationEngine::claude, kClaudeDepth, matcher, found).root(home / ".claude" / "projects");
  std::stable_sort(found.begin(), found.end(),
                   [](const ConversationEntry& a, const ConversationEntry& b) { return a.updated_at > b.updated_at; });
  Json answer = Json::array();
  std::set<std::pair<ConversationEngine, std::string>> seen;
  for (auto& entry : found) {
    if (answer.size() == kMaxConversations) break;
    if (seen.emplace(entry.engine, entry.id).second) answer.push_back(entry.to_json());
  }
  return answer;
}

asio::awaitable<server::Result<Json>> list_conversations(server::State state, std::string id) {
  auto folder = api::workspace_root(state, id);
  if (!folder) co_return server::fail(std::move(folder.error()));
  auto home = platform::home();
  if (!home) co_return Json::array();
  auto job = [folder = std::move(*folder), home_dir = std::move(*home)]() -> server::Result<Json> {
    return scan_conversations(home_dir, workspace_folders(folder));
  };
  auto pending = api::on_pool(std::move(job));
  auto answer = co_await std::move(pending);
  co_return answer;
}

}  // namespace server::agents
