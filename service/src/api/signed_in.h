#pragma once
// How every signed-in API route is mounted. Who asks is known from the headers alone,
// before any body is read; a route that takes Idempotency-Key answers a repeat without
// running its action; a route that changes the history gives it a new generation as its
// write commits (records::touch_history), so the user's kept list and its ETag go.

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>

#include "api/history_cache.h"
#include "api/idempotency.h"
#include "http/router.h"
#include "identity/principal.h"
#include "storage/database.h"

namespace lunaro {

// What a signed-in route declares.
struct SignedInRoute {
  // Writes the user's rows: once the action has run, however it ended, the kept list goes.
  bool changes_history = false;
  // Takes Idempotency-Key (api/idempotency.h); the action commits through SignedInCall.
  bool takes_idempotency_key = false;
  size_t body_limit = http::kMaxJsonBody;
};

// A signed-in request on its way through its route's action.
class SignedInCall {
 public:
  const Principal& who;
  const http::Request& req;
  http::Response& res;

  // Commits the action's write; under a claimed Idempotency-Key, the answer now in `res`
  // is kept in the same transaction.
  void commit(WriteTransaction& tx) const;

  // For `const auto& [who, req, res] = call.parts();`
  std::tuple<const Principal&, const http::Request&, http::Response&> parts() const { return {who, req, res}; }

 private:
  friend class SignedIn;
  SignedInCall(const Principal& w, const http::Request& q, http::Response& s, IdempotencyKeys* keys,
               bool changes_history)
      : who(w), req(q), res(s), keys_(keys), changes_history_(changes_history) {}
  IdempotencyKeys* keys_;  // null: the route takes no key
  bool changes_history_;
};

class SignedIn {
 public:
  using Action = std::function<void(const SignedInCall&)>;

  // REQUIRES: authenticate outlives every route made.
  SignedIn(const Authenticate& authenticate, std::shared_ptr<HistoryCache> history,
           std::shared_ptr<IdempotencyKeys> keys)
      : authenticate_(authenticate), history_(std::move(history)), keys_(std::move(keys)) {}

  // The endpoint for one route. The action throws http::Refusal to refuse.
  http::Endpoint route(SignedInRoute how, Action action) const;

 private:
  const Authenticate& authenticate_;
  std::shared_ptr<HistoryCache> history_;
  std::shared_ptr<IdempotencyKeys> keys_;
};

}  // namespace lunaro
