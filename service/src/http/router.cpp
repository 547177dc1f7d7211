#include "http/router.h"

namespace lunaro::http {

void Router::add(const char* method, const std::string& pattern, Endpoint e) {
  Route r{method, {}, std::nullopt, std::move(e)};
  if (pattern.find_first_of("()[]*+?.\\^$|{}") == std::string::npos) {
    r.literal = pattern;
  } else {
    r.pattern.emplace(pattern);
  }
  routes_.push_back(std::move(r));
}

const Endpoint* Router::find(Request& req) const {
  std::string_view method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (r.pattern ? std::regex_match(req.path, req.matches, *r.pattern) : r.literal == req.path) return &r.endpoint;
  }
  return nullptr;
}

void Router::handle(const Endpoint& e, const Request& req, Response& res) const {
  try {
    e.handler(req, res);
  } catch (...) {
    res = Response{};
    res.status = 500;
    if (exception_handler_) exception_handler_(req, res, std::current_exception());
  }
}

void Router::finish(const Request& req, Response& res) const {
  if (finisher_) finisher_(req, res);
  if (logger_) logger_(req, res);
}

}  // namespace lunaro::http
