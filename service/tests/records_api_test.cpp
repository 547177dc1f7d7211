// The records API as the interface uses it, over real TLS against a real SQLite file.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "storage/records.h"
#include "support/api_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::at;

// Walks a user's sleep records through the API over HTTP calls and checks the answers field by
// field. The fixture starts an ApiServer with its clock set by hand; create posts a night, path
// turns the answered id into that night's address, and the tests send changes, stamps, wakes and
// deletes there. Times the service stamps come from api.clock, so a test sets the clock before the
// call whose stamp it expects. Where a route would not do, a test works on api.db directly: to
// store a medication, or to count rows left after a delete.
class RecordsApiTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a clock moved in one test is back at this
  // moment in the next.
  ApiServer api{at("2025-03-09T12:00:00Z")};

  // ASSERT_EQ cannot stand in a function that returns a value, so a refused create only records
  // the failure and hands the error answer on. The caller then works with an object that is not a
  // night.
  json create(const json& body, const std::string& user = "alice") {
    auto r = api.call("POST", "/api/sleep", body, user);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  }
  // The record must be a night as the API answered it, with an integer id. The tail, when given,
  // brings its own leading slash, as in "/wakes".
  std::string path(const json& record, const std::string& tail = "") {
    return "/api/sleep/" + std::to_string(record["id"].get<int64_t>()) + tail;
  }
};

TEST_F(RecordsApiTest, MeAnswersTheSignedInProfile) {
  // With no user named, the call is made as alice. Bob, below, has no display name, and his
  // profile says so with an empty text instead of null.
  auto r = api.call("GET", "/api/me");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (json{{"username", "alice"}, {"display_name", "Alice"}, {"features", {"diary"}}}));
  EXPECT_EQ(api.call("GET", "/api/me", {}, "bob").json,
            (json{{"username", "bob"}, {"display_name", ""}, {"features", {"diary"}}}));

  // An empty user name makes the call anonymous: 401 with an error text, not an empty profile.
  auto anonymous = api.call("GET", "/api/me", {}, "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(anonymous.json["error"].is_string());
}

TEST_F(RecordsApiTest, ANightFromMedicationToWakeWithServerStampedTimes) {
  // One minute after the medication time sent below: 22:30 at +08:00 is 14:30 UTC.
  api.clock.set(at("2025-03-08T14:31:00Z"));
  // The interface may send any offset; the service answers UTC with milliseconds.
  json night = create({{"medication_at", "2025-03-08T22:30:00+08:00"}});
  // The whole object is compared, so a field that is added, dropped or renamed fails here too. The
  // id is taken from the answer itself, as the test cannot know it beforehand.
  EXPECT_EQ(night, (json{{"id", night["id"]},
                         {"medication_at", "2025-03-08T14:30:00.000Z"},
                         {"sleep_at", nullptr},
                         {"wake_at", nullptr},
                         {"notes", nullptr},
                         {"wake_events", json::array()},
                         {"device_session", nullptr},
                         {"sleep_duration_minutes", nullptr},
                         {"effective_sleep_at", nullptr},
                         {"effective_duration_minutes", nullptr},
                         {"effective_latency_minutes", nullptr},
                         {"effective_source", "manual"}, {"sleep_efficiency", nullptr},
                         {"time_in_bed_minutes", nullptr}, {"medication_id", nullptr}, {"dose", nullptr},
                         {"in_bed_at", nullptr}, {"out_of_bed_at", nullptr}, {"quality", nullptr},
                         {"rested", nullptr}, {"nap_count", nullptr}, {"nap_minutes", nullptr},
                         {"caffeine_count", nullptr}, {"caffeine_last_at", nullptr}, {"alcohol_count", nullptr},
                         {"alcohol_last_at", nullptr}, {"early_wake_minutes", nullptr},
                         {"wake_up_minutes", nullptr}}));

  // From 14:30:00 to 15:05:42.250 is 35 minutes and 42.25 seconds, and the latency expected below
  // is 35: the part of a minute is dropped, not rounded up.
  api.clock.set(at("2025-03-08T15:05:42.250Z"));
  // No body goes with the stamp; the time it stores is the service's clock, down to the
  // millisecond.
  auto slept = api.call("PATCH", path(night, "/sleep"));
  ASSERT_EQ(slept.status, 200);
  EXPECT_EQ(slept.json["sleep_at"], "2025-03-08T15:05:42.250Z");
  EXPECT_EQ(slept.json["effective_sleep_at"], "2025-03-08T15:05:42.250Z");
  EXPECT_EQ(slept.json["effective_latency_minutes"], 35);
  EXPECT_TRUE(slept.json["wake_at"].is_null());

  // The tracker sends no notes: the field stays absent, not null.
  auto woke = api.call("POST", path(night, "/wakes"), json{{"woke_at", "2025-03-08T18:10:00.000Z"}});
  ASSERT_EQ(woke.status, 201);
  EXPECT_EQ(woke.json, (json{{"id", woke.json["id"]}, {"woke_at", "2025-03-08T18:10:00.000Z"}}));
  // An empty text is kept as a value of its own, unlike the notes left out of the wake before.
  auto noted = api.call("POST", path(night, "/wakes"), json{{"woke_at", "2025-03-08T20:00:00Z"}, {"notes", ""}});
  EXPECT_EQ(noted.json["notes"], "");

  api.clock.set(at("2025-03-08T22:45:10Z"));
  auto finished = api.call("PATCH", path(night, "/wake"));
  ASSERT_EQ(finished.status, 200);
  EXPECT_EQ(finished.json["wake_at"], "2025-03-08T22:45:10.000Z");
  EXPECT_EQ(finished.json["sleep_duration_minutes"], 459);  // 7 h 39 min 27.75 s, floored
  // The two wake events take nothing off: the effective duration is still the whole span from
  // sleep to wake.
  EXPECT_EQ(finished.json["effective_duration_minutes"], 459);
  EXPECT_EQ(finished.json["effective_source"], "manual");
  ASSERT_EQ(finished.json["wake_events"].size(), 2u);
  EXPECT_EQ(finished.json["wake_events"][0]["woke_at"], "2025-03-08T18:10:00.000Z");

  auto fetched = api.call("GET", path(night));
  EXPECT_EQ(fetched.status, 200);
  // Reading the night back must give the same object as the last stamp answered, derived figures
  // and wake events included.
  EXPECT_EQ(fetched.json, finished.json);
}

TEST_F(RecordsApiTest, StampsAnswerAPatchThatAnnouncesNoBody) {
  // What a browser's fetch may send for a PATCH without a body: no Content-Length at all.
  json night = create({{"medication_at", "2025-03-09T11:00:00Z"}});
  // The request is written out as raw text so that it has neither Content-Length nor
  // Transfer-Encoding. Connection: close asks the server to end the connection after its one
  // answer.
  std::string answer = api.exchange("PATCH " + path(night, "/sleep") +
                                    " HTTP/1.1\r\nHost: localhost\r\nX-Test-User: alice\r\nConnection: close\r\n\r\n");
  // Twelve characters reach exactly to the end of the status code, so the reason phrase after it
  // does not matter.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  // This test leaves the clock alone, so the stamp is the fixture's starting time.
  EXPECT_EQ(api.call("GET", path(night)).json["sleep_at"], "2025-03-09T12:00:00.000Z");
}

TEST_F(RecordsApiTest, StampsNeverLandBeforeTheMomentsTheyFollow) {
  // The device clock ran ahead: medication "later" than the service's now.
  api.clock.set(at("2025-03-08T22:00:00Z"));
  // Medication is 30 seconds ahead of the clock. A plain stamp of now would put sleep at 22:00:00,
  // before the medication, and make the latency negative; the stamp is moved up to 22:00:30
  // instead, which gives 0.
  json night = create({{"medication_at", "2025-03-08T22:00:30Z"}});
  auto slept = api.call("PATCH", path(night, "/sleep"));
  EXPECT_EQ(slept.json["sleep_at"], "2025-03-08T22:00:30.000Z");
  EXPECT_EQ(slept.json["effective_latency_minutes"], 0);
  // This wake event lies a minute ahead of the clock and 30 seconds after the stamped sleep.
  // Holding the final wake to the sleep time alone would give 22:00:30; the expected 22:01:00
  // shows that the last wake event counts too.
  api.call("POST", path(night, "/wakes"), json{{"woke_at", "2025-03-08T22:01:00Z"}});
  auto woke = api.call("PATCH", path(night, "/wake"));
  EXPECT_EQ(woke.status, 200);
  EXPECT_EQ(woke.json["wake_at"], "2025-03-08T22:01:00.000Z");
}

TEST_F(RecordsApiTest, ListsNewestNightFirstAndOnlyTheUsersOwn) {
  // The nights are created out of date order, so a list in order of creation would not pass.
  json a = create({{"medication_at", "2025-03-06T22:00:00Z"}});
  json b = create({{"medication_at", "2025-03-08T22:00:00Z"}});
  json c = create({{"medication_at", "2025-03-07T22:00:00Z"}});
  json d = create({{"medication_at", "2025-03-08T22:00:00Z"}});  // same time as b, made later
  // Bob's night is the newest of all, so a list that forgot to filter by user would show it at the
  // top of alice's.
  create({{"medication_at", "2025-03-09T22:00:00Z"}}, "bob");

  auto list = api.call("GET", "/api/sleep");
  ASSERT_EQ(list.status, 200);
  std::vector<json> ids;
  for (const auto& r : list.json) ids.push_back(r["id"]);
  // Newest medication time first. The two nights of 8 March tie, and the one created later, d,
  // comes before b.
  EXPECT_EQ(ids, (std::vector<json>{d["id"], b["id"], c["id"], a["id"]}));
  EXPECT_EQ(api.call("GET", "/api/sleep", {}, "bob").json.size(), 1u);
}

TEST_F(RecordsApiTest, ChangesFieldsAndClearsTimesWithTheirFlags) {
  // Sleep time and notes may be given at creation, without the stamp route. 22:00 to 22:40 gives
  // the latency of 40 checked below.
  json night = create({{"medication_at", "2025-03-08T22:00:00Z"},
                       {"sleep_at", "2025-03-08T22:40:00Z"},
                       {"notes", ""}});
  EXPECT_EQ(night["notes"], "");
  EXPECT_EQ(night["effective_latency_minutes"], 40);

  // Only the fields named in the body change. sleep_at is not among them, so the new duration runs
  // from the stored 22:40 to the new 06:10: 7 hours 30 minutes, or 450.
  auto changed = api.call("PATCH", path(night),
                          json{{"medication_at", "2025-03-08T21:50:00Z"},
                               {"wake_at", "2025-03-09T06:10:00Z"},
                               {"notes", "slept well"}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json["medication_at"], "2025-03-08T21:50:00.000Z");
  EXPECT_EQ(changed.json["sleep_at"], "2025-03-08T22:40:00.000Z");  // untouched
  EXPECT_EQ(changed.json["wake_at"], "2025-03-09T06:10:00.000Z");
  EXPECT_EQ(changed.json["notes"], "slept well");
  EXPECT_EQ(changed.json["sleep_duration_minutes"], 450);

  // For these two times the request sends a flag of its own rather than a null value.
  auto cleared = api.call("PATCH", path(night), json{{"clear_sleep_at", true}, {"clear_wake_at", true}});
  ASSERT_EQ(cleared.status, 200);
  EXPECT_TRUE(cleared.json["sleep_at"].is_null());
  EXPECT_TRUE(cleared.json["wake_at"].is_null());
  // Duration and latency are derived from the times just cleared, so they turn null with them,
  // although medication_at is still there.
  EXPECT_TRUE(cleared.json["sleep_duration_minutes"].is_null());
  EXPECT_TRUE(cleared.json["effective_latency_minutes"].is_null());
  EXPECT_EQ(cleared.json["notes"], "slept well");

  // A false flag asks for nothing.
  auto kept = api.call("PATCH", path(night), json{{"sleep_at", "2025-03-08T23:00:00Z"}, {"clear_sleep_at", false}});
  // The new time in the same body is stored, so it is the flag's value that counts, not its
  // presence.
  EXPECT_EQ(kept.json["sleep_at"], "2025-03-08T23:00:00.000Z");
}

// A medication of `user`'s own, made the way the medications routes store one.
int64_t add_medication(ApiServer& api, const std::string& user, const std::string& name, int64_t strength) {
  // The row is written straight to the database, so the tests depend on no medications route.
  WriteTransaction tx(api.db);
  // Strength is passed in thousandths of the unit: 10'000 stands for a 10 mg tablet. The id used
  // later is the one the insert returns.
  int64_t id = records::insert_medication(tx, testing::user_id(api.db, user), {0, name, strength, "mg"});
  // Committed before the id is handed out, so the requests that follow find the row.
  tx.commit();
  return id;
}

TEST_F(RecordsApiTest, DiaryFieldsAreCreatedChangedAndClearedByNull) {
  // The name is not ASCII, which also takes such text through the insert.
  int64_t zolpidem = add_medication(api, "alice", "唑吡坦", 10'000);
  json night = create({{"medication_at", "2025-03-08T22:00:00+08:00"},
                       {"medication_id", zolpidem},
                       {"dose", 2.5},  // a quarter of a 10 mg tablet
                       {"in_bed_at", "2025-03-08T22:20:00+08:00"},
                       {"sleep_at", "2025-03-08T22:50:00+08:00"},
                       {"wake_at", "2025-03-09T06:20:00+08:00"},
                       {"out_of_bed_at", "2025-03-09T06:40:00+08:00"},
                       {"quality", 4},
                       {"rested", 3},
                       {"nap_count", 1},
                       {"nap_minutes", 25},
                       {"caffeine_count", 2},
                       {"caffeine_last_at", "2025-03-08T15:30:00+08:00"},
                       {"alcohol_count", 0},
                       {"early_wake_minutes", 40},
                       {"wake_up_minutes", 30}});
  EXPECT_EQ(night["medication_id"], zolpidem);
  EXPECT_EQ(night["dose"], 2.5);
  // Diary times go through the same conversion as the night's own: 22:20 at +08:00 comes back as
  // 14:20 UTC.
  EXPECT_EQ(night["in_bed_at"], "2025-03-08T14:20:00.000Z");
  EXPECT_EQ(night["caffeine_last_at"], "2025-03-08T07:30:00.000Z");
  // Alcohol was sent as a count of 0 without a time. The 0 is an answer and is kept as 0, while
  // the omitted time is null.
  EXPECT_TRUE(night["alcohol_last_at"].is_null());
  EXPECT_EQ(night["alcohol_count"], 0);
  // In bed 22:20 to 06:40 is 500 minutes; asleep 22:50 to 06:20 less 30 awake is 420: 84 %.
  EXPECT_EQ(night["time_in_bed_minutes"], 500);
  // The 30 minutes awake are wake_up_minutes. The 40 of early_wake_minutes are not taken off as
  // well: 450 - 70 = 380 of 500 would give 76.
  EXPECT_EQ(night["sleep_efficiency"], 84);

  // Omitted stays, null clears, a value changes; 0 records a night without medication.
  auto changed = api.call("PATCH", path(night),
                          json{{"medication_id", nullptr}, {"dose", 0}, {"out_of_bed_at", nullptr}, {"quality", 5}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(changed.json["medication_id"].is_null());
  // Clearing the medication does not clear the dose: the 0 sent along with it is stored as a
  // number, not as null.
  EXPECT_EQ(changed.json["dose"], 0);
  EXPECT_TRUE(changed.json["out_of_bed_at"].is_null());
  EXPECT_EQ(changed.json["quality"], 5);
  // rested and in_bed_at were not in the body, so they keep the values given at creation.
  EXPECT_EQ(changed.json["rested"], 3);
  EXPECT_EQ(changed.json["in_bed_at"], "2025-03-08T14:20:00.000Z");
  // Without both bed times the figures are as on any night: no watch, none.
  EXPECT_TRUE(changed.json["time_in_bed_minutes"].is_null());
  // in_bed_at is still set; one missing bed time is enough to leave both figures null.
  EXPECT_TRUE(changed.json["sleep_efficiency"].is_null());
  EXPECT_EQ(api.call("GET", path(night)).json, changed.json);

  // A medication can be set again after it was cleared, and a dose with two decimals comes back
  // exactly.
  auto dose = api.call("PATCH", path(night), json{{"medication_id", zolpidem}, {"dose", 1.25}});
  EXPECT_EQ(dose.json["dose"], 1.25);
  EXPECT_EQ(dose.json["medication_id"], zolpidem);
}

TEST_F(RecordsApiTest, BadDiaryValuesAre400AndChangeNothing) {
  // Two medications with different owners: alice may refer to the first only.
  int64_t own = add_medication(api, "alice", "zolpidem", 10'000);
  int64_t bobs = add_medication(api, "bob", "zopiclone", 7'500);
  json night = create({{"medication_at", "2025-03-08T22:00:00Z"}, {"sleep_at", "2025-03-08T22:30:00Z"},
                       {"wake_at", "2025-03-09T06:00:00Z"}, {"medication_id", own}, {"dose", 5}});
  // Each row breaks one rule, often by the smallest step: 1441 minutes against 1440, or in bed at
  // 22:31 with sleep at 22:30. The 24 hour row is 25 hours before the medication. own + bobs + 1
  // is greater than either id and so matches no medication; it gets the same text as bob's, so the
  // answer does not reveal which ids belong to others.
  const std::pair<json, std::string> cases[] = {
      {{{"medication_id", bobs}}, "medication_id names no medication of yours"},
      {{{"medication_id", own + bobs + 1}}, "medication_id names no medication of yours"},
      {{{"medication_id", "1"}}, "medication_id must be a medication's id or null"},
      {{{"dose", -1}}, "dose must be a number from 0 to 1000000"},
      {{{"dose", 2.0005}}, "dose must be a number of at most three decimals"},
      {{{"dose", "5"}}, "dose must be a number of at most three decimals"},
      {{{"quality", 0}}, "quality must be a whole number from 1 to 5"},
      {{{"rested", 6}}, "rested must be a whole number from 1 to 5"},
      {{{"rested", 2.5}}, "rested must be a whole number or null"},
      {{{"nap_count", -1}}, "nap_count must be a whole number from 0 to 100"},
      {{{"nap_minutes", 1441}}, "nap_minutes must be a whole number from 0 to 1440"},
      {{{"wake_up_minutes", true}}, "wake_up_minutes must be a whole number or null"},
      {{{"caffeine_last_at", "yesterday"}}, "caffeine_last_at is not a valid time"},
      {{{"alcohol_last_at", "2025-03-11T12:00:00Z"}}, "alcohol_last_at lies too far in the future"},
      {{{"in_bed_at", "2025-03-08T22:31:00Z"}}, "in_bed_at is after sleep_at"},
      {{{"out_of_bed_at", "2025-03-09T05:59:00Z"}}, "out_of_bed_at is before wake_at"},
      {{{"in_bed_at", "2025-03-07T21:00:00Z"}}, "in_bed_at lies more than 24 hours from medication_at"},
  };
  // Each body is tried twice, as a change to the stored night and as part of a new one. Status and
  // text must agree, so the two routes cannot drift apart in their rules.
  for (const auto& [body, error] : cases) {
    auto r = api.call("PATCH", path(night), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json["error"], error) << body;
    // The new night carries the same three times as the stored one, because the rules on order,
    // such as in_bed_at against sleep_at, need something to compare with.
    json fresh{{"medication_at", "2025-03-08T22:00:00Z"}, {"sleep_at", "2025-03-08T22:30:00Z"},
               {"wake_at", "2025-03-09T06:00:00Z"}};
    // Lays the bad field over the valid ones, so it is the only reason left to refuse.
    fresh.update(body);
    auto made = api.call("POST", "/api/sleep", fresh);
    EXPECT_EQ(made.status, 400) << body;
    EXPECT_EQ(made.json["error"], error) << body;
  }
  // A change of the night's own times is held against the bed times it keeps.
  api.call("PATCH", path(night), json{{"in_bed_at", "2025-03-08T22:10:00Z"}, {"out_of_bed_at", "2025-03-09T06:30:00Z"}});
  // 22:05 follows the medication at 22:00 and would be fine alone, but the night keeps in_bed_at
  // 22:10. The error therefore names a field that this request did not send.
  auto earlier = api.call("PATCH", path(night), json{{"sleep_at", "2025-03-08T22:05:00Z"}});
  EXPECT_EQ(earlier.status, 400);
  EXPECT_EQ(earlier.json["error"], "in_bed_at is after sleep_at");

  // Read after the refusals: medication, dose and sleep time are those given at creation, and
  // quality is still null.
  auto kept = api.call("GET", path(night)).json;
  EXPECT_EQ(kept["medication_id"], own);
  EXPECT_EQ(kept["dose"], 5);
  EXPECT_TRUE(kept["quality"].is_null());
  EXPECT_EQ(kept["sleep_at"], "2025-03-08T22:30:00.000Z");
  // Still the one night from the start, so none of the refused POSTs left a record behind.
  EXPECT_EQ(api.call("GET", "/api/sleep").json.size(), 1u);
}

TEST_F(RecordsApiTest, DeleteAnswers204WithAnEmptyBodyAndTakesTheWakeEvents) {
  json night = create({{"medication_at", "2025-03-08T22:00:00Z"}});
  // Gives the night a wake event, without which the count at the end would be 0 whether or not the
  // delete reaches that table.
  api.call("POST", path(night, "/wakes"), json{{"woke_at", "2025-03-09T02:00:00Z"}});

  auto gone = api.call("DELETE", path(night));
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(api.call("GET", path(night)).status, 404);
  // Deleting again answers 404, not a second 204.
  EXPECT_EQ(api.call("DELETE", path(night)).status, 404);

  // With the night gone the API has no address for its wake events, so the table is counted
  // directly. The count covers the whole table, which works because this test made just one event.
  WriteTransaction tx(api.db);
  Statement q(tx, "SELECT COUNT(*) FROM wake_events");
  // COUNT(*) gives a row even for an empty table, but the column can be read only after step has
  // reached that row.
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.int64(0), 0);
}

TEST_F(RecordsApiTest, WritersOnSeveralConnectionsAtOnceAllLand) {
  constexpr int kThreads = 4, kEach = 15;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // A client for each thread, so the requests come in over separate connections.
      auto client = api.new_client();
      for (int i = 0; i < kEach; ++i) {
        // Thread 0 writes nights of 2025-03-01, thread 3 those of 2025-03-04. The 15 nights of one
        // thread share one medication time, so equal times must not be merged or refused. The
        // single digit after the 0 allows at most nine threads.
        json body{{"medication_at", "2025-03-0" + std::to_string(t + 1) + "T22:00:00Z"}};
        auto r = client->Post("/api/sleep", {{"X-Test-User", "alice"}}, body.dump(), "application/json");
        // A lost connection or another status adds no id, and the size check after the join
        // reports the gap.
        if (r && r->status == 201) ids[t].push_back(json::parse(r->body)["id"].get<int64_t>());
      }
    });
  }
  // The joins must come before ids is read, as the threads write to it until they end.
  for (auto& th : threads) th.join();
  std::set<int64_t> distinct;
  for (const auto& v : ids) {
    EXPECT_EQ(v.size(), static_cast<size_t>(kEach));
    distinct.insert(v.begin(), v.end());
  }
  // 4 threads of 15 make 60 ids. A set drops duplicates, so an id given out twice would make it
  // smaller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(api.call("GET", "/api/sleep").json.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace lunaro
