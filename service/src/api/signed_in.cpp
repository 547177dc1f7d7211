#include "api/signed_in.h"

#include <any>

#include "storage/records.h"

namespace lunaro {

void SignedInCall::commit(WriteTransaction& tx) const {
  if (keys_) return keys_->commit(tx, who.user_id, req, res);  // gives the history a new generation too
  if (changes_history_) records::touch_history(tx, who.user_id);
  tx.commit();
}

http::Endpoint SignedIn::route(SignedInRoute how, Action action) const {
  http::Endpoint e;
  e.body_limit = how.body_limit;
  e.guard = [&authenticate = authenticate_](http::Request& req) { req.context = authenticate(req); };
  e.handler = [how, history = history_, keys = how.takes_idempotency_key ? keys_ : nullptr,
               action = std::move(action)](const http::Request& req, http::Response& res) {
    const auto& who = std::any_cast<const Principal&>(req.context);
    auto key = keys ? keys->claim(who.user_id, req, res) : IdempotencyKeys::Claim();
    if (key.answered()) return;  // the kept answer: nothing written, the generation kept
    try {
      action(SignedInCall(who, req, res, keys.get(), how.changes_history));
    } catch (...) {
      // Committed or rolled back by now; either way the kept list may go.
      if (how.changes_history) history->forget(who.user_id);
      throw;
    }
    if (how.changes_history) history->forget(who.user_id);
  };
  return e;
}

}  // namespace lunaro
