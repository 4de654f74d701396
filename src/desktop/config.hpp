// The desktop program's built-in configuration: identity, the one window, the content-security
// policy, the window icon, the page scripts and the script-bridge permission set. Built once at
// start-up by run::inner and immutable afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "desktop/asset_table.hpp"
#include "desktop/policy.hpp"

namespace config {

struct Identity {
  std::string_view product = "Vantrel";
  std::string_view version = "0.1.0";
  std::string_view identifier = "com.dravelin.vantrel";
};

struct Window {
  std::string_view label = "main";
  std::string_view start = "vantrel://localhost/index.html";
  std::string_view title = "Vantrel";
  int width = 1600;  // inner size at creation
  int height = 1000;
  int min_width = 1100;
  int min_height = 680;
  std::string_view background = "#0a0a0b";  // opaque; the dark theme's frame colour
};

// One entry of the permission set: a command the pages of window `window` may call, only from
// the page's own origin (local context), without scope.
struct Permission {
  std::string_view window;
  std::string_view command;
};

inline constexpr Permission kPermissions[] = {
    {"main", "app_version"},
    {"main", "start_dragging"},
    {"main", "toggle_maximize"},
    {"main", "notification_permitted"},
    {"main", "notification_request"},
    {"main", "notification_send"},
    {"main", "set_badge"},
    {"main", "request_attention"},
    {"main", "pick_folder"},
};

// The 32x32 window icon, RGBA with 8 bits per channel, rows top to bottom.
inline constexpr int kIconSize = 32;
using Icon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct Context {
  Identity identity;
  Window window;
  policy::Policy policy = policy::kProduction;
  std::span<const Permission> permissions = kPermissions;
  const assets::Table* assets = nullptr;
  Icon icon{};
  std::string_view bridge_script;  // the shell's page script: bridge and drag regions
};

// Whether a page may call `command` of a shell facility: the call comes from the page's own
// origin (`local`), from a window labelled as an entry says, and the command is in the set.
bool allowed(std::span<const Permission> set, bool local, std::string_view window, std::string_view command);

}  // namespace config

namespace run {

// The context of `table`. Fails when the table has no "/index.html", or no "/favicon.ico" that
// decodes to an image (scaled to 32x32 when it holds no such size). Blocking; run once.
std::expected<config::Context, std::string> inner(const assets::Table& table);

}  // namespace run
