#pragma once

// A taper plan's calendar: the dates each step covers, and the planned dose of a date.
// Dates are days since 1970-01-01, a night dated by the evening it starts on.

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/records.h"

namespace lunaro::stats {

struct PlanStep {
  int64_t dose = 0;               // thousandths
  std::optional<int64_t> days;
  int64_t from = 0;               // inclusive
  std::optional<int64_t> to;      // inclusive; nullopt for an open last step
};

// Step i starts the day after step i-1 ends; the first on the plan's start day.
std::vector<PlanStep> resolve(const records::TaperPlan& plan);

// The dose of the step whose dates hold `day`; nothing before the start or after a closed
// last step.
std::optional<int64_t> planned_dose(const std::vector<PlanStep>& steps, int64_t day);

}  // namespace lunaro::stats
