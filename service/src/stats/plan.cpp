/*
 * Lays a taper plan's steps end to end on the calendar and finds the dose that applies on a day.
 */
#include "stats/plan.h"

namespace lunaro::stats {

std::vector<PlanStep> resolve(const records::TaperPlan& plan) {
  std::vector<PlanStep> out;
  int64_t from = plan.start_day;
  for (const auto& s : plan.steps) {
    PlanStep step{s.dose, s.days, from, std::nullopt};
    if (s.days) {
      // Both ends count: 7 days from day 100 end on 106, and the next step starts on 107.
      step.to = from + *s.days - 1;
      from = *step.to + 1;
    }
    out.push_back(step);
    if (!s.days) break;  // only the last step is open
  }
  return out;
}

std::optional<int64_t> planned_dose(const std::vector<PlanStep>& steps, int64_t day) {
  for (const auto& s : steps)
    if (s.from <= day && (!s.to || day <= *s.to)) return s.dose;
  return std::nullopt;
}

}  // namespace lunaro::stats
