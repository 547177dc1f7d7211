/*
 * Turns stored night records into trend figures: one row per night, then weekly means and period
 * summaries. night_figures builds a row; plan_nights and mark_rebounds write planned doses and
 * marks into existing rows, while weeks and period_summaries only read them. A missing value stays
 * nullopt in the row and is dropped before averaging. Nights are picked by their day, so their
 * order in the input does not matter.
 */
#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "night/night.h"

namespace lunaro::stats {
namespace {

// Looks a figure up by the name period_summaries uses, as a double so that one summary routine
// serves them all. An unknown name gives nullopt, so a new entry in kFigureNames needs a branch
// here.
std::optional<double> figure_value(const NightFigures& n, std::string_view figure) {
  auto opt = [](const std::optional<int64_t>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  // Times before noon get 1440 added: 00:30 becomes 1470 and 23:30 stays 1410, so their mean is
  // 1440, midnight. Unshifted, 30 and 1410 would average to 720, noon.
  if (figure == "medication_clock")
    return static_cast<double>(n.medication_clock < kClockDayStart ? n.medication_clock + 24 * 60 : n.medication_clock);
  if (figure == "latency_minutes") return opt(n.latency_minutes);
  if (figure == "duration_minutes") return opt(n.duration_minutes);
  if (figure == "wake_ups") return opt(n.wake_ups);
  if (figure == "in_bed_minutes") return opt(n.in_bed_minutes);
  if (figure == "efficiency_percent") return opt(n.efficiency_percent);
  if (figure == "waso_minutes") return opt(n.waso_minutes);
  // The diary holds doses in thousandths, so 7500 becomes 7.5.
  if (figure == "dose") return n.diary.dose ? std::optional(*n.diary.dose / 1000.0) : std::nullopt;
  if (figure == "quality") return opt(n.diary.quality);
  if (figure == "rested") return opt(n.diary.rested);
  constexpr std::string_view kStage = "stage_minutes.";
  if (figure.starts_with(kStage)) {
    if (!n.device) return std::nullopt;
    auto it = n.stage_minutes.find(std::string(figure.substr(kStage.size())));
    // A watch night without a stage spent none in it; a night without stages at all says nothing.
    if (it != n.stage_minutes.end()) return static_cast<double>(it->second);
    return n.stage_minutes.empty() ? std::nullopt : std::optional<double>(0.0);
  }
  return std::nullopt;
}

}  // namespace

// night::figures runs twice. The first call, without the diary, gives the effective onset, latency
// and duration; the second, with it, gives total sleep and time in bed. Keep them apart, or diary
// entries could change the effective figures.
NightFigures night_figures(const records::Record& r, const Zone& zone) {
  NightFigures n;
  n.id = r.id;
  n.medication_at = r.medication_at;
  n.medication_clock = zone.clock_minutes(r.medication_at);
  // A night is the evening's it starts on: a pill between midnight and noon ends the day before.
  n.day = zone.local_day(r.medication_at) - (n.medication_clock < kClockDayStart ? 1 : 0);

  std::optional<night::DeviceSummary> device;
  if (!r.sessions.empty()) device = night::summarise(r.sessions);
  auto fig = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr);
  n.sleep_at = fig.effective_sleep_at;
  n.latency_minutes = fig.effective_latency_minutes;
  n.duration_minutes = fig.effective_duration_minutes;
  // An open night may still gain wake-ups; its count is not a figure yet. The watch's count
  // stands in when it saw more than were recorded by hand.
  if (r.wake_at || device) {
    int64_t recorded = static_cast<int64_t>(r.wake_events.size());
    n.wake_ups = device ? std::max(recorded, device->awakenings) : recorded;
  }
  if (device) {
    n.device = true;
    n.device_end_at = device->end_at;
    n.in_bed_minutes = device->duration_minutes;
    n.efficiency_percent = fig.sleep_efficiency;
    // Without a first sleep there is no onset to count from, so the figure stays unset instead of
    // reading as zero.
    if (device->first_sleep_at) n.waso_minutes = device->wake_after_sleep_onset_minutes;
    for (const auto& [stage, minutes] : device->stage_minutes) n.stage_minutes[stage] = minutes;
    n.watch_asleep_minutes = device->asleep_minutes;
  }
  n.diary = r.diary;
  auto diary = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr, &r.diary);
  n.total_sleep_minutes = diary.total_sleep_minutes;
  n.time_in_bed_minutes = diary.time_in_bed_minutes;
  // time_in_bed_minutes may come from the watch, so the diary's own figures are filled only when
  // both bed times were entered.
  if (r.diary.in_bed_at && r.diary.out_of_bed_at) {
    n.diary_in_bed_minutes = diary.time_in_bed_minutes;
    if (diary.total_sleep_minutes) n.diary_efficiency_percent = diary.sleep_efficiency;
  }
  return n;
}

// A night outside the plan gets nullopt, which also clears a dose set from an earlier plan.
void plan_nights(std::vector<NightFigures>& nights, const std::vector<PlanStep>& steps) {
  for (auto& n : nights) n.planned_dose = planned_dose(steps, n.day);
}

namespace {

// Here "waso_minutes" means the diary's wake_up_minutes, while in figure_value it is the watch's
// figure. Every name but "latency_minutes" ends up there, so a third rebound figure needs its own
// case.
std::optional<int64_t> rebound_value(const NightFigures& n, std::string_view figure) {
  return figure == "latency_minutes" ? n.latency_minutes : n.diary.wake_up_minutes;
}

// The empty case comes first because 0 divided by 0 would give NaN, not a missing mean.
std::optional<double> mean_of(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / v.size();
}

}  // namespace

// Marks are appended and never cleared, so a second call on the same rows would list a figure
// twice.
void mark_rebounds(std::vector<NightFigures>& nights, const std::vector<PlanStep>& steps) {
  for (size_t i = 1; i < steps.size(); ++i) {
    int64_t start = steps[i].from;
    for (const char* figure : kReboundFigures) {
      std::vector<double> before;
      for (const auto& n : nights)
        if (n.day >= start - 7 && n.day < start)
          if (auto v = rebound_value(n, figure)) before.push_back(static_cast<double>(*v));
      if (before.size() < 3) continue;
      // The list is not empty here, so the median is set. For a step from day 100 the nights of
      // days 93 to 99 count; with latencies 10, 20 and 40 the median is 20, and a later night of
      // 21 is marked but one of 20 is not.
      double median = *summarise(std::move(before)).median;
      for (auto& n : nights) {
        // An open step has no end, so it takes in every night from its start on.
        if (n.day < start || (steps[i].to && n.day > *steps[i].to)) continue;
        if (auto v = rebound_value(n, figure); v && static_cast<double>(*v) > median) n.rebound.push_back(figure);
      }
    }
  }
}

// Days 100 to 109 give two blocks, 100 to 106 and 107 to 109. A block without nights is still
// returned, with its means unset; a last_day before first_day gives no blocks.
std::vector<Week> weeks(std::span<const NightFigures> nights, int64_t first_day, int64_t last_day,
                        const std::vector<PlanStep>& steps) {
  std::vector<Week> out;
  for (int64_t from = first_day; from <= last_day; from += 7) {
    Week w;
    w.first_day = from;
    w.last_day = std::min(from + 6, last_day);
    w.planned_dose = planned_dose(steps, from);
    std::vector<double> latency, waso, total, in_bed, efficiency, dose;
    std::vector<double> watch_in_bed, watch_efficiency, watch_waso, watch_asleep;
    auto add = [](std::vector<double>& v, const std::optional<int64_t>& x) {
      if (x) v.push_back(static_cast<double>(*x));
    };
    for (const auto& n : nights) {
      if (n.day < w.first_day || n.day > w.last_day) continue;
      ++w.nights;
      add(latency, n.latency_minutes);
      add(waso, n.diary.wake_up_minutes);
      add(total, n.total_sleep_minutes);
      add(in_bed, n.diary_in_bed_minutes);
      add(efficiency, n.diary_efficiency_percent);
      if (n.diary.dose) dose.push_back(*n.diary.dose / 1000.0);
      // The figures above take in nights with or without a watch; those below count watch nights
      // only.
      if (!n.device) continue;
      if (!w.watch) w.watch.emplace();
      ++w.watch->nights;
      add(watch_in_bed, n.in_bed_minutes);
      add(watch_efficiency, n.efficiency_percent);
      add(watch_waso, n.waso_minutes);
      add(watch_asleep, n.watch_asleep_minutes);
    }
    // Each mean divides by the nights that have the figure, which can be fewer than w.nights.
    w.latency_minutes = mean_of(latency);
    w.waso_minutes = mean_of(waso);
    w.total_sleep_minutes = mean_of(total);
    w.in_bed_minutes = mean_of(in_bed);
    w.efficiency_percent = mean_of(efficiency);
    w.dose = mean_of(dose);
    if (w.watch) {
      w.watch->in_bed_minutes = mean_of(watch_in_bed);
      w.watch->efficiency_percent = mean_of(watch_efficiency);
      w.watch->waso_minutes = mean_of(watch_waso);
      // In the week's watch figures, duration_minutes is the time the watch saw asleep, not the
      // night's effective duration.
      w.watch->duration_minutes = mean_of(watch_asleep);
    }
    out.push_back(w);
  }
  return out;
}

// Takes the values by copy because finding the median reorders them. No values give a count of 0
// and no figures.
Summary summarise(std::vector<double> values, bool with_spread) {
  Summary s;
  s.nights = static_cast<int64_t>(values.size());
  if (values.empty()) return s;
  double sum = 0;
  for (double v : values) sum += v;
  double mean = sum / values.size();
  s.mean = mean;
  size_t mid = values.size() / 2;
  // Only the middle needs to be in place, so a full sort is spared. For 4, 1, 3, 2 mid is 2 and
  // upper is 3; the largest value left of it is 2, so the median is 2.5.
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  double upper = values[mid];
  if (values.size() % 2 == 0) {
    double lower = *std::max_element(values.begin(), values.begin() + mid);
    s.median = (lower + upper) / 2;
  } else {
    s.median = upper;
  }
  if (with_spread) {
    double sq = 0;
    for (double v : values) sq += (v - mean) * (v - mean);
    // Divides by the count itself, not by one less, so a single night gives a spread of 0.
    s.spread = std::sqrt(sq / values.size());
  }
  return s;
}

std::vector<FigureSummary> period_summaries(std::span<const NightFigures> nights, int64_t first_day,
                                            int64_t last_day) {
  // Both ends count: days 100 to 129 make 30 days, set against days 70 to 99.
  int64_t length = last_day - first_day + 1;
  int64_t prev_first = first_day - length;
  std::vector<const NightFigures*> current, previous;
  std::set<std::string> stages;
  for (const auto& n : nights) {
    if (n.day >= first_day && n.day <= last_day) {
      current.push_back(&n);
      // Stages are gathered from the current period only, so one seen just in the previous period
      // gets no row. The set lists each stage once, in alphabetical order.
      for (const auto& [stage, _] : n.stage_minutes) stages.insert(stage);
    } else if (n.day >= prev_first && n.day < first_day) {
      previous.push_back(&n);
    }
  }

  std::vector<std::string> figures(std::begin(kFigureNames), std::end(kFigureNames));
  for (const auto& stage : stages) figures.push_back("stage_minutes." + stage);

  std::vector<FigureSummary> out;
  for (const auto& figure : figures) {
    auto collect = [&](const std::vector<const NightFigures*>& set) {
      std::vector<double> values;
      for (const auto* n : set)
        if (auto v = figure_value(*n, figure)) values.push_back(*v);
      // An empty period still gives a summary, with 0 nights, so each row has both sides.
      return summarise(std::move(values), figure == "medication_clock");
    };
    out.push_back({figure, collect(current), collect(previous)});
  }
  return out;
}

}  // namespace lunaro::stats
