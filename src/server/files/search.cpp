/*
 * Finds workspace entries by plain substring search over a lower-cased text built for each entry
 * the walker yields. The JSON overloads check the query length, run the search and turn exceptions
 * into an error result; the record overload only picks out the root and label first. Nothing is
 * kept between calls, so every search walks the folder afresh until enough matches are found.
 */
#include "server/files/search.hpp"

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "server/core/text.hpp"
#include "server/files/walk.hpp"

namespace server::files {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass for
// ASCII.
bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Lower-cases only the part it appends, sparing plain ASCII paths the full Unicode mapping.
void append_ascii_lower(std::string& out, std::string_view s) {
  std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
}

}  // namespace

server::Status check_search_query(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return server::fail(server::ApiError::bad("Search query too long"));
  return {};
}

std::vector<std::string> search(std::string_view root, std::string_view label, std::string_view query,
                              std::size_t limit) {
  std::vector<std::string> matches;
  // The loop tests the limit only after adding a match, so zero would otherwise return one.
  if (limit == 0) return matches;
  const std::string needle = platform::lowercase(query);
  // Lower-casing never carries context across a "/", so the label and each path can be
  // lower-cased apart.
  const std::string lowered_label = platform::lowercase(label) + "/";
  std::string haystack;
  std::string decoded;

  Walker walker(root);
  while (const Entry* entry = walker.next()) {
    if (entry->kind != Kind::file && entry->kind != Kind::dir) continue;
    const bool dir = entry->kind == Kind::dir;
    std::string_view path = entry->path;
    // `path` views either the walker's entry or `decoded`, both overwritten in later rounds, so
    // matches copy it.
    if (!ascii(path) && !text::valid_utf8(path)) {
      decoded = text::lossy_utf8(path);
      path = decoded;
    }
    if (!needle.empty()) {
      // With label "Demo", the file "src/Main.cpp" gives "demo/src/main.cpp", so the query "O/S"
      // finds it across the slash.
      haystack.assign(lowered_label);
      if (ascii(path))
        append_ascii_lower(haystack, path);
      else
        haystack += platform::lowercase(path);
      if (dir) haystack += '/';
      if (haystack.find(needle) == std::string::npos) continue;
    }
    std::string& match = matches.emplace_back();
    match.reserve(label.size() + path.size() + 2);
    match.append(label).append("/").append(path);
    if (dir) match += '/';
    if (matches.size() >= limit) break;
  }
  return matches;
}

server::Result<nlohmann::json> search_answer(std::string_view root, std::string_view label, std::string_view query) {
  if (auto ok = check_search_query(query); !ok) return server::fail(ok.error());
  try {
    nlohmann::json answer = nlohmann::json::array();
    for (auto& match : search(root, label, query)) answer.push_back(std::move(match));
    return answer;
  } catch (...) {
    return server::fail(server::ApiError::from_current());
  }
}

server::Result<nlohmann::json> search_answer(const nlohmann::json& workspace, std::string_view query) {
  // A record without a path gives an empty root, for which the walker yields nothing and the
  // answer is an empty array.
  auto member = [&](const char* key) -> std::string {
    if (!workspace.is_object()) return {};
    auto it = workspace.find(key);
    return it != workspace.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return search_answer(member("path"), member("name"), query);
}

}  // namespace server::files
