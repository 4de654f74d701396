/*
 * Builds the model list and default model id of codex and claude from files in the user's home
 * folder. `read_codex_models` and `read_claude_models` locate the files and pass their contents on
 * as optionals, so an absent or malformed file is simply an empty value. `codex_models` and
 * `claude_models` then filter, order and merge in the configured model. For claude,
 * `newest_claude_catalog` first picks one document among the cached ones.
 */
#include "server/agents/catalogues.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <toml++/toml.h>

#include "platform/unicode.hpp"
#include "server/agents/members.hpp"
#include "server/core/fd.hpp"
#include "server/core/text.hpp"

namespace server::agents {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The member as text when it is a non-empty string.
std::optional<std::string> non_empty(const Json& value, std::string_view key) {
  const Json& m = member(value, key);
  if (!m.is_string() || m.get_ref<const std::string&>().empty()) return std::nullopt;
  return m.get<std::string>();
}

// The member when it is an integer within the signed 64-bit range. nlohmann keeps integers above
// that range as unsigned numbers, so only those within it pass.
std::optional<std::int64_t> int64_member(const Json& value, std::string_view key) {
  const Json& m = member(value, key);
  // Unsigned must be tested first, since `is_number_integer` is also true for unsigned values and
  // `get` would wrap a large one to a negative number. 9223372036854775808 gives nothing; -5
  // reaches the second test and passes.
  if (m.is_number_unsigned()) {
    auto n = m.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (m.is_number_integer()) return m.get<std::int64_t>();
  return std::nullopt;
}

// Absent and malformed text both give nothing, but the valid JSON text `null` gives a document
// holding null, so callers still have to check types.
std::optional<Json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The top-level member "model" of a JSON document, when it is a string.
std::optional<std::string> json_model(const std::optional<Json>& doc) {
  if (!doc) return std::nullopt;
  const Json& model = member(*doc, "model");
  if (!model.is_string()) return std::nullopt;
  return model.get<std::string>();
}

// The top-level key "model" of a TOML text, when it is a string.
std::optional<std::string> toml_model(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // toml++ reports malformed text by throwing; the exception is caught here so that a broken
  // config counts as no configured model.
  try {
    toml::table table = toml::parse(*text);
    if (auto model = table["model"].value<std::string>()) return *model;
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<Catalogue> codex_models(const std::optional<std::string>& cache,
                                      const std::optional<std::string>& configured) {
  // `listed` and the pointers in `kept` refer into `doc`, so it must stay alive and unchanged
  // until the models are built.
  auto doc = parse_json(cache);
  const Json& listed = doc ? member(*doc, "models") : kNull;
  struct Kept {
    std::int64_t priority;
    const Json* entry;
  };
  std::vector<Kept> kept;
  if (listed.is_array()) {
    for (const Json& entry : listed) {
      const Json& visibility = member(entry, "visibility");
      if (!visibility.is_string() || visibility.get_ref<const std::string&>() != "list") continue;
      if (!non_empty(entry, "slug")) continue;
      auto priority = int64_member(entry, "priority").value_or(std::numeric_limits<std::int64_t>::max());
      kept.push_back({priority, &entry});
    }
  }
  // Stability keeps the cache's order among equals: priorities 2, none, 1, 2 come out as 1, the
  // first 2, the second 2, none.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.priority < b.priority; });

  Catalogue result;
  for (const Kept& k : kept) {
    // The dereference relies on the filter above, which kept only entries with a non-empty "slug".
    std::string slug = *non_empty(*k.entry, "slug");
    Json model{{"id", slug}, {"name", non_empty(*k.entry, "display_name").value_or(slug)}};
    if (auto description = non_empty(*k.entry, "description")) model["description"] = std::move(*description);
    result.models.push_back(std::move(model));
  }
  // With a and b cached, configuring "b" keeps the order and makes b the default, while
  // configuring "x" gives x, a, b. Without a cache the configured model alone forms the list.
  if (configured && !configured->empty()) {
    // Indexing a const object by "id" requires the key to exist; each model built above has it.
    bool listed_already = std::any_of(result.models.begin(), result.models.end(),
                                      [&](const Json& m) { return m["id"] == *configured; });
    if (!listed_already) result.models.insert(result.models.begin(), Json{{"id", *configured}, {"name", *configured}});
    result.default_model = *configured;
    return result;
  }
  if (result.models.empty()) return std::nullopt;
  result.default_model = result.models.front()["id"].get<std::string>();
  return result;
}

// The two files are independent: either one alone can be enough for a result.
std::optional<Catalogue> read_codex_models(const fs::path& home) {
  auto configured = toml_model(server::read_capped(home / ".codex" / "config.toml", kConfigLimit));
  auto cache = server::read_capped(home / ".codex" / "models_cache.json", kCodexCacheLimit);
  return codex_models(cache, configured);
}

std::optional<Json> newest_claude_catalog(const std::optional<std::string>& organization,
                                          const std::vector<CatalogFile>& files) {
  std::optional<Json> chosen;
  // The starting value is never compared, because the first qualifying file is taken through
  // `!chosen`; even a negative "fetchedAt" can therefore win.
  std::pair<bool, std::int64_t> best{false, 0};
  for (const CatalogFile& file : files) {
    // The name is tested before the file is opened, so other files in the folder cost no read.
    if (!file.name.ends_with("-cc.json")) continue;
    auto doc = parse_json(server::read_capped(file.path, kCatalogLimit));
    if (!doc) continue;
    auto fetched = int64_member(*doc, "fetchedAt");
    if (!fetched) continue;
    bool matches = false;
    if (organization) {
      const Json& org = member(*doc, "organizationUuid");
      matches = (org.is_string() && org.get_ref<const std::string&>() == *organization) ||
                file.name.starts_with(*organization);
    }
    // Pairs compare their first part first, so a matching file fetched at 5 beats a non-matching
    // one fetched at 900. With no known organization all keys hold false and time alone decides.
    std::pair<bool, std::int64_t> key{matches, *fetched};
    if (!chosen || key >= best) {
      // The document is moved only after `fetched` and `matches` have been taken from it; `>=`
      // lets a later file replace an equal one.
      chosen = std::move(*doc);
      best = key;
    }
  }
  return chosen;
}

std::optional<Catalogue> claude_models(const std::optional<Json>& catalog, const std::optional<std::string>& configured) {
  // Unlike codex, a configured model alone is not enough here: without a catalogue there is no
  // list at all.
  if (!catalog) return std::nullopt;
  const Json& listed = member(member(member(*catalog, "catalog"), "config"), "models");
  if (!listed.is_array()) return std::nullopt;
  struct Entry {
    Json model;
    std::string short_name;  // lower-cased
    bool main;
  };
  std::vector<Entry> entries;
  for (const Json& element : listed) {
    auto id = non_empty(element, "id");
    if (!id) continue;
    Json model{{"id", *id}, {"name", non_empty(element, "name").value_or(*id)}};
    if (auto description = non_empty(element, "description")) model["description"] = std::move(*description);
    if (auto note = non_empty(member(element, "badge"), "message")) model["note"] = std::move(*note);
    const Json& section = member(element, "section");
    // A null section counts as main; any other value but the text "main" marks the entry with
    // "more" and moves it behind the main ones.
    bool main = section.is_null() || (section.is_string() && section.get_ref<const std::string&>() == "main");
    if (!main) model["more"] = true;
    const Json& short_name = member(element, "short_name");
    // An entry without a textual short name gets "", which cannot match because the lookup below
    // runs only for a non-empty configured name.
    std::string lowered = short_name.is_string() ? platform::lowercase(short_name.get_ref<const std::string&>()) : "";
    entries.push_back({std::move(model), std::move(lowered), main});
  }
  if (entries.empty()) return std::nullopt;
  // Must run before the default is chosen, so that the front entry is a main one whenever there is
  // any. Within both groups the catalogue's order stays.
  std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return e.main; });

  Catalogue result;
  std::string wanted = configured ? std::string(text::trim(*configured)) : std::string();
  if (!wanted.empty()) {
    // An exact, case-sensitive id wins over a short name. Configured "Opus" with an entry of id
    // "m-1" and short name "opus" gives the default "m-1"; an entry outside the main section is
    // reachable by its id only.
    auto by_id = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.model["id"] == wanted; });
    std::string lowered = platform::lowercase(wanted);
    auto by_short = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.main && e.short_name == lowered; });
    if (by_id != entries.end()) {
      result.default_model = wanted;
    } else if (by_short != entries.end()) {
      result.default_model = by_short->model["id"].get<std::string>();
    } else {
      // Inserting invalidates `by_id` and `by_short`, so neither may be used after this point.
      entries.insert(entries.begin(), Entry{Json{{"id", wanted}, {"name", wanted}}, "", true});
      result.default_model = wanted;
    }
  } else {
    result.default_model = entries.front().model["id"].get<std::string>();
  }
  // The models are moved out last, since the default's id is read from the entries above.
  for (Entry& e : entries) result.models.push_back(std::move(e.model));
  return result;
}

std::optional<Catalogue> read_claude_models(const fs::path& home) {
  auto configured = json_model(parse_json(server::read_capped(home / ".claude" / "settings.json", kConfigLimit)));
  std::optional<std::string> organization;
  if (auto state = parse_json(server::read_capped(home / ".claude.json", kClaudeStateLimit))) {
    const Json& org = member(member(*state, "oauthAccount"), "organizationUuid");
    if (org.is_string()) organization = org.get<std::string>();
  }
  std::vector<CatalogFile> files;
  std::error_code ec;
  // A missing folder sets `ec` and leaves the loop unentered. An error partway through ends the
  // listing but keeps the files gathered so far.
  fs::directory_iterator it(home / ".claude" / "cache" / "model-catalog", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The repaired name serves only the suffix and organization tests; the file is opened by its
    // untouched path, so a name with invalid UTF-8 can still be read.
    files.push_back({text::lossy_utf8(it->path().filename().native()), it->path()});
  }
  return claude_models(newest_claude_catalog(organization, files), configured);
}

}  // namespace server::agents
