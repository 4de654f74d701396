// Workspace file contents: the file content record, the atomic save with its version check,
// image previews and the one-level directory listing. All functions here block; the routes run
// them on the blocking pool.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/error.hpp"
#include "server/core/fd.hpp"

namespace server::files {

using Json = nlohmann::json;

// The largest text file read whole (2 MiB); a larger one is "tooLarge".
inline constexpr std::uint64_t kTextLimit = 2 * 1024 * 1024;
// How much of a file over kTextLimit is read (1 MiB).
inline constexpr std::uint64_t kTooLargeRead = 1024 * 1024;
// A NUL byte among this many leading bytes marks a file as binary.
inline constexpr std::size_t kBinaryProbe = 8192;
// The largest image served (25 MiB).
inline constexpr std::uint64_t kImageLimit = 25 * 1024 * 1024;
// The prefix of the temporary name that a save writes beside its target.
inline constexpr std::string_view kTempPrefix = ".corvelane-";

// The version text of a file: modification time in nanoseconds since the epoch (0 when before
// it), a colon and the size in bytes.
std::string version(const struct stat& metadata);
// The editor mode for a path, by its extension (case-sensitive); "text" when none matches.
std::string language(std::string_view path);
// The content type of an image path, by its extension (ASCII case-insensitive); none when the
// extension is not an image.
std::optional<std::string> image_type(std::string_view path);

// The file content record {binary, content, language, path, size, tooLarge, version} of `path`.
server::Result<Json> read_content(const std::filesystem::path& root, std::string_view path);

// Saves `content` as `path` when the file's current version text equals `version`: written under
// a temporary name beside the target and renamed over it, keeping an existing file's permission
// bits. Answers the record of the saved file; a stale version answers 409 "This file changed on
// disk. Reload it first.". No temporary file survives the call.
server::Result<Json> write_content(const std::filesystem::path& root, std::string_view path, std::string_view content,
                                   std::string_view version);

struct Image {
  std::string content_type;
  server::UniqueFd file;  // open for reading, at its start
  std::uint64_t size = 0;
};
// An image file of at most 25 MiB, opened, with its size and content type; its bytes are written
// from the file as the client takes them.
server::Result<Image> read_image(const std::filesystem::path& root, std::string_view path);

// The entries of one workspace folder, folders first, then by name: {dir, git?, ignored, name,
// path} each.
server::Result<Json> list_dir(const std::filesystem::path& root, std::string_view path);

}  // namespace server::files
