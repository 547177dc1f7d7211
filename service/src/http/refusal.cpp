#include "http/refusal.h"

#include <nlohmann/json.hpp>

#include "util/try_again.h"

namespace lunaro::http {

void answer_refusal(Response& res, const Refusal& refusal) {
  res = Response{};
  res.status = refusal.status;
  res.headers = refusal.headers;
  // Texts may carry what the client sent (an external_id): replaced, never thrown on.
  res.set_content(nlohmann::json{{"error", refusal.text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

Refusal refusal_for_fault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const TryAgainLater&) {
    return Refusal(Wording::unavailable);
  } catch (...) {
    return Refusal(Wording::internal);
  }
}

}  // namespace lunaro::http
