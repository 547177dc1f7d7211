// The page's HTTP client: one libsoup session with a persistent cookie jar, requests and
// response bodies kept by id between the page's calls. Main thread only: every command and
// every completion runs on the main context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <libsoup/soup.h>

#include "shell/plugin.h"

namespace lunaro::shell {

struct HttpBridgeOptions {
  std::string cookie_db;      // SQLite file of the cookie jar; empty keeps cookies in memory
  std::string extra_ca_pem;   // trusted beside the system store; empty for none
  std::string user_agent;     // sent when the page gives none
};

class HttpBridge : public std::enable_shared_from_this<HttpBridge> {
 public:
  // Throws std::runtime_error when the session cannot be set up (bad CA, cookie store).
  explicit HttpBridge(const HttpBridgeOptions& options);
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Answers one `plugin:http|...` invoke; false for a command it does not know.
  bool handle(Invoke& invoke);

  // Requests and bodies still held (for leak checks).
  size_t open_requests() const { return requests_.size(); }
  size_t open_bodies() const { return bodies_.size(); }

 private:
  struct Request;
  struct Body;

  void fetch(Invoke& invoke);
  void send(Invoke& invoke);
  void read_body(Invoke& invoke);
  void cancel(Invoke& invoke);
  void cancel_body(Invoke& invoke);

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);

  std::string user_agent_;
  SoupSession* session_ = nullptr;
  uint32_t next_id_ = 1;
  std::map<uint32_t, std::unique_ptr<Request>> requests_;
  std::map<uint32_t, std::unique_ptr<Body>> bodies_;
};

}  // namespace lunaro::shell
