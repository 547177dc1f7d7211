// Every JSON shape the service answers is declared once for the interface, in web/api/*.ts,
// and listed once in service/README.md. Each answer is made here by the real API over a
// history that has every optional part, and checked member by member, recursively, against
// both: a field on one side only fails, naming the field and the side.
#include <gtest/gtest.h>

#include <fstream>

#include "support/api_server.h"
#include "support/shapes.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::at;
using testing::ShapeCheck;
using Sources = std::vector<std::pair<std::string, std::string>>;

// The build defines LUNARO_SOURCE_DIR as the source tree's root; the README and web/api are read
// from there when a test runs, not copied in at build time.
const std::filesystem::path kRoot = LUNARO_SOURCE_DIR;
constexpr const char* kReadme = "service/README.md";
// Handed to read_readme_shapes to find the table, so a heading renamed in the README must be
// renamed here too.
constexpr const char* kShapesHeading = "## Answer shapes";

// A file that cannot be opened gives an empty string, not an error, so a moved README shows up
// later as missing shapes or columns.
std::string readme_text() {
  std::ifstream in(kRoot / kReadme, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The interface's modules that may declare a shape the service answers.
std::vector<std::filesystem::path> interface_files() {
  std::vector<std::filesystem::path> files;
  // Looks at web/api itself and not its subfolders; a missing folder throws from the iterator.
  for (const auto& e : std::filesystem::directory_iterator(kRoot / "web" / "api")) {
    auto name = e.path().filename().string();
    if (name.ends_with(".ts") && !name.ends_with(".test.ts")) files.push_back(e.path());
  }
  // directory_iterator promises no order, so sorting keeps the files, and what is reported about
  // them, in the same order on each machine.
  std::sort(files.begin(), files.end());
  return files;
}

// Puts each fault on a line of its own, starting with the line break so that the text can follow a
// message directly. No faults give an empty string.
std::string faults_text(const std::vector<std::string>& faults) {
  std::string s;
  for (const auto& f : faults) s += "\n  " + f;
  return s;
}

class Shapes : public ::testing::Test {
 protected:
  // The clock starts at 20:00 in +08:00, one hour after the medication time of the open night in
  // seed(), so the sleep time the service stamps there falls after it. Moving one means moving the
  // other.
  ApiServer api{at("2026-04-10T12:00:00Z")};
  // Each test gets a fixture of its own, so the faults found by its answer() calls gather here and
  // do not carry over to the next test.
  ShapeCheck shapes = ShapeCheck::from_files(kRoot, interface_files());

  // One call; its answer checked against `type`.
  json answer(const std::string& method, const std::string& path, const json& body, int status,
              const std::string& type, const std::string& user = "alice") {
    // A wrong status is reported but does not stop the test: the shape is still checked on
    // whatever came back. Shape faults only gather in `shapes`; a test fails on them when it looks
    // at shapes.faults.
    auto r = api.call(method, path, body, user);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    shapes.check(r.json, type, method + " " + path + " ");
    return r.json;
  }

  // Creates a night and gives its id as text, ready to be put into a path. If the answer has no
  // numeric id, get throws and the seeding ends there.
  std::string night(const json& body) {
    return std::to_string(answer("POST", "/api/sleep", body, 201, "SleepRecord")["id"].get<int64_t>());
  }

  // A night of every kind, a week before them, a watch night with an awakening, wake events
  // with and without notes, and an open night stamped by the service.
  void seed() {
    // The id in this answer is used by the taper plan and by the night with the full diary, so the
    // medication has to come first.
    auto zolpidem = answer("POST", "/api/medications", {{"name", "唑吡坦"}, {"strength", 10}, {"unit", "mg"}}, 201,
                           "Medication");
    // One step has a number of days and the other null, so both forms of that member pass through
    // the check.
    answer("PUT", "/api/taper-plan",
           {{"medication_id", zolpidem["id"]},
            {"start_date", "2026-03-20"},
            {"steps", {{{"dose", 10}, {"days", 14}}, {{"dose", 7.5}, {"days", nullptr}}}}},
           200, "TaperPlan");
    // The only night before 2026-04-01, where the stats period of the main test begins; the count
    // of 1 it expects for the previous period rests on it.
    night({{"medication_at", "2026-03-28T22:00:00+08:00"}, {"sleep_at", "2026-03-28T22:30:00+08:00"},
           {"wake_at", "2026-03-29T06:30:00+08:00"}, {"notes", "前一周"}});
    // Every diary member recorded.
    night({{"medication_at", "2026-04-01T22:00:00+08:00"}, {"sleep_at", "2026-04-01T22:40:00+08:00"},
           {"wake_at", "2026-04-02T06:20:00+08:00"}, {"medication_id", zolpidem["id"]}, {"dose", 7.5},
           {"in_bed_at", "2026-04-01T22:10:00+08:00"}, {"out_of_bed_at", "2026-04-02T06:45:00+08:00"},
           {"quality", 3}, {"rested", 4}, {"nap_count", 1}, {"nap_minutes", 20}, {"caffeine_count", 2},
           {"caffeine_last_at", "2026-04-01T14:00:00+08:00"}, {"alcohol_count", 1},
           {"alcohol_last_at", "2026-04-01T19:30:00+08:00"}, {"early_wake_minutes", 15}, {"wake_up_minutes", 25}});
    auto kept = night({{"medication_at", "2026-04-02T22:10:00+08:00"}, {"sleep_at", "2026-04-02T22:40:00+08:00"},
                       {"wake_at", "2026-04-03T06:50:00+08:00"}});
    answer("POST", "/api/sleep/" + kept + "/wakes", {{"woke_at", "2026-04-03T02:00:00+08:00"}, {"notes", "口渴"}}, 201,
           "WakeEvent");
    answer("POST", "/api/sleep/" + kept + "/wakes", {{"woke_at", "2026-04-03T04:00:00+08:00"}}, 201, "WakeEvent");
    // Created with the medication time alone and completed by the PATCH, so the answer to a
    // partial update is checked as well. Its 22:30 to 06:40 lies inside the watch session below,
    // which starts at 22:20.
    auto watched = night({{"medication_at", "2026-04-03T22:00:00+08:00"}});
    answer("PATCH", "/api/sleep/" + watched,
           {{"sleep_at", "2026-04-03T22:30:00+08:00"}, {"wake_at", "2026-04-04T06:40:00+08:00"}, {"notes", "手表"}}, 200,
           "SleepRecord");
    auto stage = [](const char* name, const char* from, const char* to) {
      return json{{"stage", name}, {"start_at", from}, {"end_at", to}};
    };
    // The stages follow each other without a gap from 22:20 to 06:40. The single awake stage,
    // 01:00 to 01:15, is the one awakening the main test expects. Kept in a member because that
    // test sends the same session again.
    session = {{"external_id", "hc-0403"},
                    {"origin_package", "com.example.watch"},
                    {"device_model", "Watch 5"},
                    {"start_at", "2026-04-03T22:20:00+08:00"},
                    {"end_at", "2026-04-04T06:40:00+08:00"},
                    {"stages", json::array({stage("light", "2026-04-03T22:20:00+08:00", "2026-04-04T01:00:00+08:00"),
                                            stage("awake", "2026-04-04T01:00:00+08:00", "2026-04-04T01:15:00+08:00"),
                                            stage("deep", "2026-04-04T01:15:00+08:00", "2026-04-04T03:00:00+08:00"),
                                            stage("rem", "2026-04-04T03:00:00+08:00", "2026-04-04T06:40:00+08:00")})}};
    auto sync = answer("POST", "/api/sleep/device-sessions", {{"sessions", json::array({session})}}, 200, "SyncResult");
    // A fatal assertion only returns from the function it is in, which must return void. That is
    // why seed() returns nothing and its callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(sync["linked"], 1);
    auto open = night({{"medication_at", "2026-04-10T19:00:00+08:00"}});
    // The null body sends none, which leaves the time of falling asleep to the service's clock.
    answer("PATCH", "/api/sleep/" + open + "/sleep", nullptr, 200, "SleepRecord");
    watched_id = watched;
  }

  // Set at the end of seed(); empty before that.
  std::string watched_id;
  json session;
};

// Order matters: seed first, then call each endpoint, and only then run the two closing checks,
// because a field counts as written only if an answer checked before them had it.
TEST_F(Shapes, EveryAnswerMatchesTheInterfaceAndTheReadme) {
  ASSERT_NO_FATAL_FAILURE(seed());
  answer("GET", "/api/me", nullptr, 200, "UserProfile");
  auto list = answer("GET", "/api/sleep", nullptr, 200, "SleepRecord[]");
  // One for each night() call in seed(): 28 March, then 1, 2, 3 and 10 April.
  ASSERT_EQ(list.size(), 5u);
  answer("GET", "/api/medications", nullptr, 200, "Medication[]");
  answer("GET", "/api/taper-plan", nullptr, 200, "TaperPlan");
  auto watched = answer("GET", "/api/sleep/" + watched_id, nullptr, 200, "SleepRecord");
  // The fixture must reach what it claims to: a watch night with an awakening.
  ASSERT_TRUE(watched["device_session"].is_object()) << watched;
  EXPECT_EQ(watched["device_session"]["awakenings"], 1);
  // A null here would pass a nullable declaration without its number ever being checked.
  EXPECT_FALSE(watched["sleep_efficiency"].is_null());

  auto stats = answer("GET", "/api/sleep/stats?from=2026-04-01&to=2026-04-10&tz=Asia/Shanghai", nullptr, 200,
                      "SleepStats");
  EXPECT_EQ(stats["summary"]["duration_minutes"]["previous"]["nights"], 1) << "a night in the period before";
  auto backup = answer("GET", "/api/sleep/export?format=json&tz=Asia/Shanghai", nullptr, 200, "SleepExport");
  // Alice's backup goes to bob, who has no nights yet, so all five are created and none is met as
  // already there.
  auto imported = answer("POST", "/api/sleep/import", backup, 200, "ImportResult", "bob");
  EXPECT_EQ(imported["created"], 5);
  // The same session under a second id: the list then holds one id that seed() has already synced
  // and one that is new. The dry run and the real import must both answer with the same shape.
  json other = session;
  other["external_id"] = "apple:Watch:2026-04-05";
  for (const char* path : {"/api/sleep/device-sessions/import?dry_run=1", "/api/sleep/device-sessions/import"})
    answer("POST", path, {{"sessions", json::array({session, other})}}, 200, "ImportCounts");

  // Has to follow the last answer() call, or an optional field that a later answer carries would
  // be reported as never written.
  shapes.check_optional_fields_written();
  shapes.check_readme(testing::read_readme_shapes(readme_text(), kShapesHeading), kReadme);
  // Looked at once at the end, so a single run names all the drifts found and not just the first.
  EXPECT_TRUE(shapes.faults.empty()) << faults_text(shapes.faults);
}

TEST_F(Shapes, CsvColumnsAreTheReadmesInItsOrder) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto r = api.call("GET", "/api/sleep/export?format=csv&tz=Asia/Shanghai");
  ASSERT_EQ(r.status, 200) << r.body;
  // The mark takes three bytes, so the length is the position of the line end less 3: with "a,b"
  // after the mark the line end is at 6 and 3 characters are taken. A body without a line end is
  // taken whole.
  std::string header = r.body.substr(3, r.body.find("\r\n") - 3);  // past the byte-order mark
  std::vector<std::string> written;
  // Splits at each comma, so a column name may not contain one. For "a,b" it takes "a" from 0 to 1
  // and "b" from 2 to 3, then stops at 4. The <= keeps an empty last column after a trailing
  // comma.
  for (size_t from = 0, comma; from <= header.size(); from = comma + 1) {
    comma = std::min(header.find(',', from), header.size());
    written.push_back(header.substr(from, comma - from));
  }
  auto listed = testing::read_readme_columns(readme_text(), "**CSV export**");
  // Compared in both directions first, so that a failure names the column and the side; the
  // whole-list comparison at the end adds the order and any repeated column.
  for (const auto& c : written)
    EXPECT_NE(std::find(listed.begin(), listed.end(), c), listed.end())
        << "column " << c << " is written by the service but missing from the CSV table of " << kReadme;
  for (const auto& c : listed)
    EXPECT_NE(std::find(written.begin(), written.end(), c), written.end())
        << "column " << c << " is in the CSV table of " << kReadme << " but the service does not write it";
  EXPECT_EQ(written, listed) << "the columns are listed in another order than the service writes them";
}

// The check itself: each drift it must catch, on a small pair of declarations and README rows.
TEST(ShapeCheck, FindsAFieldOnOneSideOnly) {
  // Holds one of each form the check has to read: comments, an optional field, a nullable one, a
  // shape declared further down, an inline object and a Partial record. StageKey is declared
  // nowhere here, and the agreeing case must still pass.
  const std::string ts = R"(// a comment
export interface Night {
  id: number
  /** may be left out */
  notes?: string | null
  watch: Watch | null
  span: { from: string; to: string }
}

export interface Watch { minutes: number; stages: Partial<Record<StageKey, number>> }
)";
  // These rows and the answer below agree with the declarations; each case but the first changes
  // one of the two in a single place.
  const std::string good_rows = "| `Night` | `{id, notes?, watch, span: {from, to}}` |\n| `Watch` | `{minutes, stages}` |\n";
  const json good = json::parse(
      R"({"id": 1, "notes": "x", "watch": {"minutes": 3, "stages": {"deep": 2}}, "span": {"from": "a", "to": "b"}})");
  // Works on a copy, so `good` stays as it is for the other cases. A pointer to a member that is
  // not there yet, such as /extra, adds it.
  auto with = [&](const std::string& pointer, const json& value) {
    json j = good;
    j[json::json_pointer(pointer)] = value;
    return j;
  };
  // Erases through the parent: for /watch the parent pointer is empty and means the whole answer.
  auto without = [&](const std::string& pointer) {
    json j = good;
    auto p = json::json_pointer(pointer);
    j[p.parent_pointer()].erase(p.back());
    return j;
  };
  struct Case {
    const char* what;
    json answer;
    std::string rows;
    std::string fault;  // the one expected, or empty
  };
  // Faults name a field by the shape that declares it, so an extra member under `watch` is
  // `Watch.awakenings`, while one in an inline object keeps its owner's name, `Night.span.at`. The
  // expected text is searched for within the message and may be just a part of it.
  const Case cases[] = {
      {"all sides agree", good, good_rows, ""},
      {"written, not declared", with("/extra", 1), good_rows, "`Night.extra` is written by the service but missing from night.ts"},
      {"declared, not written", without("/watch"), good_rows, "`Night.watch` is in night.ts but the service did not write it"},
      {"in a nested shape", with("/watch/awakenings", 1), good_rows, "`Watch.awakenings` is written by the service but missing from night.ts"},
      {"in an inline object", with("/span/at", 1), good_rows, "`Night.span.at` is written by the service"},
      {"another type", with("/id", "1"), good_rows, "the service wrote a text where night.ts has `Night.id: number`"},
      {"null not declared", with("/span/to", nullptr), good_rows, "wrote null where night.ts has `Night.span.to: string`"},
      {"optional, never written", without("/notes"), good_rows, "`Night.notes` is optional in night.ts but no answer checked had it"},
      {"missing from the README", good, "| `Night` | `{id, notes?, watch}` |\n| `Watch` | `{minutes, stages}` |\n",
       "`Night.span` is in night.ts but missing from README.md"},
      {"only in the README", good, "| `Night` | `{id, notes?, watch, span: {from, to}}` |\n| `Watch` | `{minutes, stages, rem}` |\n",
       "`Watch.rem` is in README.md but not in night.ts"},
      {"README inline object", good, "| `Night` | `{id, notes?, watch, span: {from}}` |\n| `Watch` | `{minutes, stages}` |\n",
       "`Night.span.to` is in night.ts but missing from README.md"},
      {"optional in one only", good, "| `Night` | `{id, notes, watch, span: {from, to}}` |\n| `Watch` | `{minutes, stages}` |\n",
       "`Night.notes` is optional in night.ts but always present in README.md"},
      {"no README row", good, "| `Night` | `{id, notes?, watch, span: {from, to}}` |\n",
       "`Watch` (night.ts) has no row in the shapes table of README.md"},
  };
  for (const auto& c : cases) {
    // A new check for each case, as faults and the record of fields seen would otherwise carry
    // over. The calls then follow the order of the main test.
    ShapeCheck check(Sources{{"night.ts", ts}});
    check.check(c.answer, "Night", "answer ");
    check.check_optional_fields_written();
    check.check_readme(testing::read_readme_shapes("## Shapes\n\n| Shape | Members |\n|---|---|\n" + c.rows, "## Shapes"),
                       "README.md");
    if (c.fault.empty()) {
      EXPECT_TRUE(check.faults.empty()) << c.what << faults_text(check.faults);
    } else {
      // Exactly one: a drift reported twice, or one that sets off a second fault, fails too. It
      // must be fatal, since the next line reads faults[0].
      ASSERT_EQ(check.faults.size(), 1u) << c.what << faults_text(check.faults);
      EXPECT_NE(check.faults[0].find(c.fault), std::string::npos) << c.what << faults_text(check.faults);
    }
  }

  // What it cannot read it refuses, rather than pass.
  ShapeCheck methods(Sources{{"m.ts", "export interface M {\n  run(): void\n}\n"}});
  // The constructor stands outside the EXPECT_THROW, so the declaration may be loaded; the refusal
  // is expected when an answer is checked against it.
  EXPECT_THROW(methods.check(json::object(), "M", ""), std::runtime_error);
}

}  // namespace
}  // namespace lunaro
