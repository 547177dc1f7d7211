#include "shell/http/http_bridge.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "shell/args.h"
#include "shell/http/tls_database.h"
#include "shell/url_pattern.h"

namespace lunaro::shell {
namespace {

using json = nlohmann::json;

// Each chunk is a round trip to the page; a read fills it whole (the TLS stream gives ~16 KiB at a time).
constexpr gsize kChunkSize = 256 * 1024;
constexpr int kDefaultMaxRedirections = 20;
constexpr const char* kCancelled = "Request cancelled";
// The interface's first screen asks for the profile and the records at once.
constexpr int kWarmConnections = 2;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool is_token(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_header_value(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Strict base64 (standard alphabet, padded): the page's request body.
std::optional<GBytesPtr> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    unsigned char c = text[i];
    if (!std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  gsize size = 0;
  guchar* bytes = text.empty() ? nullptr : g_base64_decode(text.c_str(), &size);
  return GBytesPtr(g_bytes_new_take(bytes, size));
}

// Headers that describe a body, dropped when a redirect turns the request into a GET.
bool body_header(const std::string& name) {
  std::string n = lower(name);
  return n == "content-type" || n == "content-encoding" || n == "content-language" || n == "content-location";
}

bool is_redirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of_uri(GUri* uri) {
  return std::string(g_uri_get_scheme(uri)) + "://" + (g_uri_get_host(uri) ? g_uri_get_host(uri) : "") + ":" +
         std::to_string(g_uri_get_port(uri));
}

}  // namespace

bool dropped_header(const std::string& name) {
  static const char* const kDropped[] = {
      "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
      "connection", "content-length", "cookie", "date", "dnt", "expect", "host", "origin", "referer",
      "set-cookie", "te", "trailer", "transfer-encoding", "upgrade", "via"};
  std::string n = lower(name);
  if (n.starts_with("proxy-") || n.starts_with("sec-")) return true;
  return std::any_of(std::begin(kDropped), std::end(kDropped), [&](const char* d) { return n == d; });
}

// What the page asked for; each hop of a redirect chain is a new message built from it.
struct HttpBridge::Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as the page gave them, dropped ones removed
  GBytesPtr body;                                            // null for none
  bool range = false;
  int redirects_left = kDefaultMaxRedirections;
  bool answer_redirects = false;  // maxRedirections 0
  CommandScope scope;
  std::string page_origin;
  GObjectPtr<SoupMessage> message;  // the hop in flight
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  bool sending = false;

  GObjectPtr<SoupMessage> build(const std::string& user_agent) const {
    GObjectPtr<SoupMessage> m(soup_message_new(method.c_str(), url.c_str()));
    if (!m) return m;
    SoupMessageHeaders* out = soup_message_get_request_headers(m.get());
    bool has_agent = false;
    for (const auto& [name, value] : headers) {
      has_agent |= lower(name) == "user-agent";
      soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    if (!has_agent && !user_agent.empty()) soup_message_headers_append(out, "User-Agent", user_agent.c_str());
    if (!page_origin.empty()) soup_message_headers_replace(out, "Origin", page_origin.c_str());
    if (range) {
      // A byte range of a compressed body is useless to the page.
      soup_message_disable_feature(m.get(), SOUP_TYPE_CONTENT_DECODER);
      soup_message_headers_replace(out, "Accept-Encoding", "identity");
    }
    if (body) soup_message_set_request_body_from_bytes(m.get(), nullptr, body.get());
    // Every hop is checked against the scope here, so libsoup follows none itself.
    soup_message_add_flags(m.get(), SOUP_MESSAGE_NO_REDIRECT);
    return m;
  }

  // Turns this request into the next hop of a redirect (fetch's rules for the method and body).
  void follow(guint status, const std::string& target, bool cross_origin) {
    if (status == 303 ? method != "HEAD" : (status == 301 || status == 302) && method == "POST") {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) { return body_header(h.first); });
    }
    // Credentials meant for one origin stay there.
    if (cross_origin) std::erase_if(headers, [](const auto& h) { return lower(h.first) == "authorization"; });
    url = target;
    --redirects_left;
  }
};

struct HttpBridge::Body {
  GObjectPtr<SoupMessage> message;  // kept while its body is read
  GObjectPtr<GInputStream> stream;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  bool reading = false;
};

// The answer to a request begun before the page sent it: kept until its `fetch_send` comes,
// or handed straight on when that came first.
class HttpBridge::HeldAnswer final : public Responder {
 public:
  void resolve(json value) override {
    value_ = std::move(value);
    settle();
  }
  void resolve_bytes(std::vector<unsigned char>) override {}  // never a request's answer
  void reject(std::string message) override {
    error_ = std::move(message);
    settle();
  }

  void hand_to(std::shared_ptr<Responder> responder) {
    to_ = std::move(responder);
    settle();
  }
  // The body an answer that nobody will take holds open.
  std::optional<uint32_t> body() const {
    if (!value_.is_object() || !value_.contains("rid")) return std::nullopt;
    return value_["rid"].get<uint32_t>();
  }

 private:
  void settle() {
    if (!to_ || (value_.is_null() && !error_)) return;
    if (error_) to_->reject(std::move(*error_));
    else to_->resolve(std::move(value_));
    to_.reset();
  }

  json value_;
  std::optional<std::string> error_;
  std::shared_ptr<Responder> to_;
};

namespace {
// What an async completion needs; the bridge may be gone by then.
struct Pending {
  std::weak_ptr<HttpBridge> bridge;
  uint32_t id;
  std::shared_ptr<Responder> responder;
  std::vector<unsigned char> buffer;  // a body read's, with room for the flag byte
};

// What servers are checked against: the system's store, with the extra CA beside it. Null
// leaves the session its own default, which is the same system store.
Result<GObjectPtr<GTlsDatabase>> trust_store(std::string_view extra_ca_pem) {
  if (!extra_ca_pem.empty()) return tls_database_with_extra_anchors(extra_ca_pem);
  return GObjectPtr<GTlsDatabase>(g_tls_backend_get_default_database(g_tls_backend_get_default()));
}

}  // namespace

Result<std::shared_ptr<HttpBridge>> HttpBridge::create(const HttpBridgeOptions& options) {
  auto bridge = deferred(options);
  if (Status ready = bridge->prepare(); !ready) return std::move(ready).take_error();
  return bridge;
}

std::shared_ptr<HttpBridge> HttpBridge::deferred(HttpBridgeOptions options) {
  return std::shared_ptr<HttpBridge>(new HttpBridge(std::move(options)));
}

HttpBridge::HttpBridge(HttpBridgeOptions options)
    : options_(std::move(options)),
      trust_(std::async(std::launch::async, trust_store, std::string_view(options_.extra_ca_pem)).share()) {}

Status HttpBridge::prepare() {
  if (session_) return {};
  GObjectPtr<SoupSession> session(soup_session_new_with_options("max-conns-per-host", kConnectionsPerHost, nullptr));
  const auto& db = trust_.get();
  if (!db) return Error{db.error()};
  if (db->get()) soup_session_set_tls_database(session.get(), db->get());
  GObjectPtr<SoupCookieJar> jar(options_.cookie_db.empty() ? soup_cookie_jar_new()
                                                           : soup_cookie_jar_db_new(options_.cookie_db.c_str(), FALSE));
  soup_session_add_feature(session.get(), SOUP_SESSION_FEATURE(jar.get()));
  session_ = std::move(session);

  // The handshakes happen while the page loads, so its first requests find them done.
  if (!options_.warm_origin.empty()) {
    for (int i = 0; i < kWarmConnections; ++i) {
      GObjectPtr<SoupMessage> probe(soup_message_new("HEAD", (options_.warm_origin + "/").c_str()));
      if (!probe) break;
      soup_session_preconnect_async(
          session_.get(), probe.get(), G_PRIORITY_DEFAULT, warming_.get(),
          [](GObject* source, GAsyncResult* result, gpointer) {
            // A failed warm-up costs nothing: the request that needs the connection makes its own.
            soup_session_preconnect_finish(SOUP_SESSION(source), result, nullptr);
          },
          nullptr);
    }
  }
  return {};
}

HttpBridge::~HttpBridge() {
  g_cancellable_cancel(warming_.get());
  for (auto& [id, r] : requests_) g_cancellable_cancel(r->cancellable.get());
  for (auto& [id, b] : bodies_) g_cancellable_cancel(b->cancellable.get());
  requests_.clear();
  bodies_.clear();
  if (session_) soup_session_abort(session_.get());
}

bool HttpBridge::handle(Invoke& invoke) {
  const std::string& c = invoke.command;
  if (c == "fetch") {
    fetch(invoke);
  } else if (c == "fetch_send") {
    send(invoke);
  } else if (c == "fetch_read_body") {
    read_body(invoke);
  } else if (c == "fetch_cancel") {
    cancel(invoke);
  } else if (c == "fetch_cancel_body") {
    cancel_body(invoke);
  } else {
    return false;
  }
  return true;
}

void HttpBridge::fetch(Invoke& invoke) {
  auto& responder = *invoke.responder;
  auto config = Args(invoke.command, invoke.args).field("clientConfig");
  if (!config) return responder.reject(config.error());
  auto method = config->optional_text("method");
  if (!method) return responder.reject(method.error());
  auto url = config->text("url");
  if (!url) return responder.reject(url.error());

  auto request = std::make_unique<Request>();
  request->method = method->value_or("GET");
  if (!is_token(request->method)) return responder.reject(config->refuse("method", "not an HTTP method"));
  if (!scope_allows(invoke.scope, *url)) return responder.reject("url not allowed on the configured scope: " + *url);
  // Options that would weaken TLS or reroute traffic are not ours to give.
  for (const char* key : {"danger", "proxy"}) {
    if (!config->raw(key).is_null()) return responder.reject(config->refuse(key, "not supported"));
  }
  const json& redirects = config->raw("maxRedirections");
  if (!redirects.is_null()) {
    if (!redirects.is_number_unsigned()) {
      return responder.reject(config->refuse("maxRedirections", "expected a whole number"));
    }
    request->redirects_left = static_cast<int>(std::min<uint64_t>(redirects.get<uint64_t>(), kDefaultMaxRedirections));
    request->answer_redirects = request->redirects_left == 0;
  }
  json& client = invoke.args["clientConfig"];
  auto data = client.find("data");
  if (data != client.end() && data->is_object()) {
    // A text body: sent as its UTF-8 bytes, taken over without a copy.
    auto text = data->find("text");
    if (data->size() != 1 || text == data->end() || !text->is_string()) {
      return responder.reject(config->refuse("data", "expected a list of byte values, base64 text or {text}"));
    }
    request->body = bytes_of(std::move(text->get_ref<std::string&>()));
  } else if (data != client.end() && data->is_string()) {
    auto body = decode_base64(data->get_ref<const std::string&>());
    if (!body) return responder.reject(config->refuse("data", "expected base64 text"));
    request->body = std::move(*body);
  } else if (data != client.end() && data->is_binary()) {
    // A long list of byte values, as it crossed the bridge: taken over without a copy.
    request->body = bytes_of(std::move(data->get_binary()));
  } else {
    auto bytes = config->optional_bytes("data");
    if (!bytes) return responder.reject(bytes.error());
    if (*bytes) request->body = bytes_of(std::move(**bytes));
  }

  const json& list = config->raw("headers");
  if (!list.is_null() && !list.is_array()) {
    return responder.reject(config->refuse("headers", "expected a list of [name, value] pairs"));
  }
  for (const auto& pair : list.is_array() ? list : json::array()) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return responder.reject(config->refuse("headers", "expected a list of [name, value] pairs"));
    }
    std::string name = pair[0], value = pair[1];
    if (!is_token(name) || !is_header_value(value)) return responder.reject(config->refuse("headers", "invalid header " + name));
    if (dropped_header(name)) continue;
    request->range |= lower(name) == "range";
    request->headers.emplace_back(std::move(name), std::move(value));
  }
  request->url = std::move(*url);
  request->scope = std::move(invoke.scope);
  request->page_origin = invoke.page_origin;
  request->message = request->build(options_.user_agent);
  if (!request->message) return responder.reject("invalid url " + request->url);

  uint32_t id = next_id_++;
  Request& made = *(requests_[id] = std::move(request));
  // A request that changes nothing is begun now rather than after the page's next round trip,
  // which can wait behind the page's layout and paint; its send then only collects the answer.
  if ((made.method == "GET" || made.method == "HEAD") && !made.body && prepared() && early_.size() < kMaxEarly) {
    made.sending = true;
    start(id, made, early_[id] = std::make_shared<HeldAnswer>());
  }
  responder.resolve(id);
}

void HttpBridge::send(Invoke& invoke) {
  auto rid = Args(invoke.command, invoke.args).id("rid");
  if (!rid) return invoke.responder->reject(rid.error());
  if (auto early = early_.extract(*rid)) return early.mapped()->hand_to(invoke.responder);
  auto it = requests_.find(*rid);
  if (it == requests_.end()) return invoke.responder->reject(kCancelled);
  if (it->second->sending) return invoke.responder->reject("request already sent");
  // A request sent before the deferred set-up ran makes the session now.
  if (Status ready = prepare(); !ready) return invoke.responder->reject("http: " + ready.error());
  it->second->sending = true;
  start(*rid, *it->second, invoke.responder);
}

void HttpBridge::start(uint32_t id, Request& request, std::shared_ptr<Responder> responder) {
  soup_session_send_async(session_.get(), request.message.get(), G_PRIORITY_DEFAULT, request.cancellable.get(),
                          on_sent, new Pending{weak_from_this(), id, std::move(responder), {}});
}

void HttpBridge::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GErrorSlot error;
  GObjectPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
  // Cancelled, or the bridge is shutting down.
  auto bridge = pending->bridge.lock();
  if (!bridge) return pending->responder->reject(kCancelled);
  auto it = bridge->requests_.find(pending->id);
  if (it == bridge->requests_.end()) return pending->responder->reject(kCancelled);
  if (error) {
    bridge->requests_.erase(it);
    return pending->responder->reject(error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED) ? kCancelled : error.message());
  }

  Request& request = *it->second;
  SoupMessage* msg = request.message.get();
  guint status = soup_message_get_status(msg);
  const char* location = soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location");
  if (is_redirect(status) && location && !request.answer_redirects) {
    GUri* from = soup_message_get_uri(msg);
    GUriPtr to(g_uri_parse_relative(from, location, GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr));
    std::string target = to ? take_text(g_uri_to_string(to.get())) : std::string(location);
    bool downgrade = to && g_str_equal(g_uri_get_scheme(from), "https") && g_str_equal(g_uri_get_scheme(to.get()), "http");
    if (!to || downgrade || !scope_allows(request.scope, target)) {
      bridge->requests_.erase(it);
      return pending->responder->reject("url not allowed on the configured scope: " + target);
    }
    if (request.redirects_left == 0) {
      bridge->requests_.erase(it);
      return pending->responder->reject("too many redirects: " + target);
    }
    request.follow(status, target, origin_of_uri(from) != origin_of_uri(to.get()));
    stream.reset();
    request.message = request.build(bridge->options_.user_agent);
    return bridge->start(pending->id, request, std::move(pending->responder));
  }

  json headers = json::array();
  soup_message_headers_foreach(
      soup_message_get_response_headers(msg),
      [](const char* name, const char* value, gpointer out) {
        static_cast<json*>(out)->push_back(json::array({name, value}));
      },
      &headers);
  const char* reason = soup_message_get_reason_phrase(msg);
  json answer = {{"status", status},
                 {"statusText", reason ? reason : ""},
                 {"url", take_text(g_uri_to_string(soup_message_get_uri(msg)))},
                 {"headers", std::move(headers)}};
  uint32_t body_id = bridge->next_id_++;
  auto body = std::make_unique<Body>();
  body->message = std::move(request.message);
  body->stream = std::move(stream);
  bridge->requests_.erase(it);
  bridge->bodies_[body_id] = std::move(body);
  answer["rid"] = body_id;
  pending->responder->resolve(std::move(answer));
}

void HttpBridge::read_body(Invoke& invoke) {
  auto rid = Args(invoke.command, invoke.args).id("rid");
  if (!rid) return invoke.responder->reject(rid.error());
  auto it = bodies_.find(*rid);
  if (it == bodies_.end()) return invoke.responder->reject(kCancelled);
  Body& b = *it->second;
  if (b.reading) return invoke.responder->reject("body is already being read");
  b.reading = true;
  auto* pending = new Pending{weak_from_this(), *rid, invoke.responder, std::vector<unsigned char>(kChunkSize + 1)};
  g_input_stream_read_all_async(b.stream.get(), pending->buffer.data(), kChunkSize, G_PRIORITY_DEFAULT,
                                b.cancellable.get(), on_read, pending);
}

void HttpBridge::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GErrorSlot error;
  gsize size = 0;
  g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &size, error.out());
  auto bridge = pending->bridge.lock();
  Body* body = nullptr;
  if (bridge) {
    if (auto it = bridge->bodies_.find(pending->id); it != bridge->bodies_.end()) body = it->second.get();
  }
  if (!body || error) {
    bool gone = !body || error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (body) bridge->bodies_.erase(pending->id);
    return pending->responder->reject(gone ? kCancelled : error.message());
  }
  std::vector<unsigned char> chunk = std::move(pending->buffer);
  if (size == 0) {
    chunk.assign(1, 1);
    bridge->bodies_.erase(pending->id);
  } else {
    chunk.resize(size);
    chunk.push_back(0);
    body->reading = false;
  }
  pending->responder->resolve_bytes(std::move(chunk));
}

namespace {
// Cancels and forgets the request or body `rid` names; an unknown id is not an error.
template <class Held>
void release(Invoke& invoke, Held& held) {
  auto rid = Args(invoke.command, invoke.args).id("rid");
  if (!rid) return invoke.responder->reject(rid.error());
  // Out of the table before the cancel: its completion, which may run at once, must find it gone.
  if (auto node = held.extract(*rid)) g_cancellable_cancel(node.mapped()->cancellable.get());
  invoke.responder->resolve(nullptr);
}
}  // namespace

void HttpBridge::cancel(Invoke& invoke) {
  // A request begun early may already have its answer, and with it a body nobody will read.
  if (auto rid = Args(invoke.command, invoke.args).id("rid")) {
    if (auto early = early_.extract(*rid)) {
      if (auto body = early.mapped()->body()) {
        if (auto it = bodies_.find(*body); it != bodies_.end()) {
          g_cancellable_cancel(it->second->cancellable.get());
          bodies_.erase(it);
        }
      }
    }
  }
  release(invoke, requests_);
}

void HttpBridge::cancel_body(Invoke& invoke) { release(invoke, bodies_); }

void HttpBridge::release_all() {
  // Out of the tables before any cancel, as in release(); the held answers go unanswered.
  auto requests = std::move(requests_);
  auto bodies = std::move(bodies_);
  requests_.clear();
  bodies_.clear();
  early_.clear();
  for (auto& [id, r] : requests) g_cancellable_cancel(r->cancellable.get());
  for (auto& [id, b] : bodies) g_cancellable_cancel(b->cancellable.get());
}

}  // namespace lunaro::shell
