// Serving the embedded asset table: lookup, decompression, resolution of a request address, content
// types and the content-security policy of HTML pages.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/asset_table.hpp"
#include "desktop/policy.hpp"

namespace assets {

// The asset of exactly `key` (binary search; no case folding), or null.
const Asset* find(const Table& table, std::string_view key);

// The decompressed bytes of `asset`, decoded afresh on every call. Anything but a complete stream
// of exactly `asset.size` bytes is an error; truncated bytes are never returned.
std::expected<std::string, std::string> decompress(const Asset& asset);

// The key that answers a request for `uri` (the full address, escapes undecoded): the path before
// any "?" or "#", without the scheme and host, percent-decoded with invalid UTF-8 replaced by
// U+FFFD, one leading "/" removed ("" becomes "index.html"); then the first existing key of
// "/p", "/p.html", "/p/index.html", "/index.html". Null only when none exists.
const Asset* resolve(const Table& table, std::string_view uri);

// The content type of a file by its name; names of no known kind are text when `bytes` is UTF-8.
std::string content_type(std::string_view key, std::string_view bytes);

// The policy text of an HTML page: the directives of `base` in order as "name sources", joined by
// "; ", with `script-src` extended after its sources by the table's script hashes, then the page's.
std::string page_policy(policy::Policy base, const Table& table, const Asset& page);

struct Answer {
  std::string key;
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // HTML pages only
};

// The answer for `uri`, or an error text (no key, or a blob that does not decompress).
std::expected<Answer, std::string> serve(const Table& table, std::string_view uri, policy::Policy base);

}  // namespace assets
