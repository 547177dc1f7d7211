#pragma once

#include <span>
#include <string_view>

#include "storage/database.h"

namespace lunaro {

// One step of a schema's history. Versions in a list start at 1 and rise by one; a
// released step never changes, a later one alters what it made.
struct Migration {
  int version;
  std::string_view sql;
  // Fills what the step made from what is stored, in the same transaction.
  void (*then)(Transaction&) = nullptr;
};

// The records service's tables, users among them.
std::span<const Migration> base_migrations();
// The identity provider's tables (storage/identity_schema.cpp), applied after the base list.
std::span<const Migration> identity_migrations();

// Applies every step of both lists not yet applied, each list tracked on its own, in
// one transaction per step. Throws StorageError when the file was written by a newer
// build (a version above the newest known) or a step fails.
void migrate(Database& db);

}  // namespace lunaro
