// The content-security policies under which the desktop window serves the page. A policy is a list
// of directives, each a name and its sources, sent in this order.
#pragma once
#include <span>
#include <string_view>

namespace policy {

struct Directive {
  std::string_view name;
  std::string_view sources;
};
using Policy = std::span<const Directive>;

// The policy of the page served from the embedded files. The shell extends `script-src` with the
// hashes of the page's scripts and leaves `style-src` as it is.
inline constexpr Directive kProduction[] = {
    {"default-src", "'self'"},
    {"base-uri", "'none'"},
    {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-src", "http: https:"},
    {"img-src", "'self' data: blob:"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
};

}  // namespace policy
