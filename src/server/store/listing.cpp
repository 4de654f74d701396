// The kept listings of whole tables: what GET of a table's records and the activity snapshot answer,
// built once per change of the table and shared by every reader until the next change.
#include "server/store/db.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "server/core/record.hpp"
#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

namespace {

// A listing in the making: each record's text appended in order, whole or in pieces.
class Making {
 public:
  // `bytes`: about what the records take; more is only address space, which the pages that are
  // never written do not use.
  Making(Db::Listing& listing, std::size_t bytes, std::size_t records) : listing_(listing) {
    listing_.array.reserve(bytes + 2);
    listing_.spans.reserve(records);
    listing_.array += '[';
  }
  void begin() {
    if (!listing_.spans.empty()) listing_.array += ',';
    start_ = listing_.array.size();
  }
  void append(std::string_view piece) { listing_.array += piece; }
  void end() { listing_.spans.emplace_back(start_, listing_.array.size() - start_); }
  void add(std::string_view text) {
    begin();
    append(text);
    end();
  }
  void close() { listing_.array += ']'; }

 private:
  Db::Listing& listing_;
  std::size_t start_ = 0;
};

// A text as a JSON string, as `compact` writes it.
std::string quoted(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return compact(json(std::string(text)));
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// What the read rule of threads needs of a stored text, read in one pass without a parse: whether
// it is JSON at all (as strictly as SQLite's json_valid), and of an object its "engine" member and
// where a "resumeId" member goes in key order.
struct Shape {
  bool valid = false;
  bool object = false;
  // Every member name and the engine are plain text (no escapes), no "resumeId" member is stored
  // and the text holds no line break: the text is a record as `put` writes it, and the read rule
  // can be applied to it as text. Otherwise it takes a parse.
  bool plain = true;
  std::string_view engine;       // "" when absent or not text, as `text_member` reads it
  std::size_t insert_at = 0;     // the first member whose name sorts after "resumeId", or the "}"
  bool empty = true;             // the object has no member
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Shape shape() {
    Shape shape = read();
    if (broken_) shape.plain = false;
    return shape;
  }

 private:
  Shape read() {
    Shape shape;
    space();
    if (peek() != '{') {
      shape.valid = value(0) && end();
      return shape;
    }
    shape.object = true;
    ++i_;
    space();
    bool placed = false;
    if (peek() != '}') {
      for (;;) {
        space();
        std::size_t at = i_;
        std::string_view name;
        bool escaped = false;
        if (!string(&name, &escaped)) return shape;
        space();
        if (peek() != ':') return shape;
        ++i_;
        space();
        std::size_t start = i_;
        if (!value(1)) return shape;
        std::string_view content = s_.substr(start, i_ - start);
        shape.empty = false;
        if (escaped || name == "resumeId") shape.plain = false;
        if (name == "engine" && content.size() >= 2 && content.front() == '"') {
          shape.engine = content.substr(1, content.size() - 2);
          if (shape.engine.find('\\') != std::string_view::npos) shape.plain = false;
        }
        if (!placed && name > "resumeId") {
          shape.insert_at = at;
          placed = true;
        }
        space();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        break;
      }
    }
    if (peek() != '}') return shape;
    if (!placed) shape.insert_at = i_;
    ++i_;
    shape.valid = end();
    return shape;
  }

  // Nesting deeper than this is refused, as SQLite refuses it.
  static constexpr int kDepth = 1000;

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void space() {
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '\n' || c == '\r') {
        broken_ = true;
      } else if (c != ' ' && c != '\t') {
        break;
      }
    }
  }
  bool end() {
    space();
    return i_ == s_.size();
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  // A string at the reader; its content between the quotes, and whether it holds an escape.
  bool string(std::string_view* content = nullptr, bool* escaped = nullptr) {
    if (peek() != '"') return false;
    std::size_t from = ++i_;
    for (;;) {
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    if (content) *content = s_.substr(from, i_ - from);
    ++i_;
    return true;
  }
  bool value(int depth) {
    if (depth > kDepth) return false;
    switch (peek()) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '{':
      case '[': {
        const char close = peek() == '{' ? '}' : ']';
        const bool object = close == '}';
        ++i_;
        space();
        if (peek() == close) {
          ++i_;
          return true;
        }
        for (;;) {
          space();
          if (object) {
            if (!string()) return false;
            space();
            if (peek() != ':') return false;
            ++i_;
            space();
          }
          if (!value(depth + 1)) return false;
          space();
          if (peek() == ',') {
            ++i_;
            continue;
          }
          if (peek() != close) return false;
          ++i_;
          return true;
        }
      }
      default: return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool broken_ = false;  // a line break was read
};

}  // namespace

Status Db::forget_others_writes() {
  const auto now = std::chrono::steady_clock::now();
  if (now - others_checked_ < others_check_) return {};
  others_checked_ = now;
  DB_TRY(st, prepare(conn_.get(), "PRAGMA data_version"));
  DB_TRY(row, st.step());
  const std::int64_t version = row ? st.int64(0) : 0;
  if (version == data_version_) return {};
  data_version_ = version;
  for (auto& array : arrays_) array.reset();
  for (auto& kept : stored_) kept.clear();
  return {};
}

Result<std::shared_ptr<const Db::Listing>> Db::listing(Table table) {
  DB_CHECK(forget_others_writes());
  auto& kept = arrays_[static_cast<std::size_t>(table)];
  if (kept) return kept;
  auto built = std::make_shared<Listing>();
  if (table == Table::threads) {
    DB_CHECK(list_threads(*built));
  } else {
    DB_TRY(rows, this->rows(table, std::nullopt));
    std::size_t bytes = 0;
    for (const auto& row : rows) bytes += row.text.size() + 1;
    Making making(*built, bytes, rows.size());
    // Every record on one line: the activity snapshot puts each into an event's data line.
    for (const auto& row : rows) {
      auto line = one_line(row.text);
      making.add(line ? *line : row.text);
    }
    making.close();
  }
  kept = std::move(built);
  return kept;
}

Status Db::list_threads(Listing& listing) {
  // A thread takes far less than this: the array is made in one allocation.
  constexpr std::size_t kThreadBytes = 1024;
  std::size_t count = 0;
  {
    DB_TRY(st, prepare(conn_.get(), "SELECT count(*) FROM threads"));
    DB_TRY(row, st.step());
    if (row) count = static_cast<std::size_t>(std::max<std::int64_t>(0, st.int64(0)));
  }
  Making making(listing, count * kThreadBytes, count);
  // Each thread with its resume row, if any, in list order (newest first).
  DB_TRY(st, prepare(conn_.get(),
                     "SELECT t.id, t.data, r.engine, r.resume_id FROM threads t "
                     "LEFT JOIN resumes r ON r.owner=t.id ORDER BY t.rowid DESC"));
  for (;;) {
    DB_TRY(row, st.step());
    if (!row) break;
    const std::string_view id = st.view(0).value_or(std::string_view());
    const std::string* staged = staged_.empty() ? nullptr : staged_text(Table::threads, id);
    const std::string_view stored = staged ? std::string_view(*staged) : st.view(1).value_or(std::string_view());
    const std::optional<std::string_view> engine = st.view(2);
    const Shape shape = Reader(stored).shape();
    if (!shape.valid) return fail(ApiError::failure("a stored record of threads is not JSON"));
    const bool resumed = engine && shape.object && (!shape.plain || *engine == shape.engine);
    if (shape.plain && (!shape.object || !resumed)) {
      making.add(stored);
      continue;
    }
    const std::string_view resume = st.view(3).value_or(std::string_view());
    if (!shape.plain) {
      // Written anew, on one line: of an object, the stored "resumeId" dropped and the recorded
      // one put in when it belongs to the thread's engine.
      DB_TRY(record, parse_json(std::string(stored)));
      if (record.is_object()) {
        record.erase("resumeId");
        if (resumed && *engine == text_member(record, "engine")) record["resumeId"] = std::string(resume);
      }
      making.add(compact(record));
      continue;
    }
    // The member goes where the keys' order puts it: before the member at `insert_at`, or last.
    const bool last = stored[shape.insert_at] == '}';
    making.begin();
    making.append(stored.substr(0, shape.insert_at));
    if (last && !shape.empty) making.append(",");
    making.append("\"resumeId\":");
    making.append(quoted(resume));
    if (!last) making.append(",");
    making.append(stored.substr(shape.insert_at));
    making.end();
  }
  making.close();
  return {};
}

}  // namespace server
