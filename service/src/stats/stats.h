#pragma once

// The trends figures: one row of figures per night, and summaries of a period set
// against the period of the same length before it. Pure functions over stored records.
// A night without a figure (an open night, a night without a watch) is left out of that
// figure's summary, never counted as zero; every summary says how many nights it rests on.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/plan.h"
#include "stats/zone.h"
#include "storage/records.h"

namespace lunaro::stats {

// Medication clock times are summarised on a clock that runs from noon to noon, so a
// pill at 23:30 and one at 00:30 lie an hour apart, not 23 hours; for the same reason a
// night is dated by the evening it starts on.
inline constexpr int kClockDayStart = 12 * 60;

struct NightFigures {
  int64_t id = 0;
  Millis medication_at = 0;
  int64_t day = 0;                           // the night's date (see kClockDayStart), days since 1970-01-01
  int medication_clock = 0;                  // minutes after local midnight
  std::optional<Millis> sleep_at;            // effective
  std::optional<Millis> device_end_at;       // when the watch session ended
  std::optional<int64_t> latency_minutes;    // effective
  std::optional<int64_t> duration_minutes;   // effective
  std::optional<int64_t> wake_ups;           // wake-ups of a finished night: recorded, or the watch's if more
  bool device = false;
  std::optional<int64_t> in_bed_minutes;     // watch nights only, as the rest below
  std::optional<int64_t> efficiency_percent; // asleep ÷ in bed
  std::optional<int64_t> waso_minutes;       // awake from the first sleep to the final awakening
  std::map<std::string, int64_t> stage_minutes;
  std::optional<int64_t> watch_asleep_minutes;  // watch nights only

  // The diary (service/README.md, The diary's figures).
  records::Diary diary;
  std::optional<int64_t> total_sleep_minutes;        // effective onset to final wake, less wake_up_minutes
  std::optional<int64_t> time_in_bed_minutes;        // the bed times', else the watch's
  std::optional<int64_t> diary_in_bed_minutes;       // the bed times' only
  std::optional<int64_t> diary_efficiency_percent;   // total sleep ÷ the bed times' time in bed
  std::optional<int64_t> planned_dose;               // thousandths, the plan's on the night's date
  std::vector<std::string> rebound;                  // figures marked after a plan's step (mark_rebounds)
};

NightFigures night_figures(const records::Record& r, const Zone& zone);

// Sets each night's planned dose from the plan's steps.
void plan_nights(std::vector<NightFigures>& nights, const std::vector<PlanStep>& steps);

// The figures a rebound is looked for in, as the stats answer names them.
inline constexpr const char* kReboundFigures[] = {"latency_minutes", "waso_minutes"};

// For each step start s after the first: the nights of that step whose figure is strictly
// above the median of the nights in the 7 days before s, when at least 3 of those have it.
// Latency is the night's effective latency; wake after sleep onset the diary's
// wake_up_minutes.
void mark_rebounds(std::vector<NightFigures>& nights, const std::vector<PlanStep>& steps);

// Means of one block of days; nullopt without nights having the figure.
// The watch's figures of a week. Not nested in Week: clang does not count a nested struct with
// member initialisers as default-constructible while the enclosing struct is incomplete.
struct WeekWatch {
  int64_t nights = 0;
  std::optional<double> in_bed_minutes, efficiency_percent, waso_minutes, duration_minutes;
};

struct Week {
  int64_t first_day = 0, last_day = 0;
  int64_t nights = 0;
  std::optional<double> latency_minutes, waso_minutes, total_sleep_minutes, in_bed_minutes, efficiency_percent;
  std::optional<double> dose;          // of the unit, the recorded doses' mean
  std::optional<int64_t> planned_dose; // thousandths, the plan's on the first day
  std::optional<WeekWatch> watch;  // nullopt without a watch night
};

// Consecutive 7-day blocks from first_day, the last cut at last_day.
std::vector<Week> weeks(std::span<const NightFigures> nights, int64_t first_day, int64_t last_day,
                        const std::vector<PlanStep>& steps);

struct Summary {
  int64_t nights = 0;
  std::optional<double> mean;
  std::optional<double> median;
  std::optional<double> spread;  // population standard deviation; medication clock only
};

// REQUIRES: for the medication clock, values are already on the noon-to-noon clock.
Summary summarise(std::vector<double> values, bool with_spread = false);

// The figures the period summaries cover, in the order the answer lists them.
inline constexpr const char* kFigureNames[] = {"medication_clock", "latency_minutes",    "duration_minutes",
                                               "wake_ups",         "in_bed_minutes",     "efficiency_percent",
                                               "waso_minutes",     "dose",               "quality",
                                               "rested"};

struct FigureSummary {
  std::string figure;  // a kFigureNames entry or "stage_minutes.<stage>"
  Summary current;
  Summary previous;
};

// Summaries of the nights whose day lies in [first_day, last_day], each with the one of
// the same figure over the days just before. `nights` in any order.
std::vector<FigureSummary> period_summaries(std::span<const NightFigures> nights, int64_t first_day,
                                            int64_t last_day);

}  // namespace lunaro::stats
