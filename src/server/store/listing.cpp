// The kept listings of whole tables: what GET of a table's records and the activity snapshot answer,
// built once per change of the table and shared by every reader until the next change.
#include "server/store/db.hpp"

#include <cctype>
#include <optional>

#include "server/core/record.hpp"
#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

namespace {

// Appends one record's text to a listing in the making.
void add(Db::Listing& listing, std::string_view text) {
  listing.array += listing.spans.empty() ? '[' : ',';
  listing.spans.emplace_back(listing.array.size(), text.size());
  listing.array += text;
}

// What the read rule of threads needs of a stored text, read in one pass without a parse: whether
// it is JSON at all (as strictly as SQLite's json_valid), and of an object its "engine" member and
// where a "resumeId" member goes in key order.
struct Shape {
  bool valid = false;
  bool object = false;
  // Every member name and the engine are plain text (no escapes) and no "resumeId" member is
  // stored: the text is a record as `put` writes it, and the read rule can be applied to it as
  // text. Otherwise it takes a parse.
  bool plain = true;
  std::string_view engine;       // "" when absent or not text, as `text_member` reads it
  std::size_t insert_at = 0;     // the first member whose name sorts after "resumeId", or the "}"
  bool empty = true;             // the object has no member
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Shape shape() {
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

 private:
  // Nesting deeper than this is refused, as SQLite refuses it.
  static constexpr int kDepth = 1000;

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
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
};

}  // namespace

Result<std::shared_ptr<const Db::Listing>> Db::listing(Table table) {
  auto& kept = arrays_[static_cast<std::size_t>(table)];
  if (kept) return kept;
  auto built = std::make_shared<Listing>();
  if (table == Table::threads) {
    DB_CHECK(list_threads(*built));
  } else {
    DB_TRY(rows, this->rows(table, std::nullopt));
    std::size_t bytes = 2;
    for (const auto& row : rows) bytes += row.text.size() + 1;
    built->array.reserve(bytes);
    for (const auto& row : rows) add(*built, row.text);
  }
  built->array += built->spans.empty() ? "[]" : "]";
  kept = std::move(built);
  return kept;
}

Status Db::list_threads(Listing& listing) {
  // Each thread with its resume row, if any, in list order (newest first).
  DB_TRY(st, prepare(conn_.get(),
                     "SELECT t.id, t.data, r.engine, r.resume_id FROM threads t "
                     "LEFT JOIN resumes r ON r.owner=t.id ORDER BY t.rowid DESC"));
  std::string exposed;
  for (;;) {
    DB_TRY(row, st.step());
    if (!row) break;
    std::string id = st.text(0).value_or(std::string());
    const std::string* staged = staged_.empty() ? nullptr : staged_text(Table::threads, id);
    const std::string stored = staged ? *staged : st.text(1).value_or(std::string());
    const std::optional<std::string> engine = st.text(2);
    const Shape shape = Reader(stored).shape();
    if (!shape.valid) return fail(ApiError::failure("a stored record of threads is not JSON"));
    if (!shape.object) {
      add(listing, stored);
      continue;
    }
    std::optional<std::string> resume;
    if (engine && (!shape.plain || *engine == shape.engine)) resume = st.text(3);
    if (!shape.plain) {
      // Written anew: the stored "resumeId" dropped, the recorded one put in when it belongs to
      // the thread's engine.
      DB_TRY(record, parse_json(stored));
      record.erase("resumeId");
      if (resume && *engine == text_member(record, "engine")) record["resumeId"] = *resume;
      add(listing, compact(record));
      continue;
    }
    if (!resume) {
      add(listing, stored);
      continue;
    }
    // The member goes where the keys' order puts it, before the member at `insert_at`, or last.
    std::string member = "\"resumeId\":" + compact(json(*resume));
    exposed.assign(stored, 0, shape.insert_at);
    if (stored[shape.insert_at] == '}') {
      if (!shape.empty) exposed += ',';
      exposed += member;
    } else {
      exposed += member;
      exposed += ',';
    }
    exposed.append(stored, shape.insert_at);
    add(listing, exposed);
  }
  return {};
}

}  // namespace server
