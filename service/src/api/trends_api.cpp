/*
 * Answers the statistics, export and import requests of one signed-in user. Statistics reads the
 * asked period and the equally long one before it in one read transaction, turns each record into
 * figures, and builds the night list, the weeks and the summaries from that one vector. Export
 * writes the whole history as CSV or JSON. Import runs the other way: parsed rows gather in an
 * ImportArea, are staged in small committed batches, and reach the history in one last transaction
 * that also relinks the sessions.
 */
#include "api/trends_api.h"

#include <cmath>
#include <cstdio>

#include "api/signed_in.h"
#include "exchange/diary.h"
#include "exchange/exchange.h"
#include "http/responses.h"
#include "night/relink.h"
#include "stats/stats.h"
#include "storage/records.h"

namespace lunaro {
namespace {

using nlohmann::json;
using night::Millis;

constexpr int64_t kDayMs = 86'400'000;
// Compared with to - from + 1, as both end days count. The read spans about twice this, because
// the period before is fetched too.
constexpr int64_t kMaxPeriodDays = 3'660;         // ten years and a little

// The `tz` query parameter, UTC when absent.
stats::Zone zone_of(const http::Request& req) {
  if (!req.has_param("tz")) return stats::Zone::utc();
  auto zone = stats::Zone::parse(req.get_param_value("tz"));
  if (!zone) throw http::Refusal(400, "tz must be an IANA time zone name or an offset such as +08:00");
  return *zone;
}

// Keeps one decimal, so 7.46 becomes 7.5; a missing figure is answered as null, not as 0.
json rounded(const std::optional<double>& v) {
  if (!v) return nullptr;
  return std::round(*v * 10) / 10;
}

json summary_json(const stats::Summary& s, bool clock) {
  // Clock figures are summarised noon to noon; answer them as minutes after midnight again.
  auto as_clock = [&](const std::optional<double>& v) -> std::optional<double> {
    if (!v || !clock) return v;
    // On the noon-to-noon scale times after midnight run past 1440: 1470 folds back to 30, which
    // is 00:30, while 1380 stays 23:00.
    return std::fmod(*v, 24 * 60);
  };
  json j{{"nights", s.nights}, {"mean", rounded(as_clock(s.mean))}, {"median", rounded(as_clock(s.median))}};
  // The spread is a length of time, not a time of day, so it is not folded.
  if (clock) j["spread"] = rounded(s.spread);
  return j;
}

// Callers pass the raw figures, before folding and rounding. Clock means of 1430 and then 1450
// differ by 20 minutes; folded first, they would give 10 - 1430 = -1420. Rounding comes last, so
// the change can be a tenth off the difference of the two figures shown.
json change_json(const std::optional<double>& now, const std::optional<double>& before) {
  if (!now || !before) return nullptr;
  return rounded(*now - *before);
}

template <typename T>
json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

void stats_answer(Database& db, const SignedInCall& c) {
  const auto& [who, req, res] = c.parts();
  auto zone = zone_of(req);
  auto from = stats::parse_day(req.get_param_value("from"));
  auto to = stats::parse_day(req.get_param_value("to"));
  if (!from || !to) throw http::Refusal(400, "from and to must be dates as YYYY-MM-DD");
  if (*to < *from) throw http::Refusal(400, "to is before from");
  if (*to - *from + 1 > kMaxPeriodDays) throw http::Refusal(400, "the period is too long");
  // Both ends are included: from day 100 to day 106 is 7 days, and the period before runs from day
  // 93 to day 99.
  int64_t length = *to - *from + 1;
  int64_t prev_first = *from - length;

  // A night's pill lies between noon of its date and noon the day after, in a zone at most
  // 18 hours off UTC.
  std::vector<records::Record> rs;
  std::vector<records::Medication> medications;
  std::optional<records::TaperPlan> plan;
  {
    // Records, medications and plan are read in one transaction, which ends with this block,
    // before the figures are worked out.
    ReadTransaction tx(db);
    // At 18 hours ahead of UTC, noon of day D falls at 18:00 UTC on D - 1, hence one day of margin
    // in front. At 18 hours behind, noon of D + 1 falls at 06:00 UTC on D + 2, so the bound at D +
    // 3 still covers it. The surplus nights are dropped by day further down.
    rs = records::list_between(tx, who.user_id, (prev_first - 1) * kDayMs, (*to + 3) * kDayMs);
    medications = records::medications(tx, who.user_id);
    plan = records::taper_plan(tx, who.user_id);
  }
  std::vector<stats::NightFigures> figures;
  figures.reserve(rs.size());
  // Entry i of figures belongs to rs[i], and the night loop below relies on that; filtering or
  // sorting one without the other would mix up nights.
  for (const auto& r : rs) figures.push_back(stats::night_figures(r, zone));
  auto steps = plan ? stats::resolve(*plan) : std::vector<stats::PlanStep>();
  stats::plan_nights(figures, steps);
  stats::mark_rebounds(figures, steps);
  // Answers null both for a night without a medication and for an id that is not in the user's
  // list.
  auto medication = [&](const std::optional<int64_t>& id) -> json {
    for (const auto& m : medications)
      if (id && m.id == *id) return exchange::medication_value_json(m);
    return nullptr;
  };
  auto dose = [](const std::optional<int64_t>& t) { return t ? exchange::thousandths_number(*t) : json(nullptr); };

  // Oldest first, as charts and the diary read them; with the times and notes the diary shows.
  json nights = json::array();
  // Walks backwards because the records come newest first. The test lowers i before the body uses
  // it, so an unsigned index stops cleanly at 0 and an empty list is never entered.
  for (size_t i = figures.size(); i-- > 0;) {
    const auto& n = figures[i];
    const auto& r = rs[i];
    // Nights of the period before, and those caught by the read margin, serve the summaries but
    // are not listed.
    if (n.day < *from || n.day > *to) continue;
    auto time = [&](const std::optional<Millis>& t) { return t ? json(zone.format(*t)) : json(nullptr); };
    json night{{"id", n.id},
                      {"date", stats::format_day(n.day)},
                      {"medication_at", zone.format(n.medication_at)},
                      {"sleep_at", time(n.sleep_at)},
                      {"wake_at", time(r.wake_at ? r.wake_at : n.device_end_at)},
                      {"notes", value_or_null(r.notes)},
                      {"medication_clock", n.medication_clock},
                      {"latency_minutes", value_or_null(n.latency_minutes)},
                      {"duration_minutes", value_or_null(n.duration_minutes)},
                      {"wake_ups", value_or_null(n.wake_ups)},
                      {"device", n.device},
                      {"in_bed_minutes", value_or_null(n.in_bed_minutes)},
                      {"efficiency_percent", value_or_null(n.efficiency_percent)},
                      {"waso_minutes", value_or_null(n.waso_minutes)},
                      {"stage_minutes", n.device ? json(n.stage_minutes) : json(nullptr)}};
    // Diary values come from the shared field table, so a field added there shows up here under
    // its own name. The kind decides the form: a formatted time, thousandths turned into a number,
    // or the plain integer.
    for (const auto& f : records::kDiaryFields) {
      const auto& v = n.diary.*f.member;
      if (f.kind == records::DiaryKind::time)
        night[f.name] = time(v);
      else if (f.kind == records::DiaryKind::dose)
        night[f.name] = dose(v);
      else
        night[f.name] = value_or_null(v);
    }
    night["medication"] = medication(n.diary.medication_id);
    night["planned_dose"] = dose(n.planned_dose);
    // True only when both doses are known; a night with no dose recorded, or with none planned,
    // answers false.
    night["dose_differs"] = n.planned_dose && n.diary.dose && *n.planned_dose != *n.diary.dose;
    night["rebound"] = n.rebound;
    night["total_sleep_minutes"] = value_or_null(n.total_sleep_minutes);
    night["time_in_bed_minutes"] = value_or_null(n.time_in_bed_minutes);
    nights.push_back(std::move(night));
  }

  json weeks = json::array();
  for (const auto& w : stats::weeks(figures, *from, *to, steps)) {
    // Stays null for a week without watch figures, so a reader can tell that from a week whose
    // figures are 0.
    json watch = nullptr;
    if (w.watch)
      watch = {{"nights", w.watch->nights},
               {"in_bed_minutes", rounded(w.watch->in_bed_minutes)},
               {"efficiency_percent", rounded(w.watch->efficiency_percent)},
               {"waso_minutes", rounded(w.watch->waso_minutes)},
               {"duration_minutes", rounded(w.watch->duration_minutes)}};
    weeks.push_back({{"from", stats::format_day(w.first_day)},
                     {"to", stats::format_day(w.last_day)},
                     {"nights", w.nights},
                     {"latency_minutes", rounded(w.latency_minutes)},
                     {"waso_minutes", rounded(w.waso_minutes)},
                     {"total_sleep_minutes", rounded(w.total_sleep_minutes)},
                     {"in_bed_minutes", rounded(w.in_bed_minutes)},
                     {"efficiency_percent", rounded(w.efficiency_percent)},
                     {"dose", w.dose ? json(std::round(*w.dose * 1000) / 1000) : json(nullptr)},
                     {"planned_dose", dose(w.planned_dose)},
                     {"watch", std::move(watch)}});
  }

  json summaries = json::object();
  json stages = json::object();
  for (const auto& f : stats::period_summaries(figures, *from, *to)) {
    bool clock = f.figure == "medication_clock";
    // Only the display figures are folded to the clock; the changes below use f.current and
    // f.previous as they are.
    json j = summary_json(f.current, clock);
    j["previous"] = summary_json(f.previous, clock);
    j["change"] = {{"mean", change_json(f.current.mean, f.previous.mean)},
                   {"median", change_json(f.current.median, f.previous.median)}};
    // A figure with this prefix goes to the nested object under the rest of its name; the others
    // sit directly in the summary.
    constexpr std::string_view kStage = "stage_minutes.";
    if (f.figure.starts_with(kStage))
      stages[f.figure.substr(kStage.size())] = std::move(j);
    else
      summaries[f.figure] = std::move(j);
  }
  // Must follow the loop, since it moves the finished object away.
  summaries["stage_minutes"] = std::move(stages);

  http::send_json(res, 200,
                  {{"from", stats::format_day(*from)},
                   {"to", stats::format_day(*to)},
                   {"tz", zone.name()},
                   {"previous", {{"from", stats::format_day(prev_first)}, {"to", stats::format_day(*from - 1)}}},
                   {"nights", std::move(nights)},
                   {"summary", std::move(summaries)},
                   {"weeks", std::move(weeks)},
                   {"plan", plan ? exchange::taper_plan_json(*plan) : json(nullptr)}});
}

void export_answer(Database& db, const SignedInCall& c, const Clock& clock) {
  const auto& [who, req, res] = c.parts();
  auto zone = zone_of(req);
  std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
  // The format also becomes the file name's extension in a response header, so nothing but these
  // two words may get past this line.
  if (format != "csv" && format != "json") throw http::Refusal(400, "format must be csv or json");

  std::vector<records::Record> rs;
  std::vector<records::StoredSession> sessions;
  {
    ReadTransaction tx(db);
    rs = records::list(tx, who.user_id);
    // Only the JSON export takes the sessions, so a CSV request skips reading them.
    if (format == "json") sessions = records::list_sessions(tx, who.user_id);
  }
  // The date in the file name is today in the asked zone, which may differ from the UTC date.
  std::string day = stats::format_day(zone.local_day(clock.now().time_since_epoch().count()));
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"lunaro-sleep-" + day + "." + format + "\"");
  if (format == "csv") {
    res.set_content(exchange::export_csv(rs, zone), "text/csv; charset=utf-8");
  } else {
    // With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the default
    // handler would throw and one bad note would fail the whole export.
    res.set_content(exchange::export_json(rs, sessions, zone).dump(2, ' ', false, json::error_handler_t::replace),
                    "application/json");
  }
}

// An import's staging area (records::open_import), dropped when the import ends however
// it ends; its rows go into the user's history only through publish().
class ImportArea final : public exchange::ImportSink {
 public:
  // Commits at once, so the area exists for the later batches, each of which is a transaction of
  // its own. Areas left for over an hour are dropped first.
  ImportArea(Database& db, int64_t user, Millis now) : db_(db), user_(user) {
    WriteTransaction tx(db_);
    records::drop_stale_imports(tx, now - kStaleImport);
    id_ = records::open_import(tx, user_, now);
    tx.commit();
  }
  // Runs after a successful publish and when an exception unwinds import_answer. An exception
  // leaving a destructor would end the process, so a failed drop is only logged.
  ~ImportArea() {
    try {
      WriteTransaction tx(db_);
      records::drop_import(tx, id_);
      tx.commit();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lunaro-service: an import's staged rows stay until the next import: %s\n", e.what());
    }
  }
  ImportArea(const ImportArea&) = delete;
  ImportArea& operator=(const ImportArea&) = delete;

  // Nights and sessions share one batch limit, so at most 256 rows wait in memory whatever their
  // mix.
  void night(records::Record&& n) override {
    nights_.push_back(std::move(n));
    if (nights_.size() + sessions_.size() >= kBatch) flush();
  }
  void session(records::StoredSession&& s) override {
    sessions_.push_back(std::move(s));
    if (nights_.size() + sessions_.size() >= kBatch) flush();
  }

  // Publishes the staged rows and answers their counts; the answer is kept under the
  // request's Idempotency-Key in the same transaction.
  void publish(const SignedInCall& c) {
    // Stages the last partial batch in its own transaction, before the publishing one opens;
    // without it those rows would be lost.
    flush();
    WriteTransaction tx(db_);
    auto done = records::publish_import(tx, user_, id_);
    night::relink_all(tx, user_);  // a whole file may touch any night
    // The answer has to be in `res` before commit, because commit keeps what it finds there under
    // the key.
    http::send_json(c.res, 200, {{"created", done.created}, {"skipped", done.skipped}});
    c.commit(tx);
  }

 private:
  // Rows staged per transaction: the writer is free for others between batches, while
  // the next batch is read.
  static constexpr size_t kBatch = 256;
  // An import older than this was cut off by a stop of the service.
  static constexpr Millis kStaleImport = 60 * night::kMinute;

  // Stages the waiting rows in one transaction and empties both buffers only after the commit.
  // Does nothing when both are empty, so publish can call it freely.
  void flush() {
    if (nights_.empty() && sessions_.empty()) return;
    WriteTransaction tx(db_);
    for (const auto& n : nights_) records::stage_night(tx, id_, seq_++, n);
    for (const auto& s : sessions_) records::stage_session(tx, id_, seq_++, s);
    tx.commit();
    nights_.clear();
    sessions_.clear();
  }

  Database& db_;
  int64_t user_;
  int64_t id_ = 0;
  // Runs on through all batches and both kinds of row, so no number repeats within an import. In a
  // batch the nights are numbered before the sessions.
  int64_t seq_ = 0;
  std::vector<records::Record> nights_;
  std::vector<records::StoredSession> sessions_;
};

// Read and staged a batch at a time, so neither the body's size nor its rows hold the
// writer: other users' writes go between the batches. The person sees the import whole
// or not at all: publish() is one short transaction.
void import_answer(Database& db, const SignedInCall& c, const Clock& clock) {
  if (c.req.body.size() > http::kMaxUploadBody) throw http::Refusal(http::Wording::body_too_large);
  Millis now = clock.now().time_since_epoch().count();
  // Built before parsing starts, so that each way out of this function runs the destructor.
  ImportArea area(db, c.who.user_id, now);
  // Parsing fills the area through night() and session(). A fault may come after some batches are
  // committed; throwing it drops them, and the history stays untouched.
  if (auto fault = exchange::read_import(c.req.body, now, area)) throw *fault;
  area.publish(c);
}

}  // namespace

void mount_trends_api(http::Router& s, Database& db, const Authenticate& authenticate, const Clock& clock,
                      std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys) {
  // May be local: each route copies the shared pointers it needs and refers to `authenticate`
  // itself, not to this object.
  SignedIn signed_in(authenticate, std::move(history), std::move(keys));
  // The defaults: no change to the history, no Idempotency-Key, the small JSON body limit.
  const SignedInRoute reads;
  s.Get("/api/sleep/stats", signed_in.route(reads, [&db](const SignedInCall& c) { stats_answer(db, c); }));
  s.Get("/api/sleep/export",
        signed_in.route(reads, [&db, &clock](const SignedInCall& c) { export_answer(db, c, clock); }));
  s.Post("/api/sleep/import",
         signed_in.route({.changes_history = true, .takes_idempotency_key = true, .body_limit = http::kMaxUploadBody},
                         [&db, &clock](const SignedInCall& c) { import_answer(db, c, clock); }));
}

}  // namespace lunaro
