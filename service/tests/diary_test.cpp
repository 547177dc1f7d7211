// The diary's figures and wire forms as pure functions: time in bed, total sleep and
// efficiency from the bed times; doses in thousandths; a taper plan's dates.
#include <gtest/gtest.h>

#include "exchange/diary.h"
#include "night/night.h"
#include "night/rules.h"
#include "stats/plan.h"
#include "stats/stats.h"
#include "stats/zone.h"
#include "util/iso_time.h"

namespace lunaro {
namespace {

using nlohmann::json;
using night::Millis;

// Tests the diary's calculations and parsers directly, with no server or database, mostly by
// running tables of cases. The helpers turn ISO texts into milliseconds and build diaries, plans
// and nights with just the fields a test needs. Parsed doses are whole thousandths, so 7.5 is
// 7'500, and plans are turned into dated steps by resolve() before doses, rebounds or weeks are
// worked out from them. at() dereferences the parsed time unchecked, so it must be given a valid
// text.
Millis at(const char* iso) { return parse_iso_time(iso)->time_since_epoch().count(); }
// A null stands for a time that was not recorded, which lets the case tables leave times out.
std::optional<Millis> maybe(const char* iso) { return iso ? std::optional(at(iso)) : std::nullopt; }

// Sets the three fields named here and leaves the rest of the diary at its defaults. Without
// wake-up minutes the value is absent, which is not the same as zero.
records::Diary bed_times(const char* in_bed, const char* out_of_bed, std::optional<int64_t> wake_up_minutes = {}) {
  records::Diary d;
  d.in_bed_at = maybe(in_bed);
  d.out_of_bed_at = maybe(out_of_bed);
  d.wake_up_minutes = wake_up_minutes;
  return d;
}

TEST(DiaryFigures, TimeInBedTotalSleepAndEfficiency) {
  struct Case {
    const char* what;
    const char *sleep, *wake, *in_bed, *out_of_bed;
    std::optional<int64_t> wake_up_minutes;
    // Expected minutes, minutes and whole percent. An absent value means that no figure may be
    // given, not that it is zero.
    std::optional<int64_t> time_in_bed, total_sleep, efficiency;
  };
  // Efficiency is total sleep over time in bed, so 420 of 510 gives 82. Total sleep stops at zero:
  // 60 minutes asleep less 90 awake is 0, not -30. Times are cut to the minute before subtracting,
  // so 06:30:59 counts as 06:30. Time in bed needs both bed times and total sleep needs both sleep
  // and wake; efficiency needs all four.
  const Case cases[] = {
      // 22:00 pill; in bed 22:30 to 07:00 is 510 min; asleep 23:00 to 06:30 is 450, less 30 awake.
      {"both bed times", "2025-03-08T23:00:00Z", "2025-03-09T06:30:00Z", "2025-03-08T22:30:00Z",
       "2025-03-09T07:00:00Z", 30, 510, 420, 82},
      {"no wake-up minutes told: none", "2025-03-08T23:00:00Z", "2025-03-09T06:30:00Z", "2025-03-08T22:30:00Z",
       "2025-03-09T07:00:00Z", std::nullopt, 510, 450, 88},
      {"asleep the whole time in bed", "2025-03-08T22:30:00Z", "2025-03-09T07:00:00Z", "2025-03-08T22:30:00Z",
       "2025-03-09T07:00:00Z", 0, 510, 510, 100},
      {"more awake than asleep", "2025-03-08T23:00:00Z", "2025-03-09T00:00:00Z", "2025-03-08T22:30:00Z",
       "2025-03-09T01:00:00Z", 90, 150, 0, 0},
      {"rounded to the nearest percent", "2025-03-08T22:40:00Z", "2025-03-09T06:00:00Z", "2025-03-08T22:30:00Z",
       "2025-03-09T06:30:00Z", 7, 480, 433, 90},  // 90.2
      {"seconds dropped", "2025-03-08T23:00:00Z", "2025-03-09T06:30:59Z", "2025-03-08T22:30:00Z",
       "2025-03-09T07:00:40Z", 0, 510, 450, 88},
      {"only into bed: no diary figures", "2025-03-08T23:00:00Z", "2025-03-09T06:30:00Z", "2025-03-08T22:30:00Z",
       nullptr, 0, std::nullopt, 450, std::nullopt},
      {"open night: time in bed, no efficiency", "2025-03-08T23:00:00Z", nullptr, "2025-03-08T22:30:00Z",
       "2025-03-09T07:00:00Z", 0, 510, std::nullopt, std::nullopt},
      {"no sleep: no total", nullptr, "2025-03-09T06:30:00Z", nullptr, nullptr, 0, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records::Diary d = bed_times(c.in_bed, c.out_of_bed, c.wake_up_minutes);
    // The null in place of the watch summary keeps watch data from filling in for a missing bed
    // time.
    auto f = night::figures({1, at("2025-03-08T22:00:00Z"), maybe(c.sleep), maybe(c.wake)}, nullptr, &d);
    EXPECT_EQ(f.time_in_bed_minutes, c.time_in_bed);
    EXPECT_EQ(f.total_sleep_minutes, c.total_sleep);
    EXPECT_EQ(f.sleep_efficiency, c.efficiency);
  }
}

TEST(DiaryFigures, BedTimesOutrankTheWatchAndItStandsInWithoutThem) {
  // Its own figures are 432 of 480 minutes, or 90 percent. Had the 465 minutes of total sleep been
  // divided by 480, the result would be 97, so the two sources are not mixed.
  night::DeviceSummary watch{};
  watch.duration_minutes = 480;
  watch.asleep_minutes = 432;
  watch.first_sleep_at = at("2025-03-08T22:45:00Z");
  // The recorded sleep at 23:00 is later than the watch's 22:45, which makes it visible which of
  // the two the total starts from.
  night::Night n{1, at("2025-03-08T22:00:00Z"), at("2025-03-08T23:00:00Z"), at("2025-03-09T06:30:00Z")};
  records::Diary none;
  auto f = night::figures(n, &watch, &none);
  EXPECT_EQ(f.time_in_bed_minutes, 480);
  EXPECT_EQ(f.sleep_efficiency, 90);
  EXPECT_EQ(f.total_sleep_minutes, 465);  // from the watch's onset, 22:45, to the recorded wake

  // From 22:15 to 06:45 is 510 minutes, which now replaces the watch's 480. The total sleep of 465
  // still begins at the watch's onset.
  records::Diary bed = bed_times("2025-03-08T22:15:00Z", "2025-03-09T06:45:00Z");
  f = night::figures(n, &watch, &bed);
  EXPECT_EQ(f.time_in_bed_minutes, 510);
  EXPECT_EQ(f.sleep_efficiency, 91);  // 465 of 510
}

TEST(DiaryRules, BedTimesKeepToTheNight) {
  struct Case {
    const char *in_bed, *out_of_bed;
    const char* fault;
  };
  // Checked against medication at 22:00, sleep at 23:00 and wake at 06:30. Comparison is by the
  // minute: 23:00:59 still counts as 23:00, and 23:01 is too late. The two limits of a day are
  // each missed by one minute, 21:59 the evening before and 21:00 to 21:01. A null fault means
  // that the times are accepted.
  const Case cases[] = {
      {"2025-03-08T22:30:00Z", "2025-03-09T07:00:00Z", nullptr},
      {"2025-03-08T23:00:59Z", "2025-03-09T06:30:00Z", nullptr},  // the same minute as sleep
      {"2025-03-08T23:01:00Z", nullptr, "in_bed_at is after sleep_at"},
      {nullptr, "2025-03-09T06:29:00Z", "out_of_bed_at is before wake_at"},
      {"2025-03-07T21:59:00Z", nullptr, "in_bed_at lies more than 24 hours from medication_at"},
      {"2025-03-08T21:00:00Z", "2025-03-09T21:01:00Z", "the time in bed is more than 24 hours"},
  };
  for (const auto& c : cases) {
    records::Diary d = bed_times(c.in_bed, c.out_of_bed);
    auto fault = night::diary_fault(at("2025-03-08T22:00:00Z"), at("2025-03-08T23:00:00Z"),
                                    at("2025-03-09T06:30:00Z"), d);
    EXPECT_EQ(fault, c.fault ? std::optional<std::string>(c.fault) : std::nullopt) << c.in_bed << c.out_of_bed;
  }
  // With the night still open, out of bed only follows into bed.
  records::Diary reversed = bed_times("2025-03-08T22:30:00Z", "2025-03-08T22:00:00Z");
  EXPECT_EQ(night::diary_fault(at("2025-03-08T22:00:00Z"), std::nullopt, std::nullopt, reversed),
            "out_of_bed_at is before in_bed_at");
}

TEST(Thousandths, ReadAndWrittenExactly) {
  struct Case {
    json number;
    const char* text;
    std::optional<int64_t> thousandths;
  };
  // Each row gives one value as JSON and as text. 0.1 has no exact binary form and must still come
  // out as 100. 2.0005 is refused rather than rounded, and so are numbers far out of range, words
  // and null. A negative number is read, so a caller that does not want one has to refuse it
  // itself. Trailing zeros, as in 3.100, do no harm.
  const Case cases[] = {
      {2.5, "2.5", 2500},     {10, "10", 10'000},       {0, "0", 0},           {1.25, "1.25", 1250},
      {0.125, "0.125", 125},  {0.1, "0.1", 100},        {7.001, "7.001", 7001}, {1e-3, "0.001", 1},
      {2.0005, "2.0005", {}}, {1.5e300, "1e300", {}},   {"5", "five", {}},     {nullptr, "", {}},
      {-1, "-1", -1000},      {3.10, "3.100", 3100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The two overloads must agree, so that a dose means the same whether it arrives as a JSON
    // number or as text.
    EXPECT_EQ(exchange::read_thousandths(c.number), c.thousandths);
    EXPECT_EQ(exchange::read_thousandths(std::string_view(c.text)), c.thousandths);
    if (c.thousandths) {
      // Written out and read back, the value must be the same, and the number must print exactly
      // like the text form: 2500 gives 2.5 in both.
      EXPECT_EQ(exchange::read_thousandths(exchange::thousandths_number(*c.thousandths)), c.thousandths);
      EXPECT_EQ(exchange::thousandths_number(*c.thousandths).dump(), exchange::thousandths_text(*c.thousandths));
    }
  }
  // The text form needs digits on both sides of the point, and a fourth decimal is refused, not
  // cut off.
  EXPECT_EQ(exchange::read_thousandths(std::string_view("3.1004")), std::nullopt);
  EXPECT_EQ(exchange::read_thousandths(std::string_view("3.")), std::nullopt);
  EXPECT_EQ(exchange::read_thousandths(std::string_view(".5")), std::nullopt);
}

TEST(TaperPlan, StepsResolveToDatesAndADateToItsDose) {
  // The last step leaves days out. The answer spells that as null and adds the from and to dates,
  // and both forms must be read as the same open step.
  auto plan = exchange::read_taper_plan(json::parse(R"({"medication_id": 4, "start_date": "2025-03-01",
      "steps": [{"dose": 10, "days": 14}, {"dose": 7.5, "days": 14}, {"dose": 5, "days": 1}, {"dose": 2.5}]})"));
  json answered = exchange::taper_plan_json(plan);
  EXPECT_EQ(answered, json::parse(R"({"medication_id": 4, "start_date": "2025-03-01", "steps": [
      {"dose": 10, "days": 14, "from": "2025-03-01", "to": "2025-03-14"},
      {"dose": 7.5, "days": 14, "from": "2025-03-15", "to": "2025-03-28"},
      {"dose": 5, "days": 1, "from": "2025-03-29", "to": "2025-03-29"},
      {"dose": 2.5, "days": null, "from": "2025-03-30", "to": null}]})"));
  // The answer is a body that gives the same plan.
  EXPECT_EQ(exchange::read_taper_plan(answered), plan);

  // Steps follow one another without gaps: 14 days from 1 March end on the 14th, and the next step
  // starts on the 15th.
  auto steps = stats::resolve(plan);
  // Captures steps by reference, so after the reassignment further down the same lambda asks the
  // shorter plan.
  auto dose = [&](const char* date) { return stats::planned_dose(steps, *stats::parse_day(date)); };
  // Before the start there is no planned dose at all, which is different from a dose of 0.
  EXPECT_EQ(dose("2025-02-28"), std::nullopt);
  EXPECT_EQ(dose("2025-03-01"), 10'000);
  EXPECT_EQ(dose("2025-03-14"), 10'000);
  EXPECT_EQ(dose("2025-03-15"), 7'500);
  EXPECT_EQ(dose("2025-03-29"), 5'000);
  EXPECT_EQ(dose("2030-01-01"), 2'500);

  // Removes the open step, so the plan now ends with the one day of 29 March and plans nothing
  // after it.
  plan.steps.pop_back();
  steps = stats::resolve(plan);
  EXPECT_EQ(dose("2025-03-29"), 5'000);
  EXPECT_EQ(dose("2025-03-30"), std::nullopt) << "after a closed last step";
}

TEST(TaperPlan, BadBodiesNameTheirFault) {
  // Steps are numbered from 1 in the messages. 30 February has the right form but is no date, and
  // gets the same message as a missing one. Days may be null in the last step alone, because a
  // step after an open one would have no start. A dose may be 0, unlike a medication's strength,
  // since a taper can end in none.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"steps": [{"dose": 1}]})", "start_date must be a date as YYYY-MM-DD"},
      {R"({"start_date": "2025-02-30", "steps": [{"dose": 1}]})", "start_date must be a date as YYYY-MM-DD"},
      {R"({"start_date": "2025-03-01", "steps": []})", "steps must be a list of 1 to 52 steps"},
      {R"({"start_date": "2025-03-01", "steps": [{"dose": 1, "days": null}, {"dose": 0}]})",
       "step 1: only the last step may go on without days"},
      {R"({"start_date": "2025-03-01", "steps": [{"dose": 1, "days": 366}]})",
       "step 1: days must be a whole number from 1 to 365, or null"},
      {R"({"start_date": "2025-03-01", "steps": [{"dose": 1, "days": 0}]})",
       "step 1: days must be a whole number from 1 to 365, or null"},
      {R"({"start_date": "2025-03-01", "steps": [{"days": 7}]})", "step 1: dose is required"},
      {R"({"start_date": "2025-03-01", "steps": [{"dose": 5, "days": 7}, {"dose": -1}]})",
       "step 2: dose must be a number from 0 to 1000000"},
      {R"({"start_date": "2025-03-01", "steps": [{"dose": 0.0001}]})",
       "step 1: dose must be a number of at most three decimals"},
      {R"({"medication_id": "x", "start_date": "2025-03-01", "steps": [{"dose": 1}]})",
       "medication_id must be a medication's id or null"},
  };
  for (const auto& [body, fault] : cases) {
    try {
      exchange::read_taper_plan(json::parse(body));
      // Reached only when nothing was thrown. Without it a bad body that was accepted would pass
      // the test unnoticed.
      ADD_FAILURE() << body << " was taken";
    } catch (const http::Refusal& r) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.text, fault) << body;
    }
  }
  json many{{"start_date", "2025-03-01"}, {"steps", json::array()}};
  // One step more than the 52 allowed. Each step is valid by itself, so the number of steps is the
  // only fault.
  for (int i = 0; i < 53; ++i) many["steps"].push_back({{"dose", 1}, {"days", 7}});
  EXPECT_THROW(exchange::read_taper_plan(many), http::Refusal);
}

TEST(Medication, NamesAreTrimmedAndCountedInCharacters) {
  records::Medication m;
  // The last argument is true as for a new medication, where a missing name is refused. The
  // strength is kept in thousandths, hence 10'000.
  exchange::read_medication(json{{"name", "\xE3\x80\x80 唑吡坦 "}, {"strength", 10}, {"unit", "mg"}}, m, true);
  EXPECT_EQ(m, (records::Medication{0, "唑吡坦", 10'000, "mg"}));
  std::string eighty;
  // Each of these characters takes three bytes in UTF-8, so the name is 240 bytes long. It must
  // pass, as the limit of 80 counts characters.
  for (int i = 0; i < 80; ++i) eighty += "药";
  exchange::read_medication(json{{"name", eighty}}, m, false);
  EXPECT_EQ(m.name, eighty);
  EXPECT_EQ(m.unit, "mg") << "a change keeps what it does not name";
  // A name of blanks is empty once trimmed. A null clears the strength but is no valid unit; a
  // unit is removed with an empty text instead.
  const std::pair<json, const char*> bad[] = {
      {{{"strength", 10}}, "name is required"},
      {{{"name", "  "}}, "name must be a text of 1 to 80 characters"},
      {{{"name", std::string(81, 'a')}}, "name must be a text of 1 to 80 characters"},
      {{{"name", "x"}, {"strength", 0}}, "strength must be a number above 0 of at most three decimals, or null"},
      {{{"name", "x"}, {"unit", "milligrams per dose"}}, "unit must be a text of 0 to 16 characters"},
      {{{"name", "x"}, {"unit", nullptr}}, "unit must be a text of 0 to 16 characters"},
  };
  for (const auto& [body, fault] : bad) {
    // A new one for each body, so nothing read from an earlier row can stand in for a missing
    // field.
    records::Medication scratch;
    try {
      exchange::read_medication(body, scratch, true);
      ADD_FAILURE() << body << " was taken";
    } catch (const http::Refusal& r) {
      EXPECT_EQ(r.text, fault) << body;
    }
  }
}

// 10 mg for two weeks from 1 March, 7.5 for two weeks, then 5 from then on.
records::TaperPlan three_steps() {
  // Resolved, the steps run from 1 to 14 March, from 15 to 28 March and from 29 March on. The
  // rebound and week tests below rely on these dates.
  return {std::nullopt, *stats::parse_day("2025-03-01"), {{10'000, 14}, {7'500, 14}, {5'000, std::nullopt}}};
}

stats::NightFigures night_on(const char* date, std::optional<int64_t> latency, std::optional<int64_t> waso) {
  stats::NightFigures n;
  n.day = *stats::parse_day(date);
  n.latency_minutes = latency;
  // These minutes go into the diary's own field. The night's waso_minutes is a separate one, which
  // the week test sets for the watch.
  n.diary.wake_up_minutes = waso;
  return n;
}

TEST(Rebound, NightsOfAStepWorseThanTheMedianOfTheWeekBefore) {
  struct Case {
    const char* date;
    std::optional<int64_t> latency, waso;
    std::vector<std::string> marks;
  };
  // A night is marked when it is above the median of the seven days before its step began. For 15
  // March that is 8 to 14 March, so 26 is above 25 and marked, while 25 is not. Two values are too
  // few for a median and three are enough. Before 29 March the latencies 10, 30 and 60 have a
  // median of 30 but a mean of 33.3, so marking 31 shows that the median is used. The night of 28
  // March is both marked and part of the next step's week.
  const Case cases[] = {
      // Before the first step's end nothing is marked: the first step has no week before it.
      {"2025-03-01", 90, 90, {}},
      // The week before 15 March: latencies 20, 30, 25 (median 25); wake-up minutes 10, 40 only.
      {"2025-03-07", 99, 99, {}},  // 8 days before: outside the week
      {"2025-03-08", 20, 10, {}},
      {"2025-03-10", 30, std::nullopt, {}},
      {"2025-03-14", 25, 40, {}},
      {"2025-03-15", 26, 90, {"latency_minutes"}},  // too few wake-up minutes before: no mark for them
      {"2025-03-16", 25, std::nullopt, {}},           // the median itself is no rebound
      {"2025-03-28", 60, 5, {"latency_minutes"}},   // the step's last day
      // The week before 29 March: latencies 10, 30, 60 (median 30); wake-up minutes 0, 15, 5 (median 5).
      {"2025-03-22", 10, 0, {}},
      {"2025-03-23", 30, 15, {"latency_minutes"}},
      {"2025-03-29", 31, 11, {"latency_minutes", "waso_minutes"}},
      {"2026-01-01", 30, 5, {}},  // the open last step goes on
      {"2026-01-02", std::nullopt, 12, {"waso_minutes"}},
  };
  std::vector<stats::NightFigures> nights;
  for (const auto& c : cases) nights.push_back(night_on(c.date, c.latency, c.waso));
  // Needs the complete list in one call, because each night is judged by earlier nights in it. The
  // marks are written into the nights themselves.
  stats::mark_rebounds(nights, stats::resolve(three_steps()));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(nights[i].rebound, cases[i].marks) << cases[i].date;

  // Without a plan, or with one step, nothing is a rebound.
  for (auto& n : nights) n.rebound.clear();
  stats::mark_rebounds(nights, {});
  auto one = three_steps();
  // Keeps just the first step, which has no step before it to compare with.
  one.steps.resize(1);
  stats::mark_rebounds(nights, stats::resolve(one));
  for (const auto& n : nights) EXPECT_TRUE(n.rebound.empty());
}

TEST(Weeks, MeansOfSevenDayBlocksFromThePeriodsStart) {
  // Doses are given in thousandths. Wake-up minutes are fixed at 20, and missing figures are
  // passed as absent so that the means have gaps to deal with.
  auto night = [](const char* date, int64_t latency, std::optional<int64_t> dose, std::optional<int64_t> total,
                  std::optional<int64_t> in_bed, std::optional<int64_t> efficiency) {
    auto n = night_on(date, latency, 20);
    n.diary.dose = dose;
    n.total_sleep_minutes = total;
    n.diary_in_bed_minutes = in_bed;
    n.diary_efficiency_percent = efficiency;
    return n;
  };
  std::vector<stats::NightFigures> nights = {
      night("2025-02-28", 99, 10'000, 300, 400, 75),  // before the period
      night("2025-03-01", 20, 10'000, 420, 480, 88),
      night("2025-03-03", 30, 7'500, 400, std::nullopt, std::nullopt),
      night("2025-03-07", 40, 2'500, 410, 500, 82),  // a quarter tablet counts as 2.5
      night("2025-03-15", 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
  };
  // The watch's figures differ from the diary's, 500 against 480 minutes in bed and 90 against 94
  // percent, so a mix-up of the two would show.
  auto watched = night("2025-03-16", 15, 0, 450, 480, 94);
  watched.device = true;
  watched.in_bed_minutes = 500;
  watched.efficiency_percent = 90;
  watched.waso_minutes = 25;
  watched.watch_asleep_minutes = 450;
  nights.push_back(watched);

  // The sixteen days give blocks of 1 to 7, 8 to 14 and 15 to 16 March, counted from the period's
  // first day and not from a weekday.
  auto weeks = stats::weeks(nights, *stats::parse_day("2025-03-01"), *stats::parse_day("2025-03-16"),
                            stats::resolve(three_steps()));
  ASSERT_EQ(weeks.size(), 3u);
  const auto& first = weeks[0];
  EXPECT_EQ(stats::format_day(first.first_day), "2025-03-01");
  EXPECT_EQ(stats::format_day(first.last_day), "2025-03-07");
  // Three, as the night of 28 February lies before the period. Its latency of 99 would also have
  // pulled the mean away from 30.
  EXPECT_EQ(first.nights, 3);
  EXPECT_EQ(first.latency_minutes, 30);
  EXPECT_EQ(first.waso_minutes, 20);
  EXPECT_EQ(first.total_sleep_minutes, 410);
  // A mean leaves out nights without the figure: 480 and 500 over two nights give 490, and 88 and
  // 82 give 85.
  EXPECT_EQ(first.in_bed_minutes, 490);
  EXPECT_EQ(first.efficiency_percent, 85);
  // The mean dose is in whole units, (10 + 7.5 + 2.5) / 3, or about 6.67, while planned_dose
  // beside it stays in thousandths.
  EXPECT_DOUBLE_EQ(*first.dose, 20.0 / 3);
  EXPECT_EQ(first.planned_dose, 10'000);
  EXPECT_EQ(first.watch, std::nullopt);

  // A block without nights is kept, with absent figures rather than zeros, and still shows what
  // the plan asked for.
  EXPECT_EQ(weeks[1].nights, 0);
  EXPECT_EQ(weeks[1].latency_minutes, std::nullopt);
  EXPECT_EQ(weeks[1].dose, std::nullopt);
  EXPECT_EQ(weeks[1].planned_dose, 10'000);

  const auto& last = weeks[2];  // cut at the period's end
  EXPECT_EQ(stats::format_day(last.last_day), "2025-03-16");
  EXPECT_EQ(last.nights, 2);
  // One night has no dose and the other a dose of 0. The mean is therefore 0 and not absent,
  // because a recorded zero counts.
  EXPECT_EQ(last.dose, 0);
  EXPECT_EQ(last.planned_dose, 7'500);
  ASSERT_TRUE(last.watch);
  // Only the night with device set counts here, although the block has two.
  EXPECT_EQ(last.watch->nights, 1);
  EXPECT_EQ(last.watch->in_bed_minutes, 500);
  EXPECT_EQ(last.watch->efficiency_percent, 90);
  EXPECT_EQ(last.watch->waso_minutes, 25);
  // This is the 450 minutes asleep, not the 500 in bed.
  EXPECT_EQ(last.watch->duration_minutes, 450);
}

}  // namespace
}  // namespace lunaro
