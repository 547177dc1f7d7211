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
};

NightFigures night_figures(const records::Record& r, const Zone& zone);

struct Summary {
  int64_t nights = 0;
  std::optional<double> mean;
  std::optional<double> median;
  std::optional<double> spread;  // population standard deviation; medication clock only
};

// REQUIRES: for the medication clock, values are already on the noon-to-noon clock.
Summary summarise(std::vector<double> values, bool with_spread = false);

// The figures the period summaries cover, in the order the answer lists them.
inline constexpr const char* kFigureNames[] = {"medication_clock", "latency_minutes", "duration_minutes",
                                               "wake_ups",         "in_bed_minutes",  "efficiency_percent",
                                               "waso_minutes"};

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
