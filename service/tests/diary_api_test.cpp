// The diary's routes as the interface uses them: medications and the taper plan, per
// user, over real TLS against a real SQLite file.
#include <gtest/gtest.h>

#include "support/api_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::at;

// Checks the medication and taper plan routes through real requests, each test starting from a new
// fixture and its own server. medication() adds one and returns the answer, and path() turns that
// answer into the address for later changes. The tests follow a medication from creation through
// use in a night or plan to deletion, and compare whole JSON answers, so an extra or missing field
// fails too. Bob's data is there to show that one user's requests neither see nor change
// another's.
class DiaryApiTest : public ::testing::Test {
 protected:
  ApiServer api{at("2025-03-09T12:00:00Z")};

  json medication(const json& body, const std::string& user = "alice") {
    auto r = api.call("POST", "/api/medications", body, user);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  }
  static std::string path(const json& m) { return "/api/medications/" + std::to_string(m["id"].get<int64_t>()); }
};

TEST_F(DiaryApiTest, MedicationsAreTheUsersOwnOldestFirst) {
  // The blanks around the name are gone in the answer. The id is copied from the answer into the
  // expected value, since the server chooses it.
  json zolpidem = medication({{"name", " 唑吡坦 "}, {"strength", 10}, {"unit", "mg"}});
  EXPECT_EQ(zolpidem, (json{{"id", zolpidem["id"]}, {"name", "唑吡坦"}, {"strength", 10}, {"unit", "mg"}}));
  // A name is enough. A strength not given comes back as null, but a unit not given as an empty
  // text.
  json drops = medication({{"name", "褪黑素滴剂"}});
  EXPECT_EQ(drops["strength"], nullptr);
  EXPECT_EQ(drops["unit"], "");
  json bobs = medication({{"name", "zopiclone"}, {"strength", 7.5}, {"unit", "mg"}}, "bob");
  EXPECT_EQ(bobs["strength"], 7.5);

  EXPECT_EQ(api.call("GET", "/api/medications").json, json::array({zolpidem, drops}));
  EXPECT_EQ(api.call("GET", "/api/medications", nullptr, "bob").json, json::array({bobs}));

  // A change keeps the fields it does not name, here the name.
  auto changed = api.call("PATCH", path(drops), json{{"strength", 0.5}, {"unit", "ml"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json, (json{{"id", drops["id"]}, {"name", "褪黑素滴剂"}, {"strength", 0.5}, {"unit", "ml"}}));
  // A null clears the strength, which is different from leaving the field out, and the unit stays.
  auto cleared = api.call("PATCH", path(drops), json{{"strength", nullptr}});
  EXPECT_EQ(cleared.json["strength"], nullptr);
  EXPECT_EQ(cleared.json["unit"], "ml");

  // Another user's medication is no medication at all.
  for (const char* method : {"PATCH", "DELETE"}) {
    auto r = api.call(method, path(bobs), json{{"name", "mine now"}});
    // The same status as for a medication already deleted, so an id does not reveal that someone
    // else has it.
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.json["error"], "no such medication");
  }
  EXPECT_EQ(api.call("PATCH", "/api/medications/x", json{{"name", "a"}}).status, 400);
  EXPECT_EQ(api.call("GET", "/api/medications", nullptr, "bob").json[0]["name"], "zopiclone");
  EXPECT_EQ(api.call("GET", "/api/medications", nullptr, "").status, 401);
}

TEST_F(DiaryApiTest, BadMedicationBodiesAre400AndChangeNothing) {
  json m = medication({{"name", "zolpidem"}, {"strength", 10}, {"unit", "mg"}});
  // Each body has one fault: -2 is not above 0, 1.0001 has four decimals and 17 letters are one
  // too many for a unit. The texts are compared word for word.
  const std::pair<json, const char*> cases[] = {
      {json{{"strength", 5}}, "name is required"},
      {json{{"name", ""}}, "name must be a text of 1 to 80 characters"},
      {json{{"name", 3}}, "name must be a text of 1 to 80 characters"},
      {json{{"name", "a"}, {"strength", -2}}, "strength must be a number above 0 of at most three decimals, or null"},
      {json{{"name", "a"}, {"strength", 1.0001}}, "strength must be a number above 0 of at most three decimals, or null"},
      {json{{"name", "a"}, {"unit", std::string(17, 'g')}}, "unit must be a text of 0 to 16 characters"},
  };
  for (const auto& [body, error] : cases) {
    auto made = api.call("POST", "/api/medications", body);
    EXPECT_EQ(made.status, 400) << body;
    EXPECT_EQ(made.json["error"], error) << body;
    // A missing name is a fault only when adding. A change without one is valid, so the first row
    // is not sent as a PATCH.
    if (body.contains("name")) {
      auto changed = api.call("PATCH", path(m), body);
      EXPECT_EQ(changed.status, 400) << body;
      EXPECT_EQ(changed.json["error"], error) << body;
    }
  }
  EXPECT_EQ(api.raw("POST", "/api/medications", "[]").status, 400);
  // One look after the loop is enough, as a medication added or changed by one of the bodies would
  // still be in the list.
  EXPECT_EQ(api.call("GET", "/api/medications").json, json::array({m}));
}

TEST_F(DiaryApiTest, AMedicationANightOrThePlanNamesIsNotDeleted) {
  json m = medication({{"name", "zolpidem"}, {"strength", 10}, {"unit", "mg"}});
  // The night and the plan are tested one after the other, each as the sole user of the
  // medication, so that each refusal has a single cause.
  auto night = api.call("POST", "/api/sleep",
                        json{{"medication_at", "2025-03-08T22:00:00Z"}, {"medication_id", m["id"]}, {"dose", 5}});
  ASSERT_EQ(night.status, 201) << night.body;
  auto refused = api.call("DELETE", path(m));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json, (json{{"error", "medication in use"}}));

  std::string night_path = "/api/sleep/" + std::to_string(night.json["id"].get<int64_t>());
  // Takes the medication off the night. Without this step the next 409 could still come from the
  // night and would say nothing about the plan.
  api.call("PATCH", night_path, json{{"medication_id", nullptr}});
  auto plan = api.call("PUT", "/api/taper-plan",
                       json{{"medication_id", m["id"]}, {"start_date", "2025-03-01"}, {"steps", {{{"dose", 10}}}}});
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(api.call("DELETE", path(m)).status, 409);

  api.call("DELETE", "/api/taper-plan");
  auto gone = api.call("DELETE", path(m));
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(api.call("GET", "/api/medications").json, json::array());
  // A second delete finds nothing and says so, unlike deleting the plan, which answers 204 even
  // when there is none.
  EXPECT_EQ(api.call("DELETE", path(m)).status, 404);
}

TEST_F(DiaryApiTest, ThePlanIsReplacedWholeAndAnsweredWithItsDates) {
  EXPECT_EQ(api.call("GET", "/api/taper-plan").json, nullptr);
  json m = medication({{"name", "zolpidem"}, {"strength", 10}, {"unit", "mg"}});
  // A quarter less every two weeks, the last steps slower, then none from then on.
  json body{{"medication_id", m["id"]},
            {"start_date", "2025-03-01"},
            {"steps", {{{"dose", 10}, {"days", 14}}, {{"dose", 7.5}, {"days", 14}}, {{"dose", 5}, {"days", 21}},
                       {{"dose", 2.5}, {"days", 28}}, {{"dose", 0}, {"days", nullptr}}}}};
  auto put = api.call("PUT", "/api/taper-plan", body);
  ASSERT_EQ(put.status, 200) << put.body;
  // The first two steps take 28 days, so the third starts on 29 March, and its 21 days count that
  // day and end on 18 April.
  EXPECT_EQ(put.json["steps"][2], (json{{"dose", 5}, {"days", 21}, {"from", "2025-03-29"}, {"to", "2025-04-18"}}));
  // 14 + 14 + 21 + 28 = 77 days after 1 March is 17 May. A step without days has no end, so its
  // last date is null.
  EXPECT_EQ(put.json["steps"][4], (json{{"dose", 0}, {"days", nullptr}, {"from", "2025-05-17"}, {"to", nullptr}}));
  EXPECT_EQ(api.call("GET", "/api/taper-plan").json, put.json);
  EXPECT_EQ(api.call("GET", "/api/taper-plan", nullptr, "bob").json, nullptr);

  // A plan needs no medication, and its last step may be closed: seven days from 1 April end on 7
  // April. None of the five earlier steps may remain.
  json shorter{{"medication_id", nullptr}, {"start_date", "2025-04-01"}, {"steps", {{{"dose", 1.25}, {"days", 7}}}}};
  auto replaced = api.call("PUT", "/api/taper-plan", shorter);
  EXPECT_EQ(replaced.json, (json{{"medication_id", nullptr}, {"start_date", "2025-04-01"},
                                 {"steps", {{{"dose", 1.25}, {"days", 7}, {"from", "2025-04-01"}, {"to", "2025-04-07"}}}}}));

  // Another user's medication, or a bad plan, changes nothing.
  json bobs = medication({{"name", "zopiclone"}}, "bob");
  // The rest of the body was accepted above, so the foreign id is the one reason for the refusal.
  // It is a 400, because the fault is in the body and not in the path.
  body["medication_id"] = bobs["id"];
  auto theirs = api.call("PUT", "/api/taper-plan", body);
  EXPECT_EQ(theirs.status, 400);
  EXPECT_EQ(theirs.json["error"], "medication_id names no medication of yours");
  auto bad = api.call("PUT", "/api/taper-plan", json{{"start_date", "2025-04-01"}, {"steps", json::array()}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "steps must be a list of 1 to 52 steps");
  EXPECT_EQ(api.call("GET", "/api/taper-plan").json, replaced.json);

  EXPECT_EQ(api.call("DELETE", "/api/taper-plan").status, 204);
  EXPECT_EQ(api.call("GET", "/api/taper-plan").json, nullptr);
  EXPECT_EQ(api.call("DELETE", "/api/taper-plan").status, 204);
}

TEST_F(DiaryApiTest, UnsafeRoutesAnswerARepeatedIdempotencyKeyFromTheFirstAnswer) {
  // Sends the same body each time, so that the key alone decides whether a request counts as a
  // repeat.
  auto post = [&](const char* key) {
    return api.call("POST", "/api/medications", json{{"name", "zolpidem"}}, "alice", {{"Idempotency-Key", key}});
  };
  auto first = post("add-1");
  auto again = post("add-1");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.json, first.json);
  // Both answers were 201 with the same id, yet there is one medication: the second answer is the
  // first one given again.
  EXPECT_EQ(api.call("GET", "/api/medications").json.size(), 1u);

  auto reused = api.call("POST", "/api/medications", json{{"name", "other"}}, "alice", {{"Idempotency-Key", "add-1"}});
  // A key belongs to the request it was first used with, so another body under it is refused
  // rather than answered with the old result.
  EXPECT_EQ(reused.status, 422);

  json plan{{"start_date", "2025-03-01"}, {"steps", {{{"dose", 5}}}}};
  auto put = api.call("PUT", "/api/taper-plan", plan, "alice", {{"Idempotency-Key", "plan-1"}});
  // Sent without a key, so it really deletes. The repeated PUT then still gets its first answer,
  // although the plan is gone.
  api.call("DELETE", "/api/taper-plan");
  auto repeat = api.call("PUT", "/api/taper-plan", plan, "alice", {{"Idempotency-Key", "plan-1"}});
  EXPECT_EQ(repeat.json, put.json);
  EXPECT_EQ(api.call("GET", "/api/taper-plan").json, nullptr) << "a repeat writes nothing";

  std::string m = "/api/medications/" + std::to_string(first.json["id"].get<int64_t>());
  EXPECT_EQ(api.call("DELETE", m, nullptr, "alice", {{"Idempotency-Key", "del-1"}}).status, 204);
  // Without the key a second delete would be a 404; the repeat gets the 204 of the first.
  EXPECT_EQ(api.call("DELETE", m, nullptr, "alice", {{"Idempotency-Key", "del-1"}}).status, 204);
}

}  // namespace
}  // namespace lunaro
