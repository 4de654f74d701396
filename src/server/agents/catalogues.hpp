// The agents' own model lists: codex's model cache and configured model, claude's downloaded
// model catalogues and configured model. A result replaces the built-in "models" and
// "defaultModel" of that engine's descriptor; nothing leaves the built-in values in place. Every
// file is read with a byte limit; a missing, unreadable, oversized or malformed file counts as
// absent and nothing is logged.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::agents {

// The read limits of the agents' files.
inline constexpr std::size_t kConfigLimit = 256 * 1024;          // .codex/config.toml, .claude/settings.json
inline constexpr std::size_t kCodexCacheLimit = 4 * 1024 * 1024;  // .codex/models_cache.json
inline constexpr std::size_t kClaudeStateLimit = 16 * 1024 * 1024;  // .claude.json
inline constexpr std::size_t kCatalogLimit = 1024 * 1024;         // each catalogue file

// A models array (model entries of the engine descriptor) and the default model id.
struct Catalogue {
  nlohmann::json models = nlohmann::json::array();
  std::string default_model;
  bool operator==(const Catalogue&) const = default;
};

// The codex list: the cache's entries whose "visibility" is "list" and whose "slug" is not empty,
// stably by "priority" (anything but an integer within the signed 64-bit range sorts last). A
// configured model that is not empty (untrimmed) is the default and is put in front unless listed;
// otherwise the first entry is the default, and an empty list gives nothing.
std::optional<Catalogue> codex_models(const std::optional<std::string>& cache,
                                      const std::optional<std::string>& configured);

// The codex list of the files under `home`: the top-level string "model" of ".codex/config.toml"
// and ".codex/models_cache.json".
std::optional<Catalogue> read_codex_models(const std::filesystem::path& home);

// One entry of the claude catalogue folder: its file name and path.
struct CatalogFile {
  std::string name;  // invalid UTF-8 replaced
  std::filesystem::path path;
};

// Of the files whose name ends in "-cc.json" and whose document has an integer "fetchedAt" within
// the signed 64-bit range, the one with the greatest (matches the organization, fetchedAt), the
// later listed one on a tie. A file matches when an organization is known and its
// "organizationUuid" equals it or its name begins with it. Nothing when no file qualifies.
std::optional<nlohmann::json> newest_claude_catalog(const std::optional<std::string>& organization,
                                                    const std::vector<CatalogFile>& files);

// The claude list of a catalogue document: "catalog"."config"."models" entries with a non-empty
// "id", main section first. A configured model, trimmed, selects an entry by id, else a
// main-section entry by short name (ASCII case-insensitive), else is put in front; without one the
// first entry is the default. Nothing without a document or without any entry.
std::optional<Catalogue> claude_models(const std::optional<nlohmann::json>& catalog,
                                       const std::optional<std::string>& configured);

// The claude list of the files under `home`: ".claude/settings.json", ".claude.json" and the
// folder ".claude/cache/model-catalog".
std::optional<Catalogue> read_claude_models(const std::filesystem::path& home);

}  // namespace server::agents
