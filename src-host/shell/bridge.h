// The command bridge: the page's `window.__LUNARO__.invoke(cmd, args, options)` posts one JSON
// text to the script message handler "lunaro"; the native side parses it and hands it to the
// command router with a Responder that answers the page's promise exactly once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/plugin.h"

namespace lunaro::shell {

inline constexpr const char* kBridgeHandlerName = "lunaro";

// What a message without the bridge script's key is answered with.
inline constexpr std::string_view kNotFromBridge = "invoke refused: it did not come from the page's bridge";

// The script that defines the bridge object, carrying `key`; injected at document start into
// the top frame only.
std::string bridge_script(const std::string& key);

// Injects the bridge script, then each plugin's page script, into `manager`, and routes every
// message to `sink` as coming from the window and web view labelled `label`.
// NOTE: `view` must be the web view that uses `manager`; both must outlive the event loop.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, std::string label,
                    InvokeSink sink, const std::vector<std::string>& page_scripts);

}  // namespace lunaro::shell
