#include "http/responses.h"

#include <string>

namespace lunaro::http {

void send_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", std::string(text)}}.dump(), "application/json");
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Replace invalid UTF-8 rather than throw: stored text came in as valid JSON anyway.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void send_no_content(httplib::Response& res) {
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

std::optional<nlohmann::json> read_json_object(const httplib::Request& req,
                                               httplib::Response& res, size_t max_bytes) {
  if (req.body.size() > max_bytes) {
    send_error(res, 413, "body too large");
    return std::nullopt;
  }
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    send_error(res, 400, "malformed JSON");
    return std::nullopt;
  }
  if (!body.is_object()) {
    send_error(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

}  // namespace lunaro::http
