#pragma once

// Keeps the stored links between watch sessions and nights (storage/records.h) in step
// with the rules of night/night.h. Every function works inside the caller's transaction.

#include <cstdint>
#include <limits>

#include "night/night.h"
#include "storage/database.h"

namespace lunaro::night {

// A span of time, [from, to), whose links a change can alter; empty until added to.
struct Reach {
  Millis from = std::numeric_limits<Millis>::max();
  Millis to = std::numeric_limits<Millis>::min();
  void add(Millis a, Millis b);
};
// What a night (as it is before a change, and again as it is after) can alter: its own
// window and that of the night before it. r must be the user's.
Reach night_reach(Transaction& tx, int64_t user, const records::Record& r);

// Recomputes the links of every session of the user that the span can affect: which
// session copies another and which pieces go to which night. Call after a change to the
// user's nights or sessions, before commit, with the reach of the change (a night's
// reach before and after it, a session's span before and after it). The result equals
// relink_all's.
void relink(WriteTransaction& tx, int64_t user, Reach reach);
void relink_all(WriteTransaction& tx, int64_t user);
// Every user's links from scratch: for a schema step that changes how links are stored.
void relink_everyone(WriteTransaction& tx);

// Brings the schema up to date (storage/schema.h), recomputing the links where a step
// asks for it.
void migrate(Database& db);

}  // namespace lunaro::night
