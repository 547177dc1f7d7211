#include "http/responses.h"

#include <string>

#include "http/refusal.h"

namespace lunaro::http {
namespace {

// True when no array or object in the text nests deeper than `limit`. Scanned before
// parsing, since a body of nothing but brackets would otherwise build millions of values.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

void send_json(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Replace invalid UTF-8 rather than throw: stored text came in as valid JSON anyway.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void send_json_text(Response& res, int status, std::string body) {
  res.status = status;
  res.encoded.reset();
  res.body = std::move(body);  // moved, not copied as set_content() would
  res.replace_header("Content-Type", "application/json");
}

void send_no_content(Response& res) {
  res.status = 204;
  res.body.clear();
}

std::optional<int64_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

nlohmann::json read_json_object(const Request& req, size_t max_bytes) {
  if (req.body.size() > max_bytes) throw Refusal(Wording::body_too_large);
  if (!nesting_within(req.body, kMaxJsonDepth)) throw Refusal(Wording::nested_too_deeply);
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) throw Refusal(Wording::malformed_json);
  if (!body.is_object()) throw Refusal(Wording::not_an_object);
  return body;
}

}  // namespace lunaro::http
