#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/refusal.h"
#include "http/router.h"

namespace lunaro::http {

// Deepest nesting of arrays and objects a body may have; our bodies need four.
inline constexpr int kMaxJsonDepth = 32;

void send_json(Response& res, int status, const nlohmann::json& body);
// A body already written as JSON text.
void send_json_text(Response& res, int status, std::string body);

// 204 with an empty body.
void send_no_content(Response& res);

// A record or other row id as it appears in a path: decimal digits only, 1 to 2^63-1.
std::optional<int64_t> parse_id(std::string_view text);

// Parses a request body as one JSON object no larger than max_bytes; throws a Refusal
// (413 too large; 400 not JSON, nested too deeply or not an object).
nlohmann::json read_json_object(const Request& req, size_t max_bytes = kMaxJsonBody);

}  // namespace lunaro::http
