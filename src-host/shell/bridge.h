// The command bridge between the page and the command router.
//
// The page calls `window.__LUNARO__.invoke(cmd, args = {}, options = {})`, which posts one
// JSON text {key, cmd, args, options} (shell/message.h) to the script message handler
// "lunaro"; when the arguments hold strings of 64 Ki characters or more (a request body), or
// lists of as many byte values, it posts [text, item 0, item 1, ...] instead: each such string
// as itself, each byte list as a string of one character per byte, the text naming the N-th
// item in its place as {"$text": N} or {"$bytes": N} (shell/message.h puts them back). Either way it answers a promise:
//   - resolved with the command's JSON answer, or with a Uint8Array for a command that
//     answers bytes (fetch_read_body, see shell/http/http_bridge.h);
//   - rejected with the error text itself, a string, never an Error object: a refused command
//     ("Command plugin:x|y not allowed by ACL"), a failed one, or a malformed message.
// On the wire the host answers every postMessage with one envelope, which the page script
// unwraps: {"t": "ok", "v": JSON} | {"t": "bytes", "v": base64 text} | {"t": "err", "v": text}.
//
// Sender key: the bridge script carries a random key that changes with every top-level
// document, and it is injected only into the interface's own documents (the local origins of
// shell/gate.h), top frame only. A message without the current document's key at the head of
// its text is refused with kNotFromBridge before anything else of it is copied or parsed, so
// neither an embedded frame nor a page the window showed earlier can invoke anything, nor make
// the host work for it.
//
// Threading: messages arrive on the main thread and go to the sink there. A Responder may be
// answered from any thread, once; the reply is delivered on the main context. A responder
// dropped without an answer rejects, so no promise is left pending.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/plugin.h"

namespace lunaro::shell {

inline constexpr const char* kBridgeHandlerName = "lunaro";

// The script that defines the bridge object, carrying `key`.
std::string bridge_script(const std::string& key);

// Injects the bridge script, then each plugin's page script, into every local document that
// `view` loads, and routes every message to `sink` as coming from the window and web view
// labelled `label`. `new_document` runs whenever a top-level document starts loading: from
// then on nothing the previous one started can be reached.
// NOTE: `view` must be the web view that uses `manager`; both must outlive the event loop.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, std::string label,
                    InvokeSink sink, std::vector<std::string> page_scripts, std::function<void()> new_document);

}  // namespace lunaro::shell
