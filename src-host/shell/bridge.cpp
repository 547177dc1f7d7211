#include "shell/bridge.h"

#include <sys/random.h>

#include <atomic>
#include <memory>

#include "shell/gate.h"
#include "shell/handles.h"
#include "shell/message.h"

namespace lunaro::shell {

namespace {

// Unwraps the envelope of bridge.h: "bytes" (base64) becomes a Uint8Array, "err" rejects with
// the plain text. Engines with Uint8Array.fromBase64 decode natively, twice as fast for a long
// answer as a loop over atob's string.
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
      if (Uint8Array.fromBase64) return Uint8Array.fromBase64(reply.v);
      const raw = atob(reply.v);
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      return bytes;
    }
    throw String(reply.v);
  }
  function invoke(cmd, args = {}, options = {}) {
    if (!post) return Promise.reject('the host bridge is not available');
    // Long strings go beside the text, so they are neither escaped here nor parsed by the host.
    const beside = [];
    const lift = (_, v) => {
      if (typeof v !== 'string' || v.length < 0x10000) return v;
      beside.push(v);
      return { $text: beside.length - 1 };
    };
    let text;
    try {
      text = JSON.stringify({ cmd, args, options, key }, lift);
    } catch (e) {
      return Promise.reject(toText(e));
    }
    let pending;
    try {
      pending = post(beside.length ? [text, ...beside] : text);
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

// Any frame can reach the message handler; only the top frame's bridge script knows this key.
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

// One pending answer on its way to the main thread, where WebKit objects may be touched.
struct PendingReply {
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> context;
  std::string json;
};

gboolean deliver(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(p->context.get(), p->json.c_str()));
  if (value) {
    webkit_script_message_reply_return_value(p->reply.get(), value.get());
  } else {
    webkit_script_message_reply_return_error_message(p->reply.get(), "the host produced an invalid reply");
  }
  return G_SOURCE_REMOVE;
}

// Answers one postMessage. Any thread may answer; the first answer wins, and the reply is
// always delivered on the main context. Dropped unanswered, it rejects so no promise hangs.
class ScriptReplyResponder final : public Responder {
 public:
  ScriptReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}

  ~ScriptReplyResponder() override { send("err", "the command ended without an answer"); }

  void resolve(nlohmann::json value) override { send("ok", std::move(value)); }
  void resolve_bytes(std::vector<unsigned char> bytes) override {
    if (!answered_.load()) send("bytes", take_text(g_base64_encode(bytes.data(), bytes.size())));
  }
  void reject(std::string message) override { send("err", std::move(message)); }

 private:
  void send(const char* tag, nlohmann::json value) {
    if (answered_.exchange(true)) return;
    nlohmann::json envelope = {{"t", tag}, {"v", std::move(value)}};
    auto* p = new PendingReply{std::move(reply_), std::move(context_),
                               envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, p, nullptr);
  }

  std::atomic<bool> answered_{false};
  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

struct BridgeState {
  WebKitUserContentManager* manager;
  WebKitWebView* view;
  std::string label;
  InvokeSink sink;
  std::vector<std::string> page_scripts;
  std::string key;  // the current document's; empty while a document that is not ours loads
};

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  // WebKit itself keeps the scripts out of any document that is not ours.
  std::vector<std::string> patterns;
  for (const std::string& origin : local_origins()) patterns.push_back(origin + "/*");
  std::vector<const char*> allow;
  for (const std::string& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

// A new top-level document is on its way: it gets a fresh key, or no scripts at all when it
// is not one of ours.
void prepare_document(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  auto* state = static_cast<BridgeState*>(data);
  webkit_user_content_manager_remove_all_scripts(state->manager);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_local_origin(origin_of(uri))) {
    state->key.clear();
    return;
  }
  state->key = make_sender_key();
  add_script(state->manager, bridge_script(state->key));
  for (const std::string& script : state->page_scripts) {
    if (!script.empty()) add_script(state->manager, script);
  }
}

// The posted value: the JSON text alone, or [text, string...] with the long strings of the
// arguments beside it.
Result<InvokeMessage> read_message(JSCValue* value) {
  if (jsc_value_is_string(value)) return parse_message(take_text(jsc_value_to_string(value)));
  if (!jsc_value_is_array(value)) return Error{std::string(kMessageNotText)};
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
  int32_t count = jsc_value_to_int32(length.get());
  GObjectPtr<JSCValue> text(jsc_value_object_get_property_at_index(value, 0));
  if (count < 1 || !jsc_value_is_string(text.get())) return Error{std::string(kMessageNotText)};
  std::vector<std::string> beside;
  for (int32_t i = 1; i < count; ++i) {
    GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(value, static_cast<guint>(i)));
    if (!jsc_value_is_string(item.get())) return Error{std::string(kMessageNotText)};
    beside.push_back(take_text(jsc_value_to_string(item.get())));
  }
  return parse_message(take_text(jsc_value_to_string(text.get())), std::move(beside));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<BridgeState*>(data);
  auto responder = std::make_shared<ScriptReplyResponder>(reply, jsc_value_get_context(value));
  auto parsed = read_message(value);
  if (!parsed) {
    responder->reject(parsed.error());
    return TRUE;
  }
  if (state->key.empty() || parsed->key != state->key) {
    responder->reject(std::string(kNotFromBridge));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(state->view);
  state->sink(std::move(*parsed), Caller{state->label, state->label, uri ? uri : ""}, responder);
  return TRUE;
}

}  // namespace

std::string bridge_script(const std::string& key) {
  std::string script = kBridgeScript;
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, std::string label,
                    InvokeSink sink, std::vector<std::string> page_scripts) {
  auto* state = new BridgeState{manager, view, std::move(label), std::move(sink), std::move(page_scripts), {}};
  g_signal_connect(view, "load-changed", G_CALLBACK(prepare_document), state);
  g_signal_connect_data(manager, "script-message-with-reply-received::lunaro", G_CALLBACK(on_message), state,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeState*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace lunaro::shell
