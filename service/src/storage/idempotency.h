#pragma once
// Answers kept under a client's Idempotency-Key, per user. An answer is written in the
// transaction that made its request's effect, so the two are stored together or not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace lunaro::idempotency {

// Milliseconds since the Unix epoch, UTC.
using Millis = int64_t;

struct KeptAnswer {
  std::string fingerprint;   // of the request that was answered
  int status = 0;
  std::string content_type;  // empty: the answer had none
  std::string body;
};

// The answer kept under the user's key, made at or after `since`; older ones are
// forgotten even before forget_before() removes them.
std::optional<KeptAnswer> find(Transaction& tx, int64_t user, std::string_view key, Millis since);

// Keeps an answer made at `now`. It may replace one made before `since`; a key still
// kept is never overwritten (StorageError), so a second effect cannot slip in under it.
void keep(WriteTransaction& tx, int64_t user, std::string_view key, const KeptAnswer& answer, Millis now, Millis since);

// A request running under the user's key, on any instance, is marked until `expires`
// under its `holder`. Marks the key for `holder` when no other mark is in force, and
// answers nullopt; otherwise answers the fingerprint of the request that holds it.
std::optional<std::string> hold(WriteTransaction& tx, int64_t user, std::string_view key, std::string_view fingerprint,
                                std::string_view holder, Millis now, Millis expires);
// The fingerprint under which `holder` marks the key; nullopt when it holds no mark.
std::optional<std::string> held(Transaction& tx, int64_t user, std::string_view key, std::string_view holder);
// Removes `holder`'s mark of the key, if it still has it.
void let_go(WriteTransaction& tx, int64_t user, std::string_view key, std::string_view holder);

// Removes the answers made before `before`; answers how many.
int64_t forget_before(WriteTransaction& tx, Millis before);
// Removes the marks expired by `now`: their instances stopped.
void forget_marks(WriteTransaction& tx, Millis now);

}  // namespace lunaro::idempotency
