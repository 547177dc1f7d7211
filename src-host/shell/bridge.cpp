#include "shell/bridge.h"

#include <sys/random.h>

#include <atomic>
#include <memory>

#include "shell/message.h"

namespace lunaro::shell {

namespace {

// Every reply is a tagged JSON value, {"t": "ok" | "bytes" | "err", "v": ...}; the page script
// unwraps it, turns "bytes" (base64) into a Uint8Array and rejects "err" with the plain text.
const std::string kBridgeScript = R"js((function () {
  'use strict';
  if (window.__LUNARO__) return;
  const key = '@KEY@';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lunaro;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const toText = (e) => (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  function unwrap(reply) {
    if (!reply || typeof reply !== 'object') throw 'invalid reply from the host';
    if (reply.t === 'ok') return reply.v;
    if (reply.t === 'bytes') {
      const raw = atob(reply.v);
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      return bytes;
    }
    throw String(reply.v);
  }
  function invoke(cmd, args = {}, options = {}) {
    if (!post) return Promise.reject('the host bridge is not available');
    let text;
    try {
      text = JSON.stringify({ cmd, args, options, key });
    } catch (e) {
      return Promise.reject(toText(e));
    }
    let pending;
    try {
      pending = post(text);
    } catch (e) {
      return Promise.reject(toText(e));
    }
    return Promise.resolve(pending).then(unwrap, (e) => { throw toText(e); });
  }
  Object.defineProperty(window, '__LUNARO__', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// Any frame can reach the message handler; only the top frame's bridge script knows this
// per-process key, so messages from embedded frames of other origins are refused.
std::string make_sender_key() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  static const char* kHex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// One pending answer on its way to the main thread, where WebKit objects may be touched.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string json;
};

gboolean deliver(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  JSCValue* value = jsc_value_new_from_json(p->context, p->json.c_str());
  if (value) {
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, "the host produced an invalid reply");
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

// Answers one postMessage. Any thread may answer; the first answer wins, and the reply is
// always delivered on the main context. Dropped unanswered, it rejects so no promise hangs.
class ScriptReplyResponder final : public Responder {
 public:
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ScriptReplyResponder() override { send("err", "the command ended without an answer"); }

  void resolve(nlohmann::json value) override { send("ok", std::move(value)); }
  void resolve_bytes(std::vector<unsigned char> bytes) override {
    if (!answered_.load()) send("bytes", base64(bytes));
  }
  void reject(std::string message) override { send("err", std::move(message)); }

 private:
  void send(const char* tag, nlohmann::json value) {
    if (answered_.exchange(true)) return;
    nlohmann::json envelope = {{"t", tag}, {"v", std::move(value)}};
    auto* p = new PendingReply{reply_, context_,
                               envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, p, nullptr);
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct BridgeState {
  WebKitWebView* view;
  std::string label;
  InvokeSink sink;
  std::string key;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<BridgeState*>(data);
  auto responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder->reject(std::string(kMessageNotText));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  MessageResult parsed = parse_message(raw ? std::string_view(raw) : std::string_view());
  g_free(raw);
  if (!parsed.ok) {
    responder->reject(std::move(parsed.error));
    return TRUE;
  }
  if (parsed.message.key != state->key) {
    responder->reject(std::string(kNotFromBridge));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(state->view);
  Caller caller{state->label, state->label, uri ? uri : ""};
  state->sink(std::move(parsed.message.cmd), std::move(parsed.message.args), std::move(parsed.message.options),
              caller, responder);
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::string bridge_script(const std::string& key) {
  std::string script = kBridgeScript;
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, std::string label,
                    InvokeSink sink, const std::vector<std::string>& page_scripts) {
  std::string key = make_sender_key();
  add_script(manager, bridge_script(key));
  for (const std::string& script : page_scripts) {
    if (!script.empty()) add_script(manager, script);
  }
  auto* state = new BridgeState{view, std::move(label), std::move(sink), std::move(key)};
  g_signal_connect_data(manager, "script-message-with-reply-received::lunaro", G_CALLBACK(on_message), state,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeState*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace lunaro::shell
