// The page's own address scheme "vantrel": serves the embedded asset table to the desktop window.
#pragma once
#include "desktop/asset_table.hpp"
#include "desktop/policy.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace desktop {

inline constexpr const char* kScheme = "vantrel";

// Registers the scheme on `context`, secure and CORS-enabled, answering every request from `table`
// (which must outlive the context); HTML pages carry `base` extended by their script hashes as
// their content-security policy. A request that no file answers fails with a not-found error.
void register_scheme(WebKitWebContext* context, const assets::Table& table, policy::Policy base);

}  // namespace desktop
