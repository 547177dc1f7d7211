// Bad input answers a 4xx with a short JSON error and changes nothing.
#include <gtest/gtest.h>

#include "support/api_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::at;

// Sends malformed, oversized, unauthorised and contradictory requests to a test server and checks
// that each gets its listed status and a short JSON error and leaves the stored data as it was. A
// BadCase describes one request, and bad_cases() builds the table with session() and upload(). The
// fixture first creates one night for alice and one for bob, and many rows depend on those exact
// times. The test takes a snapshot before the loop and compares a new one with it after each
// request, so a row that does change something also fails the rows after it.
struct BadCase {
  const char* what;
  const char* method;
  std::string path;  // {A} is alice's record, {B} bob's
  std::string body;
  int status;
  const char* user = "alice";
};

json session(const std::string& id, const std::string& start, const std::string& end, json stages = json::array()) {
  return {{"external_id", id}, {"origin_package", "com.example.watch"}, {"device_model", "W1"},
          {"start_at", start}, {"end_at", end}, {"stages", std::move(stages)}};
}

std::string upload(json sessions) { return json{{"sessions", std::move(sessions)}}.dump(); }

// Goes first in the spoiled uploads. If sessions were stored one by one until the bad one was
// reached, this one would raise the device_sessions count and fail the snapshot.
const json kGood = session("good", "2025-03-08T22:10:00Z", "2025-03-09T05:00:00Z");

// Times are set against the fixture's clock, 2025-03-09T12:00:00Z, and alice's night: medication
// 22:00, sleep 23:00, a wake event at 02:00, wake 06:00. Moving the wake to 01:00, for instance,
// is still after sleep, so it fails on the event alone. 2025-03-10T12:00:01Z is one second more
// than a day ahead of the clock. If the fixture changes, these rows must be worked out again.
std::vector<BadCase> bad_cases() {
  // Too long for /api/sleep, while the upload route reads a megabyte of brackets as far as a 400,
  // so the two routes have different size limits.
  std::string big_notes = json{{"medication_at", "2025-03-08T22:00:00Z"}, {"notes", std::string(70'000, 'n')}}.dump();
  json many = json::array();
  // At about 160 bytes each these come to some 320 KB, well below the megabyte that gets a 400
  // further down, so the 413 is for their number and not for their size.
  for (int i = 0; i < 2001; ++i) many.push_back(session("s" + std::to_string(i), "2025-03-01T22:00:00Z", "2025-03-02T06:00:00Z"));
  // session() takes the id as a string, so the number has to be written over it afterwards.
  json numeric_id = session("x", "2025-03-08T22:10:00Z", "2025-03-09T05:00:00Z");
  numeric_id["external_id"] = 7;
  auto med = [](const std::string& t) { return json{{"medication_at", t}}.dump(); };
  // Another user's record gets the same 404 as an id that does not exist, so the answer does not
  // tell that the record is there. The twenty-digit id is beyond a 64-bit integer and must be
  // refused, not wrapped round to some other record. The row with 1,048,576 opening brackets
  // expects deep nesting to end in an ordinary error answer.
  return {
      {"not JSON", "POST", "/api/sleep", "{\"medication_at\":", 400},
      {"not an object", "POST", "/api/sleep", "[]", 400},
      {"no medication time", "POST", "/api/sleep", "{}", 400},
      {"number for a time", "POST", "/api/sleep", R"({"medication_at": 1741471200000})", 400},
      {"words for a time", "POST", "/api/sleep", med("yesterday"), 400},
      {"no such day", "POST", "/api/sleep", med("2025-02-29T22:00:00Z"), 400},
      {"hour 24", "POST", "/api/sleep", med("2025-03-08T24:00:00Z"), 400},
      {"no offset", "POST", "/api/sleep", med("2025-03-08T22:00:00"), 400},
      {"trailing text", "POST", "/api/sleep", med("2025-03-08T22:00:00Zjunk"), 400},
      {"more than a day ahead", "POST", "/api/sleep", med("2025-03-10T12:00:01Z"), 400},
      {"sleep before medication", "POST", "/api/sleep",
       R"({"medication_at": "2025-03-08T22:00:00Z", "sleep_at": "2025-03-08T21:59:00Z"})", 400},
      {"wake before sleep", "POST", "/api/sleep",
       R"({"medication_at": "2025-03-08T22:00:00Z", "sleep_at": "2025-03-08T23:00:00Z", "wake_at": "2025-03-08T22:30:00Z"})", 400},
      {"notes a number", "POST", "/api/sleep", R"({"medication_at": "2025-03-08T22:00:00Z", "notes": 5})", 400},
      {"oversized body", "POST", "/api/sleep", big_notes, 413},
      {"time with its clear flag", "PATCH", "/api/sleep/{A}", R"({"sleep_at": "2025-03-08T23:00:00Z", "clear_sleep_at": true})", 400},
      {"wake with its clear flag", "PATCH", "/api/sleep/{A}", R"({"wake_at": null, "clear_wake_at": true})", 400},
      {"flag not a boolean", "PATCH", "/api/sleep/{A}", R"({"clear_sleep_at": "yes"})", 400},
      {"medication cleared", "PATCH", "/api/sleep/{A}", R"({"medication_at": null})", 400},
      {"medication after sleep", "PATCH", "/api/sleep/{A}", R"({"medication_at": "2025-03-08T23:30:00Z"})", 400},
      {"sleep after wake", "PATCH", "/api/sleep/{A}", R"({"sleep_at": "2025-03-09T07:00:00Z"})", 400},
      {"wake before a wake event", "PATCH", "/api/sleep/{A}", R"({"wake_at": "2025-03-09T01:00:00Z"})", 400},
      {"empty change body", "PATCH", "/api/sleep/{A}", "", 400},
      {"wake event after the wake", "POST", "/api/sleep/{A}/wakes", R"({"woke_at": "2025-03-09T06:30:00Z"})", 400},
      {"wake event before medication", "POST", "/api/sleep/{A}/wakes", R"({"woke_at": "2025-03-08T21:00:00Z"})", 400},
      {"wake event without time", "POST", "/api/sleep/{A}/wakes", R"({"notes": "x"})", 400},
      {"id not a number", "GET", "/api/sleep/abc", "", 400},
      {"id zero", "DELETE", "/api/sleep/0", "", 400},
      {"id negative", "PATCH", "/api/sleep/-1", R"({"notes": "x"})", 400},
      {"id too large", "GET", "/api/sleep/99999999999999999999", "", 400},
      {"id with a sign", "DELETE", "/api/sleep/+1", "", 400},
      {"unknown id", "GET", "/api/sleep/999", "", 404},
      {"unknown id change", "PATCH", "/api/sleep/999", R"({"notes": "x"})", 404},
      {"unknown id delete", "DELETE", "/api/sleep/999", "", 404},
      {"unknown id sleep", "PATCH", "/api/sleep/999/sleep", "", 404},
      {"unknown id wake event", "POST", "/api/sleep/999/wakes", R"({"woke_at": "2025-03-09T01:00:00Z"})", 404},
      {"other user's record", "GET", "/api/sleep/{B}", "", 404},
      {"other user's change", "PATCH", "/api/sleep/{B}", R"({"notes": "mine now"})", 404},
      {"other user's clear", "PATCH", "/api/sleep/{B}", R"({"clear_wake_at": true})", 404},
      {"other user's delete", "DELETE", "/api/sleep/{B}", "", 404},
      {"other user's sleep", "PATCH", "/api/sleep/{B}/sleep", "", 404},
      {"other user's wake", "PATCH", "/api/sleep/{B}/wake", "", 404},
      {"other user's wake event", "POST", "/api/sleep/{B}/wakes", R"({"woke_at": "2025-03-09T01:00:00Z"})", 404},
      {"not signed in", "GET", "/api/sleep", "", 401, ""},
      {"not signed in, writing", "POST", "/api/sleep", med("2025-03-08T22:00:00Z"), 401, ""},
      {"sessions not JSON", "POST", "/api/sleep/device-sessions", "{\"sessions\": [", 400},
      {"deeply nested", "POST", "/api/sleep/device-sessions", "{\"sessions\": " + std::string(1 << 20, '['), 400},
      {"sessions not an array", "POST", "/api/sleep/device-sessions", R"({"sessions": {}})", 400},
      {"session not an object", "POST", "/api/sleep/device-sessions", upload({kGood, 1}), 400},
      {"session without id", "POST", "/api/sleep/device-sessions",
       upload({kGood, json{{"start_at", "2025-03-08T22:10:00Z"}, {"end_at", "2025-03-09T05:00:00Z"}}}), 400},
      {"session id a number", "POST", "/api/sleep/device-sessions",
       upload({kGood, numeric_id}), 400},
      {"session bad time", "POST", "/api/sleep/device-sessions", upload({kGood, session("x", "soon", "2025-03-09T05:00:00Z")}), 400},
      {"session ends before it starts", "POST", "/api/sleep/device-sessions",
       upload({kGood, session("x", "2025-03-09T05:00:00Z", "2025-03-08T22:10:00Z")}), 400},
      {"session in the future", "POST", "/api/sleep/device-sessions",
       upload({kGood, session("x", "2025-03-11T01:00:00Z", "2025-03-11T05:00:00Z")}), 400},
      {"session longer than a day", "POST", "/api/sleep/device-sessions",
       upload({kGood, session("x", "2025-03-06T22:00:00Z", "2025-03-09T05:00:00Z")}), 400},
      {"stages not an array", "POST", "/api/sleep/device-sessions",
       upload({kGood, session("x", "2025-03-08T22:10:00Z", "2025-03-09T05:00:00Z", json{{"stage", "deep"}})}), 400},
      {"stage bad time", "POST", "/api/sleep/device-sessions",
       upload({kGood, session("x", "2025-03-08T22:10:00Z", "2025-03-09T05:00:00Z",
                              json::array({{{"stage", "deep"}, {"start_at", "2025-03-08T23:00:00Z"}, {"end_at", "2025-03-08T25:00:00Z"}}}))}), 400},
      {"stage name a number", "POST", "/api/sleep/device-sessions",
       upload({kGood, session("x", "2025-03-08T22:10:00Z", "2025-03-09T05:00:00Z",
                              json::array({{{"stage", 4}, {"start_at", "2025-03-08T23:00:00Z"}, {"end_at", "2025-03-08T23:30:00Z"}}}))}), 400},
      {"too many sessions", "POST", "/api/sleep/device-sessions", upload(many), 413},
      {"upload too large", "POST", "/api/sleep/device-sessions", upload({json{{"external_id", std::string(9 << 20, 'x')}}}), 413},
  };
}

class BadInputTest : public ::testing::Test {
 protected:
  ApiServer api{at("2025-03-09T12:00:00Z")};
  std::string a_id, b_id;

  void SetUp() override {
    auto a = api.call("POST", "/api/sleep",
                      json{{"medication_at", "2025-03-08T22:00:00Z"},
                           {"sleep_at", "2025-03-08T23:00:00Z"},
                           {"wake_at", "2025-03-09T06:00:00Z"},
                           {"notes", "alice's"}});
    // Bob's night has no wake_at, so a request from alice that got through to its wake would have
    // something to fill in and would show in the snapshot.
    auto b = api.call("POST", "/api/sleep", json{{"medication_at", "2025-03-08T21:00:00Z"}, {"sleep_at", "2025-03-08T21:30:00Z"}},
                      "bob");
    // Checked before the ids are read, since converting a missing id would throw and hide the
    // status. A failed ASSERT here also keeps the test body from running.
    ASSERT_EQ(a.status, 201);
    ASSERT_EQ(b.status, 201);
    a_id = std::to_string(a.json["id"].get<int64_t>());
    b_id = std::to_string(b.json["id"].get<int64_t>());
    // Lies between alice's sleep and wake, which gives the row with the early wake an event to
    // collide with.
    ASSERT_EQ(api.call("POST", "/api/sleep/" + a_id + "/wakes", json{{"woke_at", "2025-03-09T02:00:00Z"}}).status, 201);
  }

  // Everything a request could have changed: both users' nights as answered, and the raw tables.
  json snapshot() {
    // Edits to a night show in these two lists. The counts below would miss them, because they see
    // only rows added or removed.
    json s{{"alice", api.call("GET", "/api/sleep").json}, {"bob", api.call("GET", "/api/sleep", {}, "bob").json}};
    // Opened after both calls are answered and closed on return, so no request is made while the
    // test itself holds a transaction.
    WriteTransaction tx(api.db);
    for (const char* table : {"sleep_records", "wake_events", "device_sessions"}) {
      Statement q(tx, std::string("SELECT COUNT(*) FROM ") + table);
      q.step();
      s[table] = q.int64(0);
    }
    return s;
  }
};

TEST_F(BadInputTest, AnswersAShortErrorAndChangesNothing) {
  const json before = snapshot();
  for (const BadCase& c : bad_cases()) {
    std::string path = c.path;
    if (auto p = path.find("{A}"); p != std::string::npos) path.replace(p, 3, a_id);
    if (auto p = path.find("{B}"); p != std::string::npos) path.replace(p, 3, b_id);
    // raw() sends the body as text, which is needed for bodies that are not valid JSON.
    auto r = api.raw(c.method, path, c.body, c.user);
    // EXPECT rather than ASSERT, so one wrong answer does not hide the rest of the table.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // is_object() has to come first, because indexing an array by a key throws. A missing error
    // key reads as null and fails is_string(). The 200-byte bound rules out echoing a large body
    // back.
    EXPECT_TRUE(r.json.is_object() && r.json["error"].is_string() && r.body.size() < 200) << c.what << ": " << r.body;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

}  // namespace
}  // namespace lunaro
