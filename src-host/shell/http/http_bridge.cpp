#include "shell/http/http_bridge.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "shell/http/tls_database.h"
#include "shell/url_pattern.h"

namespace lunaro::shell {
namespace {

using json = nlohmann::json;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

constexpr gsize kChunkSize = 64 * 1024;
constexpr const char* kCancelled = "Request cancelled";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Headers the page may not set: the transport, the cookie jar and this bridge own them.
bool dropped_header(const std::string& name) {
  static const char* const kDropped[] = {
      "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
      "connection", "content-length", "cookie", "date", "dnt", "expect", "host", "origin", "referer",
      "set-cookie", "te", "trailer", "transfer-encoding", "upgrade", "via"};
  std::string n = lower(name);
  if (n.rfind("proxy-", 0) == 0 || n.rfind("sec-", 0) == 0) return true;
  return std::any_of(std::begin(kDropped), std::end(kDropped), [&](const char* d) { return n == d; });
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

std::string invalid_args(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// The `rid` argument, or nothing after answering the invalid-argument error.
std::optional<uint32_t> rid_arg(Invoke& invoke) {
  auto it = invoke.args.find("rid");
  if (it == invoke.args.end()) {
    invoke.responder->reject(invalid_args(invoke.command, "rid", "command " + invoke.command + " missing required key rid"));
    return std::nullopt;
  }
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > UINT32_MAX) {
    invoke.responder->reject(invalid_args(invoke.command, "rid", "expected a resource id"));
    return std::nullopt;
  }
  return it->get<uint32_t>();
}

}  // namespace

struct HttpBridge::Request {
  GPtr<SoupMessage> message;
  GPtr<GCancellable> cancellable{g_cancellable_new()};
  bool sending = false;
};

struct HttpBridge::Body {
  GPtr<GInputStream> stream;
  GPtr<GCancellable> cancellable{g_cancellable_new()};
  bool reading = false;
};

namespace {
// What an async completion needs; the bridge may be gone by then.
struct Pending {
  std::weak_ptr<HttpBridge> bridge;
  uint32_t id;
  std::shared_ptr<Responder> responder;
};
}  // namespace

HttpBridge::HttpBridge(const HttpBridgeOptions& options) : user_agent_(options.user_agent) {
  session_ = soup_session_new_with_options("max-conns-per-host", 8, nullptr);
  if (!options.extra_ca_pem.empty()) {
    std::string error;
    GTlsDatabase* db = tls_database_with_extra_anchors(options.extra_ca_pem, error);
    if (!db) {
      g_object_unref(session_);
      throw std::runtime_error(error);
    }
    soup_session_set_tls_database(session_, db);
    g_object_unref(db);
  }
  SoupCookieJar* jar = options.cookie_db.empty() ? soup_cookie_jar_new()
                                                 : soup_cookie_jar_db_new(options.cookie_db.c_str(), FALSE);
  soup_session_add_feature(session_, SOUP_SESSION_FEATURE(jar));
  g_object_unref(jar);
}

HttpBridge::~HttpBridge() {
  for (auto& [id, r] : requests_) g_cancellable_cancel(r->cancellable.get());
  for (auto& [id, b] : bodies_) g_cancellable_cancel(b->cancellable.get());
  requests_.clear();
  bodies_.clear();
  soup_session_abort(session_);
  g_object_unref(session_);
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
  auto cfg = invoke.args.find("clientConfig");
  if (cfg == invoke.args.end() || !cfg->is_object()) {
    responder.reject(invalid_args("fetch", "clientConfig", "expected an object with method, url, headers and data"));
    return;
  }
  const json& config = *cfg;
  std::string method = "GET";
  if (config.contains("method")) method = config["method"].is_string() ? config["method"].get<std::string>() : "";
  if (!is_token(method)) {
    responder.reject(invalid_args("fetch", "clientConfig", "invalid method"));
    return;
  }
  if (!config.contains("url") || !config["url"].is_string()) {
    responder.reject(invalid_args("fetch", "clientConfig", "url must be a string"));
    return;
  }
  std::string url = config["url"];
  if (!scope_allows(invoke.scope, url)) {
    responder.reject("url not allowed on the configured scope: " + url);
    return;
  }
  // Options that would weaken TLS or reroute traffic are not ours to give.
  for (const char* key : {"danger", "proxy"}) {
    if (config.contains(key) && !config[key].is_null()) {
      responder.reject(invalid_args("fetch", "clientConfig", std::string(key) + " is not supported"));
      return;
    }
  }

  GPtr<SoupMessage> message(soup_message_new(method.c_str(), url.c_str()));
  if (!message) {
    responder.reject("invalid url " + url);
    return;
  }
  if (config.contains("data") && !config["data"].is_null()) {
    const json& data = config["data"];
    std::vector<guint8> body;
    bool valid = data.is_array();
    for (const auto& b : valid ? data : json::array()) {
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
        valid = false;
        break;
      }
      body.push_back(b.get<guint8>());
    }
    if (!valid) {
      responder.reject(invalid_args("fetch", "clientConfig", "data must be a list of byte values"));
      return;
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message.get(), nullptr, bytes);
    g_bytes_unref(bytes);
  }

  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  bool has_agent = false, has_range = false;
  const json& list = config.contains("headers") && !config["headers"].is_null() ? config["headers"] : json::array();
  if (!list.is_array()) {
    responder.reject(invalid_args("fetch", "clientConfig", "headers must be a list of [name, value] pairs"));
    return;
  }
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      responder.reject(invalid_args("fetch", "clientConfig", "headers must be a list of [name, value] pairs"));
      return;
    }
    std::string name = pair[0], value = pair[1];
    if (!is_token(name) || !is_header_value(value)) {
      responder.reject("invalid header " + name);
      return;
    }
    if (dropped_header(name)) continue;
    std::string n = lower(name);
    has_agent |= n == "user-agent";
    has_range |= n == "range";
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!has_agent && !user_agent_.empty()) soup_message_headers_append(headers, "User-Agent", user_agent_.c_str());
  if (!invoke.page_origin.empty()) soup_message_headers_replace(headers, "Origin", invoke.page_origin.c_str());
  if (has_range) {
    // A byte range of a compressed body is useless to the page.
    soup_message_disable_feature(message.get(), SOUP_TYPE_CONTENT_DECODER);
    soup_message_headers_replace(headers, "Accept-Encoding", "identity");
  }
  if (config.value("maxRedirections", json(nullptr)) == json(0)) {
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  }

  uint32_t id = next_id_++;
  auto request = std::make_unique<Request>();
  request->message = std::move(message);
  requests_[id] = std::move(request);
  responder.resolve(id);
}

void HttpBridge::send(Invoke& invoke) {
  auto rid = rid_arg(invoke);
  if (!rid) return;
  auto it = requests_.find(*rid);
  if (it == requests_.end() || it->second->sending) {
    invoke.responder->reject(it == requests_.end() ? kCancelled : "request already sent");
    return;
  }
  Request& r = *it->second;
  r.sending = true;
  soup_session_send_async(session_, r.message.get(), G_PRIORITY_DEFAULT, r.cancellable.get(), on_sent,
                          new Pending{weak_from_this(), *rid, invoke.responder});
}

void HttpBridge::on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, &error));
  auto bridge = pending->bridge.lock();
  std::unique_ptr<Request> request;
  if (bridge) {
    if (auto it = bridge->requests_.find(pending->id); it != bridge->requests_.end()) {
      request = std::move(it->second);
      bridge->requests_.erase(it);
    }
  }
  if (!request) {
    // Cancelled, or the bridge is shutting down.
    g_clear_error(&error);
    pending->responder->reject(kCancelled);
    return;
  }
  if (error) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    pending->responder->reject(cancelled ? kCancelled : error->message);
    g_error_free(error);
    return;
  }

  SoupMessage* msg = request->message.get();
  json headers = json::array();
  soup_message_headers_foreach(
      soup_message_get_response_headers(msg),
      [](const char* name, const char* value, gpointer out) {
        static_cast<json*>(out)->push_back(json::array({name, value}));
      },
      &headers);
  gchar* final_url = g_uri_to_string(soup_message_get_uri(msg));
  const char* reason = soup_message_get_reason_phrase(msg);

  uint32_t body_id = bridge->next_id_++;
  auto body = std::make_unique<Body>();
  body->stream = std::move(stream);
  bridge->bodies_[body_id] = std::move(body);

  json answer = {{"status", soup_message_get_status(msg)},
                 {"statusText", reason ? reason : ""},
                 {"url", final_url ? final_url : ""},
                 {"headers", std::move(headers)},
                 {"rid", body_id}};
  g_free(final_url);
  pending->responder->resolve(std::move(answer));
}

void HttpBridge::read_body(Invoke& invoke) {
  auto rid = rid_arg(invoke);
  if (!rid) return;
  auto it = bodies_.find(*rid);
  if (it == bodies_.end()) {
    invoke.responder->reject(kCancelled);
    return;
  }
  Body& b = *it->second;
  if (b.reading) {
    invoke.responder->reject("body is already being read");
    return;
  }
  b.reading = true;
  g_input_stream_read_bytes_async(b.stream.get(), kChunkSize, G_PRIORITY_DEFAULT, b.cancellable.get(), on_read,
                                  new Pending{weak_from_this(), *rid, invoke.responder});
}

void HttpBridge::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  auto bridge = pending->bridge.lock();
  Body* body = nullptr;
  if (bridge) {
    if (auto it = bridge->bodies_.find(pending->id); it != bridge->bodies_.end()) body = it->second.get();
  }
  if (!body || error) {
    bool gone = !body || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    pending->responder->reject(gone ? kCancelled : error->message);
    if (body) bridge->bodies_.erase(pending->id);
    g_clear_error(&error);
    if (bytes) g_bytes_unref(bytes);
    return;
  }
  gsize size = 0;
  auto* p = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
  std::vector<unsigned char> chunk;
  if (size == 0) {
    chunk.push_back(1);
    bridge->bodies_.erase(pending->id);
  } else {
    chunk.reserve(size + 1);
    chunk.assign(p, p + size);
    chunk.push_back(0);
    body->reading = false;
  }
  g_bytes_unref(bytes);
  pending->responder->resolve_bytes(std::move(chunk));
}

void HttpBridge::cancel(Invoke& invoke) {
  auto rid = rid_arg(invoke);
  if (!rid) return;
  if (auto it = requests_.find(*rid); it != requests_.end()) {
    g_cancellable_cancel(it->second->cancellable.get());
    requests_.erase(it);
  }
  invoke.responder->resolve(nullptr);
}

void HttpBridge::cancel_body(Invoke& invoke) {
  auto rid = rid_arg(invoke);
  if (!rid) return;
  if (auto it = bodies_.find(*rid); it != bodies_.end()) {
    g_cancellable_cancel(it->second->cancellable.get());
    bodies_.erase(it);
  }
  invoke.responder->resolve(nullptr);
}

}  // namespace lunaro::shell
