#pragma once
// Idempotency-Key on the signed-in API's unsafe requests (POST, PATCH, DELETE), after
// the IETF httpapi draft "The Idempotency-Key HTTP Header Field". A request that carries
// a key keeps its answer with its effect, in one transaction; a repeat with the same key
// and the same method, path and body is answered the kept answer and changes nothing.
// Answers are kept per user for 72 hours in the database, so a restart forgets none, and
// a request running under a key is marked there, so every instance on the database
// answers a repeat 409 while it runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"
#include "storage/database.h"
#include "util/clock.h"

namespace lunaro {

class IdempotencyKeys {
 public:
  static constexpr std::chrono::hours kKept{72};
  // A request's mark outlives any request; past it, the instance that made it stopped
  // and the key is free again.
  static constexpr std::chrono::minutes kMarkLifetime{5};

  IdempotencyKeys(Database& db, const Clock& clock);

  // Holds a key for the request that runs under it, and lets go when destroyed.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    // Answered already with the kept answer: the request's action must not run.
    bool answered() const { return answered_; }

   private:
    friend class IdempotencyKeys;
    IdempotencyKeys* keys_ = nullptr;  // set while a key is held
    std::pair<int64_t, std::string> slot_;
    bool marked_ = false;  // the database's mark is this claim's
    bool answered_ = false;
  };

  // Before a signed-in request's action. A safe method or a request without the header
  // gets an empty claim and runs as ever. Otherwise this refuses (http::Refusal) 400 for
  // a malformed key, 409 while a request under the key still runs, 422 when the key was
  // used for another request; answers the kept answer (with Idempotent-Replayed: true)
  // for a repeat; or holds the key while the action runs.
  [[nodiscard]] Claim claim(int64_t user, const http::Request& req, http::Response& res);

  // Commits a write of the user's history whose answer is already in `res`, giving the
  // history a new generation (records::touch_history). When the request carries a key,
  // a successful answer is kept in the same transaction first.
  void commit(WriteTransaction& tx, int64_t user, const http::Request& req, const http::Response& res);

  // Removes the answers past kKept and the marks of instances that stopped.
  void forget_expired();

  // The header's key: a Structured Field string ("…") or the bare text, 1 to 255
  // visible ASCII characters; nullopt when malformed.
  static std::optional<std::string> parse_key(std::string_view value);

 private:
  int64_t now() const { return clock_.now().time_since_epoch().count(); }
  int64_t kept_since() const { return now() - std::chrono::milliseconds(kKept).count(); }
  void release(const std::pair<int64_t, std::string>& slot, bool marked);

  Database& db_;
  const Clock& clock_;
  const std::string holder_;  // this instance's name on its marks
  std::mutex mutex_;
  // The keys this instance runs requests under, (user, key) -> fingerprint.
  std::map<std::pair<int64_t, std::string>, std::string> running_;
};

}  // namespace lunaro
