// The page's HTTP client: one libsoup session with a persistent cookie jar, requests and
// response bodies kept by id between the page's calls.
//
// Commands (`plugin:http|NAME`, arguments as the page passes them; answers as the page gets them):
//   fetch  {clientConfig: {method?, url, headers?, data?, maxRedirections?, connectTimeout?}}
//          -> request id (a number). `method` defaults to GET; `headers` is a list of
//          [name, value] pairs; `data` is the request body: a list of byte values (0 to 255),
//          or one of the faster forms beside it: base64 text, {text: TEXT} for a text sent as
//          its UTF-8 bytes (no encoding in the page; a long one crosses beside the message, see
//          shell/bridge.h); null or absent for none;
//          `maxRedirections` 0 answers a redirect itself, a number caps the hops (20 without);
//          `connectTimeout` is accepted and ignored.
//          `proxy` and `danger` are refused when set. The URL must pass the command's scope:
//          "url not allowed on the configured scope: " + URL.
//   fetch_send {rid: request id}
//          -> {status, statusText, url (after redirects), headers: [[name, value]...], rid: body id}.
//          A GET or HEAD without a body is already on its way once `fetch` has answered (when
//          the session is made and fewer than kMaxEarly such requests wait for their send), so
//          its send only collects the answer; any other request is sent here.
//          A redirect is followed only to a URL the scope allows and never from https to http;
//          any other redirect fails with the scope refusal for its target, so the page never
//          sees a page from outside its origins.
//   fetch_read_body {rid: body id}
//          -> bytes: the next chunk (256 KiB, less only at the end) followed by one flag byte 0,
//          or the single byte 1 when the body has ended (the body id is then released).
//   fetch_cancel {rid: request id}, fetch_cancel_body {rid: body id}
//          -> null; an unknown id is not an error. A pending fetch_send or fetch_read_body then
//          fails with "Request cancelled", and so does every later one for that id: a cut body
//          never reads as a complete one.
//
// Request headers the page may not set are dropped silently (the transport, the cookie jar
// and this bridge own them; see dropped_header); `Origin` is always the page's origin, and a
// request without `User-Agent` gets the bridge's own. A `Range` request asks for an
// uncompressed body. Cookies the servers set are kept in the jar across requests and restarts.
// Bad arguments fail with the wording of shell/args.h.
//
// Threading: main thread only. Every command and every completion runs on the main context;
// only the certificate store is read on a thread of its own (see deferred).
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <libsoup/soup.h>

#include "shell/handles.h"
#include "shell/plugin.h"
#include "shell/result.h"

namespace lunaro::shell {

inline constexpr unsigned kConnectionsPerHost = 8;
inline constexpr std::size_t kMaxEarly = kConnectionsPerHost / 2;

struct HttpBridgeOptions {
  std::string cookie_db;      // SQLite file of the cookie jar; empty keeps cookies in memory
  std::string extra_ca_pem;   // trusted beside the system store; empty for none
  std::string user_agent;     // sent when the page gives none
  std::string warm_origin;    // "https://host:port" connected to as soon as the session exists; empty for none
};

class HttpBridge : public std::enable_shared_from_this<HttpBridge> {
 public:
  // Fails when the session cannot be set up (an unusable extra CA).
  static Result<std::shared_ptr<HttpBridge>> create(const HttpBridgeOptions& options);
  // A bridge whose session is made later, by prepare() or by the first request sent. Reading
  // the system's certificate store takes tens of milliseconds: it begins here, on a thread of
  // its own, so neither the window nor the page's first requests wait for it.
  static std::shared_ptr<HttpBridge> deferred(HttpBridgeOptions options);
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Answers one `plugin:http|...` invoke; false for a command it does not know.
  bool handle(Invoke& invoke);

  // Makes the session and starts the warm connections, once; fails as create() does.
  Status prepare();
  bool prepared() const { return session_ != nullptr; }

  // Cancels every request and body, as fetch_cancel and fetch_cancel_body would: the
  // document that made them is gone.
  void release_all();

  // Requests and bodies still held (for leak checks).
  size_t open_requests() const { return requests_.size(); }
  size_t open_bodies() const { return bodies_.size(); }

 private:
  struct Request;
  struct Body;
  class HeldAnswer;

  explicit HttpBridge(HttpBridgeOptions options);

  void fetch(Invoke& invoke);
  void send(Invoke& invoke);
  void read_body(Invoke& invoke);
  void cancel(Invoke& invoke);
  void cancel_body(Invoke& invoke);

  void start(uint32_t id, Request& request, std::shared_ptr<Responder> responder);
  static void on_sent(GObject* source, GAsyncResult* result, gpointer data);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);

  HttpBridgeOptions options_;
  // The certificate store, being read or read (a failure stays one).
  std::shared_future<Result<GObjectPtr<GTlsDatabase>>> trust_;
  GObjectPtr<SoupSession> session_;  // null until prepared
  GObjectPtr<GCancellable> warming_{g_cancellable_new()};
  uint32_t next_id_ = 1;
  std::map<uint32_t, std::unique_ptr<Request>> requests_;
  std::map<uint32_t, std::unique_ptr<Body>> bodies_;
  // GET and HEAD requests begun at `fetch`, whose answers wait here for their `fetch_send`.
  // Each holds a connection until then, and the session has kConnectionsPerHost: at most
  // kMaxEarly wait, so the requests the page sends always find one.
  std::map<uint32_t, std::shared_ptr<HeldAnswer>> early_;
};

// The page's request headers that the bridge drops (case ignored).
bool dropped_header(const std::string& name);

}  // namespace lunaro::shell
