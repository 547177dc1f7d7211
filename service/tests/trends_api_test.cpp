// The trends figures, export and import over the real API and a real SQLite file.
#include <gtest/gtest.h>

#include "stats/zone.h"
#include "support/api_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::at;

// GoogleTest builds a new fixture, and so a new ApiServer, for each test; the counts below rely on
// starting without nights. The instant handed to the server lies after the nights that the tests
// expect it to accept.
class TrendsApiTest : public ::testing::Test {
 protected:
  ApiServer api{at("2026-04-10T12:00:00Z")};

  // Stores one night, then posts each waking to the id the server answered with. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  int64_t night(const json& body, const std::vector<std::string>& wakes = {}, const std::string& user = "alice") {
    auto r = api.call("POST", "/api/sleep", body, user);
    EXPECT_EQ(r.status, 201) << r.body;
    int64_t id = r.json["id"].get<int64_t>();
    for (const auto& w : wakes)
      EXPECT_EQ(api.call("POST", "/api/sleep/" + std::to_string(id) + "/wakes", {{"woke_at", w}}, user).status, 201);
    return id;
  }

  // Nights around the start of summer time in Berlin (29 March 2026, 02:00 → 03:00), each
  // given in the offset it had there. One watch night; two nights missing figures.
  void seed_spring() {
    night({{"medication_at", "2026-03-22T22:00:00+01:00"}, {"sleep_at", "2026-03-22T23:00:00+01:00"},
           {"wake_at", "2026-03-23T07:00:00+01:00"}});  // before both periods
    // Latency 40, duration 480, one waking. With the next night (30, 420, none) it makes up the
    // whole previous period, hence its medians of 35, 450 and 0.5; the pill times 22:00 and 22:30
    // give 1335.
    night({{"medication_at", "2026-03-24T22:00:00+01:00"}, {"sleep_at", "2026-03-24T22:40:00+01:00"},
           {"wake_at", "2026-03-25T06:40:00+01:00"}},
          {"2026-03-25T02:00:00+01:00"});
    night({{"medication_at", "2026-03-26T22:30:00+01:00"}, {"sleep_at", "2026-03-26T23:00:00+01:00"},
           {"wake_at", "2026-03-27T06:00:00+01:00"}});
    // The typed times alone would give latency 20 and duration 480. The session below says 30 and
    // 450, so the expected figures tell which source was used.
    night({{"medication_at", "2026-03-27T22:30:00+01:00"}, {"sleep_at", "2026-03-27T22:50:00+01:00"},
           {"wake_at", "2026-03-28T06:50:00+01:00"}},
          {"2026-03-28T01:00:00+01:00", "2026-03-28T03:10:00+01:00"});
    // Falls asleep before the change and wakes after it: 5 hours, not the 6 the clock shows.
    night({{"medication_at", "2026-03-28T22:30:00+01:00"}, {"sleep_at", "2026-03-28T23:30:00+01:00"},
           {"wake_at", "2026-03-29T05:30:00+02:00"}});
    // Without sleep_at there is no latency or duration, but the night has ended, so its one waking
    // still counts.
    night({{"medication_at", "2026-03-29T22:30:00+02:00"}, {"wake_at", "2026-03-30T07:00:00+02:00"}},
          {"2026-03-30T02:00:00+02:00"});
    // With no wake_at even the wake-ups stay null rather than 0, which leaves three nights in that
    // figure's summary.
    night({{"medication_at", "2026-03-30T23:15:00+02:00"}});  // still open
    night({{"medication_at", "2026-03-31T22:30:00+02:00"}, {"sleep_at", "2026-03-31T23:00:00+02:00"},
           {"wake_at", "2026-04-01T06:00:00+02:00"}});  // after the period
    // Asleep from 23:00, 30 minutes after the pill; light, deep and rem add up to 180 + 60 + 210 =
    // 450. In bed from 22:45 to 06:50 is 485 minutes, and 450 / 485 rounds to 93 percent. Only the
    // awake stage after falling asleep counts as WASO (20), while stage_minutes adds both awake
    // stages (15 + 20 = 35).
    json session = {{"external_id", "hc-0327"},
                    {"origin_package", "com.example.watch"},
                    {"device_model", "Watch 5"},
                    {"start_at", "2026-03-27T22:45:00+01:00"},
                    {"end_at", "2026-03-28T06:50:00+01:00"},
                    {"stages", json::array({
                                   {{"stage", "awake"}, {"start_at", "2026-03-27T22:45:00+01:00"}, {"end_at", "2026-03-27T23:00:00+01:00"}},
                                   {{"stage", "light"}, {"start_at", "2026-03-27T23:00:00+01:00"}, {"end_at", "2026-03-28T02:00:00+01:00"}},
                                   {{"stage", "deep"}, {"start_at", "2026-03-28T02:00:00+01:00"}, {"end_at", "2026-03-28T03:00:00+01:00"}},
                                   {{"stage", "awake"}, {"start_at", "2026-03-28T03:00:00+01:00"}, {"end_at", "2026-03-28T03:20:00+01:00"}},
                                   {{"stage", "rem"}, {"start_at", "2026-03-28T03:20:00+01:00"}, {"end_at", "2026-03-28T06:50:00+01:00"}},
                               })}};
    auto up = api.call("POST", "/api/sleep/device-sessions", {{"sessions", json::array({session})}});
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
    // with incomplete data.
    ASSERT_EQ(up.status, 200) << up.body;
    // The session has to be joined to the night of 27 March; otherwise that night would keep its
    // typed figures and have no stages.
    ASSERT_EQ(up.json["linked"], 1);
  }

  // The query goes into the URL as given, so callers encode it themselves: the plus of an offset
  // is written %2B, since a bare one can be read as a space.
  json stats(const std::string& query) {
    auto r = api.call("GET", "/api/sleep/stats?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
};

// Clock figures are minutes after local midnight, so 22:30 is 1350. The seed gives four nights
// inside the period, two in the one before it and one outside on either side, which must not
// change the figures.
TEST_F(TrendsApiTest, PeriodFiguresAcrossSummerTimeWithMissingFigures) {
  seed_spring();
  json s = stats("from=2026-03-27&to=2026-03-30&tz=Europe/Berlin");
  // The comparison period has the same length and ends the day before: four days from the 27th to
  // the 30th give the 23rd to the 26th.
  EXPECT_EQ(s["previous"], (json{{"from", "2026-03-23"}, {"to", "2026-03-26"}}));

  // Per night, oldest first: [date, clock, latency, duration, wake-ups, efficiency, WASO].
  std::vector<json> expected = {
      {"2026-03-27", 1350, 30, 450, 2, 93, 20},  // the watch's figures win
      {"2026-03-28", 1350, 60, 300, 0, nullptr, nullptr},
      {"2026-03-29", 1350, nullptr, nullptr, 1, nullptr, nullptr},
      {"2026-03-30", 1395, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // ASSERT, because the loop indexes the nights by the expected rows.
  ASSERT_EQ(s["nights"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& n = s["nights"][i];
    // Gathered into one array so that nulls and numbers compare together and a failure prints the
    // whole night.
    json got = {n["date"], n["medication_clock"], n["latency_minutes"], n["duration_minutes"], n["wake_ups"],
                n["efficiency_percent"], n["waso_minutes"]};
    EXPECT_EQ(got, expected[i]) << "night " << i;
  }
  EXPECT_EQ(s["nights"][0]["in_bed_minutes"], 485);
  EXPECT_EQ(s["nights"][0]["stage_minutes"], (json{{"awake", 35}, {"deep", 60}, {"light", 180}, {"rem", 210}}));
  EXPECT_EQ(s["nights"][1]["stage_minutes"], nullptr);

  // [figure, nights, mean, median, previous nights, previous median, change of median]
  std::vector<json> table = {
      {"medication_clock", 4, 1361.3, 1350, 2, 1335, 15},
      {"latency_minutes", 2, 45, 45, 2, 35, 10},
      {"duration_minutes", 2, 375, 375, 2, 450, -75},
      {"wake_ups", 3, 1, 1, 2, 0.5, 0.5},
      {"in_bed_minutes", 1, 485, 485, 0, nullptr, nullptr},
      {"efficiency_percent", 1, 93, 93, 0, nullptr, nullptr},
      {"waso_minutes", 1, 20, 20, 0, nullptr, nullptr},
  };
  // Each summary counts only the nights that have the figure. The clock's mean is (3 × 1350 +
  // 1395) / 4 = 1361.25, given as 1361.3; a period without values has a null median, and so has
  // the change.
  for (const auto& row : table) {
    const json& f = s["summary"][row[0].get<std::string>()];
    json got = {row[0], f["nights"], f["mean"], f["median"], f["previous"]["nights"], f["previous"]["median"],
                f["change"]["median"]};
    EXPECT_EQ(got, row);
  }
  // The standard deviation over all four nights, dividing by 4: the squared distances from 1361.25
  // sum to 1518.75, and the root of 379.69 is 19.5. Dividing by 3 would give 22.5.
  EXPECT_EQ(s["summary"]["medication_clock"]["spread"], 19.5);
  EXPECT_EQ(s["summary"]["stage_minutes"]["deep"]["nights"], 1);
  EXPECT_EQ(s["summary"]["stage_minutes"]["deep"]["median"], 60);

  // A fixed offset does not follow the change: the same pill moves an hour.
  json fixed = stats("from=2026-03-27&to=2026-03-30&tz=%2B01:00");
  // 22:30 at +02:00 is 21:30 at +01:00, so 1290 instead of 1350.
  EXPECT_EQ(fixed["nights"][2]["medication_clock"], 1290);
  EXPECT_EQ(fixed["nights"][2]["medication_at"], "2026-03-29T21:30:00+01:00");
}

TEST_F(TrendsApiTest, MedicationAroundMidnightIsSummarisedAsOneEvening) {
  night({{"medication_at", "2026-03-01T23:30:00Z"}});
  night({{"medication_at", "2026-03-03T00:30:00Z"}});
  // Without tz the clock is read in UTC: 23:30 is 1410 and 00:30 is 30. Averaged as plain numbers
  // they would give 720; as one evening they lie 30 minutes either side of midnight, which is also
  // their spread.
  json s = stats("from=2026-03-01&to=2026-03-03");
  EXPECT_EQ(s["summary"]["medication_clock"]["median"], 0);  // midnight, not noon
  EXPECT_EQ(s["summary"]["medication_clock"]["spread"], 30);
}

TEST_F(TrendsApiTest, ANightIsDatedByTheEveningItStarts) {
  // [medication_at, the night's date]: a pill from midnight to noon belongs to the evening before.
  std::vector<std::pair<std::string, std::string>> table = {
      {"2026-03-01T23:59:00+08:00", "2026-03-01"},  // the period before
      {"2026-03-03T00:08:00+08:00", "2026-03-02"},
      {"2026-03-03T21:00:00+08:00", "2026-03-03"},
      {"2026-03-05T12:00:00+08:00", "2026-03-05"},
      {"2026-03-07T11:59:00+08:00", "2026-03-06"},
      {"2026-03-07T12:30:00+08:00", "2026-03-07"},  // after the period
  };
  std::vector<std::string> expected;
  for (const auto& [at, day] : table) {
    night({{"medication_at", at}});
    // ISO dates sort as text in calendar order, so plain string comparison picks the period. The
    // table is in time order, which is the order the answer must have.
    if (day >= "2026-03-02" && day <= "2026-03-06") expected.push_back(day);
  }
  json s = stats("from=2026-03-02&to=2026-03-06&tz=Asia/Shanghai");
  std::vector<std::string> days;
  for (const auto& n : s["nights"]) days.push_back(n["date"]);
  EXPECT_EQ(days, expected);
  // The five days before the period run from 25 February to 1 March and hold just the first pill
  // of the table.
  EXPECT_EQ(s["summary"]["medication_clock"]["previous"]["nights"], 1);

  // The export dates its rows the same way.
  auto csv = api.call("GET", "/api/sleep/export?format=csv&tz=Asia/Shanghai");
  // The leading line break ties the match to the start of a row, where the date column is; the
  // pill itself was taken on the 3rd.
  EXPECT_NE(csv.body.find("\r\n2026-03-02,2026-03-03T00:08:00+08:00,"), std::string::npos) << csv.body;

  // Far west of UTC a night's morning pill lies two UTC days after its date.
  night({{"medication_at", "2026-03-07T09:00:00-18:00"}});
  // That pill is 03:00 UTC on 8 March. Selecting rows by a UTC range only one day wider than the
  // period would miss it. The table's last pill reads 10:30 on 6 March at this offset and so
  // belongs to the 5th, which leaves one night.
  json far = stats("from=2026-03-06&to=2026-03-06&tz=-18:00");
  ASSERT_EQ(far["nights"].size(), 1u) << far.dump();
  EXPECT_EQ(far["nights"][0]["medication_at"], "2026-03-07T09:00:00-18:00");
}

TEST_F(TrendsApiTest, EmptyPeriodAndRefusedQueries) {
  json s = stats("from=2026-01-01&to=2026-01-07&tz=Asia/Shanghai");
  EXPECT_EQ(s["nights"], json::array());
  // The whole object is compared, so an added or dropped field fails here too. Nothing to average
  // gives null, not 0, and the change is null with it.
  EXPECT_EQ(s["summary"]["latency_minutes"], (json{{"nights", 0},
                                                   {"mean", nullptr},
                                                   {"median", nullptr},
                                                   {"previous", {{"nights", 0}, {"mean", nullptr}, {"median", nullptr}}},
                                                   {"change", {{"mean", nullptr}, {"median", nullptr}}}}));
  // In order: the end before the start, a day that does not exist, no start, an unknown zone, an
  // offset out of range, and a period of 26 years.
  for (std::string query : {"from=2026-01-07&to=2026-01-01", "from=2026-02-30&to=2026-03-01", "to=2026-01-01",
                            "from=2026-01-01&to=2026-01-02&tz=Mars/Olympus", "from=2026-01-01&to=2026-01-02&tz=%2B25:00",
                            "from=2000-01-01&to=2026-01-01"}) {
    auto r = api.call("GET", "/api/sleep/stats?" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_TRUE(r.json["error"].is_string()) << query;
  }
  EXPECT_EQ(api.call("GET", "/api/sleep/stats?from=2026-01-01&to=2026-01-02", {}, "").status, 401);
}

TEST_F(TrendsApiTest, JsonExportImportsBackEqualAndNeverTwice) {
  seed_spring();
  // Comma, quotes, a line break and non-ASCII text in one note, to show that the export escapes
  // them without loss. This is the ninth night, after the seed's eight.
  night({{"medication_at", "2026-04-02T22:00:00+02:00"}, {"notes", "头疼, \"半片\"\n换了枕头"}});
  auto exported = api.call("GET", "/api/sleep/export?format=json&tz=Europe/Berlin");
  ASSERT_EQ(exported.status, 200);
  EXPECT_NE(exported.body.find("2026-03-28T22:30:00+01:00"), std::string::npos);

  // Bob's empty list is kept now; the import must let it go.
  EXPECT_EQ(api.call("GET", "/api/sleep", {}, "bob").json.size(), 0u);
  auto imported = api.raw("POST", "/api/sleep/import", exported.body, "bob");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Only nights are counted: the seed's device session travels in the same export but does not
  // raise the number.
  EXPECT_EQ(imported.json, (json{{"created", 9}, {"skipped", 0}}));
  EXPECT_EQ(api.call("GET", "/api/sleep", {}, "bob").json.size(), 9u);
  // Equal exports for two accounts mean that the session and its stages came across as well, and
  // that nothing in the export depends on whose it is.
  EXPECT_EQ(api.call("GET", "/api/sleep/export?format=json&tz=Europe/Berlin", {}, "bob").json, exported.json);

  auto again = api.raw("POST", "/api/sleep/import", exported.body, "bob");
  EXPECT_EQ(again.json, (json{{"created", 0}, {"skipped", 9}}));
  EXPECT_EQ(api.call("GET", "/api/sleep", {}, "bob").json.size(), 9u);
}

TEST_F(TrendsApiTest, CsvExportReadsBackTheNightsOwnTimesAndNotes) {
  night({{"medication_at", "2026-03-01T22:00:00+08:00"}, {"sleep_at", "2026-03-01T22:30:00+08:00"},
         {"wake_at", "2026-03-02T06:30:00+08:00"}, {"notes", "=1+1, 吃了\"半片\"\n第二行"}},
        {"2026-03-02T02:15:00+08:00", "2026-03-02T04:00:00+08:00"});
  // The fraction of a second has to survive the export, or the comparison of both CSV texts below
  // would not hold.
  night({{"medication_at", "2026-03-02T23:05:30.250+08:00"}});

  auto csv = api.call("GET", "/api/sleep/export?format=csv&tz=Asia/Shanghai");
  ASSERT_EQ(csv.status, 200);
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows: the d and a of "date" would become part of it.
  ASSERT_TRUE(csv.body.starts_with("\xEF\xBB\xBF" "date,medication_at,sleep_at,wake_at,")) << csv.body;
  // The apostrophe guards the leading equals sign, the inner quotes are doubled, and the line
  // break stays inside the quoted cell.
  EXPECT_NE(csv.body.find("\"'=1+1, 吃了\"\"半片\"\"\n第二行\""), std::string::npos) << csv.body;
  // All wakings of a night share one cell, separated by a space.
  EXPECT_NE(csv.body.find("2026-03-02T02:15:00+08:00 2026-03-02T04:00:00+08:00"), std::string::npos);

  auto imported = api.raw("POST", "/api/sleep/import", csv.body, "bob");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json["created"], 2);
  EXPECT_EQ(api.call("GET", "/api/sleep/export?format=csv&tz=Asia/Shanghai", {}, "bob").body, csv.body);
  // As the page sends it, wrapped in its JSON transport.
  EXPECT_EQ(api.call("POST", "/api/sleep/import", {{"csv", csv.body}}, "bob").json, (json{{"created", 0}, {"skipped", 2}}));
}

// A piece is guarded when it begins with = + - or @, also behind apostrophes already there; the
// import can then take one away and get the note back. So '=1+1 gains a second apostrophe, while
// 'quoted stays as it is. In "7-8 h, +1" the minus is inside a piece and the last piece starts
// with a space, so only the comma matters and the cell is merely quoted.
TEST_F(TrendsApiTest, CsvGuardsEveryPieceOfATextAndTheImportGivesNotesBack) {
  // [note, its cell in the CSV]: a piece after , ; | tab or a line break is guarded like
  // the start, and an apostrophe the person wrote survives the round trip.
  const std::pair<std::string, std::string> table[] = {
      {"dose;=1+1", "dose;'=1+1"},
      {"a|@SUM(A1)", "a|'@SUM(A1)"},
      {"tab\t-2", "tab\t'-2"},
      {"=x", "'=x"},
      {"'=1+1", "''=1+1"},
      {"'+x", "''+x"},
      {"''-x", "'''-x"},
      {"'quoted", "'quoted"},
      {"7-8 h, +1", "\"7-8 h, +1\""},
      {"a,=b", "\"a,'=b\""},
      {"line\n=2", "\"line\n'=2\""},
  };
  // One night per note, 1 to 11 March, so the day needs its leading zero up to the 9th.
  int day = 1;
  for (const auto& [note, cell] : table) {
    std::string date = "2026-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    night({{"medication_at", date + "T22:00:00Z"}, {"notes", note}});
    ++day;
  }
  // Overlaps the first night. The device's name is text from outside just like a note, and gets
  // the same guard in its own column.
  json session = {{"external_id", "w1"}, {"device_model", "Watch;=2+2"}, {"start_at", "2026-03-01T22:30:00Z"},
                  {"end_at", "2026-03-02T06:00:00Z"}};
  ASSERT_EQ(api.call("POST", "/api/sleep/device-sessions", {{"sessions", json::array({session})}}).status, 200);

  auto csv = api.call("GET", "/api/sleep/export?format=csv").body;
  // Notes are the last column, so the comma before and the line end after pin the match to the
  // complete cell.
  for (const auto& [note, cell] : table) EXPECT_NE(csv.find("," + cell + "\r\n"), std::string::npos) << cell;
  EXPECT_NE(csv.find(",Watch;'=2+2,"), std::string::npos) << csv;

  ASSERT_EQ(api.raw("POST", "/api/sleep/import", csv, "bob").status, 200);
  auto notes = [&](const std::string& user) {
    std::vector<std::string> out;
    for (const auto& r : api.call("GET", "/api/sleep", {}, user).json) out.push_back(r["notes"]);
    return out;
  };
  // Compares what is stored for both users, not the CSV again, so a guard left in bob's notes
  // would show.
  EXPECT_EQ(notes("bob"), notes("alice"));
}

// In the row 3, night 2 and not-closed cases valid data comes first, so an import that stored as
// it read would leave something behind. The export taken before and after has to be identical.
TEST_F(TrendsApiTest, ABadRowRefusesTheWholeImport) {
  night({{"medication_at", "2026-03-01T22:00:00Z"}});
  auto before = api.call("GET", "/api/sleep/export?format=json").body;
  const std::string header = "\xEF\xBB\xBF" "date,medication_at,sleep_at,wake_at,notes\r\n";
  // The messages are compared in full. Rows count the header as row 1, so the first data row is
  // row 2; nights and sessions count from 1. The first case fails because its second time has no
  // offset.
  struct Case {
    std::string body, error;
  } cases[] = {
      {header + ",2026-03-05T22:00:00Z,,,ok\r\n,2026-03-06T22:00:00,,,\r\n", "row 3: medication_at is not a valid time"},
      {header + ",2026-03-05T22:00:00Z,,,ok\r\n,2026-03-06T22:00:00Z,2026-03-06T21:00:00Z,,\r\n",
       "row 3: sleep_at is before medication_at"},
      {header + ",2026-03-05T22:00:00Z,,,\"open\r\n", "a quoted cell is not closed"},
      {header + ",,,,\r\n", "row 2: medication_at is required"},
      {header + ",2026-03-05T22:00:00Z,,\r\n", "row 2: has 4 cells, the header 5"},
      {"date,notes\r\n,x\r\n", "the header has no medication_at column"},
      {R"({"format":"lunaro-sleep-export","version":1,"nights":[{"medication_at":"2026-03-05T22:00:00Z"},)"
       R"({"medication_at":"2026-03-06T22:00:00Z","wake_at":"2026-03-06T23:00:00Z",)"
       R"("wake_events":[{"woke_at":"2026-03-07T01:00:00Z"}]}]})",
       "night 2: a wake event lies outside the night"},
      {R"({"format":"lunaro-sleep-export","version":1,"nights":[],"device_sessions":[{"external_id":"x",)"
       R"("start_at":"2026-03-05T22:00:00Z","end_at":"2026-03-05T21:00:00Z"}]})",
       "session 1: a session ends before it starts"},
      {R"({"format":"other","nights":[]})", "not a Lunaro export"},
      {R"({"format":"lunaro-sleep-export","version":1,"nights":[{"medication_at":"2027-03-05T22:00:00Z"}]})",
       "night 1: medication_at lies too far in the future"},
  };
  for (const auto& c : cases) {
    auto r = api.raw("POST", "/api/sleep/import", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json["error"], c.error) << c.body;
  }
  EXPECT_EQ(api.raw("POST", "/api/sleep/import", "{nope").status, 400);
  // The body is 9 MiB of text that is no valid export either; 413 rather than 400 shows that size
  // is judged before content.
  EXPECT_EQ(api.raw("POST", "/api/sleep/import", std::string(9 * 1024 * 1024, 'x')).status, 413);
  EXPECT_EQ(api.call("GET", "/api/sleep/export?format=json").body, before);
  EXPECT_EQ(api.call("GET", "/api/sleep/export?format=xml").status, 400);
}

TEST(Zone, NamesOffsetsAndFormats) {
  auto berlin = stats::Zone::parse("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // Zone takes milliseconds since the epoch: adding 250 to the summer instant below shows up as
  // .250 in the formatted time.
  int64_t winter = at("2026-01-15T12:00:00Z").time_since_epoch().count();
  int64_t summer = at("2026-07-15T12:00:00Z").time_since_epoch().count();
  EXPECT_EQ(berlin->offset_minutes(winter), 60);
  EXPECT_EQ(berlin->offset_minutes(summer), 120);
  EXPECT_EQ(berlin->format(summer + 250), "2026-07-15T14:00:00.250+02:00");
  // The colon in an offset may be left out when parsing, but the output always has it here: 12:00
  // UTC less 5:30 is 06:30-05:30.
  EXPECT_EQ(stats::Zone::parse("-0530")->format(winter), "2026-01-15T06:30:00-05:30");
  // 03:00 UTC is 21:30 of the evening before at this offset, so the local day falls in the old
  // year.
  EXPECT_EQ(stats::Zone::parse("-05:30")->local_day(at("2026-01-01T03:00:00Z").time_since_epoch().count()),
            *stats::parse_day("2025-12-31"));
  // Names ICU would take for the unknown zone (UTC in disguise) or for offsets past ±18:00.
  for (const char* bad : {"", "Nowhere/Land", "+1", "+19:00", "+08:0x", "Europe/Berlin; rm", "../etc/passwd",
                          "Etc/Unknown", "GMT+2359", "GMT-2300", "GMT+19", "GMT+1801"})
    EXPECT_FALSE(stats::Zone::parse(bad)) << bad;
  // Etc/GMT-14 lies 14 hours ahead of UTC, as the signs of the Etc names are reversed. GMT+18 and
  // -18:00 sit exactly on the limit that GMT+1801 above exceeds by a minute.
  for (const char* good : {"UTC", "Etc/GMT-14", "GMT+18", "GMT+0530", "America/Argentina/Buenos_Aires", "-18:00"})
    EXPECT_TRUE(stats::Zone::parse(good)) << good;
}

}  // namespace
}  // namespace lunaro
