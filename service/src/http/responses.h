#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lunaro::http {

// Body limits. The server's own payload limit must be at least kMaxUploadBody.
inline constexpr size_t kMaxJsonBody = 64 * 1024;
inline constexpr size_t kMaxUploadBody = 8 * 1024 * 1024;
// Deepest nesting of arrays and objects a body may have; our bodies need four.
inline constexpr int kMaxJsonDepth = 32;

// Answers {"error": text} with the status. Texts are short English phrases.
void send_error(httplib::Response& res, int status, std::string_view text);

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
// A body already written as JSON text.
void send_json_text(httplib::Response& res, int status, std::string body);

// 204 with an empty body.
void send_no_content(httplib::Response& res);

// A record or other row id as it appears in a path: decimal digits only, 1 to 2^63-1.
std::optional<int64_t> parse_id(std::string_view text);

// Parses a request body as one JSON object no larger than max_bytes. On failure it has
// already answered the client (413 too large; 400 not JSON, nested too deeply or not an
// object) and answers nothing.
std::optional<nlohmann::json> read_json_object(const httplib::Request& req,
                                               httplib::Response& res,
                                               size_t max_bytes = kMaxJsonBody);

}  // namespace lunaro::http
