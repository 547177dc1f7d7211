/*
 * Turns stored nights and wake-ups into the JSON text the API answers with. A single night and the
 * list both go through write_record, which condenses the night's watch sessions into one summary,
 * derives the effective figures from it and the diary, then writes everything out. The writer
 * appends to the caller's string as it is called, so the order of the calls is the order of the
 * members.
 */
#include "api/record_json.h"

#include "exchange/diary.h"
#include "night/night.h"
#include "util/iso_time.h"
#include "util/json_writer.h"

namespace lunaro {
namespace {

// The member `key`: the time as ISO 8601 text, or null.
void write_time(JsonWriter& w, std::string_view key, const std::optional<night::Millis>& t) {
  w.key(key);
  if (!t) {
    w.null();
    return;
  }
  // Room for the longest time text plus its two quotes; the length comes from `end`, so no
  // terminator is needed.
  char quoted[kIsoTimeMaxLength + 2];
  quoted[0] = '"';
  char* end = write_iso_time(quoted + 1, TimePoint(std::chrono::milliseconds(*t)));
  *end++ = '"';
  w.raw(std::string_view(quoted, end - quoted));
}

void write_wake_event(JsonWriter& w, const records::WakeEvent& e) {
  w.begin_object().key("id").value(e.id);
  // Absent notes drop the member here, while a time without a value stays as null.
  if (e.notes) w.key("notes").value(*e.notes);
  write_time(w, "woke_at", e.woke_at);
  w.end_object();
}

void write_device_session(JsonWriter& w, const night::DeviceSummary& d) {
  w.begin_object();
  w.key("asleep_minutes").value(d.asleep_minutes);
  w.key("awakenings").value(d.awakenings);
  w.key("device_model").value(d.device_model);
  w.key("duration_minutes").value(d.duration_minutes);
  write_time(w, "end_at", d.end_at);
  w.key("origin_package").value(d.origin_package);
  w.key("source").value("health_connect");
  w.key("stage_minutes").begin_object();
  for (const auto& [name, minutes] : d.stage_minutes) w.key(name).value(minutes);  // a std::map: sorted
  w.end_object();
  write_time(w, "start_at", d.start_at);
  w.key("wake_after_sleep_onset_minutes").value(d.wake_after_sleep_onset_minutes);
  w.end_object();
}

// One diary member by its field: a time as ISO text, a dose as its decimal number.
void write_diary(JsonWriter& w, const records::Diary& d, std::optional<int64_t> records::Diary::*member) {
  // Name and kind come from the field table, so a member missing from kDiaryFields would write
  // neither key nor value.
  for (const auto& f : records::kDiaryFields) {
    if (f.member != member) continue;
    const auto& v = d.*member;
    if (f.kind == records::DiaryKind::time) return write_time(w, f.name, v);
    w.key(f.name);
    // A dose is held in whole thousandths: 2500 stands for 2.5, which a plain value() would write
    // as 2500. An empty dose takes the other branch.
    if (v && f.kind == records::DiaryKind::dose)
      w.raw(exchange::thousandths_text(*v));
    else
      w.value(v);
    return;
  }
}

void write_record(JsonWriter& w, const records::Record& r) {
  // Stays empty for a night without sessions, so summarise never gets an empty list; figures then
  // receives a null pointer and device_session is written as null.
  std::optional<night::DeviceSummary> device;
  if (!r.sessions.empty()) device = night::summarise(r.sessions);
  auto fig = night::figures({r.id, r.medication_at, r.sleep_at, r.wake_at}, device ? &*device : nullptr, &r.diary);
  using D = records::Diary;
  auto diary = [&](std::optional<int64_t> D::*member) { write_diary(w, r.diary, member); };

  w.begin_object();
  // Alphabetical order is kept by hand from here on: a new member belongs at its sorted place,
  // whether it comes from the diary, the record or the figures.
  diary(&D::alcohol_count);
  diary(&D::alcohol_last_at);
  diary(&D::caffeine_count);
  diary(&D::caffeine_last_at);
  w.key("device_session");
  if (device)
    write_device_session(w, *device);
  else
    w.null();
  diary(&D::dose);
  diary(&D::early_wake_minutes);
  w.key("effective_duration_minutes").value(fig.effective_duration_minutes);
  w.key("effective_latency_minutes").value(fig.effective_latency_minutes);
  write_time(w, "effective_sleep_at", fig.effective_sleep_at);
  w.key("effective_source").value(fig.effective_source);
  w.key("id").value(r.id);
  diary(&D::in_bed_at);
  write_time(w, "medication_at", r.medication_at);
  diary(&D::medication_id);
  diary(&D::nap_count);
  diary(&D::nap_minutes);
  w.key("notes").value(r.notes);
  diary(&D::out_of_bed_at);
  diary(&D::quality);
  diary(&D::rested);
  write_time(w, "sleep_at", r.sleep_at);
  w.key("sleep_duration_minutes").value(fig.sleep_duration_minutes);
  w.key("sleep_efficiency").value(fig.sleep_efficiency);
  w.key("time_in_bed_minutes").value(fig.time_in_bed_minutes);
  write_time(w, "wake_at", r.wake_at);
  w.key("wake_events").begin_array();
  for (const auto& e : r.wake_events) write_wake_event(w, e);
  w.end_array();
  diary(&D::wake_up_minutes);
  w.end_object();
}

}  // namespace

std::string record_json(const records::Record& r) {
  std::string out;
  JsonWriter w(out);
  write_record(w, r);
  return out;
}

std::string records_json(const std::vector<records::Record>& rs) {
  std::string out;
  // Only a guess to spare regrowth: 365 nights reserve 255,500 bytes, and longer text still fits
  // by growing.
  out.reserve(rs.size() * 700);  // a night without a watch session is about 600 bytes
  JsonWriter w(out);
  w.begin_array();
  for (const auto& r : rs) write_record(w, r);
  w.end_array();
  return out;
}

// The same shape as an entry of a night's wake_events, since both use write_wake_event.
std::string wake_event_json(const records::WakeEvent& e) {
  std::string out;
  JsonWriter w(out);
  write_wake_event(w, e);
  return out;
}

}  // namespace lunaro
