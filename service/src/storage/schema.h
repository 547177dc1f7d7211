#pragma once

#include <span>
#include <string_view>

#include "storage/database.h"

namespace lunaro {

// One step of a schema's history. Versions in a list start at 1 and rise by one; a
// released step never changes, a later one alters what it made.
// Each step is written once per engine: the same tables, in each one's own words
// (service/README.md lists what differs and why).
struct Migration {
  int version;
  std::string_view sqlite;
  std::string_view postgresql;
  // The step changes how the session links are stored: they are computed again, in the
  // same transaction.
  bool relinks = false;

  std::string_view sql(Dialect dialect) const { return dialect == Dialect::sqlite ? sqlite : postgresql; }
};

// Recomputes every user's session links (night::relink_everyone). The rules that decide
// them sit above storage, so whoever migrates hands them in.
using Relink = void (*)(WriteTransaction&);

// The records service's tables, users among them.
std::span<const Migration> base_migrations();
// The identity provider's tables (storage/identity_schema.cpp), applied after the base list.
std::span<const Migration> identity_migrations();

// Applies every step of both lists not yet applied, each list tracked on its own, in
// one transaction per step (night::migrate hands in the rules). Throws StorageError
// when the file was written by a newer build (a version above the newest known) or a
// step fails.
void migrate(Database& db, Relink relink_everyone);

}  // namespace lunaro
