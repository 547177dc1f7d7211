/*
 * Turns JSON bodies into diary values, medications and taper plans, and those back into JSON.
 * Doses and strengths are held as whole thousandths, so they compare exactly; the helpers here
 * convert them from and to numbers and text. The thousandths readers answer an empty optional on
 * bad input, while the body readers throw a 400 refusal that names the field. A body reader writes
 * into its target as it goes, so after a refusal the target may be half filled and must not be
 * stored.
 */
#include "exchange/diary.h"

#include <cmath>

#include "night/rules.h"
#include "stats/zone.h"
#include "util/iso_time.h"

namespace lunaro::exchange {
namespace {

using nlohmann::json;

// Never returns, which is why callers use an optional right after testing it, without an else
// branch.
[[noreturn]] void fault(std::string text) { throw http::Refusal(400, std::move(text)); }

// The refusal texts in read_taper_plan spell out 52 and 365, so they must change along with these
// limits.
constexpr size_t kMaxPlanSteps = 52;
constexpr int64_t kMaxStepDays = 365;

// Characters, not bytes: a Chinese name of 80 characters is 240 bytes.
size_t characters(std::string_view s) {
  size_t n = 0;
  // In UTF-8 every byte after a character's first has the form 10xxxxxx; counting the others
  // counts code points.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Blanks at either end, the ideographic space (U+3000) among them.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kWide = "\xE3\x80\x80";
  // Repeats until a round removes nothing, since the two sorts of blank can alternate: a space,
  // U+3000 and another space before a name take a second round to clear.
  for (bool changed = true; changed;) {
    changed = false;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1), changed = true;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1), changed = true;
    if (s.starts_with(kWide)) s.remove_prefix(kWide.size()), changed = true;
    if (s.ends_with(kWide)) s.remove_suffix(kWide.size()), changed = true;
  }
  return std::string(s);
}

// The result is never empty: anything unreadable or out of range throws, null included. Callers
// for whom null has a meaning must test for it first.
std::optional<int64_t> read_dose(const json& v, const char* name) {
  auto t = read_thousandths(v);
  if (!t) fault(std::string(name) + " must be a number of at most three decimals");
  if (*t < 0 || *t > night::kMaxDose) fault(std::string(name) + " must be a number from 0 to 1000000");
  return t;
}

}  // namespace

std::string thousandths_text(int64_t t) {
  std::string out = t < 0 ? "-" : "";
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t a = t < 0 ? uint64_t(0) - uint64_t(t) : uint64_t(t);
  out += std::to_string(a / 1000);
  if (uint64_t frac = a % 1000) {
    // Adding 1000 keeps the leading zeros: 5 becomes "1005", then "005", so the text is "0.005".
    // For 1250 the digits "250" lose their last zero and give "1.25".
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

json thousandths_number(int64_t t) {
  // Whole values go out as integers, 5000 as 5 rather than 5.0; 2500 goes out as 2.5.
  if (t % 1000 == 0) return t / 1000;
  return static_cast<double>(t) / 1000.0;
}

std::optional<int64_t> read_thousandths(const json& v) {
  constexpr double kLimit = 1e15;
  if (v.is_number_integer()) {
    double d = v.get<double>();
    // Tested as a double before multiplying, so the product below stays within 1e15 and cannot
    // overflow.
    if (std::fabs(d) > kLimit / 1000) return std::nullopt;
    return v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) * 1000 : v.get<int64_t>() * 1000;
  }
  if (!v.is_number_float()) return std::nullopt;
  double scaled = v.get<double>() * 1000;
  if (!std::isfinite(scaled) || std::fabs(scaled) > kLimit) return std::nullopt;
  double whole = std::round(scaled);
  // Decimal fractions are rarely exact in binary: 1.005 * 1000 gives 1004.9999999999999 and must
  // pass as 1005. 1.2345 gives 1234.5, half a unit from a whole number, and is refused.
  if (std::fabs(scaled - whole) > 1e-6 * std::max(1.0, std::fabs(scaled) / 1e6)) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// Takes an optional minus, digits, and a point followed by digits; a plus sign, blanks, an
// exponent, "5." and ".5" are all refused.
std::optional<int64_t> read_thousandths(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot), frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // Twelve digits and three decimals stay below 1e15, so the sums below cannot overflow.
  if (whole.empty() || whole.size() > 12 || (dot != std::string_view::npos && frac.empty())) return std::nullopt;
  int64_t v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  for (size_t i = 0; i < frac.size(); ++i) {
    char c = frac[i];
    // Digits past the third decimal must be zeros: "1.2500" reads as 1250, "1.2345" is refused.
    if (c < '0' || c > '9' || (i >= 3 && c != '0')) return std::nullopt;
  }
  // Missing decimals count as 0: "2.5" goes 2, 25, 250, 2500.
  for (size_t i = 0; i < 3; ++i) v = v * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  return negative ? -v : v;
}

// An empty result means the body said null, which clears the field; a bad value throws instead.
std::optional<int64_t> read_diary_value(const json& v, const records::DiaryField& field, int64_t now) {
  using records::DiaryKind;
  if (v.is_null()) return std::nullopt;
  std::string name = field.name;
  int64_t value = 0;
  switch (field.kind) {
    case DiaryKind::time: {
      if (!v.is_string()) fault(name + " must be a time text");
      auto t = parse_iso_time(v.get_ref<const std::string&>());
      if (!t) fault(name + " is not a valid time");
      value = t->time_since_epoch().count();
      if (auto f = night::ahead_fault(value, now, name)) fault(*f);
      return value;
    }
    case DiaryKind::dose:
      return read_dose(v, field.name);
    case DiaryKind::medication:
      // An unsigned number above the int64_t range turns negative in the conversion and so fails
      // the test for at least 1.
      if (!v.is_number_integer() || v.get<int64_t>() < 1) fault(name + " must be a medication's id or null");
      return v.get<int64_t>();
    default:
      if (!v.is_number_integer()) fault(name + " must be a whole number or null");
      // Capped instead of converted: 18446744073709551615 would otherwise turn into -1, and the
      // range check would judge the wrong number.
      value = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
      if (auto f = night::diary_value_fault(field, value)) fault(*f);
      return value;
  }
}

// A field missing from the body keeps its value in `diary`, and null clears it. The result is true
// when the body sets a medication id; only its form is checked here, not whether such a medication
// exists.
bool read_diary(const json& body, records::Diary& diary, int64_t now) {
  bool medication = false;
  for (const auto& f : records::kDiaryFields) {
    auto it = body.find(f.name);
    if (it == body.end()) continue;
    diary.*f.member = read_diary_value(*it, f, now);
    if (f.kind == records::DiaryKind::medication && !it->is_null()) medication = true;
  }
  return medication;
}

// With `whole` the name is required; without it, missing fields keep what `m` already holds.
void read_medication(const json& body, records::Medication& m, bool whole) {
  if (auto it = body.find("name"); it != body.end()) {
    // A name that is not a text becomes empty here, so the length check refuses it too.
    std::string name = it->is_string() ? trimmed(it->get_ref<const std::string&>()) : std::string();
    if (name.empty() || characters(name) > night::kMaxMedicationName)
      fault("name must be a text of 1 to 80 characters");
    m.name = std::move(name);
  } else if (whole) {
    fault("name is required");
  }
  if (auto it = body.find("strength"); it != body.end()) {
    // Cleared first, so null removes the strength. Unlike a dose, a strength of 0 is refused.
    m.strength.reset();
    if (!it->is_null()) {
      auto t = read_thousandths(*it);
      if (!t || *t <= 0 || *t > night::kMaxDose)
        fault("strength must be a number above 0 of at most three decimals, or null");
      m.strength = t;
    }
  }
  if (auto it = body.find("unit"); it != body.end()) {
    if (!it->is_string()) fault("unit must be a text of 0 to 16 characters");
    std::string unit = trimmed(it->get_ref<const std::string&>());
    if (characters(unit) > night::kMaxUnit) fault("unit must be a text of 0 to 16 characters");
    m.unit = std::move(unit);
  }
}

json medication_value_json(const records::Medication& m) {
  return {{"name", m.name},
          {"strength", m.strength ? thousandths_number(*m.strength) : json(nullptr)},
          {"unit", m.unit}};
}

json medication_json(const records::Medication& m) {
  json j = medication_value_json(m);
  j["id"] = m.id;
  return j;
}

records::TaperPlan read_taper_plan(const json& body) {
  records::TaperPlan plan;
  if (auto it = body.find("medication_id"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 1) fault("medication_id must be a medication's id or null");
    plan.medication_id = it->get<int64_t>();
  }
  auto start = body.find("start_date");
  std::optional<int64_t> day;
  if (start != body.end() && start->is_string()) day = stats::parse_day(start->get_ref<const std::string&>());
  // A missing date, one that is not a text and one that does not parse all end here.
  if (!day) fault("start_date must be a date as YYYY-MM-DD");
  plan.start_day = *day;
  auto steps = body.find("steps");
  if (steps == body.end() || !steps->is_array() || steps->empty() || steps->size() > kMaxPlanSteps)
    fault("steps must be a list of 1 to 52 steps");
  for (size_t i = 0; i < steps->size(); ++i) {
    const json& s = (*steps)[i];
    std::string which = "step " + std::to_string(i + 1) + ": ";
    if (!s.is_object()) fault(which + "must be an object");
    records::TaperStep step;
    auto dose = s.find("dose");
    if (dose == s.end() || dose->is_null()) fault(which + "dose is required");
    try {
      // read_dose knows only the field's name, so its refusal is caught and rethrown with the
      // step's number.
      step.dose = *read_dose(*dose, "dose");
    } catch (const http::Refusal& r) {
      throw r.about(which);
    }
    if (auto days = s.find("days"); days != s.end() && !days->is_null()) {
      if (!days->is_number_integer() || days->get<int64_t>() < 1 || days->get<int64_t>() > kMaxStepDays)
        fault(which + "days must be a whole number from 1 to 365, or null");
      step.days = days->get<int64_t>();
    } else if (i + 1 < steps->size()) {
      // Each step starts where the one before ends, so only the last may lack a length.
      fault(which + "only the last step may go on without days");
    }
    plan.steps.push_back(step);
  }
  return plan;
}

json taper_plan_json(const records::TaperPlan& plan) {
  json steps = json::array();
  // Dates are not stored with the steps but worked out from the start day; a last step without
  // days has null for both "days" and "to".
  for (const auto& s : stats::resolve(plan))
    steps.push_back({{"dose", thousandths_number(s.dose)},
                     {"days", s.days ? json(*s.days) : json(nullptr)},
                     {"from", stats::format_day(s.from)},
                     {"to", s.to ? json(stats::format_day(*s.to)) : json(nullptr)}});
  return {{"medication_id", plan.medication_id ? json(*plan.medication_id) : json(nullptr)},
          {"start_date", stats::format_day(plan.start_day)},
          {"steps", std::move(steps)}};
}

}  // namespace lunaro::exchange
