#pragma once
// Why a request is refused. A handler or guard throws a Refusal, and the router answers
// it in one place (answer_refusal): {"error": text} with its status and headers. The
// fixed texts live in kWordings, each once; a text composed from the request ("notes
// must be a text") is given as it is.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"

namespace lunaro::http {

enum class Wording {
  bad_request,
  bad_path,
  not_found,
  body_too_large,
  headers_too_large,
  busy,
  unavailable,
  internal,
  malformed_json,
  nested_too_deeply,
  not_an_object,
  invalid_token,
  sign_in_required,
  session_expired,
  wrong_xsrf,
  invalid_id,
  no_such_record,
  idempotency_key_malformed,
  idempotency_in_progress,
  idempotency_key_reused,
  too_many_nights,
  too_many_sessions,
  too_many_stages,
  no_such_medication,
  medication_in_use,
};

struct WordingRow {
  Wording wording;
  int status;
  std::string_view text;
  std::string_view retry_after;  // seconds, when the client may try again; empty: no header
};

// In the order of Wording.
inline constexpr WordingRow kWordings[] = {
    {Wording::bad_request, 400, "bad request", {}},
    {Wording::bad_path, 400, "bad path", {}},
    {Wording::not_found, 404, "not found", {}},
    {Wording::body_too_large, 413, "body too large", {}},
    {Wording::headers_too_large, 431, "headers too large", {}},
    {Wording::busy, 503, "busy, try again shortly", "2"},
    {Wording::unavailable, 503, "unavailable, try again shortly", "2"},
    {Wording::internal, 500, "internal error", {}},
    {Wording::malformed_json, 400, "malformed JSON", {}},
    {Wording::nested_too_deeply, 400, "JSON nested too deeply", {}},
    {Wording::not_an_object, 400, "body must be a JSON object", {}},
    {Wording::invalid_token, 401, "invalid token", {}},
    {Wording::sign_in_required, 401, "sign-in required", {}},
    {Wording::session_expired, 401, "session expired", {}},
    {Wording::wrong_xsrf, 403, "missing or wrong XSRF token", {}},
    {Wording::invalid_id, 400, "invalid id", {}},
    {Wording::no_such_record, 404, "no such record", {}},
    {Wording::idempotency_key_malformed, 400, "Idempotency-Key must be one string of 1 to 255 visible characters", {}},
    {Wording::idempotency_in_progress, 409, "request with this idempotency key is in progress", {}},
    {Wording::idempotency_key_reused, 422, "idempotency key reused with another request", {}},
    {Wording::too_many_nights, 413, "too many nights", {}},
    {Wording::too_many_sessions, 413, "too many sessions", {}},
    {Wording::too_many_stages, 413, "too many stages", {}},
    {Wording::no_such_medication, 404, "no such medication", {}},
    {Wording::medication_in_use, 409, "medication in use", {}},
};

constexpr const WordingRow& wording_row(Wording w) { return kWordings[static_cast<size_t>(w)]; }

// A row out of place would answer another refusal's text.
constexpr bool wordings_in_order() {
  for (size_t i = 0; i < std::size(kWordings); ++i)
    if (static_cast<size_t>(kWordings[i].wording) != i) return false;
  return true;
}
static_assert(wordings_in_order());

struct Refusal : std::exception {
  int status = 400;
  std::string text;
  Headers headers;  // sent with the answer (Retry-After)

  Refusal(int s, std::string t) : status(s), text(std::move(t)) {}
  explicit Refusal(Wording w) : status(wording_row(w).status), text(wording_row(w).text) {
    if (!wording_row(w).retry_after.empty()) headers.emplace("Retry-After", wording_row(w).retry_after);
  }
  // The same refusal with its text after `prefix` (which row or session it is about).
  Refusal about(std::string_view prefix) const {
    Refusal r = *this;
    r.text.insert(0, prefix);
    return r;
  }

  const char* what() const noexcept override { return text.c_str(); }
};

// The one place a refusal becomes its answer; what `res` held before is dropped.
void answer_refusal(Response& res, const Refusal& refusal);

// What a fault that is no Refusal answers: 503 with Retry-After when it passes by itself
// (util/try_again.h: the database cannot be reached for now), else 500.
Refusal refusal_for_fault(std::exception_ptr fault);

}  // namespace lunaro::http
