// The one-time carry-over of the user's data from the program's previous identifier
// "com.dravelin.corvelane": its data folder (the database) and its webview data (local storage).
#pragma once
#include <filesystem>
#include <string_view>
#include <system_error>

namespace migrate {

inline constexpr std::string_view kPreviousIdentifier = "com.dravelin.corvelane";

// Copies the previous identifier's folders to those of `identifier` when the new database is
// missing, the old one exists and no running process holds 127.0.0.1:8787. Never fails: its only output is
// at most one line on standard error.
void carry_over(std::string_view identifier);

// Replaces the folder `dst` by a full copy of `src`, made first under `dst` + ".partial" and renamed
// into place. A symbolic link at `dst` is removed itself. Returns the first I/O error.
std::error_code replace(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies the tree `src` into `dst` (created with its parents): regular files with their contents and
// permission bits, folders recursively; links and special files are skipped. Returns the first error.
std::error_code copy_dir(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace migrate
