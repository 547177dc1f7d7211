// Moving up: a service seeded through its API on SQLite, copied with `migrate` into
// PostgreSQL, and served from there. Runs on the PostgreSQL server of the test run
// (LUNARO_TEST_POSTGRESQL); without one there is nothing to move to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "server/cli.h"
#include "support/nights.h"
#include "support/service_harness.h"

namespace lunaro::testing {
namespace {

using nlohmann::json;

// The fixture reads the server from this variable and also sets and clears it to steer which
// database a harness serves from.
constexpr char kServerVariable[] = "LUNARO_TEST_POSTGRESQL";

// What one run of the command line left behind. The two streams are kept apart so that a test can
// tell the report of a move from an error message.
struct CliRun {
  int status;
  std::string out, err;
};

// Runs the command inside the test process on string streams. The tests below expect status 0 for
// a finished move, 1 for a source that is missing or cannot be moved, 2 for wrong usage and 3 for
// a target that already holds rows.
CliRun cli(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out, err;
  int status = server::run_cli(args, {in, out, err, false});
  return {status, out.str(), err.str()};
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The device flow, approved with the password on the verification page.
json device_sign_in(ServiceHarness& at, const std::string& user, const std::string& password) {
  auto idp = at.idp();
  // The answer carries two codes: user_code is approved by the person on the verification page,
  // device_code stays with the client and is exchanged for the tokens.
  auto started = idp->Post("/application/o/device/",
                           httplib::Params{{"client_id", ServiceHarness::kClientId}, {"scope", "openid offline_access"}});
  json device = json::parse(started->body);
  auto form = idp->Get(("/device?code=" + device["user_code"].get<std::string>()).c_str());
  // The form cookie and the token inside the page belong together and are both sent back by hand,
  // since the HTTP client keeps no cookies between requests.
  auto approved = idp->Post("/device", {{"Cookie", "lunaro_device_form=" + set_cookie_value(form, "lunaro_device_form")}},
                            httplib::Params{{"_csrf", form_token(form->body)},
                                            {"user_code", device["user_code"]},
                                            {"username", user},
                                            {"password", password},
                                            {"action", "approve"}});
  // EXPECT is used in the helpers that return a value, because ASSERT needs a function returning
  // void.
  EXPECT_EQ(approved->status, 200);
  // One poll is enough, as the approval has already been given.
  auto polled = idp->Post("/application/o/token/",
                          httplib::Params{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                          {"client_id", ServiceHarness::kClientId},
                                          {"device_code", device["device_code"]}});
  EXPECT_EQ(polled->status, 200) << polled->body;
  return json::parse(polled->body);
}

// The browser session cookie of a sign-in on the login page.
std::string browser_sign_in(ServiceHarness& at, const std::string& user, const std::string& password) {
  auto api = at.api();
  auto page = api->Get("/auth/login");
  // As on the device page, the cookie and the _csrf field must come from the same GET of the form.
  auto r = api->Post("/auth/login", {{"Cookie", "lunaro_login_form=" + set_cookie_value(page, "lunaro_login_form")}},
                     httplib::Params{{"_csrf", form_token(page->body)}, {"username", user}, {"password", password}});
  // The session cookie is read from the 303 answer itself, so the client must not follow the
  // redirect.
  EXPECT_EQ(r->status, 303);
  return set_cookie_value(r, "__Host-lunaro_session");
}

// Notes that quoting, placeholders, encodings or line ends could spoil on the way.
const std::vector<std::string> kOddNotes = {
    "服药后 30 分钟入睡，梦多 🌙💊",
    "quotes \"double\" and 'single', a back\\slash",
    "'; DROP TABLE users; --",
    "placeholders ? ?2 $1 $$ :name",
    "tab\there\r\nand lines\nend",
    "=1+1",
    "\u2028 separator, \u00e9 and \u200b zero width",
    "",
};

// A person's nights: each with sleep and wake, two wake-ups with notes, and watch sessions
// where a later, fuller session is the preferred copy of an earlier one.
void seed(ServiceHarness& at, const std::string& token, int person) {
  auto api = at.api();
  for (int day = 1; day <= 4; ++day) {
    // The dates are built by appending one digit, which holds only while day + 1 stays below 10.
    std::string date = "2025-03-0" + std::to_string(day);
    std::string next = "2025-03-0" + std::to_string(day + 1);
    // The person's index sets the medication minute (22:00, 22:01, 22:02), so the nights of
    // different people are not equal. Together the nights (notes 1 to 6) and their wake-ups (notes
    // 4 to 7 and 0) use all eight odd notes.
    json night{{"medication_at", date + "T22:0" + std::to_string(person) + ":00Z"},
               {"sleep_at", date + "T22:40:00Z"},
               {"wake_at", next + "T06:30:00Z"},
               {"notes", kOddNotes[(day + person) % kOddNotes.size()]}};
    httplib::Headers h = bearer(token);
    // The key leaves rows in idempotency_keys for the move to copy. Different people send the same
    // keys, and each of their requests must still create a night.
    h.emplace("Idempotency-Key", "night-" + date);
    auto made = api->Post("/api/sleep", h, night.dump(), "application/json");
    // A failed ASSERT leaves only this function; the calling test goes on with a partly seeded
    // service.
    ASSERT_EQ(made->status, 201) << made->body;
    std::string id = std::to_string(json::parse(made->body)["id"].get<int64_t>());
    for (int w = 0; w < 2; ++w) {
      json wake{{"woke_at", next + "T0" + std::to_string(2 + w) + ":15:00Z"},
                {"notes", kOddNotes[(day + w + 3) % kOddNotes.size()]}};
      auto r = api->Post(("/api/sleep/" + id + "/wakes").c_str(), bearer(token), wake.dump(), "application/json");
      // Checked before the status, because a request that failed in transport has no response to
      // dereference.
      ASSERT_EQ(r.error(), httplib::Error::Success);
      ASSERT_EQ(r->status, 201) << r->body;
    }
    // The bare session, 22:45 to 06:00, lies wholly inside the full one, 22:40 to 06:20, so the
    // service can take both for the same sleep.
    json bare = session("bare-" + date, date + "T22:45:00Z", next + "T06:00:00Z");
    json full = session("full-" + date, date + "T22:40:00Z", next + "T06:20:00Z",
                        json::array({stage("light", (date + "T22:40:00Z").c_str(), (next + "T01:00:00Z").c_str()),
                                     stage("deep", (next + "T01:00:00Z").c_str(), (next + "T06:20:00Z").c_str())}),
                        "com.example.ring");
    // Sent as two uploads with the bare session first, so that it is stored under the lower id.
    // When the full one becomes the preferred copy, duplicate_of then points to a higher id, a
    // reference that a copy in id order meets before its target.
    for (const json& s : {bare, full}) {
      auto r = api->Post("/api/sleep/device-sessions", bearer(token), json{{"sessions", json::array({s})}}.dump(),
                         "application/json");
      ASSERT_EQ(r->status, 200) << r->body;
    }
  }
}

std::string json_export(ServiceHarness& at, const std::string& token) {
  auto r = at.api()->Get("/api/sleep/export?format=json&tz=Asia/Shanghai", bearer(token));
  EXPECT_EQ(r->status, 200);
  // Returned as raw text, so comparing two exports covers order and formatting as well as the
  // values.
  return r->body;
}

// Every row of every table but the migrations' own, as text, sorted.
std::map<std::string, std::vector<std::string>> every_row(Database& db) {
  std::map<std::string, std::vector<std::string>> rows;
  // The column list and the rows are read in one transaction, so they belong to the same state of
  // the database.
  ReadTransaction tx(db);
  std::map<std::string, std::string> select;  // table, its row as one text
  // One query for each engine, both giving pairs of table and column in the order the columns were
  // declared. The order counts because the columns are joined into one text: a different order
  // would make equal rows look different.
  Statement names(tx, DialectSql{
      "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c"
      " WHERE m.type = 'table' AND m.name <> 'schema_migrations' ORDER BY m.name, c.cid",
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = current_schema()"
      " AND table_name <> 'schema_migrations' ORDER BY table_name, ordinal_position"});
  while (names.step()) {
    std::string& expression = select[names.text(0)];
    // For columns id and notes this builds COALESCE(CAST("id" AS TEXT), 'null') || '|' ||
    // COALESCE(CAST("notes" AS TEXT), 'null'). The COALESCE is needed because joining with NULL
    // gives NULL, which would lose the whole row.
    expression += (expression.empty() ? "" : " || '|' || ") + std::string("COALESCE(CAST(\"") + names.text(1) +
                  "\" AS TEXT), 'null')";
  }
  for (const auto& [table, expression] : select) {
    Statement q(tx, "SELECT " + expression + " FROM \"" + table + "\"");
    // Taking the reference creates the entry even if no row follows, so an empty table is compared
    // as empty and not left out.
    auto& out = rows[table];
    while (q.step()) out.push_back(q.text(0));
    // Sorted here and not in SQL, because the two engines may order text by different collations.
    std::sort(out.begin(), out.end());
  }
  return rows;
}

// Holds a running SQLite service as the source and a separate PostgreSQL database as the target.
// Tests fill the source through its API, stop it, call migrate() and then inspect the target
// directly or through serve_target().
class Migrate : public ::testing::Test {
 protected:
  // The harness serves from PostgreSQL while the variable is set: it is set only for the
  // target, the source being SQLite.
  void SetUp() override {
    const char* server = std::getenv(kServerVariable);
    // Skipping here also skips the test body, but TearDown still runs; server_ is then empty and
    // the environment is left as it was.
    if (!server || !*server) GTEST_SKIP() << "needs a PostgreSQL server (" << kServerVariable << ")";
    // Copied into a string first, since the pointer from getenv need not stay valid once the
    // variable is cleared.
    server_ = server;
    target_ = test_postgresql(target_dir_.path / "data").value();
    ::unsetenv(kServerVariable);
    // Built only after the variable is cleared; otherwise the source would be served from
    // PostgreSQL as well.
    source_ = std::make_unique<ServiceHarness>();
  }
  void TearDown() override {
    // Puts the variable back for the tests that run later in the same process.
    if (!server_.empty()) ::setenv(kServerVariable, server_.c_str(), 1);
  }

  // Both tests stop the source service before they call this, so no request changes the source
  // while it is read.
  CliRun migrate() { return cli({"migrate", "--from", source_->data_dir.string(), "--to", target_.conninfo}); }
  // The service on the target database, as `serve --database` runs it, under the same name.
  std::unique_ptr<ServiceHarness> serve_target() {
    ::setenv(kServerVariable, server_.c_str(), 1);
    // The source's origin is passed on because tokens and cookies issued by the source are
    // presented to this service.
    auto harness =
        std::make_unique<ServiceHarness>(std::nullopt, target_dir_.path / "data", source_->service->idp_origin());
    ::unsetenv(kServerVariable);
    return harness;
  }

  std::string server_;
  TempDir target_dir_;
  PostgreSQL target_;
  std::unique_ptr<ServiceHarness> source_;
};

TEST_F(Migrate, CopiesEveryRowOnceAndEveryoneCarriesOnSignedIn) {
  const std::vector<std::string> people = {"alice", "bob", "carol"};
  std::map<std::string, json> tokens;
  std::map<std::string, std::string> exports;
  for (size_t i = 0; i < people.size(); ++i) {
    // Only the first person gets a display name, one with Chinese characters and quotes; the
    // others pass an empty one.
    source_->add_user(people[i], "pass " + people[i], i == 0 ? "爱丽丝 \"A\"" : "");
    tokens[people[i]] = device_sign_in(*source_, people[i], "pass " + people[i]);
    seed(*source_, tokens[people[i]]["access_token"], static_cast<int>(i));
  }
  std::string cookie = browser_sign_in(*source_, "bob", "pass bob");
  // The exports come through the API, so they must be taken before the source stops. They are the
  // measure for the same exports from the target.
  for (const auto& p : people) exports[p] = json_export(*source_, tokens[p]["access_token"]);
  source_->stop();

  Database sqlite((source_->data_dir / "lunaro.db").string());
  {
    // The enclosing block ends this read before the move begins.
    ReadTransaction tx(sqlite);
    Statement forward(tx, "SELECT COUNT(*) FROM device_sessions WHERE duplicate_of > id");
    ASSERT_TRUE(forward.step());
    ASSERT_GT(forward.int64(0), 0) << "the seed should hold a session that names a later one as its copy";
  }

  CliRun moved = migrate();
  ASSERT_EQ(moved.status, 0) << moved.err;
  // Three people with four nights each make 12. The newline is part of the searched text, so that
  // a count such as 120 does not match.
  EXPECT_NE(moved.out.find("sleep_records: 12\n"), std::string::npos) << moved.out;
  Database postgresql(target_);
  auto rows = every_row(sqlite);
  EXPECT_EQ(every_row(postgresql), rows);
  // Two empty tables would also compare equal, so the equality above proves a copy only for tables
  // that had rows.
  for (const char* table : {"users", "refresh_tokens", "browser_sessions", "signing_keys", "wake_events",
                            "device_sessions", "session_parts", "idempotency_keys", "history_generations"})
    EXPECT_FALSE(rows[table].empty()) << table << " should have had rows to copy";

  // The second run must be refused by the rows already present, and the comparison after it shows
  // that the refusal left the target unchanged.
  CliRun again = migrate();
  EXPECT_EQ(again.status, 3);
  EXPECT_NE(again.err.find("already holds"), std::string::npos) << again.err;
  EXPECT_EQ(every_row(postgresql), rows) << "a second run doubles nothing";

  auto target = serve_target();
  for (const auto& p : people) {
    SCOPED_TRACE(p);
    std::string access = tokens[p]["access_token"];
    // The access token was issued by the source and is used here before any renewal.
    EXPECT_EQ(json_export(*target, access), exports[p]);
    // The refresh token is tested apart from the access token: it must be exchanged by the target,
    // and the new access token must then open the API.
    auto renewed = target->idp()->Post("/application/o/token/",
                                       httplib::Params{{"grant_type", "refresh_token"},
                                                       {"client_id", ServiceHarness::kClientId},
                                                       {"refresh_token", tokens[p]["refresh_token"]}});
    ASSERT_EQ(renewed->status, 200) << renewed->body;
    EXPECT_EQ(target->api()->Get("/api/me", bearer(json::parse(renewed->body)["access_token"]))->status, 200);
  }
  auto browser = target->api()->Get("/api/me", {{"Cookie", "__Host-lunaro_session=" + cookie}});
  EXPECT_EQ(browser->status, 200) << "a browser signed in before the move stays signed in";

  // New rows take keys past the copied ones.
  auto made = target->api()->Post("/api/sleep", bearer(tokens["carol"]["access_token"]),
                                   json{{"medication_at", "2025-03-07T22:00:00Z"}}.dump(), "application/json");
  ASSERT_EQ(made->status, 201) << made->body;
  // With 12 copied nights the new id must be above 12. A key counter left at its start would run
  // into the copied ids.
  EXPECT_GT(json::parse(made->body)["id"].get<int64_t>(), static_cast<int64_t>(rows["sleep_records"].size()));
}

TEST_F(Migrate, RefusesWhatItCannotMoveWholeAndCopiesNothing) {
  source_->add_user("alice", "pass alice");
  std::string token = device_sign_in(*source_, "alice", "pass alice")["access_token"];
  // The length 3 is given because a string built from the bare literal would end at the zero
  // character, and the note would hold only "a".
  auto made = source_->api()->Post("/api/sleep", bearer(token),
                                   json{{"medication_at", "2025-03-07T22:00:00Z"}, {"notes", std::string("a\0b", 3)}}.dump(),
                                   "application/json");
  ASSERT_EQ(made->status, 201) << made->body;
  source_->stop();
  TempDir empty;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // These calls must fail before anything is copied. Writing --to= with no value counts as no
  // target and gets the usage text, while a folder without a database is a failure of the move
  // itself, with status 1.
  std::vector<Case> cases = {
      {"no database in the folder", {"migrate", "--from", empty.path.string(), "--to", target_.conninfo}, 1,
       "no service database"},
      {"no target", {"migrate", "--from", source_->data_dir.string()}, 2, "Usage"},
      {"an empty target", {"migrate", "--from", source_->data_dir.string(), "--to="}, 2, "Usage"},
      {"an unknown option", {"migrate", "--from", source_->data_dir.string(), "--to", "x", "--force", "1"}, 2,
       "unknown option --force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(empty.path / "lunaro.db")) << "a missing source is not created";

  // PostgreSQL's text holds no U+0000, which SQLite keeps: the move stops, naming the table.
  CliRun nul = migrate();
  EXPECT_EQ(nul.status, 1);
  EXPECT_NE(nul.err.find("table sleep_records: PostgreSQL text cannot hold the character U+0000"), std::string::npos)
      << nul.err;
  {
    Database postgresql(target_);
    // Indexing the map gives an empty list for a table that is missing too, so this holds whether
    // or not the failed move left its tables behind.
    EXPECT_TRUE(every_row(postgresql)["users"].empty()) << "nothing of a failed move stays";
  }

  // A database a service has already served from holds rows of its own (its signing key).
  serve_target()->stop();
  // The source still holds the note with U+0000, which gave status 1 before. Status 3 now shows
  // that the occupied target is noticed ahead of that row.
  CliRun occupied = migrate();
  EXPECT_EQ(occupied.status, 3) << occupied.err;
  EXPECT_NE(occupied.err.find("signing_keys"), std::string::npos) << occupied.err;
  Database postgresql(target_);
  // No user may have been added beside the rows that the target's own service wrote.
  EXPECT_TRUE(every_row(postgresql)["users"].empty());
}

}  // namespace
}  // namespace lunaro::testing
