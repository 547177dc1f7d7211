// Watch sessions linked to nights and the effective figures, as the interface sees them.
#include <gtest/gtest.h>

#include "support/api_server.h"
#include "support/nights.h"

namespace lunaro {
namespace {

using nlohmann::json;
using namespace testing;  // the API server and the nights and sessions it is given

// A night of 8 March: awake, light, deep, rem, out of bed, light, awake.
const json kStaged = json::array({
    stage("awake", "2025-03-08T22:50:00Z", "2025-03-08T23:10:00Z"),
    stage("light", "2025-03-08T23:10:00Z", "2025-03-09T01:00:00Z"),
    stage("deep", "2025-03-09T01:00:00Z", "2025-03-09T02:30:00Z"),
    stage("rem", "2025-03-09T02:30:00Z", "2025-03-09T03:00:00Z"),
    stage("out_of_bed", "2025-03-09T03:00:00Z", "2025-03-09T03:10:00Z"),
    stage("light", "2025-03-09T03:10:00Z", "2025-03-09T06:30:00Z"),
    stage("awake", "2025-03-09T06:30:00Z", "2025-03-09T06:50:00Z"),
});

// One scenario, played in the order of the fields: nights, then uploads, then later nights. Each
// scenario gets a server of its own.
struct LinkCase {
  const char* name;
  std::vector<NightSpec> nights;           // made before any upload
  std::vector<json> uploads;               // each an array of sessions, sent in turn
  std::vector<NightSpec> later_nights;     // made after the uploads
  // Only the last answer is compared, so in a case with two uploads the counts describe the second
  // one alone.
  json last_result;                        // SyncResult of the last upload
  // The index runs over nights first and later_nights after them.
  std::vector<json> expected;              // per night, both lists in order: fields that must match
};

// Worked from kStaged: light is 110 + 200 = 310 minutes, and with 90 deep and 30 rem that makes
// 430 asleep. Awake is 20 + 20 and out of bed 10, which fills the 480 minutes from 22:50 to 06:50.
// Only the ten minutes out of bed lie between two stretches of sleep, so they are the one
// awakening, and the awake stages at both ends do not count as wake after sleep onset.
const json kStagedSummary = {
    {"start_at", "2025-03-08T22:50:00.000Z"}, {"end_at", "2025-03-09T06:50:00.000Z"},
    {"duration_minutes", 480}, {"asleep_minutes", 430},
    {"stage_minutes", {{"awake", 40}, {"light", 310}, {"deep", 90}, {"rem", 30}, {"out_of_bed", 10}}},
    {"awakenings", 1}, {"wake_after_sleep_onset_minutes", 10},
    {"device_model", "SM-R960"}, {"origin_package", "com.sec.android.app.shealth"}, {"source", "health_connect"}};

// Latency runs from the medication to the first sleep: 22:30 to 23:10 gives 40 minutes in the
// first case. Efficiency is the minutes asleep over the session's length, 430 / 480 = 89.6,
// answered as 90. For two fragments the durations add up without the gap, 180 + 240 = 420,
// although start and end span 23:00 to 06:30. When two apps write the same sleep, the preferred
// copy's 430 minutes gain five at each end from the other copy, which gives 440.
std::vector<LinkCase> link_cases() {
  // In the re-upload case one id comes twice in an upload: the later version is kept, 23:00 to
  // 05:30 or 390 minutes, and the earlier one counts as skipped. In the case of odd stage names
  // the deep stages are cut to the session's start and their overlap is counted once, 23:00 to
  // 02:00 or 180 minutes. The name awake_in_bed is not known, so its 20 minutes count as unknown
  // and not as sleep, leaving 180 + 220 = 400 asleep. A session of 450 and a half minutes is
  // answered as 450.
  return {
      {"one session with stages", {kMarch8}, {json::array({session("a", "2025-03-08T22:50:00Z", "2025-03-09T06:50:00Z", kStaged)})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", kStagedSummary},
         {"sleep_duration_minutes", 480},
         {"effective_source", "device"},
         {"effective_sleep_at", "2025-03-08T23:10:00.000Z"},  // first light sleep, not the first awake stage
         {"effective_duration_minutes", 430},
         {"effective_latency_minutes", 40},
         {"sleep_efficiency", 90}}}},

      {"two fragments of one night", {kMarch8},
       {json::array({session("a", "2025-03-08T23:00:00Z", "2025-03-09T02:00:00Z"),
                     session("b", "2025-03-09T02:30:00Z", "2025-03-09T06:30:00Z")})}, {},
       {{"received", 2}, {"upserted", 2}, {"skipped", 0}, {"linked", 2}},
       {{{"device_session", {{"start_at", "2025-03-08T23:00:00.000Z"}, {"end_at", "2025-03-09T06:30:00.000Z"},
                             {"duration_minutes", 420}, {"asleep_minutes", 420}, {"stage_minutes", json::object()}}},
         {"effective_duration_minutes", 420},
         {"effective_latency_minutes", 30}}}},

      {"the same upload twice", {kMarch8},
       {json::array({session("a", "2025-03-08T22:50:00Z", "2025-03-09T06:50:00Z", kStaged)}),
        json::array({session("a", "2025-03-08T22:50:00Z", "2025-03-09T06:50:00Z", kStaged)})}, {},
       {{"received", 1}, {"upserted", 0}, {"skipped", 1}, {"linked", 0}},
       {{{"device_session", kStagedSummary}}}},

      {"a changed re-upload replaces, never adds", {kMarch8},
       {json::array({session("a", "2025-03-08T23:00:00Z", "2025-03-09T06:00:00Z")}),
        json::array({session("a", "2025-03-08T23:00:00Z", "2025-03-09T05:00:00Z"),
                     session("a", "2025-03-08T23:00:00Z", "2025-03-09T05:30:00Z")})}, {},
       {{"received", 2}, {"upserted", 1}, {"skipped", 1}, {"linked", 1}},
       {{{"device_session", {{"duration_minutes", 390}, {"asleep_minutes", 390}}}}}},

      // The copy with stages is preferred, but the other copy's extra minutes at either end
      // are not dropped: they count as plain sleep, once.
      {"two apps writing the same sleep count once", {kMarch8},
       {json::array({session("fit", "2025-03-08T22:45:00Z", "2025-03-09T06:55:00Z", json::array(), "com.google.android.apps.fitness"),
                     session("a", "2025-03-08T22:50:00Z", "2025-03-09T06:50:00Z", kStaged)})}, {},
       {{"received", 2}, {"upserted", 1}, {"skipped", 1}, {"linked", 1}},
       {{{"device_session", {{"start_at", "2025-03-08T22:45:00.000Z"}, {"end_at", "2025-03-09T06:55:00.000Z"},
                             {"duration_minutes", 490}, {"asleep_minutes", 440},
                             {"stage_minutes", kStagedSummary["stage_minutes"]},
                             {"origin_package", "com.sec.android.app.shealth"}}},
         {"effective_duration_minutes", 440}}}},

      {"a session across midnight goes to its own night, not the one before",
       {{"2025-03-07T22:00:00Z", "2025-03-07T22:30:00Z", "2025-03-08T06:00:00Z"},
        {"2025-03-08T22:00:00Z", "2025-03-08T22:30:00Z", "2025-03-09T06:00:00Z"}},
       {json::array({session("a", "2025-03-08T23:40:00Z", "2025-03-09T05:40:00Z")})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", nullptr}, {"effective_source", "manual"}, {"effective_duration_minutes", 450}},
        {{"device_session", {{"duration_minutes", 360}}}, {"effective_sleep_at", "2025-03-08T23:40:00.000Z"}}}},

      // Europe/Berlin moves from +01:00 to +02:00 at 01:00Z on 30 March 2025: the night is
      // 6 hours long although the wall clock says 7, and it stays on the night of the 29th.
      {"a session across a daylight-saving change",
       {{"2025-03-28T23:00:00+01:00", nullptr, "2025-03-29T07:00:00+01:00"},
        {"2025-03-29T23:00:00+01:00", nullptr, "2025-03-30T07:00:00+02:00"}},
       {json::array({session("dst", "2025-03-29T23:30:00+01:00", "2025-03-30T06:30:00+02:00")})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", nullptr}},
        {{"medication_at", "2025-03-29T22:00:00.000Z"},
         {"device_session", {{"start_at", "2025-03-29T22:30:00.000Z"}, {"end_at", "2025-03-30T04:30:00.000Z"},
                             {"duration_minutes", 360}}},
         {"effective_latency_minutes", 30}}}},

      {"a session without stages sleeps whole", {{"2025-03-08T22:00:00Z"}},
       {json::array({session("a", "2025-03-08T23:15:00Z", "2025-03-09T06:45:30Z")})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", {{"duration_minutes", 450}, {"asleep_minutes", 450}, {"stage_minutes", json::object()}}},
         {"sleep_duration_minutes", nullptr},
         {"effective_sleep_at", "2025-03-08T23:15:00.000Z"},
         {"effective_duration_minutes", 450},
         {"effective_latency_minutes", 75}}}},

      {"stage names in any case; unknown names and overlaps counted once", {kMarch8},
       {json::array({session("a", "2025-03-08T23:00:00Z", "2025-03-09T06:00:00Z",
                             json::array({stage("DEEP", "2025-03-08T22:00:00Z", "2025-03-09T01:00:00Z"),  // starts before the session
                                          stage("deep", "2025-03-09T00:30:00Z", "2025-03-09T02:00:00Z"),
                                          stage("awake_in_bed", "2025-03-09T02:00:00Z", "2025-03-09T02:20:00Z"),
                                          stage("Sleeping", "2025-03-09T02:20:00Z", "2025-03-09T06:00:00Z")}))})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", {{"duration_minutes", 420}, {"asleep_minutes", 400},
                             {"stage_minutes", {{"deep", 180}, {"unknown", 20}, {"sleeping", 220}}}}},
         {"effective_sleep_at", "2025-03-08T23:00:00.000Z"}}}},

      {"the watch saw sleep before the medication: latency is zero, not negative", {{"2025-03-08T23:00:00Z"}},
       {json::array({session("a", "2025-03-08T22:40:00Z", "2025-03-09T06:00:00Z")})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"effective_sleep_at", "2025-03-08T22:40:00.000Z"}, {"effective_latency_minutes", 0}}}},

      {"a session before its night exists is linked when the night is made", {},
       {json::array({session("a", "2025-03-08T22:50:00Z", "2025-03-09T06:50:00Z", kStaged)})}, {kMarch8},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 0}},
       {{{"device_session", kStagedSummary}, {"effective_source", "device"}}}},

      {"a session matching no night stays apart", {kMarch8},
       {json::array({session("a", "2025-03-05T13:00:00Z", "2025-03-05T14:00:00Z")})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 0}},
       {{{"device_session", nullptr}, {"effective_source", "manual"}, {"effective_duration_minutes", 480},
         {"effective_sleep_at", "2025-03-08T23:00:00.000Z"}, {"effective_latency_minutes", 30}}}},

      // An open night runs at most until the next one starts.
      {"an open night yields to the next night", {{"2025-03-07T22:00:00Z"}, {"2025-03-08T22:00:00Z"}},
       {json::array({session("a", "2025-03-08T21:30:00Z", "2025-03-09T05:00:00Z")})}, {},
       {{"received", 1}, {"upserted", 1}, {"skipped", 0}, {"linked", 1}},
       {{{"device_session", nullptr}}, {{"device_session", {{"duration_minutes", 450}}}}}},
  };
}

TEST(NightLinking, LinksSessionsToNightsAndAnswersTheEffectiveFigures) {
  for (const LinkCase& c : link_cases()) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps nights and sessions of one case out of the next. The clock
    // stands after the last time used in the table.
    ApiServer api(at("2025-04-01T12:00:00Z"));
    std::vector<json> ids = make_nights(api, c.nights);
    json result;
    // The uploads go out one after another as separate requests, so a later one meets the sessions
    // stored by the earlier ones.
    for (const auto& sessions : c.uploads) {
      auto r = api.call("POST", "/api/sleep/device-sessions", json{{"sessions", sessions}});
      ASSERT_EQ(r.status, 200) << r.body;
      result = r.json;
    }
    // Compared as a whole, so a field added to the answer fails here until the table names it.
    EXPECT_EQ(result, c.last_result);
    auto later = make_nights(api, c.later_nights);
    // Appended behind the first nights, so that the positions in ids match those in expected.
    ids.insert(ids.end(), later.begin(), later.end());

    // Read only after the last night is made, because making a night can link a session that was
    // uploaded before it.
    expect_nights(api, ids, c.expected);
  }
}

// Follows one session as its night is moved and then deleted. The session is uploaded once and
// never sent again, so each change of its night comes from the change to the nights.
TEST(NightLinking, FollowsTheNightsWhenTheyChange) {
  ApiServer api(at("2025-04-01T12:00:00Z"));
  // A night with only a medication time is open: it has no recorded wake-up to end it.
  json first = make_night(api, {"2025-03-08T22:00:00Z"});
  auto up = api.call("POST", "/api/sleep/device-sessions",
                     json{{"sessions", json::array({session("a", "2025-03-09T23:00:00Z", "2025-03-10T06:00:00Z")})}});
  // Sixteen hours from 22:00 on the 8th end at 14:00 on the 9th, nine hours before the session
  // starts.
  EXPECT_EQ(up.json["linked"], 0);  // the open night of the 8th ends 16 hours after its medication

  // Moving the night onto the session's day links it; deleting the night sets the session free again.
  auto moved = api.call("PATCH", "/api/sleep/" + first.dump(), json{{"medication_at", "2025-03-09T22:30:00Z"}});
  // The answer to the edit already carries the link, so the linking is done within the request
  // that moves the night.
  EXPECT_TRUE(moved.json["device_session"].is_object());
  // This night also spans the session, 23:00 to 06:00, so once the first night is gone the session
  // has another one to go to.
  json second = make_night(api, {"2025-03-09T22:00:00Z", nullptr, "2025-03-10T07:00:00Z"});
  EXPECT_EQ(api.call("DELETE", "/api/sleep/" + first.dump()).status, 204);
  // Fetched anew after the deletion, since the answer from making the second night dates from
  // before it.
  EXPECT_TRUE(api.call("GET", "/api/sleep/" + second.dump()).json["device_session"].is_object());
  auto list = api.call("GET", "/api/sleep").json;
  // The deleted night must be gone from the list. ASSERT guards the access to the first element
  // below.
  ASSERT_EQ(list.size(), 1u);
  // The session's seven hours, 23:00 to 06:00, and not the nine hours up to the recorded wake-up.
  EXPECT_EQ(list[0]["effective_duration_minutes"], 420);
}

}  // namespace
}  // namespace lunaro
