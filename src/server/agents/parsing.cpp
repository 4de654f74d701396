/*
 * Reads one output line as JSON, hands it to the dialect of its engine, and provides the helpers
 * that describe tool inputs and count diff lines. `summary` falls back to `text`, and both look
 * members up through `member`, so input of an unexpected shape gives a shorter or empty text
 * instead of an exception.
 */
#include "server/agents/parsing.hpp"

#include "server/agents/members.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/text.hpp"

namespace server::agents {


std::expected<std::vector<Update>, SyntaxError> Parser::line(std::string_view engine, std::string_view line) {
  Json value;
  try {
    value = Json::parse(line);
  } catch (const Json::exception& e) {
    return std::unexpected(SyntaxError{e.what()});
  }
  return engine == engine_table::kClaude ? claude(value) : codex(value);
}

std::string text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const Json& element : value) {
        const Json& part = member(element, "text");
        if (!part.is_string()) continue;
        // A flag rather than a test for empty `out`, so an empty first text still gets its
        // separator: "" and "b" give a line feed, then "b".
        if (!first) out += '\n';
        out += part.get_ref<const std::string&>();
        first = false;
      }
      return out;
    }
    default:
      // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
      // handler would throw.
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string summary(const Json& input) {
  const std::string* named = nullptr;
  for (std::string_view key : {"command", "file_path", "path", "pattern", "query"}) {
    const Json& value = member(input, key);
    if (value.is_string()) {
      named = &value.get_ref<const std::string&>();
      break;
    }
  }
  // Needs a name of its own: `lines` holds views into it, or into `input`, until the result is
  // copied out.
  std::string whole = named ? std::string() : text(input);
  auto lines = ::text::lines(named ? std::string_view(*named) : std::string_view(whole));
  return lines.empty() ? std::string() : std::string(::text::first_chars(lines.front(), 300));
}

std::pair<std::uint64_t, std::uint64_t> diff_counts(std::string_view diff) {
  std::uint64_t added = 0, removed = 0;
  for (std::string_view line : ::text::lines(diff)) {
    if (line.starts_with('+') && !line.starts_with("+++")) ++added;
    if (line.starts_with('-') && !line.starts_with("---")) ++removed;
  }
  return {added, removed};
}

std::uint64_t line_count(std::string_view s) { return ::text::lines(s).size(); }

}  // namespace server::agents
