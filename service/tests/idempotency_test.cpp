// Idempotency-Key on every unsafe API route: a repeated request is answered, not done
// again, over real TLS and a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/api_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using testing::ApiServer;
using testing::at;

// Sends requests to a test API server and judges each outcome by status, by the
// Idempotent-Replayed header and by what the tables hold afterwards. Each server starts with its
// clock at this moment, and the tests move that clock themselves to age a key up to and past its
// 72 hours. The usual path is to make a night without a key, read the tables, send under a key,
// send again and read once more. The route table drives the general promise; the later tests cover
// pruning, dry runs, overlap, key syntax and matching by time.
const auto kStart = at("2025-03-09T12:00:00Z");
constexpr char kInProgress[] = "request with this idempotency key is in progress";
constexpr char kReused[] = "idempotency key reused with another request";

// The value goes into the header exactly as given. Quotes are the caller's to add, which lets the
// tests send bare, quoted and malformed forms through the same helper.
httplib::Headers key(const std::string& k) { return {{"Idempotency-Key", k}}; }

// Tells an answer from the store apart from work done anew. A missing header and a value other
// than "true" both count as not replayed.
bool replayed(const testing::Reply& r) {
  auto it = r.headers.find("Idempotent-Replayed");
  return it != r.headers.end() && it->second == "true";
}

// Every user's nights, wake events, sessions and links, as text: what a request changed.
std::string snapshot(Database& db) {
  // The number beside each query is how many columns it selects and bounds the read loop below, so
  // the two must change together. ORDER BY keeps equal contents equal as text. The
  // idempotency_keys table is left out, because keeping an answer adds a row there without being
  // an effect of the request.
  static const std::pair<const char*, int> kTables[] = {
      {"SELECT id, user_id, medication_at, sleep_at, wake_at, notes FROM sleep_records ORDER BY id", 6},
      {"SELECT id, record_id, woke_at, notes FROM wake_events ORDER BY id", 4},
      {"SELECT id, user_id, external_id, start_at, end_at, stages, record_id, duplicate_of FROM device_sessions"
       " ORDER BY id", 8},
      {"SELECT session_id, record_id, start_at, end_at FROM session_parts ORDER BY 1, 2, 3", 4},
  };
  ReadTransaction tx(db);
  std::string out;
  for (auto [sql, columns] : kTables) {
    Statement q(tx, sql);
    while (q.step()) {
      // NULL is written as a word so that it differs from an empty string: notes going from NULL
      // to "" shows up as a change.
      for (int c = 0; c < columns; ++c) out += (q.is_null(c) ? "null" : q.text(c)) + ",";
      out += "\n";
    }
    // Closes each table even when it has no rows, so a row cannot be taken for one of the next
    // table.
    out += "--\n";
  }
  return out;
}

// Reads the first column of the first row without checking step(), so the query has to be one that
// always yields a row, as SELECT COUNT(*) does.
int64_t count(Database& db, const std::string& sql) {
  ReadTransaction tx(db);
  Statement q(tx, sql);
  q.step();
  return q.int64(0);
}

// Creates a night and returns its id for use in later paths. It sends no key, so this set-up adds
// nothing to the key counts the tests make. The default time is 14 hours before kStart.
int64_t night(ApiServer& api, const std::string& user, const std::string& medication = "2025-03-08T22:00:00Z") {
  auto r = api.call("POST", "/api/sleep", json{{"medication_at", medication}}, user);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.json["id"].get<int64_t>();
}

// Sessions with different ids but equal times still make different request bodies, which is all
// the route table needs for its second upload.
json session(const std::string& id, const std::string& start, const std::string& end) {
  return {{"external_id", id}, {"origin_package", "com.example.watch"}, {"device_model", "W1"},
          {"start_at", start}, {"end_at", end}, {"stages", json::array()}};
}

// The extra braces matter: the inner two pairs make an object with one field and the outer pair
// wraps it in an array. With one pair fewer, nights would be an object.
std::string import_of(const std::string& medication) {
  return json{{"format", "lunaro-sleep-export"}, {"version", 1}, {"nights", {{{"medication_at", medication}}}}}.dump();
}

// Reads alice's list, since hers is the one a repeat must leave alone. A reply without the header
// gives an empty string.
std::string list_etag(ApiServer& api) {
  auto r = api.raw("GET", "/api/sleep", "", "alice");
  auto it = r.headers.find("ETag");
  return it == r.headers.end() ? "" : it->second;
}

// A request held as data, so that the very same one can be sent as the first, the repeat, another
// user's and the one after a restart.
struct Request {
  std::string method;
  std::string path;  // {N}: the sender's own night
  std::string body;
};

// The status is what first earns when its work is really done, and a replay must return it too.
// The other request has to differ from first in path, query or body, because under the same key it
// must get 422.
struct RouteCase {
  const char* what;
  Request first;
  int status;
  Request other;  // under the same key: another request
  // Sent again once its key is forgotten, the tap is recognised by its time: this status and
  // nothing changed (0: the route makes no such promise).
  int resent = 0;
};

// Two pairs show what counts as another request. The sessions import differs from its partner only
// by ?dry_run=1, so the query is part of the comparison. The second delete names night 999999 and
// must still get 422, so the key is judged before that night is looked for. Create and wake-up
// alone set resent, to 200 where the first answer was 201.
std::vector<RouteCase> route_cases() {
  std::string upload = json{{"sessions", {session("w1", "2025-03-08T22:30:00Z", "2025-03-09T05:00:00Z")}}}.dump();
  std::string upload2 = json{{"sessions", {session("w2", "2025-03-08T22:30:00Z", "2025-03-09T05:00:00Z")}}}.dump();
  return {
      {"create", {"POST", "/api/sleep", R"({"medication_at": "2025-03-09T11:00:00Z"})"}, 201,
       {"POST", "/api/sleep", R"({"medication_at": "2025-03-09T11:01:00Z"})"}, 200},
      {"change", {"PATCH", "/api/sleep/{N}", R"({"notes": "a"})"}, 200,
       {"PATCH", "/api/sleep/{N}", R"({"notes": "b"})"}},
      {"delete", {"DELETE", "/api/sleep/{N}", ""}, 204, {"DELETE", "/api/sleep/999999", ""}},
      {"sleep", {"PATCH", "/api/sleep/{N}/sleep", ""}, 200,
       {"PATCH", "/api/sleep/{N}/sleep", R"({"at": "2025-03-08T23:00:00Z"})"}},
      {"wake", {"PATCH", "/api/sleep/{N}/wake", ""}, 200,
       {"PATCH", "/api/sleep/{N}/wake", R"({"at": "2025-03-09T06:00:00Z"})"}},
      {"wake-up", {"POST", "/api/sleep/{N}/wakes", R"({"woke_at": "2025-03-09T03:00:00Z"})"}, 201,
       {"POST", "/api/sleep/{N}/wakes", R"({"woke_at": "2025-03-09T04:00:00Z"})"}, 200},
      {"upload", {"POST", "/api/sleep/device-sessions", upload}, 200, {"POST", "/api/sleep/device-sessions", upload2}},
      {"sessions import", {"POST", "/api/sleep/device-sessions/import", upload}, 200,
       {"POST", "/api/sleep/device-sessions/import?dry_run=1", upload}},
      {"import", {"POST", "/api/sleep/import", import_of("2025-03-07T22:00:00Z")}, 200,
       {"POST", "/api/sleep/import", import_of("2025-03-06T22:00:00Z")}},
  };
}

// Fills in the night's id and sends the body untouched. With night 7, /api/sleep/{N}/wake becomes
// /api/sleep/7/wake; a path without the mark goes out as it stands.
testing::Reply send(ApiServer& api, const Request& r, int64_t night_id, const std::string& user,
                    const httplib::Headers& headers) {
  std::string path = r.path;
  if (auto n = path.find("{N}"); n != std::string::npos) path.replace(n, 3, std::to_string(night_id));
  return api.raw(r.method, path, r.body, user, headers);
}

// For each unsafe route: a failure to keep the answer undoes the effect; the first
// request under a key does its work; a repeat is answered the same bytes and changes
// nothing; another request under the key is 422; another user's key is their own; a
// restarted service still knows the key; 72 hours on, it is forgotten.
TEST(Idempotency, EveryUnsafeRouteAnswersARepeatWithoutDoingItAgain) {
  for (const auto& c : route_cases()) {
    SCOPED_TRACE(c.what);
    // A new server for each route, so the key names k-fail and k1 can be used again without
    // meeting an earlier route's answers.
    auto api = std::make_unique<ApiServer>(kStart);
    int64_t mine = night(*api, "alice"), bobs = night(*api, "bob");
    // Taken after both nights exist, so any later difference comes from the request under test.
    std::string before = snapshot(api->db);

    {
      // SQLite's trigger is TEMP, on the writer's own connection, so the server's writes see it.
      WriteTransaction tx(api->db);
      // The trigger breaks only the storing of the answer and leaves the route's own writes able
      // to succeed. That is the case where an effect could be left behind without an answer. It is
      // committed before the request, since PostgreSQL shows it to other connections only then.
      tx.exec_script(tx.dialect() == Dialect::sqlite
                         ? "CREATE TEMP TRIGGER refuse_keys BEFORE INSERT ON main.idempotency_keys"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END"
                         : "CREATE FUNCTION refuse_keys() RETURNS trigger LANGUAGE plpgsql AS"
                           " $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
                           " CREATE TRIGGER refuse_keys BEFORE INSERT ON idempotency_keys"
                           " FOR EACH ROW EXECUTE FUNCTION refuse_keys()");
      tx.commit();
    }
    // Uses a key of its own, so the k1 checks below do not depend on what became of this one.
    auto failed = send(*api, c.first, mine, "alice", key("k-fail"));
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(snapshot(api->db), before) << "the effect outlived its lost answer";
    {
      WriteTransaction tx(api->db);
      // PostgreSQL will not drop a function that a trigger still uses, so the trigger goes first.
      tx.exec_script(tx.dialect() == Dialect::sqlite
                         ? "DROP TRIGGER temp.refuse_keys"
                         : "DROP TRIGGER refuse_keys ON idempotency_keys; DROP FUNCTION refuse_keys()");
      tx.commit();
    }

    auto first = send(*api, c.first, mine, "alice", key("k1"));
    // Stops here on a wrong status, because the checks that follow compare against this answer.
    ASSERT_EQ(first.status, c.status) << first.body;
    EXPECT_FALSE(replayed(first));
    std::string after = snapshot(api->db);
    // Without a visible change here, the later checks that nothing changed would pass for a route
    // that does nothing.
    EXPECT_NE(after, before);

    // Read after the first request, whose own change may alter the tag; from here on it has to
    // stay the same.
    std::string etag = list_etag(*api);
    api->clock.advance(minutes(1));  // a stamp done again would now differ
    auto repeat = send(*api, c.first, mine, "alice", key("k1"));
    EXPECT_EQ(repeat.status, c.status);
    EXPECT_EQ(repeat.body, first.body);
    EXPECT_TRUE(replayed(repeat));
    auto other = send(*api, c.other, mine, "alice", key("k1"));
    EXPECT_EQ(other.status, 422) << other.body;
    EXPECT_EQ(other.json["error"], kReused);
    // One comparison covers both the repeat and the refused other request, as neither may touch
    // the tables.
    EXPECT_EQ(snapshot(api->db), after);
    EXPECT_EQ(list_etag(*api), etag) << "the kept list went for a repeat";

    // Bob sends the same key and the same kind of request, with {N} standing for his own night.
    // Were keys shared between users, he would get alice's answer or a 422.
    auto bob = send(*api, c.first, bobs, "bob", key("k1"));
    EXPECT_EQ(bob.status, c.status) << bob.body;
    EXPECT_FALSE(replayed(bob));

    // Restarted over the same folder, just inside the 72 hours.
    auto restarted = std::make_unique<ApiServer>(kStart + hours(72) - minutes(1), http::Limits{}, api->data);
    // The earlier text no longer serves as the baseline, because bob's request has changed the
    // tables since.
    std::string kept = snapshot(restarted->db);
    auto later = send(*restarted, c.first, mine, "alice", key("k1"));
    EXPECT_EQ(later.status, c.status);
    EXPECT_EQ(later.body, first.body);
    EXPECT_TRUE(replayed(later));
    EXPECT_EQ(snapshot(restarted->db), kept);

    // The age counts from the first answer at kStart. The repeat came one minute later, so had it
    // renewed the key, the key would now be exactly 72 hours old and still be kept.
    restarted->clock.set(kStart + hours(72) + minutes(1));
    auto expired = send(*restarted, c.first, mine, "alice", key("k1"));
    EXPECT_FALSE(replayed(expired)) << expired.body;
    // For routes with no resent status the answer is left open, since the work meets changed data:
    // the night to delete, for instance, is already gone. Only a replay or a clash with the old
    // key is ruled out.
    EXPECT_NE(expired.status, 422);
    if (c.resent) {
      EXPECT_EQ(expired.status, c.resent) << expired.body;
      EXPECT_EQ(expired.json, first.json);
      EXPECT_EQ(snapshot(restarted->db), kept) << "a forgotten key's tap was done twice";
    }
    // This server was opened over api->data, so it is closed before the one that folder came from.
    restarted.reset();
    api.reset();
  }
}

// Key a is stored at hour 0 and key b at hour 1. At hour 72 a is exactly at the limit and both
// stay; a minute later a is 72 hours and 1 minute old and goes, while b, at 71 hours and 1 minute,
// stays.
TEST(Idempotency, ExpiredKeysArePruned) {
  ApiServer api(kStart);
  int64_t n = night(api, "alice");
  EXPECT_EQ(api.raw("PATCH", "/api/sleep/" + std::to_string(n), R"({"notes": "x"})", "alice", key("a")).status, 200);
  api.clock.advance(hours(1));
  EXPECT_EQ(api.raw("PATCH", "/api/sleep/" + std::to_string(n), R"({"notes": "y"})", "alice", key("b")).status, 200);
  api.clock.advance(hours(71));
  api.keys->forget_expired();
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM idempotency_keys"), 2);  // 72 hours exactly: still kept
  api.clock.advance(minutes(1));
  api.keys->forget_expired();
  // This count names the survivor and the next one shows that it is alone.
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key = 'b'"), 1);
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM idempotency_keys"), 1);
}

// A dry run stores nothing, so it keeps no answer either: the real run under the key
// is done, not answered with the preview.
TEST(Idempotency, ADryRunKeepsNoAnswer) {
  ApiServer api(kStart);
  const std::string body =
      json{{"sessions", {session("w1", "2025-03-08T22:30:00Z", "2025-03-09T05:00:00Z")}}}.dump();
  const std::string path = "/api/sleep/device-sessions/import";
  auto preview = api.raw("POST", path + "?dry_run=1", body, "alice", key("d"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json["dry_run"], true);
  // Even an identical dry run is worked out again, so the preview itself is never stored under the
  // key.
  EXPECT_FALSE(replayed(api.raw("POST", path + "?dry_run=1", body, "alice", key("d"))));
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM device_sessions"), 0);
  // The real run differs from the dry run by its query, so had the dry run claimed the key this
  // would be a 422.
  auto real = api.raw("POST", path, body, "alice", key("d"));
  EXPECT_EQ(real.json["dry_run"], false);
  EXPECT_FALSE(replayed(real));
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM device_sessions"), 1);
  EXPECT_TRUE(replayed(api.raw("POST", path, body, "alice", key("d"))));
}

// One request runs under the key while the writer is held; every copy sent meanwhile
// is 409 (another request 422), and the effect happens once.
TEST(Idempotency, ARepeatWhileTheFirstRunsIsRefused) {
  struct Case {
    const char* what;
    Request request;
    Request other;
  } cases[] = {
      {"create", {"POST", "/api/sleep", R"({"medication_at": "2025-03-09T11:00:00Z"})"},
       {"POST", "/api/sleep", R"({"medication_at": "2025-03-09T11:30:00Z"})"}},
      {"import", {"POST", "/api/sleep/import", import_of("2025-03-07T22:00:00Z")},
       {"POST", "/api/sleep/import", import_of("2025-03-06T22:00:00Z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiServer api(kStart);
    // Each call makes its own client, because the copies must be in flight together and one
    // httplib client sends its requests one after another. No response at all becomes status -1,
    // which lands in the non-409 branch below and fails the status check there.
    auto post = [&](const Request& r) {
      auto client = api.new_client();
      httplib::Headers h{{"X-Test-User", "alice"}, {"Idempotency-Key", "\"same\""}};
      auto res = client->Post(r.path, h, r.body, "application/json");
      return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
    };

    // Held in an optional so that it can be released at a chosen point in the test and not only at
    // the end of the scope.
    std::optional<WriteTransaction> writer;
    writer.emplace(api.db);
    constexpr int kCopies = 4;
    std::vector<std::future<std::pair<int, std::string>>> sent;
    for (int i = 0; i < kCopies; ++i) sent.push_back(std::async(std::launch::async, post, c.request));
    // All but the one holding the key come back while the writer is held.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for zero milliseconds only asks whether a future is ready. It does not take the
    // result, so get() still works later.
    auto answered = [&] {
      int n = 0;
      for (auto& f : sent) n += f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
      return n;
    };
    while (answered() < kCopies - 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Three of the four are back although the writer is still held, so a refusal does not wait for
    // the writer.
    ASSERT_EQ(answered(), kCopies - 1);
    // Sent while the first still runs. It must get 422 and not 409, so a different request is told
    // apart even before there is an answer to keep.
    auto other = post(c.other);
    // Releasing the writer lets the waiting request finish; it has to come before the get() calls,
    // which wait for every copy.
    writer.reset();

    int created = 0, busy = 0;
    for (auto& f : sent) {
      auto [status, body] = f.get();
      if (status == 409) {
        ++busy;
        EXPECT_EQ(json::parse(body)["error"], kInProgress);
      } else {
        ++created;
        EXPECT_TRUE(status == 201 || status == 200) << status << body;
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(busy, kCopies - 1);
    EXPECT_EQ(other.first, 422);
    // No night is made beforehand in this test, so the one row is the effect of the single request
    // that ran.
    EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM sleep_records"), 1);
    // The kept answer is that of the request that ran, not one of the 409 refusals.
    EXPECT_TRUE(replayed(api.raw("POST", c.request.path, c.request.body, "alice", key("\"same\""))));
  }
}

TEST(Idempotency, TheKeyIsAStringAndAMalformedOneIsRefused) {
  ApiServer api(kStart);
  const std::string body = R"({"medication_at": "2025-03-09T11:00:00Z"})";
  std::string before = snapshot(api.db);
  // Covers an empty key, an unclosed quote, a space in a bare key, an escape of a letter, a
  // parameter after the string and bytes outside ASCII. The last two are 256 characters long, one
  // over the 255 accepted further down.
  const std::vector<std::string> malformed{
      "", "\"\"", "\"open", "two words", "\"a\\x\"", "\"a\";p=1", "caf\xc3\xa9", std::string(256, 'k'),
      "\"" + std::string(256, 'k') + "\""};
  for (const std::string& bad : malformed) {
    auto r = api.raw("POST", "/api/sleep", body, "alice", key(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.json["error"].is_string()) << bad;
  }
  // The header map keeps both entries, so the request carries two keys, and neither is picked over
  // the other.
  auto twice = api.raw("POST", "/api/sleep", body, "alice", {{"Idempotency-Key", "a"}, {"Idempotency-Key", "b"}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(snapshot(api.db), before);

  // The quoted and the bare form name the same key; escapes are read.
  auto first = api.raw("POST", "/api/sleep", body, "alice", key("\"8e03978e-40d5-43e8-bc93-6894a57f9324\""));
  EXPECT_EQ(first.status, 201);
  EXPECT_TRUE(replayed(api.raw("POST", "/api/sleep", body, "alice", key("8e03978e-40d5-43e8-bc93-6894a57f9324"))));
  // A key not seen before, so the answer is no replay: the status is 200 and not 201 because a
  // night with this medication time is already there.
  EXPECT_EQ(api.raw("POST", "/api/sleep", body, "alice", key(R"("q\"k")")).status, 200);  // same night, below
  EXPECT_TRUE(replayed(api.raw("POST", "/api/sleep", body, "alice", key(R"("q\"k")"))));
  EXPECT_EQ(api.raw("POST", "/api/sleep", body, "alice", key(std::string(255, 'k'))).status, 200);
  // Three different keys have been accepted by now, yet they all led to the same night.
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM sleep_records"), 1);

  // A read carries no effect to repeat: the header is not looked at.
  EXPECT_EQ(api.raw("GET", "/api/sleep", "", "alice", key("two words")).status, 200);
}

// A tap sent again after its key was forgotten: a new key with the medication time of a
// night already there answers that night.
TEST(Idempotency, ANightWithTheSameMedicationTimeAnswersForAForgottenKey) {
  ApiServer api(kStart);
  const json tap{{"medication_at", "2025-03-09T11:00:00.250Z"}};
  auto first = api.call("POST", "/api/sleep", tap, "alice", key("k1"));
  ASSERT_EQ(first.status, 201);
  int64_t id = first.json["id"];
  api.clock.advance(minutes(5));
  auto slept = api.call("PATCH", "/api/sleep/" + std::to_string(id) + "/sleep", nullptr, "alice", key("k2"));
  ASSERT_EQ(slept.status, 200);

  // Together with the five minutes above, k1 is now 73 hours and 5 minutes old, past its 72.
  api.clock.advance(hours(73));
  auto again = api.call("POST", "/api/sleep", tap, "alice", key("k1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(replayed(again));
  EXPECT_EQ(again.json, slept.json);  // the night as it is now
  // 19:00:00.250 at +08:00 is 11:00:00.250 UTC, the same instant as the tap. The match is on the
  // instant and not on the text, and the added notes do not make it another night.
  EXPECT_EQ(api.call("POST", "/api/sleep", {{"medication_at", "2025-03-09T19:00:00.250+08:00"}, {"notes", "x"}},
                     "alice", key("k3"))
                .json["id"],
            id);
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM sleep_records"), 1);

  // A millisecond apart is another night; another user's night is no answer for alice;
  // without the header a create is a create, as ever.
  EXPECT_EQ(api.call("POST", "/api/sleep", {{"medication_at", "2025-03-09T11:00:00.251Z"}}, "alice", key("k4")).status,
            201);
  EXPECT_EQ(api.call("POST", "/api/sleep", tap, "bob", key("k1")).status, 201);
  EXPECT_EQ(api.call("POST", "/api/sleep", tap, "alice").status, 201);
  // The first night, the one a millisecond later, bob's and the one sent without a key.
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM sleep_records"), 4);
}

// The same for a wake-up: only one of the same night, to the millisecond, under a key.
TEST(Idempotency, AWakeUpWithTheSameTimeAnswersForAForgottenKey) {
  ApiServer api(kStart);
  int64_t id = night(api, "alice"), other = night(api, "alice", "2025-03-08T21:00:00Z");
  auto wakes = [](int64_t n) { return "/api/sleep/" + std::to_string(n) + "/wakes"; };
  const json tap{{"woke_at", "2025-03-09T03:00:00.250Z"}};
  auto first = api.call("POST", wakes(id), tap, "alice", key("k1"));
  ASSERT_EQ(first.status, 201) << first.body;

  api.clock.advance(hours(73));
  // 11:00 at +08:00 is 03:00 UTC, the stored wake-up's instant. The reply must equal the first
  // answer, so the notes sent now are not taken over.
  auto again = api.call("POST", wakes(id), {{"woke_at", "2025-03-09T11:00:00.250+08:00"}, {"notes", "x"}}, "alice",
                        key("k2"));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(replayed(again));
  EXPECT_EQ(again.json, first.json);
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM wake_events"), 1);

  EXPECT_EQ(api.call("POST", wakes(id), {{"woke_at", "2025-03-09T03:00:00.251Z"}}, "alice", key("k3")).status, 201);
  EXPECT_EQ(api.call("POST", wakes(other), tap, "alice", key("k4")).status, 201);
  EXPECT_EQ(api.call("POST", wakes(id), tap, "alice").status, 201);
  // The first wake-up, the one a millisecond later, the one on the other night and the one without
  // a key.
  EXPECT_EQ(count(api.db, "SELECT COUNT(*) FROM wake_events"), 4);
}

// The time a tap made offline sends with it, under the stamp rules.
TEST(Idempotency, AStampUnderAKeyTakesTheTapsOwnTime) {
  // Times are weighed against a medication at 14:00, a wake-up at 20:00 and the service clock at
  // 12:00 the next day. Too early a time is raised to its bound: sleep at 13:00 becomes 14:00,
  // wake at 18:00 becomes 20:00. Too late a time is refused: 14:00:01 the next day is a day and a
  // second after the medication, giving 409. A null stamped marks the rows that are refused.
  struct Case {
    const char* what;
    const char* moment;  // sleep or wake
    std::string body;
    bool keyed;
    int status;
    const char* stamped;  // the stored time, or null
  } cases[] = {
      {"the tap's time", "sleep", R"({"at": "2025-03-08T23:10:00+08:00"})", true, 200, "2025-03-08T15:10:00.000Z"},
      {"no time: now", "sleep", "", true, 200, "2025-03-09T12:00:00.000Z"},
      {"an empty object: now", "sleep", "{}", true, 200, "2025-03-09T12:00:00.000Z"},
      {"without the key the body is ignored", "sleep", R"({"at": "2025-03-08T23:10:00Z"})", false, 200,
       "2025-03-09T12:00:00.000Z"},
      {"not before the medication", "sleep", R"({"at": "2025-03-08T13:00:00Z"})", true, 200,
       "2025-03-08T14:00:00.000Z"},
      {"wake not before the last wake-up", "wake", R"({"at": "2025-03-08T18:00:00Z"})", true, 200,
       "2025-03-08T20:00:00.000Z"},
      {"wake at its time", "wake", R"({"at": "2025-03-08T22:30:00Z"})", true, 200, "2025-03-08T22:30:00.000Z"},
      {"more than a day after the medication", "sleep", R"({"at": "2025-03-09T14:00:01Z"})", true, 409, nullptr},
      {"more than a day ahead of the service", "wake", R"({"at": "2025-03-10T12:00:01Z"})", true, 400, nullptr},
      {"not a time", "sleep", R"({"at": "soon"})", true, 400, nullptr},
      {"no offset", "sleep", R"({"at": "2025-03-08T23:10:00"})", true, 400, nullptr},
      {"not JSON", "sleep", "at=now", true, 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiServer api(kStart);
    int64_t n = night(api, "alice", "2025-03-08T14:00:00Z");
    std::string base = "/api/sleep/" + std::to_string(n);
    // This wake-up is the lower bound for the wake rows, so it has to exist before the stamp is
    // sent.
    ASSERT_EQ(api.call("POST", base + "/wakes", {{"woke_at", "2025-03-08T20:00:00Z"}}).status, 201);
    std::string before = snapshot(api.db);
    // Rows that are not keyed send no header at all; an empty key would be refused as malformed.
    auto r = api.raw("PATCH", base + "/" + c.moment, c.body, "alice", c.keyed ? key("tap") : httplib::Headers{});
    EXPECT_EQ(r.status, c.status) << r.body;
    // A stamp is read back from the field named after the moment, sleep_at or wake_at. A refused
    // row must leave every table as it was.
    if (c.stamped)
      EXPECT_EQ(r.json[std::string(c.moment) + "_at"], c.stamped);
    else
      EXPECT_EQ(snapshot(api.db), before);
  }
}

}  // namespace
}  // namespace lunaro
