#pragma once
// Which handler answers a request: routes by method and path pattern, in the order
// they were added. A pattern is a literal path, where `{name}` stands for one non-empty
// segment (no '/') and a final `*` for any rest; matching is a loop over the pattern's
// pieces, so no path, however long, costs more than a scan of it. A route may carry a guard that runs on the headers alone, before
// the body is read, so an unauthenticated client cannot make us read its body.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"

namespace lunaro::http {

// Body limits. Routes that answer anyone (sign-in forms, token and device endpoints)
// take only small bodies.
inline constexpr size_t kMaxJsonBody = 64 * 1024;
inline constexpr size_t kMaxUploadBody = 8 * 1024 * 1024;
inline constexpr size_t kMaxFormBody = 16 * 1024;

using Handler = std::function<void(const Request&, Response&)>;
// Runs before the body is read. Answers `res` and returns false to refuse the request.
using Guard = std::function<bool(Request&, Response&)>;

// Which workers run a handler: reads, writes and password checks each have their own,
// so neither many readers nor a password guesser delays a write.
enum class Lane { read, write, password };

struct Endpoint {
  Handler handler{};
  Guard guard{};
  size_t body_limit = kMaxJsonBody;
  std::optional<Lane> lane{};  // unset: read for GET and HEAD, write otherwise
};

class Router {
 public:
  void Get(const std::string& pattern, Endpoint e) { add("GET", pattern, std::move(e)); }
  void Post(const std::string& pattern, Endpoint e) { add("POST", pattern, std::move(e)); }
  void Patch(const std::string& pattern, Endpoint e) { add("PATCH", pattern, std::move(e)); }
  void Put(const std::string& pattern, Endpoint e) { add("PUT", pattern, std::move(e)); }
  void Delete(const std::string& pattern, Endpoint e) { add("DELETE", pattern, std::move(e)); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F, const Request&, Response&>>>
  void Get(const std::string& pattern, F f) { add("GET", pattern, Endpoint{Handler(std::move(f))}); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F, const Request&, Response&>>>
  void Post(const std::string& pattern, F f) { add("POST", pattern, Endpoint{Handler(std::move(f))}); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F, const Request&, Response&>>>
  void Patch(const std::string& pattern, F f) { add("PATCH", pattern, Endpoint{Handler(std::move(f))}); }
  template <class F, class = std::enable_if_t<std::is_invocable_v<F, const Request&, Response&>>>
  void Delete(const std::string& pattern, F f) { add("DELETE", pattern, Endpoint{Handler(std::move(f))}); }

  // The route for the request (HEAD finds GET's), with req.matches filled; null: none.
  const Endpoint* find(Request& req) const;

  // Called for every answer on its way out, also for refusals and 404s.
  void set_logger(std::function<void(const Request&, const Response&)> f) { logger_ = std::move(f); }
  // Last touches on every answer before it is logged and sent (shared headers).
  void set_finisher(std::function<void(const Request&, Response&)> f) { finisher_ = std::move(f); }
  // Answers a handler that threw; the default answers 500 with an empty body.
  void set_exception_handler(std::function<void(const Request&, Response&, std::exception_ptr)> f) {
    exception_handler_ = std::move(f);
  }

  // Runs the guard; one that throws is answered as a handler that threw, and refuses.
  bool guard(const Endpoint& e, Request& req, Response& res) const;
  // Runs the handler (or the exception handler), then the finisher.
  void handle(const Endpoint& e, const Request& req, Response& res) const;
  // The finisher and the logger, for every answer.
  void finish(const Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Endpoint endpoint;
  };
  void add(const char* method, const std::string& pattern, Endpoint e);
  void answer_exception(const Request& req, Response& res) const;

  std::vector<Route> routes_;
  std::function<void(const Request&, const Response&)> logger_;
  std::function<void(const Request&, Response&)> finisher_;
  std::function<void(const Request&, Response&, std::exception_ptr)> exception_handler_;
};

// True when `path` matches `pattern` (see Router); the segments `{name}` stood for are
// appended to `captures` in order. Exposed for tests.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& captures);

}  // namespace lunaro::http
