/*
 * Answers whether a page may call a shell command, and builds the context that the desktop program
 * starts with. `inner` looks up the page and its icon in the asset table, decompresses the icon,
 * has `icon_of` turn it into raw pixels and puts the result into a context of defaults. The first
 * step that fails ends the work with its message. The context keeps a pointer to the table, so the
 * table must outlive it.
 */
#include "desktop/config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "desktop/assets.hpp"
#include "desktop/scripts.hpp"

namespace config {

bool allowed(std::span<const Permission> set, bool local, std::string_view window, std::string_view command) {
  // A page of another origin is refused whatever the set holds; an empty set permits nothing.
  if (!local) return false;
  return std::any_of(set.begin(), set.end(),
                     [&](const Permission& p) { return p.window == window && p.command == command; });
}

}  // namespace config

namespace run {

namespace {

// The 32x32 RGBA pixels of an image file's bytes.
std::expected<config::Icon, std::string> icon_of(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // Closing is required even after a failed write; its own error then adds nothing.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  // The loader owns this pixbuf, so the loader is released only after a copy has been made.
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!loaded) {
    // The text is copied before g_error_free releases it.
    std::string message = error ? error->message : "no image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected("the window icon /favicon.ico does not decode: " + message);
  }
  constexpr int n = config::kIconSize;
  // Gives a new pixbuf even when the image already has alpha, so the copy below can count on four
  // bytes a pixel.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  if (gdk_pixbuf_get_width(rgba) != n || gdk_pixbuf_get_height(rgba) != n) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(rgba, n, n, GDK_INTERP_BILINEAR);
    g_object_unref(rgba);
    rgba = scaled;
  }
  config::Icon icon{};
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  // Rows of a pixbuf may end in padding, so each is copied alone: the icon's rows are 32 * 4 = 128
  // bytes apart, the source's `stride`.
  for (int row = 0; row < n; ++row) std::memcpy(icon.data() + row * n * 4, pixels + row * stride, n * 4);
  g_object_unref(rgba);
  g_object_unref(loader);
  return icon;
}

}  // namespace

std::expected<config::Context, std::string> inner(const assets::Table& table) {
  if (!assets::find(table, "/index.html")) return std::unexpected("the embedded page has no /index.html");
  const assets::Asset* favicon = assets::find(table, "/favicon.ico");
  if (!favicon) return std::unexpected("the embedded page has no /favicon.ico");
  auto bytes = assets::decompress(*favicon);
  if (!bytes) return std::unexpected(bytes.error());
  auto icon = icon_of(*bytes);
  if (!icon) return std::unexpected(icon.error());
  config::Context context;
  context.assets = &table;
  context.icon = *icon;
  context.bridge_script = scripts::kBridge;
  return context;
}

}  // namespace run
