// The record answers written straight as text give the same bytes as the JSON tree
// (nlohmann::json, dumped with invalid UTF-8 replaced) that the service answered before.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "api/record_json.h"
#include "exchange/diary.h"
#include "night/night.h"
#include "util/iso_time.h"
#include "util/json_writer.h"

namespace lunaro {
namespace {

using nlohmann::json;
using night::Millis;

// Compact output (indent -1) with non-ASCII text left as raw UTF-8, since ensure_ascii is false.
// The replace handler puts U+FFFD where bytes are not valid UTF-8; the default handler would throw
// instead, and the awkward texts below could not be compared.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The answers as they were built before: a JSON tree per record.
json time_or_null(const std::optional<Millis>& t) {
  // Only an absent time is null. Zero is a real instant and comes out as the start of 1970.
  if (!t) return nullptr;
  return format_iso_time(TimePoint(std::chrono::milliseconds(*t)));
}

template <typename T>
json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// A wake event without notes has no "notes" key at all, whereas a record without notes keeps the
// key with null.
json tree_wake_event(const records::WakeEvent& w) {
  json j{{"id", w.id}, {"woke_at", time_or_null(w.woke_at)}};
  if (w.notes) j["notes"] = *w.notes;
  return j;
}

json tree_record(const records::Record& r) {
  std::optional<night::DeviceSummary> device;
  // Without sessions the summary stays empty, so figures() gets a null pointer and
  // "device_session" stays null.
  if (!r.sessions.empty()) device = night::summarise(r.sessions);
  auto fig = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr, &r.diary);
  json wakes = json::array();
  for (const auto& w : r.wake_events) wakes.push_back(tree_wake_event(w));
  json session = nullptr;
  if (device) {
    // Starts as an object because a default json value is null: a device summary with no stage
    // minutes must still give {}.
    json stages = json::object();
    for (const auto& [k, v] : device->stage_minutes) stages[k] = v;
    session = {{"start_at", time_or_null(device->start_at)},
               {"end_at", time_or_null(device->end_at)},
               {"duration_minutes", device->duration_minutes},
               {"asleep_minutes", device->asleep_minutes},
               {"stage_minutes", std::move(stages)},
               {"awakenings", device->awakenings},
               {"wake_after_sleep_onset_minutes", device->wake_after_sleep_onset_minutes},
               {"device_model", device->device_model},
               {"origin_package", device->origin_package},
               {"source", "health_connect"}};
  }
  // nlohmann::json keeps object keys sorted, so the order written here does not reach the bytes.
  // The text writer has to emit its keys in that sorted order itself, with the diary names added
  // below falling in between these.
  json j{{"id", r.id},
          {"medication_at", time_or_null(r.medication_at)},
          {"sleep_at", time_or_null(r.sleep_at)},
          {"wake_at", time_or_null(r.wake_at)},
          {"notes", value_or_null(r.notes)},
          {"wake_events", std::move(wakes)},
          {"device_session", std::move(session)},
          {"sleep_duration_minutes", value_or_null(fig.sleep_duration_minutes)},
          {"effective_sleep_at", time_or_null(fig.effective_sleep_at)},
          {"effective_duration_minutes", value_or_null(fig.effective_duration_minutes)},
          {"effective_latency_minutes", value_or_null(fig.effective_latency_minutes)},
          {"effective_source", fig.effective_source},
          {"sleep_efficiency", value_or_null(fig.sleep_efficiency)},
          {"time_in_bed_minutes", value_or_null(fig.time_in_bed_minutes)}};
  // The expected diary keys come from the kDiaryFields table, so a field added there is expected
  // in the answer at once.
  for (const auto& f : records::kDiaryFields) {
    const auto& v = r.diary.*f.member;
    if (f.kind == records::DiaryKind::time)
      j[f.name] = time_or_null(v);
    else if (f.kind == records::DiaryKind::dose)
      j[f.name] = v ? exchange::thousandths_number(*v) : json(nullptr);
    else
      j[f.name] = value_or_null(v);
  }
  return j;
}

// The parse result is dereferenced unchecked, so the literal must be a valid time.
Millis at(const char* iso) { return parse_iso_time(iso)->time_since_epoch().count(); }

// Texts a note may hold, the awkward ones first.
const std::string kAwkwardTexts[] = {
    "",
    "plain",
    "say \"hi\" \\ back\\slash /slash",
    std::string("controls \x01\x02\x1f \b\f\n\r\t and NUL ") + '\0' + " and DEL \x7f",
    "emoji 😴🌙 and a flag 🇨🇳",
    "睡前吃了半片，半夜醒来两次。",
    "\xE2\x80\xA8 line and paragraph separators \xE2\x80\xA9",
    "lone continuation \x80 and lead \xC3 at the end \xE2\x82",
    "overlong \xC0\xAF \xE0\x80\xAF surrogate \xED\xA0\x80 too big \xF4\x90\x80\x80 \xF5\xFF",
    "cut four-byte \xF0\x9F\x98 then text",
    "\xF0\x9F\x98\xB4\xF0",
};

TEST(RecordJson, WritesTheSameBytesAsTheJsonTree) {
  // Every optional is unset: the nulls, the empty wake list and the missing device session are
  // covered here.
  records::Record bare{.id = 1, .medication_at = at("2025-03-08T15:05:00Z")};
  // The id is 2^53 + 1; passed through a double it would come out ending in 992. One wake event
  // has notes and one has none, which covers both shapes of that object.
  records::Record full{.id = 9'007'199'254'740'993,  // past a double's exact integers
                       .medication_at = at("2025-03-08T14:00:00.007Z"),
                       .sleep_at = at("2025-03-08T14:40:00Z"),
                       .wake_at = at("2025-03-08T22:59:59.999Z"),
                       .notes = "ok",
                       .wake_events = {{5, at("2025-03-08T18:00:00Z"), std::nullopt},
                                       {6, at("2025-03-08T19:00:00Z"), "water \"cold\""}}};
  // Two sessions half an hour apart feed one summary. The second has no stages, and its package
  // name holds a control byte and an invalid byte, so device texts need the same escaping as
  // notes.
  records::Record watched = full;
  watched.sessions = {
      {11, "com.example.watch", "Watch 4", at("2025-03-08T14:10:00Z"), at("2025-03-08T18:00:00Z"),
       {{"light", at("2025-03-08T14:30:00Z"), at("2025-03-08T15:30:00Z")},
        {"DEEP", at("2025-03-08T15:30:00Z"), at("2025-03-08T16:30:00Z")},
        {"awake", at("2025-03-08T16:30:00Z"), at("2025-03-08T16:35:00Z")},
        {"snoring", at("2025-03-08T16:35:00Z"), at("2025-03-08T16:40:00Z")}}},
      {12, "com.other\x01\xFF", "手表 \"X\"", at("2025-03-08T18:30:00Z"), at("2025-03-08T22:00:00Z"), {}}};
  // The first two milliseconds of 1970 and the last one of its first day, 23:59:59.999.
  records::Record old_times{.id = 2, .medication_at = 0, .sleep_at = 1, .wake_at = 86'399'999};

  // Every diary member, and doses whose decimals a double does not hold exactly.
  records::Record diary = full;
  // The values are given by position, so they must follow the order in which the diary's members
  // are declared. One is left empty to keep a null among the set ones.
  diary.diary = {3, 2500, at("2025-03-08T14:20:00Z"), at("2025-03-08T23:10:00Z"), 4, 2, 1, 20, 2,
                 at("2025-03-08T07:00:00Z"), 0, std::nullopt, 30, 45};
  std::vector<records::Record> list = {bare, full, watched, old_times, diary};
  // As thousandths, 0 and 10'000 are whole, while 1001 needs all three decimals.
  for (int64_t dose : {0, 1, 125, 333, 1001, 10'000, 12'345, 999'999'999}) {
    records::Record r = diary;
    r.diary.dose = dose;
    list.push_back(r);
  }
  // Each text goes through both note paths, the record's own and that of the wake event which
  // already has notes.
  for (const std::string& text : kAwkwardTexts) {
    records::Record r = full;
    r.notes = text;
    r.wake_events[1].notes = text;
    list.push_back(r);
  }
  for (const auto& r : list) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(record_json(r), dump(tree_record(r)));
    for (const auto& w : r.wake_events) EXPECT_EQ(wake_event_json(w), dump(tree_wake_event(w)));
  }
  json tree = json::array();
  for (const auto& r : list) tree.push_back(tree_record(r));
  EXPECT_EQ(records_json(list), dump(tree));
  // An empty list is an empty array, not null.
  EXPECT_EQ(records_json({}), "[]");
}

// Any bytes at all escape as the tree's dump escapes them; random texts mostly of the
// bytes that matter (controls, quotes, UTF-8 leads and continuations, invalid bytes).
TEST(JsonString, EscapesAnyBytesLikeTheTreeDump) {
  const unsigned char alphabet[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x1F, '"',  '\\', '/',  'a',  0x7F,
                                    0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                    0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // The fixed seed makes a failure repeatable. mt19937's sequence is set by the standard, and
  // plain modulo keeps it so, where the library distributions may differ between implementations.
  std::mt19937 random(20250308);
  for (int round = 0; round < 20'000; ++round) {
    std::string text(random() % 12, '\0');
    // Elements are one byte, so sizeof is also their count.
    for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    std::string written;
    append_json_string(written, text);
    // json(text) stores the bytes unchecked; invalid UTF-8 is only dealt with in dump(). ASSERT
    // ends the test at the first mismatch rather than reporting thousands.
    ASSERT_EQ(written, dump(json(text))) << testing::PrintToString(text);
  }
}

TEST(JsonWriter, PlacesCommasBetweenMembersAndItems) {
  std::string out;
  JsonWriter w(out);
  // After an inner container closes, the comma state must be the outer one's again: "[]" follows
  // "{}" with a comma, and "b" follows the closed array with one, but the first item in each gets
  // none.
  w.begin_object().key("a").begin_array().value(int64_t{1}).null().begin_object().end_object().begin_array().end_array();
  w.end_array().key("b").value(std::optional<int64_t>()).key("c").value("x").end_object();
  EXPECT_EQ(out, R"({"a":[1,null,{},[]],"b":null,"c":"x"})");
  EXPECT_EQ(json::parse(out)["c"], "x");
}

}  // namespace
}  // namespace lunaro
