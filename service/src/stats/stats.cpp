#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "night/night.h"

namespace lunaro::stats {
namespace {

std::optional<double> figure_value(const NightFigures& n, std::string_view figure) {
  auto opt = [](const std::optional<int64_t>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  if (figure == "medication_clock")
    return static_cast<double>(n.medication_clock < kClockDayStart ? n.medication_clock + 24 * 60 : n.medication_clock);
  if (figure == "latency_minutes") return opt(n.latency_minutes);
  if (figure == "duration_minutes") return opt(n.duration_minutes);
  if (figure == "wake_ups") return opt(n.wake_ups);
  if (figure == "in_bed_minutes") return opt(n.in_bed_minutes);
  if (figure == "efficiency_percent") return opt(n.efficiency_percent);
  if (figure == "waso_minutes") return opt(n.waso_minutes);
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
    if (device->first_sleep_at) n.waso_minutes = device->wake_after_sleep_onset_minutes;
    for (const auto& [stage, minutes] : device->stage_minutes) n.stage_minutes[stage] = minutes;
  }
  return n;
}

Summary summarise(std::vector<double> values, bool with_spread) {
  Summary s;
  s.nights = static_cast<int64_t>(values.size());
  if (values.empty()) return s;
  double sum = 0;
  for (double v : values) sum += v;
  double mean = sum / values.size();
  s.mean = mean;
  size_t mid = values.size() / 2;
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
    s.spread = std::sqrt(sq / values.size());
  }
  return s;
}

std::vector<FigureSummary> period_summaries(std::span<const NightFigures> nights, int64_t first_day,
                                            int64_t last_day) {
  int64_t length = last_day - first_day + 1;
  int64_t prev_first = first_day - length;
  std::vector<const NightFigures*> current, previous;
  std::set<std::string> stages;
  for (const auto& n : nights) {
    if (n.day >= first_day && n.day <= last_day) {
      current.push_back(&n);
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
      return summarise(std::move(values), figure == "medication_clock");
    };
    out.push_back({figure, collect(current), collect(previous)});
  }
  return out;
}

}  // namespace lunaro::stats
