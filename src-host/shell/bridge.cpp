#include "shell/bridge.h"

#include <sys/random.h>

#include <algorithm>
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
    // Long strings and byte lists go beside the text, so they are neither spelt out here nor
    // parsed by the host. The key comes first: the host checks it before anything else.
    const beside = [];
    const isByte = (b) => Number.isInteger(b) && b >= 0 && b <= 255;
    const lift = (_, v) => {
      if (typeof v === 'string' && v.length >= @MIN@) {
        beside.push(v);
        return { $text: beside.length - 1 };
      }
      if (Array.isArray(v) && v.length >= @MIN@ && v.every(isByte)) {
        let text = '';
        for (let i = 0; i < v.length; i += 0x8000) text += String.fromCharCode.apply(null, v.slice(i, i + 0x8000));
        beside.push(text);
        return { $bytes: beside.length - 1 };
      }
      return v;
    };
    let text;
    try {
      text = JSON.stringify({ key, cmd, args, options }, lift);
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
  std::function<void()> new_document;
  std::string key;  // the current document's; empty while a document that is not ours loads
  GObjectPtr<JSCContext> length_context;  // where length_of was made
  GObjectPtr<JSCValue> length_of;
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
  // A redirect continues the same load; only a load that starts leaves the old document behind.
  if (event == WEBKIT_LOAD_STARTED && state->new_document) state->new_document();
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

// The posted value as the message reader sees it: the text alone, or [text, item...].
class JscPosted final : public PostedValue {
 public:
  JscPosted(JSCValue* value, JSCValue* length_of) : value_(value), length_of_(length_of) {}

  std::size_t count() const override {
    if (jsc_value_is_string(value_)) return 1;
    if (!jsc_value_is_array(value_)) return 0;
    GObjectPtr<JSCValue> length(jsc_value_object_get_property(value_, "length"));
    return static_cast<std::size_t>(std::max(0, jsc_value_to_int32(length.get())));
  }
  bool is_text(std::size_t i) const override { return jsc_value_is_string(item(i).get()); }
  std::optional<std::string> text(std::size_t i, std::size_t limit) const override {
    GObjectPtr<JSCValue> v = item(i);
    // A text has at least as many UTF-8 bytes as UTF-16 code units: a long one is turned away uncopied.
    if (length_of_) {
      GObjectPtr<JSCValue> units(jsc_value_function_call(length_of_, JSC_TYPE_VALUE, v.get(), G_TYPE_NONE));
      if (units && jsc_value_to_double(units.get()) > static_cast<double>(limit)) return std::nullopt;
    }
    // As bytes with their length: a text may hold U+0000 (a byte list's zeros do).
    GBytesPtr utf8(jsc_value_to_string_as_bytes(v.get()));
    gsize size = 0;
    const auto* data = static_cast<const char*>(utf8 ? g_bytes_get_data(utf8.get(), &size) : nullptr);
    if (size > limit) return std::nullopt;
    return std::string(data ? data : "", size);
  }

 private:
  GObjectPtr<JSCValue> item(std::size_t i) const {
    if (jsc_value_is_string(value_)) return retain(value_);
    return GObjectPtr<JSCValue>(jsc_value_object_get_property_at_index(value_, static_cast<guint>(i)));
  }

  JSCValue* value_;
  JSCValue* length_of_;
};

// A text's length in UTF-16 code units, asked of the script engine so the text is not copied.
JSCValue* length_function(BridgeState& state, JSCContext* context) {
  if (state.length_context.get() != context) {
    state.length_context = retain(context);
    state.length_of.reset(jsc_context_evaluate(context, "(function (v) { return v.length; })", -1));
  }
  return state.length_of.get();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<BridgeState*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto responder = std::make_shared<ScriptReplyResponder>(reply, context);
  auto parsed = read_posted(JscPosted(value, length_function(*state, context)), state->key);
  if (!parsed) {
    responder->reject(parsed.error());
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
  for (std::size_t at; (at = script.find("@MIN@")) != std::string::npos;) {
    script.replace(at, 5, std::to_string(kBesideMinLength));
  }
  return script;
}

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, std::string label,
                    InvokeSink sink, std::vector<std::string> page_scripts, std::function<void()> new_document) {
  auto* state = new BridgeState{manager, view, std::move(label), std::move(sink), std::move(page_scripts),
                                std::move(new_document), {}, {}, {}};
  g_signal_connect(view, "load-changed", G_CALLBACK(prepare_document), state);
  g_signal_connect_data(manager, "script-message-with-reply-received::lunaro", G_CALLBACK(on_message), state,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeState*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
}

}  // namespace lunaro::shell
