#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/router.h"

namespace lunaro::http {

// Deepest nesting of arrays and objects a body may have; our bodies need four.
inline constexpr int kMaxJsonDepth = 32;

// Answers {"error": text} with the status. Texts are short English phrases.
void send_error(Response& res, int status, std::string_view text);

void send_json(Response& res, int status, const nlohmann::json& body);
// A body already written as JSON text.
void send_json_text(Response& res, int status, std::string body);

// 204 with an empty body.
void send_no_content(Response& res);

// A record or other row id as it appears in a path: decimal digits only, 1 to 2^63-1.
std::optional<int64_t> parse_id(std::string_view text);

// Parses a request body as one JSON object no larger than max_bytes. On failure it has
// already answered the client (413 too large; 400 not JSON, nested too deeply or not an
// object) and answers nothing.
std::optional<nlohmann::json> read_json_object(const Request& req,
                                               Response& res,
                                               size_t max_bytes = kMaxJsonBody);

}  // namespace lunaro::http
