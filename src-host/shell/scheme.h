// Serves the embedded interface to the web view under the custom scheme.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "assets.h"

namespace lunaro::shell {

// Registers `scheme` on `context` as a secure, CORS-enabled scheme answered from `table`.
// `origin` is the page's own origin ("lunaro://localhost"). `table` must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const assets::AssetTable& table,
                           const std::string& scheme, const std::string& origin);

}  // namespace lunaro::shell
