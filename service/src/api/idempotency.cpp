#include "api/idempotency.h"

#include <cstdio>
#include <stdexcept>

#include "http/refusal.h"
#include "identity/crypto.h"
#include "storage/idempotency.h"
#include "storage/records.h"

namespace lunaro {
namespace {

constexpr size_t kMaxKey = 255;
constexpr char kHeader[] = "Idempotency-Key";

bool unsafe(const http::Request& req) { return req.method != "GET" && req.method != "HEAD"; }

// Same method, path with query, and body: the same request. The body goes in as its own
// digest, so an upload is not copied to be hashed.
std::string fingerprint(const http::Request& req) {
  return identity::sha256_hex(req.method + " " + req.target + " " + identity::sha256_hex(req.body));
}

}  // namespace

IdempotencyKeys::IdempotencyKeys(Database& db, const Clock& clock)
    : db_(db), clock_(clock), holder_(identity::random_token()) {}

IdempotencyKeys::Claim::Claim(Claim&& other) noexcept
    : keys_(std::exchange(other.keys_, nullptr)),
      slot_(std::move(other.slot_)),
      marked_(other.marked_),
      answered_(other.answered_) {}

IdempotencyKeys::Claim::~Claim() {
  if (keys_) keys_->release(slot_, marked_);
}

void IdempotencyKeys::release(const std::pair<int64_t, std::string>& slot, bool marked) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(slot);
  }
  if (!marked) return;
  try {
    WriteTransaction tx(db_);
    idempotency::let_go(tx, slot.first, slot.second, holder_);
    tx.commit();
  } catch (const std::exception& e) {
    // The mark expires on its own; until then a repeat on another instance answers 409.
    std::fprintf(stderr, "lunaro-service: an idempotency key stays marked for a while: %s\n", e.what());
  }
}

std::optional<std::string> IdempotencyKeys::parse_key(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string key;
  if (!v.empty() && v.front() == '"') {
    if (v.size() < 2 || v.back() != '"') return std::nullopt;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c < 0x20 || c > 0x7e || c == '"') return std::nullopt;
      if (c == '\\') {
        if (++i == v.size() || (v[i] != '"' && v[i] != '\\')) return std::nullopt;
        c = v[i];
      }
      key += c;
    }
  } else {
    for (char c : v) {
      if (c <= 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
    }
    key = v;
  }
  if (key.empty() || key.size() > kMaxKey) return std::nullopt;
  return key;
}

IdempotencyKeys::Claim IdempotencyKeys::claim(int64_t user, const http::Request& req, http::Response& res) {
  Claim c;
  if (!unsafe(req) || !req.has_header(kHeader)) return c;
  auto key = req.get_header_value_count(kHeader) == 1 ? parse_key(req.get_header_value(kHeader)) : std::nullopt;
  if (!key) throw http::Refusal(http::Wording::idempotency_key_malformed);
  std::string print = fingerprint(req);
  std::pair<int64_t, std::string> slot{user, std::move(*key)};
  auto refuse = [&](const std::string& running) {
    return http::Refusal(running == print ? http::Wording::idempotency_in_progress
                                          : http::Wording::idempotency_key_reused);
  };
  {
    // A repeat on this instance is answered without waiting for the database's writer.
    std::lock_guard lock(mutex_);
    auto [it, fresh] = running_.try_emplace(slot, print);
    if (!fresh) throw refuse(it->second);
  }
  c.keys_ = this;
  c.slot_ = slot;
  {
    // Committed at once, so that other instances see the mark while this request runs.
    WriteTransaction tx(db_);
    auto running = idempotency::hold(tx, user, slot.second, print, holder_, now(),
                                     now() + std::chrono::milliseconds(kMarkLifetime).count());
    tx.commit();
    if (running) throw refuse(*running);  // the claim lets go as it goes
    c.marked_ = true;
  }
  // Held from here on: a request under the key that has finished has committed, so
  // what it kept is visible to this read.
  std::optional<idempotency::KeptAnswer> kept;
  {
    ReadTransaction tx(db_);
    kept = idempotency::find(tx, user, c.slot_.second, kept_since());
  }
  if (!kept) return c;
  if (kept->fingerprint != print) throw http::Refusal(http::Wording::idempotency_key_reused);
  c.answered_ = true;
  res.status = kept->status;
  res.encoded.reset();
  res.body = std::move(kept->body);
  if (!kept->content_type.empty()) res.replace_header("Content-Type", kept->content_type);
  res.replace_header("Idempotent-Replayed", "true");
  return c;
}

void IdempotencyKeys::commit(WriteTransaction& tx, int64_t user, const http::Request& req, const http::Response& res) {
  records::touch_history(tx, user);
  if (unsafe(req) && req.has_header(kHeader) && res.status >= 200 && res.status < 300) {
    idempotency::KeptAnswer answer;
    std::pair<int64_t, std::string> slot{user, parse_key(req.get_header_value(kHeader)).value_or("")};
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find(slot);
      // Only a route that claimed the key may keep an answer under it.
      if (it == running_.end()) throw std::logic_error("an answer kept under a key that was not claimed");
      answer.fingerprint = it->second;
    }
    // A claim whose mark expired and went to another instance keeps nothing, and its
    // effect is undone.
    if (!idempotency::held(tx, user, slot.second, holder_))
      throw StorageError("the idempotency key's mark expired while its request ran");
    answer.status = res.status;
    answer.content_type = res.get_header_value("Content-Type");
    answer.body = res.body;
    idempotency::keep(tx, user, slot.second, answer, now(), kept_since());
  }
  tx.commit();
}

void IdempotencyKeys::forget_expired() {
  WriteTransaction tx(db_);
  idempotency::forget_before(tx, kept_since());
  idempotency::forget_marks(tx, now());
  tx.commit();
}

}  // namespace lunaro
