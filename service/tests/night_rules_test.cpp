// Hard nights: sessions across two nights, writers that overlap without copying each
// other, implausible uploads, the time rules a person must be able to satisfy, and
// re-linking a slice of a history against re-linking all of it.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "night/relink.h"
#include "storage/records.h"
#include "support/api_server.h"
#include "support/nights.h"
#include "util/iso_time.h"

namespace lunaro {
namespace {

using nlohmann::json;
using namespace testing;  // the API server and the nights and sessions it is given
using night::Millis;

// One scenario with a single upload. Its nights are made first, so linking happens while the
// upload is handled and result can state how many sessions were linked.
struct HardNight {
  const char* name;
  std::vector<NightSpec> nights;
  json sessions;              // one upload
  // The counts are of sessions, not of nights: a session shared by two nights still counts as one
  // linked.
  json result;                // its SyncResult
  std::vector<json> expected;  // per night: fields that must match (device_session field by field)
};

// The cut session of the first case lasts 18 hours: 04:00 to 07:00 goes to the earlier night (180
// minutes) and 07:00 to 22:00 to the later one (900), which together make the 1080 minutes of the
// session. The recorded 510 minutes of the earlier night stay beside the device's figure. In the
// second case there is no recorded wake-up, so the cut falls on the next medication: 420 minutes
// before 09:00 and 180 after it. Sleep that starts before or at the medication gives latency 0.
std::vector<HardNight> hard_nights() {
  // For the staged fragment, the whole night of 480 minutes loses only the 20 awake ones: 460
  // asleep, and 460 / 480 = 95.8 is answered as 96. The stage minutes come from the fragment
  // alone. For waking stages inside sleep, light lasts 480 minutes less 30 + 10 + 10 + 10, so 420.
  // The first awake stage precedes sleep and the last one follows it, which leaves 30 + 10 + 10 =
  // 50 minutes after sleep onset in two awakenings, and 420 / 500 = 84.
  return {
      {"a session across two nights is cut at the earlier night's recorded wake-up",
       {{"2025-03-07T22:00:00Z", "2025-03-07T22:30:00Z", "2025-03-08T07:00:00Z"}, {"2025-03-08T21:00:00Z"}},
       json::array({session("long", "2025-03-08T04:00:00Z", "2025-03-08T22:00:00Z")}),
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", {{"start_at", "2025-03-08T04:00:00.000Z"}, {"end_at", "2025-03-08T07:00:00.000Z"},
                             {"duration_minutes", 180}, {"asleep_minutes", 180}}},
         {"sleep_duration_minutes", 510},
         {"effective_duration_minutes", 180}},
        // Never before the night before's recorded wake-up; together the two count the session once.
        {{"device_session", {{"start_at", "2025-03-08T07:00:00.000Z"}, {"end_at", "2025-03-08T22:00:00.000Z"},
                             {"duration_minutes", 900}, {"asleep_minutes", 900}}},
         {"effective_sleep_at", "2025-03-08T07:00:00.000Z"},
         {"effective_duration_minutes", 900},
         {"effective_latency_minutes", 0}}}},

      {"an open night hands over at the next night's medication",
       {{"2025-03-07T23:00:00Z"}, {"2025-03-08T09:00:00Z"}},
       json::array({session("shift", "2025-03-08T02:00:00Z", "2025-03-08T12:00:00Z")}),
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", {{"end_at", "2025-03-08T09:00:00.000Z"}, {"asleep_minutes", 420}}}},
        {{"device_session", {{"start_at", "2025-03-08T09:00:00.000Z"}, {"asleep_minutes", 180}}},
         {"effective_latency_minutes", 0}}}},

      {"a short staged fragment beside another app's whole night: both count, once",
       {kMarch8},
       json::array({session("whole", "2025-03-08T23:00:00Z", "2025-03-09T07:00:00Z", json::array(),
                            "com.google.android.apps.fitness"),
                    session("piece", "2025-03-09T02:00:00Z", "2025-03-09T04:00:00Z",
                            json::array({stage("light", "2025-03-09T02:00:00Z", "2025-03-09T03:00:00Z"),
                                         stage("awake", "2025-03-09T03:00:00Z", "2025-03-09T03:20:00Z"),
                                         stage("deep", "2025-03-09T03:20:00Z", "2025-03-09T04:00:00Z")}))}),
       {{"received", 2}, {"upserted", 2}, {"skipped", 0}, {"linked", 2}},
       {{{"device_session", {{"start_at", "2025-03-08T23:00:00.000Z"}, {"end_at", "2025-03-09T07:00:00.000Z"},
                             {"duration_minutes", 480}, {"asleep_minutes", 460},
                             {"stage_minutes", {{"light", 60}, {"awake", 20}, {"deep", 40}}},
                             {"awakenings", 1}, {"wake_after_sleep_onset_minutes", 20},
                             {"origin_package", "com.sec.android.app.shealth"}}},
         {"effective_sleep_at", "2025-03-08T23:00:00.000Z"},
         {"effective_duration_minutes", 460},
         {"sleep_efficiency", 96}}}},

      {"two copies of one sleep count once", {kMarch8},
       json::array({session("one", "2025-03-08T23:00:00Z", "2025-03-09T07:00:00Z"),
                    session("two", "2025-03-08T23:10:00Z", "2025-03-09T06:50:00Z", json::array(),
                            "com.google.android.apps.fitness")}),
       {{"received", 2}, {"upserted", 1}, {"skipped", 1}, {"linked", 1}},
       {{{"device_session", {{"duration_minutes", 480}, {"asleep_minutes", 480}}}, {"sleep_efficiency", 100}}}},

      {"a watch that saw no sleep leaves the hand-kept night in charge",
       {{"2025-03-08T22:30:00Z", "2025-03-08T23:00:00Z", "2025-03-09T06:30:00Z"}},
       json::array({session("restless", "2025-03-08T23:00:00Z", "2025-03-09T06:30:00Z",
                            json::array({stage("awake", "2025-03-08T23:00:00Z", "2025-03-09T06:30:00Z")}))}),
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", {{"duration_minutes", 450}, {"asleep_minutes", 0}, {"stage_minutes", {{"awake", 450}}},
                             {"awakenings", 0}, {"wake_after_sleep_onset_minutes", 0}}},
         {"effective_source", "manual"},
         {"effective_sleep_at", "2025-03-08T23:00:00.000Z"},
         {"effective_duration_minutes", 450},
         {"effective_latency_minutes", 30},
         {"sleep_efficiency", nullptr}}}},

      // Awake before sleep onset and after the final awakening is no wake after sleep onset;
      // awake then out of bed with no sleep between is one awakening.
      {"waking stages win over the sleep they lie in", {kMarch8},
       json::array({session("w", "2025-03-08T22:40:00Z", "2025-03-09T07:00:00Z",
                            json::array({stage("awake", "2025-03-08T22:40:00Z", "2025-03-08T23:00:00Z"),
                                         stage("light", "2025-03-08T23:00:00Z", "2025-03-09T07:00:00Z"),
                                         stage("awake", "2025-03-09T01:00:00Z", "2025-03-09T01:30:00Z"),
                                         stage("awake", "2025-03-09T03:00:00Z", "2025-03-09T03:10:00Z"),
                                         stage("out_of_bed", "2025-03-09T03:10:00Z", "2025-03-09T03:20:00Z"),
                                         stage("awake", "2025-03-09T06:50:00Z", "2025-03-09T07:00:00Z")}))}),
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", {{"duration_minutes", 500}, {"asleep_minutes", 420},
                             {"stage_minutes", {{"awake", 70}, {"light", 420}, {"out_of_bed", 10}}},
                             {"awakenings", 2}, {"wake_after_sleep_onset_minutes", 50}}},
         {"effective_sleep_at", "2025-03-08T23:00:00.000Z"},
         {"effective_duration_minutes", 420},
         {"sleep_efficiency", 84}}}},
  };
}

TEST(NightRules, HardNights) {
  for (const HardNight& c : hard_nights()) {
    SCOPED_TRACE(c.name);
    ApiServer api(at("2025-04-01T12:00:00Z"));
    // Made before the upload, in the order of the table, so that expect_nights can pair each id
    // with its expected fields.
    std::vector<json> ids = make_nights(api, c.nights);
    auto up = api.call("POST", "/api/sleep/device-sessions", json{{"sessions", c.sessions}});
    ASSERT_EQ(up.status, 200) << up.body;
    // The counts are checked apart from the nights: a session can be counted rightly and still be
    // cut at the wrong time.
    EXPECT_EQ(up.json, c.result);
    expect_nights(api, ids, c.expected);
  }
}

TEST(NightRules, RefusesImplausibleSessionsByName) {
  // The first session runs 72 hours. The second is an ordinary seven hours long but ends 47 hours
  // after the server's clock, so its place in time is the reason for the refusal.
  struct Case {
    const char* what;
    json bad;
  } cases[] = {
      {"three days long", session("marathon", "2025-03-06T22:00:00Z", "2025-03-09T22:00:00Z")},
      {"ending two days ahead", session("ahead", "2025-04-03T04:00:00Z", "2025-04-03T11:00:00Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiServer api(at("2025-04-01T12:00:00Z"));
    make_night(api, kMarch8);
    // The acceptable session comes first in the same upload, which shows that a bad session behind
    // it stops it from being stored too.
    auto r = api.call("POST", "/api/sleep/device-sessions",
                      json{{"sessions", json::array({session("fine", "2025-03-08T23:00:00Z", "2025-03-09T06:00:00Z"), c.bad})}});
    EXPECT_EQ(r.status, 400);
    // dump() keeps the quotation marks, so the message must name the id in quotes, as in
    // "marathon".
    EXPECT_NE(r.json["error"].get<std::string>().find(c.bad["external_id"].dump()), std::string::npos) << r.body;
    // The acceptable session lies on the night made above and would show here if it had been
    // stored.
    EXPECT_TRUE(api.call("GET", "/api/sleep").json[0]["device_session"].is_null());  // all or nothing
  }
  // Exactly a day is still a night's possible sleep.
  ApiServer api(at("2025-04-01T12:00:00Z"));
  // Noon to noon is exactly 24 hours, the longest session these tests expect to be accepted. No
  // night exists on this server, so only the status is checked.
  auto r = api.call("POST", "/api/sleep/device-sessions",
                    json{{"sessions", json::array({session("day", "2025-03-08T12:00:00Z", "2025-03-09T12:00:00Z")})}});
  EXPECT_EQ(r.status, 200) << r.body;
}

// Order is judged by the minute: stored times carry seconds while the screens send whole minutes,
// so an unchanged night would otherwise be refused as out of order. The clock is moved by hand to
// give the stored times their seconds.
TEST(NightRules, AnUntouchedSaveOfATrackedNightIsAccepted) {
  ApiServer api(at("2025-03-08T23:00:30Z"));
  json id = api.call("POST", "/api/sleep", json{{"medication_at", "2025-03-08T23:00:30Z"}}).json["id"];
  // The detail screen's wake form in the first minute after the medication: 23:00 to the minute.
  auto early = api.call("POST", "/api/sleep/" + id.dump() + "/wakes", json{{"woke_at", "2025-03-08T23:00:00Z"}});
  // The wake-up at 23:00:00 is 30 seconds before the stored medication at 23:00:30, but in the
  // same minute.
  EXPECT_EQ(early.status, 201) << early.body;

  api.clock.set(at("2025-03-08T23:20:10Z"));
  // The request has no body; the moment stamped is the server's clock, set on the line before.
  ASSERT_EQ(api.call("PATCH", "/api/sleep/" + id.dump() + "/sleep").status, 200);
  api.clock.set(at("2025-03-09T07:12:30Z"));
  // This wake-up is the one that matters for the save below: its seconds put it after the 07:12:00
  // that the edit screen sends.
  ASSERT_EQ(api.call("POST", "/api/sleep/" + id.dump() + "/wakes", json{{"woke_at", "2025-03-09T07:12:30Z"}}).status, 201);
  api.clock.set(at("2025-03-09T07:12:50Z"));
  ASSERT_EQ(api.call("PATCH", "/api/sleep/" + id.dump() + "/wake").status, 200);

  // The edit screen sends every time to the minute, with a new note.
  json edit{{"medication_at", "2025-03-08T23:00:00Z"}, {"sleep_at", "2025-03-08T23:20:00Z"},
            {"wake_at", "2025-03-09T07:12:00Z"}, {"notes", "slept well"}};
  // The new wake_at, 07:12:00, is 30 seconds before the last wake-up at 07:12:30. Both fall in the
  // same minute, so the save must pass.
  auto saved = api.call("PATCH", "/api/sleep/" + id.dump(), edit);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Stored as saved; the wake-ups stay as they were.
  EXPECT_EQ(saved.json["wake_at"], "2025-03-09T07:12:00.000Z");
  // Index 1, because the early wake-up from the first minute comes first. Its seconds show that
  // the save did not round the wake-ups.
  EXPECT_EQ(saved.json["wake_events"][1]["woke_at"], "2025-03-09T07:12:30.000Z");
  EXPECT_EQ(saved.json["notes"], "slept well");

  // A minute earlier is a real disorder.
  edit["wake_at"] = "2025-03-09T07:11:00Z";
  // 07:11 is in an earlier minute than the wake-up at 07:12:30, so the seconds can no longer
  // explain the difference.
  EXPECT_EQ(api.call("PATCH", "/api/sleep/" + id.dump(), edit).status, 400);
}

TEST(NightRules, AStampOnANightFromLongAgoIsRefused) {
  ApiServer api(at("2025-03-10T08:00:00Z"));
  // At 08:00 on the 10th this medication is 24 hours and one minute old, and the next one exactly
  // 24 hours. The pair holds the limit from both sides.
  json old = api.call("POST", "/api/sleep", json{{"medication_at", "2025-03-09T07:59:00Z"}}).json["id"];
  json recent = api.call("POST", "/api/sleep", json{{"medication_at", "2025-03-09T08:00:00Z"}}).json["id"];
  for (const char* moment : {"/sleep", "/wake"}) {
    SCOPED_TRACE(moment);
    auto r = api.call("PATCH", "/api/sleep/" + old.dump() + moment);
    EXPECT_EQ(r.status, 409);
    // The message has to state the limit, so that the person learns why the stamp was refused.
    EXPECT_NE(r.json["error"].get<std::string>().find("24 hours"), std::string::npos) << r.body;
  }
  // A refused stamp must leave both times unset.
  auto stored = api.call("GET", "/api/sleep/" + old.dump()).json;
  EXPECT_TRUE(stored["sleep_at"].is_null() && stored["wake_at"].is_null());
  // Exactly a day back is still tonight's night; the edit screen completes the old one.
  EXPECT_EQ(api.call("PATCH", "/api/sleep/" + recent.dump() + "/sleep").status, 200);
  // The limit applies to stamping the current moment. A time given by hand is accepted for the
  // same night that refused the stamps.
  EXPECT_EQ(api.call("PATCH", "/api/sleep/" + old.dump(), json{{"wake_at", "2025-03-09T15:00:00Z"}}).status, 200);
}

// Every session's night, copy and pieces, as stored.
using Links = std::vector<std::tuple<int64_t, std::optional<int64_t>, std::optional<int64_t>, std::string>>;

// Takes the caller's transaction so that it also sees links rewritten there and not yet committed.
Links stored_links(WriteTransaction& tx) {
  Links out;
  // One row for each session, in id order, so two results can be compared directly. The pieces are
  // joined as night:start-end in order of their start, as in "3:100-200 4:200-300"; a session
  // without pieces gives an empty text instead of NULL.
  Statement q(tx,
              "SELECT s.id, s.record_id, s.duplicate_of, COALESCE((SELECT group_concat(x, ' ') FROM (SELECT"
              " p.record_id || ':' || p.start_at || '-' || p.end_at AS x FROM session_parts p WHERE p.session_id = s.id"
              " ORDER BY p.start_at)), '') FROM device_sessions s ORDER BY s.id");
  while (q.step()) out.emplace_back(q.int64(0), q.opt_int64(1), q.opt_int64(2), q.text(3));
  return out;
}

std::string iso(Millis t) { return format_iso_time(TimePoint(std::chrono::milliseconds(t))); }

// Compares two ways to the same links. The API calls change nights and sessions at random and
// leave the links they maintain step by step; relink_all then works them out anew from the whole
// history, and the two must agree after each step.
TEST(NightRules, RelinkingASliceEqualsRelinkingEverything) {
  const Millis base = at("2025-03-01T00:00:00Z").time_since_epoch().count();
  // Times are counted in milliseconds, so a minute is 60,000.
  const Millis minute = 60'000, hour = 60 * minute;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seed is in the trace, and each server starts empty, so a failing sequence can be run
    // again on its own.
    std::mt19937 rng(seed);
    // Both ends are included. All draws share one generator, so adding or moving a call changes
    // each scenario that follows it.
    auto pick = [&](Millis lo, Millis hi) { return std::uniform_int_distribution<Millis>(lo, hi)(rng); };
    ApiServer api(at("2025-04-01T00:00:00Z"));
    std::vector<int64_t> nights;
    // Nights on about ten days, times to the minute or with seconds.
    auto when = [&] { return base + pick(0, 10 * 24 * 60) * minute + (pick(0, 1) ? pick(0, 59) * 1000 : 0); };
    auto night_body = [&] {
      Millis med = when();
      json body{{"medication_at", iso(med)}};
      // Two nights in three get a wake-up, from 0 to 14 hours after the medication. The others ask
      // for it to be cleared, so that an edit can also turn a closed night into an open one.
      if (pick(0, 2)) body["wake_at"] = iso(med + pick(0, 14 * 60) * minute);
      else body["clear_wake_at"] = true;
      return body;
    };
    for (int step = 0; step < 30; ++step) {
      int op = static_cast<int>(pick(0, 9));
      // Of ten values, three make a night, two edit one, one deletes one and four upload sessions.
      // With no nights left a night is made whatever was drawn, unless it is needed to index an
      // empty list below.
      if (op < 3 || nights.empty()) {
        json body = night_body();
        // The body is shared with the edits, but a new night has no wake-up to clear.
        body.erase("clear_wake_at");
        auto r = api.call("POST", "/api/sleep", body);
        ASSERT_EQ(r.status, 201) << r.body;
        nights.push_back(r.json["id"].get<int64_t>());
      } else if (op < 5) {
        auto r = api.call("PATCH", "/api/sleep/" + std::to_string(nights[pick(0, static_cast<Millis>(nights.size()) - 1)]), night_body());
        ASSERT_EQ(r.status, 200) << r.body;
      } else if (op < 6) {
        auto k = pick(0, static_cast<Millis>(nights.size()) - 1);
        ASSERT_EQ(api.call("DELETE", "/api/sleep/" + std::to_string(nights[k])).status, 204);
        // The id leaves the local list together with the night on the server, so that no later
        // step edits or deletes it again.
        nights.erase(nights.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        json sessions = json::array();
        for (int n = static_cast<int>(pick(1, 3)); n > 0; --n) {
          // Starts from six hours before to two hours after a moment drawn like a medication time,
          // so sessions can fall across nights, between them or far from any.
          Millis start = when() - pick(-2, 6) * hour;
          // From 20 minutes to 20 hours long, which stays within the 24 hours an upload may have
          // and is enough to reach across two nights.
          Millis end = start + pick(20, 20 * 60) * minute;
          json stages = json::array();
          // About half the sessions have stages. A stage lasts 5 to 150 minutes while the next
          // starts 10 to 120 minutes after it, so both gaps and overlaps arise; the last stages
          // are cut at the session's end.
          if (pick(0, 1))
            for (Millis t = start; t < end; t += pick(10, 120) * minute) {
              static const char* const names[] = {"light", "deep", "rem", "awake", "out_of_bed", "sleeping"};
              stages.push_back(stage(names[pick(0, 5)], iso(t).c_str(), iso(std::min(end, t + pick(5, 150) * minute)).c_str()));
            }
          // A small pool of ids, so later uploads move and change earlier sessions.
          sessions.push_back(session("s" + std::to_string(pick(0, 11)), iso(start), iso(end), stages,
                                     pick(0, 1) ? "com.sec.android.app.shealth" : "com.google.android.apps.fitness"));
        }
        auto r = api.call("POST", "/api/sleep/device-sessions", json{{"sessions", sessions}});
        // An upload may hold the same id twice, so only the status is checked here and the counts
        // are left open.
        ASSERT_EQ(r.status, 200) << r.body;
      }
      // Opened after the request is answered and never committed. The full relinking is undone
      // when it goes out of scope, so the next step builds on the links that the API left and
      // errors of partial relinking can add up.
      WriteTransaction tx(api.db);
      // Must be read before relink_all, which overwrites the stored links.
      Links partial = stored_links(tx);
      night::relink_all(tx, api.users["alice"].user_id);
      ASSERT_EQ(partial, stored_links(tx)) << "after step " << step << " (operation " << op << ")";
    }  // each check rolls back
  }
}

}  // namespace
}  // namespace lunaro
