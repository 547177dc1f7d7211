#pragma once
// Which handler answers a request: routes by method and path pattern, in the order
// they were added. A pattern is a literal path, where `{name}` stands for one non-empty
// segment (no '/') and a final `*` for any rest; matching is a loop over the pattern's
// pieces, so no path, however long, costs more than a scan of it. A route may carry a
// guard that runs on the headers alone, before the body is read, so an unauthenticated
// client cannot make us read its body. A guard or handler refuses by throwing
// http::Refusal; the router answers it, and answers 500 for anything else thrown.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/refusal.h"

namespace lunaro::http {

// Body limits. Routes that answer anyone (sign-in forms, token and device endpoints)
// take only small bodies.
inline constexpr size_t kMaxJsonBody = 64 * 1024;
inline constexpr size_t kMaxUploadBody = 8 * 1024 * 1024;
inline constexpr size_t kMaxFormBody = 16 * 1024;

using Handler = std::function<void(const Request&, Response&)>;
// Runs before the body is read; may note what it learnt in req.context.
using Guard = std::function<void(Request&)>;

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
  // Told of whatever a guard or handler threw other than a Refusal, and answers the
  // refusal to send for it; unset, refusal_for_fault's (a 500 that names nothing of the
  // fault, or a 503 for one that passes by itself).
  void set_fault_handler(std::function<Refusal(const Request&, std::exception_ptr)> f) { fault_handler_ = std::move(f); }

  // Runs the route's guard, if any; false when it refused, with the refusal in `res`.
  bool admit(const Endpoint& e, Request& req, Response& res) const;
  // Runs the handler; a refusal or fault it threw becomes the answer.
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
  void answer_thrown(const Request& req, Response& res) const;

  std::vector<Route> routes_;
  std::function<void(const Request&, const Response&)> logger_;
  std::function<void(const Request&, Response&)> finisher_;
  std::function<Refusal(const Request&, std::exception_ptr)> fault_handler_;
};

// True when `path` matches `pattern` (see Router); the segments `{name}` stood for are
// appended to `captures` in order. Exposed for tests.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& captures);

}  // namespace lunaro::http
