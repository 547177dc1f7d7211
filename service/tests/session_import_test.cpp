// Sessions from another program's export: the dry run the preview shows, and the commit,
// whole or not at all, of more sessions than one upload may carry.
#include <gtest/gtest.h>

#include "night/night.h"
#include "storage/records.h"
#include "util/iso_time.h"
#include "support/api_server.h"
#include "support/nights.h"

namespace lunaro {
namespace {

using nlohmann::json;
using night::Millis;
using testing::ApiServer;
using testing::at;
using testing::session;
using testing::stage;

// Posts lists of sessions to the import route and compares the counts it answers with what is then
// in the database. The same file is sent with dry_run=1 and without it: both give the same counts,
// but only the second stores anything. The fixture's clock stands at 1 April 2025, which decides
// what counts as the future. Nights are made beforehand where linking is tested; without them
// sessions are still stored, as outside.
constexpr const char* kImport = "/api/sleep/device-sessions/import";

// In the answers expected here the three middle counts add up to received: 3 is 1 + 1 + 1 in the
// first import and 3 + 0 + 0 in the second.
json counts(int64_t received, int64_t already, int64_t linked, int64_t outside, bool dry_run) {
  return {{"received", received}, {"already", already}, {"linked", linked}, {"outside", outside}, {"dry_run", dry_run}};
}

// Counts alice's rows in the database itself, so sessions that belong to no night are included.
// The transaction only reads and is not committed.
size_t stored_sessions(ApiServer& api) {
  WriteTransaction tx(api.db);
  return records::list_sessions(tx, api.users.at("alice").user_id).size();
}

class SessionImportTest : public ::testing::Test {
 protected:
  ApiServer api{at("2025-04-01T12:00:00Z")};
};

TEST_F(SessionImportTest, PreviewStoresNothingThenOneCommitAndASecondImportAddsNothing) {
  // A night whose sleep starts after midnight, a night already measured by Health Connect,
  // and nothing on the third date.
  auto nights = testing::make_nights(api, {{"2025-03-10T22:50:00Z"}, {"2025-03-11T22:30:00Z", nullptr, "2025-03-12T06:45:00Z"}});
  // Measures the second night before the import, from 23:00 to 06:30, which is the 450 minutes the
  // preview must leave unchanged.
  auto hc = api.call("POST", "/api/sleep/device-sessions",
                     {{"sessions", {session("hc-1", "2025-03-11T23:00:00Z", "2025-03-12T06:30:00Z")}}});
  ASSERT_EQ(hc.status, 200) << hc.body;

  json file = {{"sessions",
                {session("fitbit:1", "2025-03-11T00:30:00Z", "2025-03-11T07:00:00Z",
                         {stage("deep", "2025-03-11T00:30:00Z", "2025-03-11T02:00:00Z"),
                          stage("light", "2025-03-11T02:00:00Z", "2025-03-11T07:00:00Z")},
                         "com.fitbit.FitbitMobile"),
                 // The night Health Connect already has, as the other program saw it.
                 session("fitbit:2", "2025-03-11T23:05:00Z", "2025-03-12T06:35:00Z", json::array(), "com.fitbit.FitbitMobile"),
                 session("fitbit:3", "2025-03-20T23:00:00Z", "2025-03-21T06:00:00Z", json::array(), "com.fitbit.FitbitMobile")}}};

  auto preview = api.call("POST", std::string(kImport) + "?dry_run=1", file);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // fitbit:1 would be linked to the first night, fitbit:2 meets a night already measured, and
  // fitbit:3 has no night at all.
  EXPECT_EQ(preview.json, counts(3, 1, 1, 1, true));
  // Still only hc-1: the preview has written nothing.
  EXPECT_EQ(stored_sessions(api), 1u);
  testing::expect_nights(api, nights, {{{"device_session", nullptr}}, {{"device_session", {{"asleep_minutes", 450}}}}});

  auto commit = api.call("POST", kImport, file);
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(commit.json, counts(3, 1, 1, 1, false));
  // hc-1 and all three imported sessions, so those counted as already or outside are stored as
  // well. On the second night 23:00 to 06:30 and 23:05 to 06:35 overlap; together they span 23:00
  // to 06:35, or 455 minutes, not the sum of both.
  EXPECT_EQ(stored_sessions(api), 4u);
  // The after-midnight sleep is the evening before's night; the other night counts its sleep once.
  testing::expect_nights(api, nights,
                         {{{"effective_source", "device"}, {"device_session", {{"asleep_minutes", 390}, {"origin_package", "com.fitbit.FitbitMobile"}}}},
                          {{"device_session", {{"asleep_minutes", 455}, {"duration_minutes", 455}}}}});

  // Now all three count as already, even fitbit:3, which was outside the first time: being stored
  // is enough.
  auto again = api.call("POST", std::string(kImport) + "?dry_run=1", file);
  EXPECT_EQ(again.json, counts(3, 3, 0, 0, true));
  EXPECT_EQ(api.call("POST", kImport, file).json, counts(3, 3, 0, 0, false));
  EXPECT_EQ(stored_sessions(api), 4u);
}

TEST_F(SessionImportTest, TakesTenYearsInOneRequestAllOrNothing) {
  // One night a day for ten years, each with a stage every quarter hour: more sessions and
  // more bytes than one upload may carry.
  json list = json::array();
  Millis day = 24 * night::kHour;
  // Kept as whole milliseconds since the epoch, so days and quarter hours can simply be added; iso
  // turns the result back into text.
  Millis first = std::chrono::duration_cast<std::chrono::milliseconds>(at("2015-04-01T22:00:00Z").time_since_epoch()).count();
  auto iso = [](Millis t) { return format_iso_time(TimePoint(std::chrono::milliseconds(t))); };
  for (int n = 0; n < 3650; ++n) {
    // The last start is 3649 days after the first, on 28 March 2025, so the whole list lies before
    // the fixture's clock.
    Millis start = first + n * day;
    json stages = json::array();
    // 28 quarter hours fill the 7 hours of the session without a gap. Those where q is 3, 10, 17
    // and 24 are awake.
    for (int q = 0; q < 28; ++q)
      stages.push_back({{"stage", q % 7 == 3 ? "awake" : "light"}, {"start_at", iso(start + q * 15 * night::kMinute)},
                        {"end_at", iso(start + (q + 1) * 15 * night::kMinute)}});
    list.push_back({{"external_id", "apple:Watch:" + std::to_string(n)}, {"origin_package", "com.apple.health"},
                    {"device_model", "Apple Watch"}, {"start_at", iso(start)}, {"end_at", iso(start + 7 * night::kHour)},
                    {"stages", stages}});
  }
  json body = {{"sessions", list}};
  // Checks the test's own premise: with a body below the limit, the 413 expected next would have
  // to come from something else.
  ASSERT_GT(body.dump().size(), http::kMaxUploadBody);
  EXPECT_EQ(api.call("POST", "/api/sleep/device-sessions", body).status, 413);

  // One bad session anywhere refuses all, naming it.
  json bad = body;
  // The end is set equal to the start, so a session of no length is refused with the same text as
  // one that ends too early. It sits deep in the list, so 3000 good sessions come before it.
  bad["sessions"][3000]["end_at"] = bad["sessions"][3000]["start_at"];
  auto refused = api.call("POST", kImport, bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["error"], "session \"apple:Watch:3000\": a session ends before it starts");
  // None of the good sessions before the bad one may remain.
  EXPECT_EQ(stored_sessions(api), 0u);

  auto done = api.call("POST", kImport, body);
  ASSERT_EQ(done.status, 200) << done.body;
  // No nights were made in this test, so all 3650 are outside, and yet all are stored.
  EXPECT_EQ(done.json, counts(3650, 0, 0, 3650, false));
  EXPECT_EQ(stored_sessions(api), 3650u);
}

TEST_F(SessionImportTest, RefusesWhatNoUploadWouldTake) {
  json many = json::array();
  // One more than 20,000. The entries have no times and would be faulty one by one, so the 413
  // expected for them shows that the number is judged first.
  for (int n = 0; n < 20'001; ++n) many.push_back({{"external_id", std::to_string(n)}});
  struct Case {
    const char* name;
    // Kept as text and not as json, because one of the bodies is cut off in the middle.
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "{\"sessions\": [", 400},
      {"no list", R"({"sessions": 3})", 400},
      {"more sessions than a decade of two writers", json{{"sessions", many}}.dump(), 413},
      {"a session more than a day long", json{{"sessions", {session("x", "2025-03-01T20:00:00Z", "2025-03-02T21:00:00Z")}}}.dump(), 400},
      {"a session in the future", json{{"sessions", {session("x", "2025-04-03T20:00:00Z", "2025-04-04T06:00:00Z")}}}.dump(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api.raw("POST", kImport, c.body).status, c.status);
    // The dry run must refuse with the same status, or a preview could promise an import that the
    // commit then turns down.
    EXPECT_EQ(api.raw("POST", std::string(kImport) + "?dry_run=1", c.body).status, c.status);
  }
  // The body is well formed and its list empty, so the missing user is what brings the 401.
  EXPECT_EQ(api.raw("POST", kImport, R"({"sessions": []})", "").status, 401);
  EXPECT_EQ(stored_sessions(api), 0u);
}

}  // namespace
}  // namespace lunaro
