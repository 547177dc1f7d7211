#include "api/records_api.h"

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "api/history_cache.h"
#include "api/idempotency.h"
#include "api/record_json.h"
#include "api/session_import.h"
#include "exchange/exchange.h"
#include "night/rules.h"
#include "http/responses.h"
#include "http/server.h"
#include "night/relink.h"
#include "storage/records.h"
#include "util/iso_time.h"

namespace lunaro {
namespace {

using nlohmann::json;
using night::Millis;

using night::kMaxNotes;
constexpr Millis kMaxStampAge = 24 * night::kHour; // a stamp "now" on an older night reads as another night

// A refusal on the way through a handler; becomes {"error": text} with the status.
struct Refusal : std::runtime_error {
  int status;
  Refusal(int s, const std::string& text) : std::runtime_error(text), status(s) {}
};

// The response is already written; stop the handler.
struct Answered {};

[[noreturn]] void refuse(const std::string& text, int status = 400) { throw Refusal(status, text); }

Millis to_millis(TimePoint t) { return t.time_since_epoch().count(); }

Millis read_time(const json& v, const std::string& name) {
  if (!v.is_string()) refuse(name + " must be a time text");
  auto t = parse_iso_time(v.get_ref<const std::string&>());
  if (!t) refuse(name + " is not a valid time");
  return to_millis(*t);
}

// A time field that may be absent or null (both give nothing).
std::optional<Millis> read_optional_time(const json& body, const std::string& name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return read_time(*it, name);
}

std::optional<std::string> read_notes(const json& v, const std::string& name = "notes") {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) refuse(name + " must be a text");
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > kMaxNotes) refuse(name + " is too long");
  return s;
}

bool read_flag(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) refuse(std::string(name) + " must be true or false");
  return it->get<bool>();
}

void check_not_ahead(Millis t, Millis now, const std::string& name) {
  if (auto fault = night::ahead_fault(t, now, name)) refuse(*fault);
}

void check_night(const records::Record& r) {
  std::vector<Millis> wake_ups;
  for (const auto& w : r.wake_events) wake_ups.push_back(w.woke_at);
  if (auto fault = night::order_fault(r.medication_at, r.sleep_at, r.wake_at, wake_ups)) refuse(*fault);
}

class RecordsApi : public std::enable_shared_from_this<RecordsApi> {
 public:
  RecordsApi(Database& db, const Authenticate& authenticate, const Clock& clock,
             std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys)
      : db_(db), authenticate_(authenticate), clock_(clock), history_(std::move(history)), keys_(std::move(keys)) {}

  void mount(http::Router& s) {
    s.Get("/api/me", route([](const Principal& who, const http::Request&, http::Response& res) {
      http::send_json(res, 200, {{"username", who.username}, {"display_name", who.display_name}});
    }));
    s.Get("/api/sleep", route([this](auto& who, auto& req, auto& res) { list(who, req, res); }));
    s.Post("/api/sleep", route([this](auto& who, auto& req, auto& res) { create(who, req, res); }));
    s.Post("/api/sleep/device-sessions",
           route([this](auto& who, auto& req, auto& res) { upload_sessions(who, req, res); }, http::kMaxUploadBody));
    // Another program's export, read by the page: many sessions, all or nothing, and a dry
    // run for the preview (?dry_run=1).
    s.Post("/api/sleep/device-sessions/import",
           route([this](auto& who, auto& req, auto& res) { import_sessions(who, req, res); },
                 session_import::kMaxBody));
    s.Get("/api/sleep/{id}", route([this](auto& who, auto& req, auto& res) { get(who, req, res); }));
    s.Patch("/api/sleep/{id}", route([this](auto& who, auto& req, auto& res) { change(who, req, res); }));
    s.Delete("/api/sleep/{id}", route([this](auto& who, auto& req, auto& res) { remove(who, req, res); }));
    // Any body sent with the sleep and wake actions is read and ignored, unless the
    // request carries an Idempotency-Key: then it may give the tap's own time.
    s.Patch("/api/sleep/{id}/sleep",
            route([this](auto& who, auto& req, auto& res) { stamp(who, req, res, Moment::sleep); }));
    s.Patch("/api/sleep/{id}/wake",
            route([this](auto& who, auto& req, auto& res) { stamp(who, req, res, Moment::wake); }));
    s.Post("/api/sleep/{id}/wakes", route([this](auto& who, auto& req, auto& res) { add_wake(who, req, res); }));
  }

 private:
  enum class Moment { sleep, wake };
  using Action = std::function<void(const Principal&, const http::Request&, http::Response&)>;

  // Authenticates on the headers alone, before any body is read, then runs the action;
  // refusals and storage failures become JSON errors. Each route holds the object, so it
  // lives as long as the router.
  http::Endpoint route(Action action, size_t body_limit = http::kMaxJsonBody) {
    http::Endpoint e;
    e.body_limit = body_limit;
    e.guard = [self = shared_from_this()](http::Request& req, http::Response& res) {
      AuthResult who = self->authenticate_(req);
      if (auto* failure = std::get_if<AuthFailure>(&who)) {
        http::send_error(res, failure->status, failure->error);
        return false;
      }
      req.context = std::get<Principal>(std::move(who));
      return true;
    };
    e.handler = [self = shared_from_this(), action = std::move(action)](const http::Request& req,
                                                                         http::Response& res) {
      const auto& who = std::any_cast<const Principal&>(req.context);
      try {
        auto key = self->keys_->claim(who.user_id, req, res);
        if (key.answered()) return;  // a repeat or a refusal changed nothing
        action(who, req, res);
      } catch (const Answered&) {
      } catch (const Refusal& r) {
        http::send_error(res, r.status, r.what());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "lunaro-service: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        http::send_error(res, 500, "internal error");
      }
      // Committed by now, or nothing was written: either way the kept list may go.
      if (req.method != "GET" && req.method != "HEAD") self->history_->forget(who.user_id);
    };
    return e;
  }

  static int64_t path_id(const http::Request& req) {
    auto id = http::parse_id(req.matches[1]);
    if (!id) refuse("invalid id");
    return *id;
  }

  static json body_of(const http::Request& req, http::Response& res, size_t limit = http::kMaxJsonBody) {
    auto body = http::read_json_object(req, res, limit);
    if (!body) throw Answered{};
    return std::move(*body);
  }

  static records::Record found(Transaction& tx, const Principal& who, int64_t id) {
    auto r = records::find(tx, who.user_id, id);
    if (!r) refuse("no such record", 404);
    return std::move(*r);
  }

  // A changed night may have moved: the sessions are re-linked over where it was
  // (`reach`) and where it is now.
  void store_changed(WriteTransaction& tx, const Principal& who, const records::Record& r, night::Reach reach,
                     const http::Request& req, http::Response& res) {
    check_night(r);
    records::update(tx, r);
    auto after = night::night_reach(tx, who.user_id, r);
    reach.add(after.from, after.to);
    night::relink(tx, who.user_id, reach);
    auto stored = found(tx, who, r.id);
    http::send_json_text(res, 200, record_json(stored));
    keys_->commit(tx, who.user_id, req, res);
  }

  Millis now() const { return to_millis(clock_.now()); }

  // Made once per change of the user's history (plain and gzip) and kept until their
  // next write; an unchanged history answers 304 to its ETag.
  void list(const Principal& who, const http::Request& req, http::Response& res) {
    // The generation and the rows come from one snapshot, so an answer is never kept
    // under a generation other than its rows'.
    std::optional<ReadTransaction> tx(std::in_place, db_);
    int64_t generation = records::history_generation(*tx, who.user_id);
    std::string etag = HistoryCache::etag(who.user_id, generation);
    res.set_header("ETag", etag);
    if (names_etag(req.get_header_value("If-None-Match"), etag)) {
      res.status = 304;
      return;
    }
    auto kept = history_->find(who.user_id, generation);
    if (!kept) {
      std::vector<records::Record> rs = records::list(*tx, who.user_id);
      tx.reset();
      // The figures and the JSON are the dear part of a long history: build them after the
      // database lock is released, so other requests go on meanwhile.
      auto made = std::make_shared<http::EncodedBody>();
      made->plain = records_json(rs);
      made->gzip = http::gzip(made->plain);
      history_->keep(who.user_id, generation, made);
      kept = std::move(made);
    }
    res.status = 200;
    res.encoded = std::move(kept);
    res.replace_header("Content-Type", "application/json");
  }

  // If-None-Match compares weakly: W/"x" and "x" name the same answer.
  static bool names_etag(std::string_view header, std::string_view etag) {
    std::string_view opaque = etag.substr(2);
    return header == "*" || (!header.empty() && header.find(opaque) != std::string_view::npos);
  }

  void get(const Principal& who, const http::Request& req, http::Response& res) {
    int64_t id = path_id(req);
    records::Record r;
    {
      ReadTransaction tx(db_);
      r = found(tx, who, id);
    }
    http::send_json_text(res, 200, record_json(r));
  }

  void create(const Principal& who, const http::Request& req, http::Response& res) {
    json body = body_of(req, res);
    Millis t = now();
    records::Record r;
    auto med = body.find("medication_at");
    if (med == body.end() || med->is_null()) refuse("medication_at is required");
    r.medication_at = read_time(*med, "medication_at");
    r.sleep_at = read_optional_time(body, "sleep_at");
    r.wake_at = read_optional_time(body, "wake_at");
    if (auto n = body.find("notes"); n != body.end()) r.notes = read_notes(*n);
    check_not_ahead(r.medication_at, t, "medication_at");
    if (r.sleep_at) check_not_ahead(*r.sleep_at, t, "sleep_at");
    if (r.wake_at) check_not_ahead(*r.wake_at, t, "wake_at");
    check_night(r);

    WriteTransaction tx(db_);
    // A tap sent again after its key was forgotten (a week offline) is still the same
    // tap: a night with exactly its medication time answers for it.
    if (req.has_header("Idempotency-Key")) {
      if (auto same = records::night_with_medication(tx, who.user_id, r.medication_at)) {
        http::send_json_text(res, 200, record_json(found(tx, who, *same)));
        return keys_->commit(tx, who.user_id, req, res);
      }
    }
    r.id = records::insert(tx, who.user_id, r);
    int64_t id = r.id;
    night::relink(tx, who.user_id, night::night_reach(tx, who.user_id, r));
    auto stored = found(tx, who, id);
    http::send_json_text(res, 201, record_json(stored));
    keys_->commit(tx, who.user_id, req, res);
  }

  void change(const Principal& who, const http::Request& req, http::Response& res) {
    int64_t id = path_id(req);
    json body = body_of(req, res);
    Millis t = now();
    bool clear_sleep = read_flag(body, "clear_sleep_at");
    bool clear_wake = read_flag(body, "clear_wake_at");
    if (clear_sleep && body.contains("sleep_at")) refuse("sleep_at and clear_sleep_at together");
    if (clear_wake && body.contains("wake_at")) refuse("wake_at and clear_wake_at together");

    std::optional<Millis> medication, sleep, wake;
    if (auto it = body.find("medication_at"); it != body.end()) {
      if (it->is_null()) refuse("medication_at cannot be cleared");
      medication = read_time(*it, "medication_at");
      check_not_ahead(*medication, t, "medication_at");
    }
    bool has_sleep = body.contains("sleep_at"), has_wake = body.contains("wake_at");
    if (has_sleep && (sleep = read_optional_time(body, "sleep_at"))) check_not_ahead(*sleep, t, "sleep_at");
    if (has_wake && (wake = read_optional_time(body, "wake_at"))) check_not_ahead(*wake, t, "wake_at");
    std::optional<std::optional<std::string>> notes;
    if (auto it = body.find("notes"); it != body.end()) notes = read_notes(*it);

    WriteTransaction tx(db_);
    auto r = found(tx, who, id);
    auto reach = night::night_reach(tx, who.user_id, r);
    if (medication) r.medication_at = *medication;
    if (has_sleep) r.sleep_at = sleep;  // null clears, as the flag does
    if (has_wake) r.wake_at = wake;
    if (clear_sleep) r.sleep_at.reset();
    if (clear_wake) r.wake_at.reset();
    if (notes) r.notes = *notes;
    store_changed(tx, who, r, reach, req, res);
  }

  void remove(const Principal& who, const http::Request& req, http::Response& res) {
    int64_t id = path_id(req);
    WriteTransaction tx(db_);
    auto reach = night::night_reach(tx, who.user_id, found(tx, who, id));
    records::remove(tx, who.user_id, id);
    night::relink(tx, who.user_id, reach);
    http::send_no_content(res);
    keys_->commit(tx, who.user_id, req, res);
  }

  // Online, the sleep and wake actions carry no time: the service's clock is the
  // witness. A tap made offline arrives later with its own time, `at`, and only under an
  // Idempotency-Key (the outbox's requests); the same rules hold for it. A stamp never
  // lands before the moments it follows, so a device clock running a little ahead of the
  // service cannot make the night contradict itself. "Now" on a night whose medication
  // is more than a day back would give it a latency of days and a wake-up on another
  // date: such a night is completed with times given on the edit screen.
  void stamp(const Principal& who, const http::Request& req, http::Response& res, Moment m) {
    int64_t id = path_id(req);
    Millis t = now();
    if (req.has_header("Idempotency-Key") && !req.body.empty()) {
      json body = body_of(req, res);
      if (auto at = read_optional_time(body, "at")) {
        check_not_ahead(*at, t, "at");
        t = *at;
      }
    }
    WriteTransaction tx(db_);
    auto r = found(tx, who, id);
    if (t - r.medication_at > kMaxStampAge)
      refuse("the night's medication lies more than 24 hours back; give the times instead", 409);
    auto before = night::night_reach(tx, who.user_id, r);
    if (m == Moment::sleep) {
      r.sleep_at = std::max(t, r.medication_at);
    } else {
      Millis at = std::max(t, r.sleep_at.value_or(r.medication_at));
      at = std::max(at, r.medication_at);
      for (const auto& w : r.wake_events) at = std::max(at, w.woke_at);
      r.wake_at = at;
    }
    store_changed(tx, who, r, before, req, res);
  }

  void add_wake(const Principal& who, const http::Request& req, http::Response& res) {
    int64_t id = path_id(req);
    json body = body_of(req, res);
    auto at = body.find("woke_at");
    if (at == body.end() || at->is_null()) refuse("woke_at is required");
    Millis woke = read_time(*at, "woke_at");
    check_not_ahead(woke, now(), "woke_at");
    std::optional<std::string> notes;
    if (auto n = body.find("notes"); n != body.end()) notes = read_notes(*n);

    WriteTransaction tx(db_);
    auto r = found(tx, who, id);
    // As with a night: a wake-up sent again after its key was forgotten, at exactly the time
    // of one the night has, is that wake-up.
    if (req.has_header("Idempotency-Key")) {
      for (const auto& w : r.wake_events) {
        if (w.woke_at != woke) continue;
        http::send_json_text(res, 200, wake_event_json(w));
        return keys_->commit(tx, who.user_id, req, res);
      }
    }
    r.wake_events.push_back({0, woke, notes});
    check_night(r);
    int64_t event = records::add_wake_event(tx, id, woke, notes);
    http::send_json_text(res, 201, wake_event_json({event, woke, notes}));
    keys_->commit(tx, who.user_id, req, res);
  }

  // Every session of the body, read as it streams and checked before anything is written:
  // one bad session refuses the whole request.
  std::vector<records::StoredSession> read_sessions(const http::Request& req, size_t max_body, size_t max) const {
    if (req.body.size() > max_body) refuse("body too large", 413);
    std::vector<records::StoredSession> sessions;
    if (auto fault = exchange::read_upload(req.body, now(), sessions, max)) refuse(fault->text, fault->status);
    return sessions;
  }

  void import_sessions(const Principal& who, const http::Request& req, http::Response& res) {
    bool dry_run = req.has_param("dry_run") && req.get_param_value("dry_run") != "0";
    auto sessions = read_sessions(req, session_import::kMaxBody, session_import::kMaxSessions);
    WriteTransaction tx(db_);
    auto c = session_import::store(tx, who.user_id, sessions);
    http::send_json(res, 200,
                    {{"received", c.received}, {"already", c.already}, {"linked", c.linked}, {"outside", c.outside},
                     {"dry_run", dry_run}});
    if (!dry_run) keys_->commit(tx, who.user_id, req, res);  // a dry run's transaction rolls back when it goes
  }

  void upload_sessions(const Principal& who, const http::Request& req, http::Response& res) {
    auto sessions = read_sessions(req, http::kMaxUploadBody, exchange::kMaxUploadSessions);

    // The same external_id twice in one upload: the last one counts.
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < sessions.size(); ++i) last[sessions[i].external_id] = i;

    int64_t received = static_cast<int64_t>(sessions.size()), upserted = 0, skipped = 0, linked = 0;
    std::vector<int64_t> written;
    night::Reach reach;  // where the sessions were and are now
    WriteTransaction tx(db_);
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (last[sessions[i].external_id] != i) {
        ++skipped;
        continue;
      }
      if (records::upsert_session(tx, who.user_id, sessions[i]) == records::Upsert::unchanged)
        ++skipped;
      else {
        written.push_back(sessions[i].id);
        reach.add(sessions[i].start_at, sessions[i].end_at);
        if (sessions[i].replaced) reach.add(sessions[i].replaced->first, sessions[i].replaced->second);
      }
    }
    night::relink(tx, who.user_id, reach);
    for (int64_t id : written) {
      auto link = records::session_link(tx, id);
      if (link.duplicate_of) {
        ++skipped;  // kept on file, but another writer's copy of the same sleep counts
        continue;
      }
      ++upserted;
      if (link.record_id) ++linked;
    }
    http::send_json(res, 200, {{"received", received}, {"upserted", upserted}, {"skipped", skipped}, {"linked", linked}});
    keys_->commit(tx, who.user_id, req, res);
  }

  Database& db_;
  const Authenticate& authenticate_;
  const Clock& clock_;
  std::shared_ptr<HistoryCache> history_;
  std::shared_ptr<IdempotencyKeys> keys_;
};

}  // namespace

void mount_records_api(http::Router& server, Database& db, const Authenticate& authenticate, const Clock& clock,
                       std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys) {
  std::make_shared<RecordsApi>(db, authenticate, clock, std::move(history), std::move(keys))->mount(server);
}

}  // namespace lunaro
