/*
 * Serves a signed-in user's medications and taper plan over HTTP. Each route passes through
 * SignedIn, which hands the handler a call with the request, the response and the user. Writers
 * parse the body, open a write transaction, store, fill in the response and end with c.commit(tx).
 * A Refusal thrown on the way leaves the handler before that commit.
 */
#include "api/diary_api.h"

#include "api/signed_in.h"
#include "exchange/diary.h"
#include "http/responses.h"
#include "storage/records.h"

namespace lunaro {
namespace {

using nlohmann::json;

// Reads the {id} part of the route, the first match; text that parse_id does not accept becomes a
// refusal.
int64_t path_id(const http::Request& req) {
  auto id = http::parse_id(req.matches[1]);
  if (!id) throw http::Refusal(http::Wording::invalid_id);
  return *id;
}

// Looks up by user and id together, so another user's medication is refused just like one that
// does not exist.
records::Medication found(Transaction& tx, const Principal& who, int64_t id) {
  auto m = records::find_medication(tx, who.user_id, id);
  if (!m) throw http::Refusal(http::Wording::no_such_medication);
  return std::move(*m);
}

void list_medications(Database& db, const SignedInCall& c) {
  json out = json::array();
  ReadTransaction tx(db);
  for (const auto& m : records::medications(tx, c.who.user_id)) out.push_back(exchange::medication_json(m));
  http::send_json(c.res, 200, out);
}

void create_medication(Database& db, const SignedInCall& c) {
  json body = http::read_json_object(c.req);
  records::Medication m;
  exchange::read_medication(body, m, true);
  WriteTransaction tx(db);
  // The new id is put into m so that the answer carries it.
  m.id = records::insert_medication(tx, c.who.user_id, m);
  http::send_json(c.res, 201, exchange::medication_json(m));
  c.commit(tx);
}

void change_medication(Database& db, const SignedInCall& c) {
  int64_t id = path_id(c.req);
  json body = http::read_json_object(c.req);
  records::Medication checked;
  exchange::read_medication(body, checked, false);  // a bad body is refused before any read
  // Opened before the lookup, so the record is read, changed and stored within one transaction.
  WriteTransaction tx(db);
  auto m = found(tx, c.who, id);
  // The same body is now applied to the stored record; checked served only to validate it and is
  // dropped.
  exchange::read_medication(body, m, false);
  records::update_medication(tx, c.who.user_id, m);
  http::send_json(c.res, 200, exchange::medication_json(m));
  c.commit(tx);
}

// A medication a night or the plan names stays: the nights would lose what was taken.
void remove_medication(Database& db, const SignedInCall& c) {
  int64_t id = path_id(c.req);
  WriteTransaction tx(db);
  // Called only for its refusal: an unknown id is reported as such before the in-use check.
  found(tx, c.who, id);
  if (records::medication_in_use(tx, c.who.user_id, id)) throw http::Refusal(http::Wording::medication_in_use);
  records::remove_medication(tx, c.who.user_id, id);
  http::send_no_content(c.res);
  c.commit(tx);
}

void get_plan(Database& db, const SignedInCall& c) {
  // Kept outside the block so that the read transaction has ended before the answer is built.
  std::optional<records::TaperPlan> plan;
  {
    ReadTransaction tx(db);
    plan = records::taper_plan(tx, c.who.user_id);
  }
  // Having no plan is a normal state, answered with 200 and null.
  http::send_json(c.res, 200, plan ? exchange::taper_plan_json(*plan) : json(nullptr));
}

void put_plan(Database& db, const SignedInCall& c) {
  json body = http::read_json_object(c.req);
  auto plan = exchange::read_taper_plan(body);
  WriteTransaction tx(db);
  // A plan may leave out the medication. One that is named is checked in the transaction that
  // stores the plan, so both see the same data.
  if (plan.medication_id && !records::find_medication(tx, c.who.user_id, *plan.medication_id))
    throw http::Refusal(400, "medication_id names no medication of yours");
  records::store_taper_plan(tx, c.who.user_id, plan);
  http::send_json(c.res, 200, exchange::taper_plan_json(plan));
  c.commit(tx);
}

// Deleting a plan there is not is done already.
void remove_plan(Database& db, const SignedInCall& c) {
  WriteTransaction tx(db);
  records::remove_taper_plan(tx, c.who.user_id);
  http::send_no_content(c.res);
  c.commit(tx);
}

}  // namespace

void mount_diary_api(http::Router& s, Database& db, const Authenticate& authenticate,
                     std::shared_ptr<HistoryCache> history, std::shared_ptr<IdempotencyKeys> keys) {
  SignedIn signed_in(authenticate, std::move(history), std::move(keys));
  const SignedInRoute reads, writes{.takes_idempotency_key = true};
  // Adapts a plain handler function to a route. The stored lambda holds db by reference, so the
  // database must outlive the router.
  auto on = [&](SignedInRoute how, void (*handler)(Database&, const SignedInCall&)) {
    return signed_in.route(how, [&db, handler](const SignedInCall& c) { handler(db, c); });
  };
  s.Get("/api/medications", on(reads, list_medications));
  s.Post("/api/medications", on(writes, create_medication));
  s.Patch("/api/medications/{id}", on(writes, change_medication));
  s.Delete("/api/medications/{id}", on(writes, remove_medication));
  s.Get("/api/taper-plan", on(reads, get_plan));
  s.Put("/api/taper-plan", on(writes, put_plan));
  s.Delete("/api/taper-plan", on(writes, remove_plan));
}

}  // namespace lunaro
