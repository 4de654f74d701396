/*
 * Turns a request's bytes into one JSON object and lets a route draw checked text from it.
 * Body::read passes the content type and bytes to parse, which tests type, size, encoding and
 * nesting before the parser builds a value. The route then runs fields, text and choices on the
 * Body, and choices itself goes through text. Failures come back as ApiError::bad results, so a
 * caller must test each result before using it.
 */
#include "server/api/body.hpp"

#include "server/core/text.hpp"
#include "server/http/router.hpp"

namespace server::api {

namespace {
const char* kInvalidBody = "Expected a valid JSON body";

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// The deepest nesting of arrays and objects that a body may hold.
constexpr int kMaxDepth = 128;

// Whether the brackets outside strings nest deeper than kMaxDepth: one pass over the bytes, before
// any value is built. For valid JSON these brackets are exactly its arrays and objects; for
// anything else the parser that follows fails on its own.
bool too_deep(std::string_view bytes) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : bytes) {
    if (in_string) {
      // In "a\"[" the backslash keeps the second quote from ending the string, so the bracket
      // after it is not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 128 open brackets pass; the 129th returns at once and leaves the rest of the bytes unread.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!text::visible_ascii(value)) return false;
  auto semi = value.find(';');
  // Without a semicolon, find gives npos and substr keeps the whole value.
  // "Application/Problem+JSON; charset=utf-8" leaves "Application/Problem+JSON", which passes once
  // lowercased.
  std::string_view essence = text::trim_bytes(value.substr(0, semi), " \t");
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(sub)) return false;
  if (text::ascii_lower(type) != "application") return false;
  std::string lsub = text::ascii_lower(sub);
  // The size test refuses a bare "+json", which has no name before the suffix.
  return lsub == "json" || (lsub.size() > 5 && lsub.ends_with("+json"));
}

Result<Body> Body::parse(std::string_view content_type, std::string_view bytes) {
  if (!is_json_content_type(content_type)) return fail(ApiError::bad(kInvalidBody));
  if (bytes.size() > http::kBodyLimit) return fail(ApiError::bad(kInvalidBody));
  if (!text::valid_utf8(bytes)) return fail(ApiError::bad(kInvalidBody));
  if (too_deep(bytes)) return fail(ApiError::bad(kInvalidBody));
  // The false turns parse exceptions off: malformed input, or extra text after the first value,
  // yields a discarded value instead.
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) return fail(ApiError::bad(kInvalidBody));
  if (!value.is_object()) return fail(ApiError::bad("Expected a JSON object"));
  return Body{std::move(value)};
}

Result<Body> Body::read(const http::Request& request) {
  if (request.body_too_large || request.body_unreadable) return fail(ApiError::bad(kInvalidBody));
  auto ct = request.header("content-type");
  if (!ct) return fail(ApiError::bad(kInvalidBody));
  return parse(*ct, request.body);
}

Result<std::string> text(const Body& body, std::string_view name, std::size_t max) {
  auto invalid = [&] { return fail(ApiError::bad("Invalid " + std::string(name))); };
  auto it = body.value.find(name);
  if (it == body.value.end() || !it->is_string()) return invalid();
  const auto& s = it->get_ref<const std::string&>();
  if (::text::trim(s).empty()) return invalid();
  if (s.size() > max) return invalid();
  if (s.find('\0') != std::string::npos) return invalid();
  return s;
}

Status fields(const Body& body, std::initializer_list<std::string_view> names) {
  // it.key() throws on anything but an object, so a Body built without parse is refused here
  // first.
  if (!body.value.is_object()) return fail(ApiError::bad("Unknown field"));
  for (auto it = body.value.begin(); it != body.value.end(); ++it) {
    bool known = false;
    for (auto n : names)
      if (n == it.key()) known = true;
    if (!known) return fail(ApiError::bad("Unknown field"));
  }
  return {};
}

Result<std::string> choices(const Body& body, std::string_view name, std::initializer_list<std::string_view> values) {
  return choices(body, name, std::span<const std::string_view>(values.begin(), values.size()));
}

Result<std::string> choices(const Body& body, std::string_view name, std::span<const std::string_view> values) {
  // The checks of text come first, so a listed value that is blank or over 128 bytes could never
  // match.
  auto value = text(body, name, 128);
  if (!value) return value;
  for (auto v : values)
    if (v == *value) return value;
  return fail(ApiError::bad("Invalid " + std::string(name)));
}

}  // namespace server::api
