/*
 * Finds the endpoint for a request and runs its guard and handler, turning what they throw into an
 * answer. Routes are tried in the order added and the first match wins, so a specific pattern must
 * be added before a wider one. The endpoint found goes to admit and handle, which share
 * answer_thrown; finish runs the finisher before the logger.
 */
#include "http/router.h"

namespace lunaro::http {

// p walks the pattern and i the path: "/a/{id}" on "/a/7" captures "7", and both reach their ends.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& captures) {
  size_t kept = captures.size();
  size_t p = 0, i = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*' && p + 1 == pattern.size()) return true;
    if (pattern[p] == '{') {
      size_t close = pattern.find('}', p);
      size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      if (close == std::string_view::npos || end == i) break;
      captures.emplace_back(path.substr(i, end - i));
      p = close + 1;
      i = end;
      continue;
    }
    if (i >= path.size() || path[i] != pattern[p]) break;
    ++p;
    ++i;
  }
  if (p == pattern.size() && i == path.size()) return true;
  // Drops segments captured before the mismatch and keeps the caller's earlier entries.
  captures.resize(kept);
  return false;
}

void Router::add(const char* method, const std::string& pattern, Endpoint e) {
  routes_.push_back(Route{method, pattern, std::move(e)});
}

const Endpoint* Router::find(Request& req) const {
  std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    req.matches.assign(1, req.path);
    // The pointer leads into routes_, so adding a route afterwards can leave it dangling.
    if (match_path(r.pattern, req.path, req.matches)) return &r.endpoint;
  }
  req.matches.clear();
  return nullptr;
}

// Inside a catch block: the refusal thrown, or the fault handler's for anything else.
void Router::answer_thrown(const Request& req, Response& res) const {
  try {
    throw;
  } catch (const Refusal& r) {
    answer_refusal(res, r);
  } catch (...) {
    answer_refusal(res, fault_handler_ ? fault_handler_(req, std::current_exception())
                                      : refusal_for_fault(std::current_exception()));
  }
}

bool Router::admit(const Endpoint& e, Request& req, Response& res) const {
  if (!e.guard) return true;
  try {
    e.guard(req);
    return true;
  } catch (...) {
    answer_thrown(req, res);
    return false;
  }
}

void Router::handle(const Endpoint& e, const Request& req, Response& res) const {
  try {
    e.handler(req, res);
  } catch (...) {
    answer_thrown(req, res);
  }
}

void Router::finish(const Request& req, Response& res) const {
  if (finisher_) finisher_(req, res);
  if (logger_) logger_(req, res);
}

}  // namespace lunaro::http
