#pragma once

// The diary on the wire, one home for every way in and out: a night's diary members, a
// medication and a taper plan as JSON, and the doses and strengths, which travel as
// numbers of at most three decimals and are kept in thousandths.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/refusal.h"
#include "stats/plan.h"
#include "storage/records.h"

namespace lunaro::exchange {

// 2500 → "2.5", 10000 → "10", 125 → "0.125": the shortest decimal text, the same
// number nlohmann::json writes for thousandths_number().
std::string thousandths_text(int64_t thousandths);
nlohmann::json thousandths_number(int64_t thousandths);
// A JSON number of at most three decimals in thousandths; nothing for any other value.
std::optional<int64_t> read_thousandths(const nlohmann::json& v);
// The same from a text ("2.5"), as a CSV cell holds it.
std::optional<int64_t> read_thousandths(std::string_view text);

// One diary member's value as JSON gives it: null is nothing, a value is checked against
// its kind (night::diary_value_fault) and, for a time, against `now`. Throws
// http::Refusal naming the member.
std::optional<int64_t> read_diary_value(const nlohmann::json& v, const records::DiaryField& field, int64_t now);

// Reads every diary member `body` has into `diary`; the others stay as they were. For a
// PATCH that is "omitted: unchanged, null: cleared", for a create "omitted: null".
// Answers whether medication_id was given (it must then be the user's own).
bool read_diary(const nlohmann::json& body, records::Diary& diary, int64_t now);

// A medication's members {name, strength, unit}: all of them for a new one (`whole`),
// any of them for a change. name is trimmed, 1 to 80 characters; strength > 0 or null;
// unit 0 to 16 characters.
void read_medication(const nlohmann::json& body, records::Medication& m, bool whole);
nlohmann::json medication_json(const records::Medication& m);           // with its id
nlohmann::json medication_value_json(const records::Medication& m);     // {name, strength, unit}

// The body of a plan: {medication_id, start_date, steps: [{dose, days}]}; 1 to 52 steps,
// days 1 to 365, null only for the last ("from then on"). The medication is left for the
// caller to check as the user's.
records::TaperPlan read_taper_plan(const nlohmann::json& body);
// The plan as answered: each step resolved to its dates.
nlohmann::json taper_plan_json(const records::TaperPlan& plan);

}  // namespace lunaro::exchange
