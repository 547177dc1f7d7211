// Import and upload as ways in beside the records API: the same rules, read a row at a
// time, staged in pieces and published whole.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "exchange/exchange.h"
#include "night/night.h"
#include "support/api_server.h"
#include "util/iso_time.h"

namespace lunaro {
namespace {

using nlohmann::json;
using night::Millis;
using testing::ApiServer;
using testing::at;

// Sends nights and watch sessions in through the API, exports them and imports them again, and
// expects the same text back. Other tests call the readers directly with a sink that keeps its
// rows, or count staged and published rows in the database while the service runs. Times are
// milliseconds since the epoch inside the tests and ISO text on the wire.
constexpr Millis kMin = night::kMinute, kHour = night::kHour;

Millis ms(const std::string& iso) { return at(iso).time_since_epoch().count(); }
std::string iso(Millis t) { return format_iso_time(TimePoint(std::chrono::milliseconds(t))); }

// A night made through the API the ways the screens make them, at seconds and
// milliseconds the screens never show, so minute-equal moments come out of order.
struct NightMaker {
  ApiServer& api;
  // The generator is shared with the test, so the order of draws is part of what a seed stands
  // for. Adding a draw changes everything made after it.
  std::mt19937& rng;
  std::string user;

  // Both ends are included, so a span can give back its start: sleep may fall on the very
  // millisecond of the medication.
  Millis any(Millis from, Millis span) { return from + std::uniform_int_distribution<Millis>(0, span)(rng); }
  template <class T>
  const T& pick(const std::vector<T>& from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; }

  json note() {
    // Mostly text that CSV handles badly: quotes, commas, line breaks, leading apostrophes, and
    // cells that a spreadsheet would take for formulas. Null stands for no note.
    static const std::vector<json> notes = {nullptr, "", "半片", "'=1+1", "dose;=1+1", "a,\"b\"\nc", "''+x", "-",
                                            "\t@x", "'", "睡前 7-8 h|=A1", std::string(300, 'n')};
    return pick(notes);
  }
  int64_t post(const json& body) {
    auto r = api.call("POST", "/api/sleep", body, user);
    EXPECT_EQ(r.status, 201) << body.dump() << " " << r.body;
    return r.json.value("id", int64_t(0));
  }
  void wake_up(int64_t id, Millis t) {
    json body{{"woke_at", iso(t)}};
    // A wake-up without a note leaves the key out, while a night sends it as null, so both
    // spellings are tried.
    if (json n = note(); !n.is_null()) body["notes"] = n;
    auto r = api.call("POST", "/api/sleep/" + std::to_string(id) + "/wakes", body, user);
    EXPECT_EQ(r.status, 201) << body.dump() << " " << r.body;
  }
  // The service stamps the moment from its own clock, so the clock is set to the wanted time for
  // one request and then put back. Left in March, it would make later nights look as if they lay
  // in the future.
  void stamp(int64_t id, const char* moment, Millis now) {
    TimePoint back = api.clock.now();
    api.clock.set(TimePoint(std::chrono::milliseconds(now)));
    auto r = api.call("PATCH", "/api/sleep/" + std::to_string(id) + "/" + moment, nullptr, user);
    EXPECT_EQ(r.status, 200) << r.body;
    api.clock.set(back);
  }

  void night(Millis day) {
    // Between 20:00 and 24:00 UTC on the given day, to the millisecond.
    Millis med = any(day + 20 * kHour, 4 * kHour);
    Millis med_minute = night::floor_minute(med);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: {  // the home screen's taps: stamped by the service's clock
        int64_t id = post({{"medication_at", iso(med)}, {"notes", note()}});
        Millis slept = any(med, 40 * kMin);
        stamp(id, "sleep", slept);
        Millis w = any(slept, 3 * kHour);
        wake_up(id, w);
        // Drawn from up to a minute before the wake-up, so the final wake can come out earlier
        // than a wake-up already recorded.
        stamp(id, "wake", any(w - kMin, 6 * kHour));
        break;
      }
      case 1: {  // manual entry: sleep in the medication's minute but seconds before it
        // Counted from the start of the medication's minute. With medication at 22:00:50, sleep
        // may be 22:00:10, and the API must still take it; up to 90 seconds also reaches into the
        // next minute.
        Millis sleep = any(med_minute, 90'000);
        Millis wake = any(sleep + 5 * kHour, 3 * kHour);
        int64_t id = post({{"medication_at", iso(med)}, {"sleep_at", iso(sleep)}, {"wake_at", iso(wake)},
                           {"notes", note()}});
        // In the first half of the medication's minute, so this wake-up can lie before both the
        // medication and the sleep.
        wake_up(id, any(med_minute, 30'000));
        wake_up(id, night::floor_minute(wake) + any(0, 59'999));  // later in the final wake's minute
        break;
      }
      case 2: {  // an open night's wake-up, then an untouched save on the edit screen
        int64_t id = post({{"medication_at", iso(med)}});
        Millis w = any(med + kHour, 5 * kHour);
        wake_up(id, w);
        // The edit carries whole minutes only. A wake-up at 02:13:45 gets a final wake of
        // 02:13:00, 45 seconds before it, and the save must still go through. Sleep at 20 minutes
        // stays ahead of the wake-up, which comes at least an hour after the medication.
        json edit{{"medication_at", iso(med_minute)}, {"sleep_at", iso(med_minute + 20 * kMin)},
                  {"wake_at", iso(night::floor_minute(w))}, {"notes", note()}};
        auto r = api.call("PATCH", "/api/sleep/" + std::to_string(id), edit, user);
        EXPECT_EQ(r.status, 200) << edit.dump() << " " << r.body;
        break;
      }
      default:  // still open
        post({{"medication_at", iso(med)}, {"notes", note()}});
    }
  }

  // One watch session over the night starting on `day`, sometimes with stages.
  json session(const std::string& id, Millis day) {
    static const std::vector<std::string> models = {"SM-R960", "Watch;=2+2", "'+x", "表"};
    // The session lasts 4 to 9 hours and so ends by 09:00 the next morning. Nights are two days
    // apart, so the sessions do not overlap.
    Millis start = any(day + 22 * kHour, 2 * kHour), end = any(start + 4 * kHour, 5 * kHour);
    json stages = json::array();
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
      // One to three hours after the start, always before the earliest end at four hours. The two
      // stages meet here and cover the whole session.
      Millis mid = any(start + kHour, 2 * kHour);
      stages = {{{"stage", "light"}, {"start_at", iso(start)}, {"end_at", iso(mid)}},
                {{"stage", "deep"}, {"start_at", iso(mid)}, {"end_at", iso(end)}}};
    }
    return {{"external_id", id}, {"origin_package", "com.example"}, {"device_model", pick(models)},
            {"start_at", iso(start)}, {"end_at", iso(end)}, {"stages", stages}};
  }
};

TEST(ImportRoundTrip, WhatTheApiTookItsOwnExportImportsAgainUnchanged) {
  ApiServer api(at("2026-04-10T12:00:00Z"));
  const int kRounds = 12;
  // Three accounts for each seed: one makes the nights, and two start empty and take the JSON and
  // the CSV, so neither import can lean on rows that are already there.
  for (int seed = 0; seed < kRounds; ++seed)
    for (const char* role : {"src", "json", "csv"}) api.add_user(role + std::to_string(seed));
  const std::vector<std::string> zones = {"UTC", "Asia/Shanghai", "Europe/Berlin", "-05:30"};

  for (int seed = 0; seed < kRounds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed fixes the nights, the sessions and the time zone, so the number in the trace is
    // enough to repeat a failing round.
    std::mt19937 rng(seed);
    std::string n = std::to_string(seed);
    NightMaker maker{api, rng, "src" + n};
    json sessions = json::array();
    int count = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < count; ++i) {
      // Every second day from 1 March. Six nights at most end by mid-March, well before the
      // service's clock.
      Millis day = ms("2026-03-01T00:00:00Z") + 2 * i * 24 * kHour;
      maker.night(day);
      if (rng() % 2) sessions.push_back(maker.session("s" + n + "-" + std::to_string(i), day));
    }
    json upload{{"sessions", sessions}};
    // Sent even when no session was drawn; an empty list must be accepted too.
    ASSERT_EQ(api.call("POST", "/api/sleep/device-sessions", upload, "src" + n).status, 200);
    std::string tz = "&tz=" + maker.pick(zones);

    auto json_export = api.call("GET", "/api/sleep/export?format=json" + tz, nullptr, "src" + n);
    auto csv_export = api.call("GET", "/api/sleep/export?format=csv" + tz, nullptr, "src" + n);
    ASSERT_EQ(json_export.status, 200);

    auto from_json = api.raw("POST", "/api/sleep/import", json_export.body, "json" + n);
    ASSERT_EQ(from_json.status, 200) << from_json.body << "\n" << json_export.body;
    EXPECT_EQ(from_json.json["created"], count);
    // The whole text is compared, so an account's row ids or the time of the import could not
    // appear in the export without failing here.
    EXPECT_EQ(api.call("GET", "/api/sleep/export?format=json" + tz, nullptr, "json" + n).body, json_export.body);

    // A CSV carries no watch sessions: they come by upload, as the person's watch sends them.
    ASSERT_EQ(api.call("POST", "/api/sleep/device-sessions", upload, "csv" + n).status, 200);
    auto from_csv = api.raw("POST", "/api/sleep/import", csv_export.body, "csv" + n);
    ASSERT_EQ(from_csv.status, 200) << from_csv.body << "\n" << csv_export.body;
    // The CSV is compared in the time zone it was exported in, after the guarded notes have been
    // read back and written out again.
    EXPECT_EQ(api.call("GET", "/api/sleep/export?format=csv" + tz, nullptr, "csv" + n).body, csv_export.body);
  }
}

// A sink that keeps what it was handed and when.
struct Kept final : exchange::ImportSink {
  std::vector<records::Record> nights;
  std::vector<records::StoredSession> sessions;
  void night(records::Record&& n) override { nights.push_back(std::move(n)); }
  void session(records::StoredSession&& s) override { sessions.push_back(std::move(s)); }
};

// Takes JSON objects already joined by commas, without the brackets. Left empty, either argument
// gives an empty array.
std::string export_body(const std::string& nights, const std::string& sessions = "") {
  return R"({"device_sessions":[)" + sessions + R"(],"format":"lunaro-sleep-export","nights":[)" + nights +
         R"(],"version":1})";
}

TEST(ImportReader, HandsOverEachRowAsItIsReadNotAfterTheWholeBody) {
  // Rows before a malformed tail reach the sink: nothing waits for the whole body.
  std::string rows = R"({"medication_at":"2026-03-01T22:00:00Z","watch":{"x":[1,2]}},)"
                     R"({"medication_at":"2026-03-02T22:00:00Z","wake_events":[{"woke_at":"2026-03-03T01:00:00Z"}]},)";
  Kept kept;
  // Ends in the middle of the word "true" inside a third row. That row is never handed over, while
  // the two before it are.
  auto fault = exchange::read_import(R"({"nights":[)" + rows + R"({"medication_at": tru)", ms("2026-04-01T00:00:00Z"), kept);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->text, "malformed JSON");
  ASSERT_EQ(kept.nights.size(), 2u);
  EXPECT_EQ(kept.nights[1].wake_events.size(), 1u);

  std::vector<records::StoredSession> uploaded;
  auto session = R"({"external_id":"a","start_at":"2026-03-01T22:00:00Z","end_at":"2026-03-02T06:00:00Z"},)";
  // Both sessions have the same external_id and both are kept: the reader hands over what it reads
  // and does not merge duplicates.
  auto upload_fault = exchange::read_upload(std::string(R"({"sessions":[)") + session + session + "[",
                                            ms("2026-04-01T00:00:00Z"), uploaded);
  ASSERT_TRUE(upload_fault);
  EXPECT_EQ(uploaded.size(), 2u);
}

TEST(ImportReader, RefusesWhatTheUploadRefusesWithTheSameRule) {
  ApiServer api(at("2026-04-10T12:00:00Z"));
  json five_days = {{"external_id", "long"}, {"start_at", "2026-03-01T22:00:00Z"}, {"end_at", "2026-03-06T22:00:00Z"}};
  // It ends 25 hours after the service's now and lasts only three, so the length rule cannot be
  // what refuses it.
  json ahead = {{"external_id", "ahead"}, {"start_at", "2026-04-11T10:00:00Z"}, {"end_at", "2026-04-11T13:00:00Z"}};
  json many_stages = {{"external_id", "stages"}, {"start_at", "2026-03-01T22:00:00Z"},
                      {"end_at", "2026-03-02T06:00:00Z"}, {"stages", json::array()}};
  // Stages of zero length at the session's start, so nothing but their number is out of bounds.
  for (int i = 0; i < 5001; ++i)
    many_stages["stages"].push_back({{"stage", "light"}, {"start_at", "2026-03-01T22:00:00Z"}, {"end_at", "2026-03-01T22:00:00Z"}});
  // [session, status, the rule's text]
  const std::tuple<json, int, std::string> table[] = {
      {five_days, 400, "a session lasts more than 24 hours"},
      {ahead, 400, "end_at lies too far in the future"},
      {many_stages, 413, "too many stages"},
  };
  for (const auto& [s, status, rule] : table) {
    auto upload = api.call("POST", "/api/sleep/device-sessions", {{"sessions", json::array({s})}});
    EXPECT_EQ(upload.status, status) << rule;
    // The two ways in share the rule's text but name the session differently: an upload by its
    // external_id, an import by its position counted from 1.
    EXPECT_EQ(upload.json["error"], "session \"" + s["external_id"].get<std::string>() + "\": " + rule);
    auto imported = api.raw("POST", "/api/sleep/import", export_body("", s.dump()));
    EXPECT_EQ(imported.status, status) << rule;
    EXPECT_EQ(imported.json["error"], "session 1: " + rule);
  }
  // None of the refused sessions was stored by either way in.
  EXPECT_TRUE(api.call("GET", "/api/sleep/export?format=json").json["device_sessions"].empty());
}

TEST(ImportReader, RowCapsAreRefusedWhole) {
  ApiServer api(at("2026-04-10T12:00:00Z"));
  std::string csv = "medication_at\r\n";
  Millis first = ms("1971-01-01T22:00:00Z");
  // The <= makes one row more than the cap. One night a day gives each row a date of its own.
  for (size_t i = 0; i <= exchange::kMaxImportNights; ++i) csv += iso(first + Millis(i) * 24 * kHour) + "\r\n";
  auto r = api.raw("POST", "/api/sleep/import", csv);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json["error"], "too many nights");
  // The rows read before the cap was passed are not kept either.
  EXPECT_TRUE(api.call("GET", "/api/sleep").json.empty());

  std::string sessions;
  // Again one over the cap. Each session has its own external_id, so they cannot be taken for
  // repeats of one.
  for (size_t i = 0; i <= exchange::kMaxUploadSessions; ++i)
    sessions += (i ? "," : "") + json{{"external_id", std::to_string(i)}, {"start_at", "2026-03-01T22:00:00Z"},
                                      {"end_at", "2026-03-02T06:00:00Z"}}.dump();
  EXPECT_EQ(api.raw("POST", "/api/sleep/device-sessions", R"({"sessions":[)" + sessions + "]}").status, 413);
}

// Counts rows by SQL, beside the service, as another reader would.
int64_t count(ApiServer& api, const std::string& sql) {
  // Each call opens its own read transaction, so two counts are two separate looks at the
  // database.
  ReadTransaction tx(api.db);
  Statement q(tx, sql);
  // The result is not looked at, so the query must be one that returns a row, as COUNT(*) does
  // even for an empty table.
  q.step();
  return q.int64(0);
}

TEST(ImportStaging, OtherWritesGoBetweenTheBatchesAndThePersonSeesAllOrNothing) {
  ApiServer api(at("2026-04-10T12:00:00Z"));
  std::string csv = "medication_at,notes\r\n";
  Millis first = ms("1971-01-01T22:00:00Z");
  // Exactly as many nights as the cap allows, the longest import that is still accepted, which
  // leaves the most time for writes in between.
  for (size_t i = 0; i < exchange::kMaxImportNights; ++i) csv += iso(first + Millis(i) * 24 * kHour) + ",n\r\n";
  const std::string alice = "SELECT COUNT(*) FROM sleep_records WHERE user_id = " +
                            std::to_string(api.users["alice"].user_id);

  // Runs on its own thread with its own client. If an ASSERT in the loop returns early, the
  // future's destructor waits for the request, so csv and the server outlive their use.
  auto importing = std::async(std::launch::async, [&] {
    auto c = api.new_client();
    return c->Post("/api/sleep/import", {{"X-Test-User", "alice"}}, csv, "text/csv");
  });
  // A write of Bob's that is answered while Alice's import is staged and not yet hers.
  bool between = false;
  auto bob = api.new_client();
  // A wait of zero only asks whether the import is done. If it finished before a pass caught it
  // staged, the flag would stay false and the test would fail.
  for (int i = 0; importing.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    auto w = bob->Post("/api/sleep", {{"X-Test-User", "bob"}},
                       json{{"medication_at", iso(ms("2026-03-01T22:00:00Z") + i * kMin)}}.dump(), "application/json");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 201);
    // Staged rows are counted first and Alice's second. Her rows do not shrink during the import,
    // so finding none later means that she had none while the staging area was filled.
    if (count(api, "SELECT COUNT(*) FROM import_nights") > 0 && count(api, alice) == 0) between = true;
  }
  auto done = importing.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_TRUE(between);
  EXPECT_EQ(count(api, alice), static_cast<int64_t>(exchange::kMaxImportNights));
  EXPECT_EQ(count(api, "SELECT COUNT(*) FROM import_nights"), 0);  // the staging area is gone

  // A fault after several batches leaves nothing, staged or published.
  std::string bad = "medication_at\r\n";
  // A thousand good nights, enough to fill several batches before the fault is met.
  for (int i = 0; i < 1000; ++i) bad += iso(ms("2000-01-01T22:00:00Z") + i * 24 * kHour) + "\r\n";
  // No Z or offset, so this is not a valid time. The header is row 1 and the good nights are rows
  // 2 to 1001, which makes this row 1002.
  bad += "2003-01-01T22:00:00\r\n";
  auto r = api.raw("POST", "/api/sleep/import", bad, "bob");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "row 1002: medication_at is not a valid time");
  // The cut at 2010 leaves out the nights Bob posted during Alice's import, which lie in 2026, and
  // counts only those from the refused file.
  EXPECT_EQ(count(api, "SELECT COUNT(*) FROM sleep_records WHERE medication_at < " +
                           std::to_string(ms("2010-01-01T00:00:00Z")) + " AND user_id = " +
                           std::to_string(api.users["bob"].user_id)),
            0);
  EXPECT_EQ(count(api, "SELECT COUNT(*) FROM import_nights"), 0);
}

}  // namespace
}  // namespace lunaro
