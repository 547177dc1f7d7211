#include "api/records_api.h"

#include <map>
#include <optional>
#include <stdexcept>

#include "api/history_cache.h"
#include "api/idempotency.h"
#include "api/record_json.h"
#include "api/session_import.h"
#include "api/signed_in.h"
#include "exchange/diary.h"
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
// What this service offers beyond the records, so that an interface shows those parts only
// where they are served.
const json kFeatures = json::array({"diary"});
constexpr Millis kMaxStampAge = 24 * night::kHour; // a stamp "now" on an older night reads as another night

[[noreturn]] void refuse(std::string text, int status = 400) { throw http::Refusal(status, std::move(text)); }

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
  if (auto fault = night::diary_fault(r.medication_at, r.sleep_at, r.wake_at, r.diary)) refuse(*fault);
}

// A night names only the user's own medications.
void check_medication(Transaction& tx, int64_t user, const records::Diary& d) {
  if (d.medication_id && !records::find_medication(tx, user, *d.medication_id))
    refuse("medication_id names no medication of yours");
}

class RecordsApi : public std::enable_shared_from_this<RecordsApi> {
 public:
  RecordsApi(Database& db, const Clock& clock, std::shared_ptr<HistoryCache> history)
      : db_(db), clock_(clock), history_(std::move(history)) {}

  // Each route holds the object, so it lives as long as the router.
  void mount(http::Router& s, const SignedIn& signed_in) {
    const SignedInRoute reads, writes{.changes_history = true, .takes_idempotency_key = true};
    auto on = [&](SignedInRoute how, void (RecordsApi::*handler)(const SignedInCall&)) {
      return signed_in.route(how, [self = shared_from_this(), handler](const SignedInCall& c) { (*self.*handler)(c); });
    };
    s.Get("/api/me", signed_in.route(reads, [](const SignedInCall& c) {
      http::send_json(c.res, 200,
                      {{"username", c.who.username}, {"display_name", c.who.display_name}, {"features", kFeatures}});
    }));
    s.Get("/api/sleep", on(reads, &RecordsApi::list));
    s.Post("/api/sleep", on(writes, &RecordsApi::create));
    auto upload = writes;
    upload.body_limit = http::kMaxUploadBody;
    s.Post("/api/sleep/device-sessions", on(upload, &RecordsApi::upload_sessions));
    // Another program's export, read by the page: many sessions, all or nothing, and a dry
    // run for the preview (?dry_run=1).
    auto file = writes;
    file.body_limit = session_import::kMaxBody;
    s.Post("/api/sleep/device-sessions/import", on(file, &RecordsApi::import_sessions));
    s.Get("/api/sleep/{id}", on(reads, &RecordsApi::get));
    s.Patch("/api/sleep/{id}", on(writes, &RecordsApi::change));
    s.Delete("/api/sleep/{id}", on(writes, &RecordsApi::remove));
    // Any body sent with the sleep and wake actions is read and ignored, unless the
    // request carries an Idempotency-Key: then it may give the tap's own time.
    s.Patch("/api/sleep/{id}/sleep", on(writes, &RecordsApi::stamp_sleep));
    s.Patch("/api/sleep/{id}/wake", on(writes, &RecordsApi::stamp_wake));
    s.Post("/api/sleep/{id}/wakes", on(writes, &RecordsApi::add_wake));
  }

 private:
  enum class Moment { sleep, wake };

  static int64_t path_id(const http::Request& req) {
    auto id = http::parse_id(req.matches[1]);
    if (!id) throw http::Refusal(http::Wording::invalid_id);
    return *id;
  }

  static records::Record found(Transaction& tx, const Principal& who, int64_t id) {
    auto r = records::find(tx, who.user_id, id);
    if (!r) throw http::Refusal(http::Wording::no_such_record);
    return std::move(*r);
  }

  // A changed night may have moved: the sessions are re-linked over where it was
  // (`reach`) and where it is now.
  void store_changed(WriteTransaction& tx, const SignedInCall& c, const records::Record& r, night::Reach reach) {
    check_night(r);
    records::update(tx, r);
    auto after = night::night_reach(tx, c.who.user_id, r);
    reach.add(after.from, after.to);
    night::relink(tx, c.who.user_id, reach);
    auto stored = found(tx, c.who, r.id);
    http::send_json_text(c.res, 200, record_json(stored));
    c.commit(tx);
  }

  Millis now() const { return to_millis(clock_.now()); }

  // Made once per change of the user's history (plain and gzip) and kept until their
  // next write; an unchanged history answers 304 to its ETag.
  void list(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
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

  void get(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
    int64_t id = path_id(req);
    records::Record r;
    {
      ReadTransaction tx(db_);
      r = found(tx, who, id);
    }
    http::send_json_text(res, 200, record_json(r));
  }

  void create(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
    json body = http::read_json_object(req);
    Millis t = now();
    records::Record r;
    auto med = body.find("medication_at");
    if (med == body.end() || med->is_null()) refuse("medication_at is required");
    r.medication_at = read_time(*med, "medication_at");
    r.sleep_at = read_optional_time(body, "sleep_at");
    r.wake_at = read_optional_time(body, "wake_at");
    if (auto n = body.find("notes"); n != body.end()) r.notes = read_notes(*n);
    bool names_medication = exchange::read_diary(body, r.diary, t);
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
        return c.commit(tx);
      }
    }
    if (names_medication) check_medication(tx, who.user_id, r.diary);
    r.id = records::insert(tx, who.user_id, r);
    int64_t id = r.id;
    night::relink(tx, who.user_id, night::night_reach(tx, who.user_id, r));
    auto stored = found(tx, who, id);
    http::send_json_text(res, 201, record_json(stored));
    c.commit(tx);
  }

  void change(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
    int64_t id = path_id(req);
    json body = http::read_json_object(req);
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
    records::Diary checked;  // every diary member is checked before the write begins
    bool names_medication = exchange::read_diary(body, checked, t);

    WriteTransaction tx(db_);
    auto r = found(tx, who, id);
    auto reach = night::night_reach(tx, who.user_id, r);
    if (medication) r.medication_at = *medication;
    if (has_sleep) r.sleep_at = sleep;  // null clears, as the flag does
    if (has_wake) r.wake_at = wake;
    if (clear_sleep) r.sleep_at.reset();
    if (clear_wake) r.wake_at.reset();
    if (notes) r.notes = *notes;
    exchange::read_diary(body, r.diary, t);
    if (names_medication) check_medication(tx, who.user_id, r.diary);
    store_changed(tx, c, r, reach);
  }

  void remove(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
    int64_t id = path_id(req);
    WriteTransaction tx(db_);
    auto reach = night::night_reach(tx, who.user_id, found(tx, who, id));
    records::remove(tx, who.user_id, id);
    night::relink(tx, who.user_id, reach);
    http::send_no_content(res);
    c.commit(tx);
  }

  // Online, the sleep and wake actions carry no time: the service's clock is the
  // witness. A tap made offline arrives later with its own time, `at`, and only under an
  // Idempotency-Key (the outbox's requests); the same rules hold for it. A stamp never
  // lands before the moments it follows, so a device clock running a little ahead of the
  // service cannot make the night contradict itself. "Now" on a night whose medication
  // is more than a day back would give it a latency of days and a wake-up on another
  // date: such a night is completed with times given on the edit screen.
  void stamp_sleep(const SignedInCall& c) { stamp(c, Moment::sleep); }
  void stamp_wake(const SignedInCall& c) { stamp(c, Moment::wake); }
  void stamp(const SignedInCall& c, Moment m) {
    const auto& [who, req, res] = c.parts();
    int64_t id = path_id(req);
    Millis t = now();
    if (req.has_header("Idempotency-Key") && !req.body.empty()) {
      json body = http::read_json_object(req);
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
    store_changed(tx, c, r, before);
  }

  void add_wake(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
    int64_t id = path_id(req);
    json body = http::read_json_object(req);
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
        return c.commit(tx);
      }
    }
    r.wake_events.push_back({0, woke, notes});
    check_night(r);
    int64_t event = records::add_wake_event(tx, id, woke, notes);
    http::send_json_text(res, 201, wake_event_json({event, woke, notes}));
    c.commit(tx);
  }

  // Every session of the body, read as it streams and checked before anything is written:
  // one bad session refuses the whole request.
  std::vector<records::StoredSession> read_sessions(const http::Request& req, size_t max_body, size_t max) const {
    if (req.body.size() > max_body) throw http::Refusal(http::Wording::body_too_large);
    std::vector<records::StoredSession> sessions;
    if (auto fault = exchange::read_upload(req.body, now(), sessions, max)) throw *fault;
    return sessions;
  }

  void import_sessions(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
    bool dry_run = req.has_param("dry_run") && req.get_param_value("dry_run") != "0";
    auto sessions = read_sessions(req, session_import::kMaxBody, session_import::kMaxSessions);
    WriteTransaction tx(db_);
    auto n = session_import::store(tx, who.user_id, sessions);
    http::send_json(res, 200,
                    {{"received", n.received}, {"already", n.already}, {"linked", n.linked}, {"outside", n.outside},
                     {"dry_run", dry_run}});
    if (!dry_run) c.commit(tx);  // a dry run's transaction rolls back when it goes
  }

  void upload_sessions(const SignedInCall& c) {
    const auto& [who, req, res] = c.parts();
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
    c.commit(tx);
  }

  Database& db_;
  const Clock& clock_;
  std::shared_ptr<HistoryCache> history_;
};

}  // namespace

void mount_records_api(http::Router& server, Database& db, const Authenticate& authenticate, const Clock& clock,
                       std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys) {
  SignedIn signed_in(authenticate, history, std::move(keys));
  std::make_shared<RecordsApi>(db, clock, std::move(history))->mount(server, signed_in);
}

}  // namespace lunaro
