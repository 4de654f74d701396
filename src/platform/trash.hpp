// Moving files to the user's Trash, where they can be restored from, instead of deleting them.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Moves the file or folder at `path` (a link itself, not its target) to the user's Trash
// (the freedesktop Trash of the volume, usually $XDG_DATA_HOME/Trash). On failure, the Trash
// facility's own error text; nothing has moved then.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace platform
