/*
 * Turns a request address into the file that answers it, with its content type and, for HTML, its
 * policy text. The flow runs through serve: resolve tries candidate keys with find, decompress
 * rebuilds the bytes, and content_type and page_policy then work from the key, those bytes and the
 * table. No state is kept between calls, so their order does not matter.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "server/http/router.hpp"
#include "server/core/text.hpp"

namespace assets {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path part of an absolute address: what follows the scheme and the authority, before any
// query or fragment.
std::string_view address_path(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::size_t colon = uri.find(':');
  std::size_t slash = uri.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    uri.remove_prefix(colon + 1);
    if (uri.starts_with("//")) {
      std::size_t end = uri.find('/', 2);
      uri = end == std::string_view::npos ? std::string_view() : uri.substr(end);
    }
  }
  return uri;
}

}  // namespace

const Asset* find(const Table& table, std::string_view key) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  // The search yields the first key not below the wanted one, which may be a different key, hence
  // the comparison.
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  // `size` goes in as the room available and comes back as the bytes written, so a stream that
  // ends short is caught by comparing it afterwards.
  auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::unexpected("the stored file " + std::string(asset.key) + " does not decompress");
  return out;
}

const Asset* resolve(const Table& table, std::string_view uri) {
  // Decoding follows the cut at "?" and "#", so an escaped "%3F" remains part of the file name.
  std::string path = text::lossy_utf8(http::percent_decode(address_path(uri), false));
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // For "docs" the tries are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last
  // one makes an unknown path answer with the start page instead of an error.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                 std::string("/index.html")}) {
    if (const Asset* asset = find(table, key)) return asset;
  }
  return nullptr;
}

std::string content_type(std::string_view key, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},                  {".woff2", "font/woff2"},        {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},              {".png", "image/png"},           {".json", "application/json"},
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole key is the name.
  std::string name = text::ascii_lower(key.substr(key.rfind('/') + 1));
  for (auto [suffix, type] : kTypes)
    if (ends_with(name, suffix)) return std::string(type);
  return text::valid_utf8(bytes) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

std::string page_policy(policy::Policy base, const Table& table, const Asset& page) {
  std::string out;
  for (const auto& d : base) {
    if (!out.empty()) out += "; ";
    out.append(d.name).append(" ").append(d.sources);
    if (d.name != "script-src") continue;
    for (auto h : table.script_hashes) out.append(" ").append(h);
    for (auto h : page.hashes) out.append(" ").append(h);
  }
  return out;
}

std::expected<Answer, std::string> serve(const Table& table, std::string_view uri, policy::Policy base) {
  const Asset* asset = resolve(table, uri);
  if (!asset) return std::unexpected("no file answers " + std::string(uri));
  auto body = decompress(*asset);
  if (!body) return std::unexpected(body.error());
  // Braced initialisers run left to right: content_type reads the body before the next member
  // moves it away.
  Answer answer{std::string(asset->key), content_type(asset->key, *body), std::move(*body), std::nullopt};
  if (answer.content_type.starts_with("text/html")) answer.policy = page_policy(base, table, *asset);
  return answer;
}

}  // namespace assets
