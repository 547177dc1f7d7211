// The PostgreSQL engine against the test run's own server (ctest -L postgresql): how
// statements reach it, and that a fault of the server is a failure to try again, never a
// success. Skipped where the tests run on SQLite.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "night/relink.h"
#include "storage/records.h"
#include "support/api_server.h"

namespace lunaro {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class PostgreSQLEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::test_postgresql(dir.path);
    if (!server) GTEST_SKIP() << "the tests run on SQLite (LUNARO_TEST_POSTGRESQL is not set)";
  }

  // The same database, with connection settings of the test's own.
  PostgreSQL with(const std::string& settings) const { return {server->conninfo + " " + settings, ""}; }

  TempDir dir;
  std::optional<PostgreSQL> server;
};

// `?` and `?NNN` become `$n`; inside quotes, quoted names and comments a `?` stays text.
TEST_F(PostgreSQLEngine, PlaceholdersAreNumberedAsSQLiteNumbersThem) {
  Database db(*server);
  struct Case {
    const char* sql;
    std::vector<const char*> args;
    const char* want;
  } cases[] = {
      {"SELECT ? || '-' || ?", {"a", "b"}, "a-b"},
      {"SELECT ?2 || ?1 || ?2", {"a", "b"}, "bab"},
      {"SELECT ?2 || ? || '?'", {"a", "b", "c"}, "bc?"},  // a bare ? is one past the largest so far
      {"SELECT '?1' || ?1 || \"?\" FROM (SELECT 'q' AS \"?\") AS t", {"a"}, "?1aq"},
      {"SELECT ?1 -- ?2 is in a comment\n || 'x'", {"a"}, "ax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ReadTransaction tx(db);
    Statement q(tx, c.sql);
    for (size_t i = 0; i < c.args.size(); ++i) q.bind(static_cast<int>(i + 1), c.args[i]);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), c.want);
  }
}

// The service's own schema and records round-trip, and a second migrate finds nothing to do.
TEST_F(PostgreSQLEngine, MigratesOnceAndKeepsWhatItIsGiven) {
  Database db(*server);
  night::migrate(db);
  night::migrate(db);
  int64_t user = testing::add_user(db, "alice", "Alice");
  int64_t id;
  {
    WriteTransaction tx(db);
    id = records::insert(tx, user, {.medication_at = 1'741'460'400'000, .notes = "月眠 'quoted' ?1"});
    tx.commit();
  }
  ReadTransaction tx(db);
  auto r = records::find(tx, user, id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->medication_at, 1'741'460'400'000);
  EXPECT_EQ(r->notes, "月眠 'quoted' ?1");
  EXPECT_FALSE(r->sleep_at);
}

// The test server names a synchronous standby that never connects: with synchronous_commit
// on, COMMIT waits for it as long as no one cancels the wait; cancelled, PostgreSQL reports
// success with a WARNING. Such a write is not acknowledged: commit() fails, as unavailable,
// at its deadline rather than hanging.
TEST_F(PostgreSQLEngine, ACommitNoStandbyConfirmedIsAFailure) {
  int64_t user;
  {
    Database db(*server);
    night::migrate(db);
    user = testing::add_user(db, "alice", "");
  }
  Database db(with("options='-c synchronous_commit=remote_apply'"));
  auto started = std::chrono::steady_clock::now();
  WriteTransaction tx(db);
  records::insert(tx, user, {.medication_at = 60'000});
  try {
    tx.commit();
    ADD_FAILURE() << "a commit no standby confirmed was answered as done";
  } catch (const StorageUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("synchronous replication"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the wait was not cut at its deadline";
}

// No server at the address: the database cannot be opened, quickly, as unavailable (503).
// A server that ends every connection: the next transaction connects again by itself.
TEST_F(PostgreSQLEngine, ALostServerIsUnavailableAndALostConnectionIsOpenedAgain) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Database(PostgreSQL{"host=/nonexistent-lunaro-socket dbname=x connect_timeout=2", ""}),
               StorageUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  Database db(*server);
  night::migrate(db);
  int64_t user = testing::add_user(db, "alice", "");
  {
    ReadTransaction tx(db);
    EXPECT_TRUE(records::list(tx, user).empty());
  }
  {
    Database admin(*server);
    WriteTransaction tx(admin);
    Statement(tx,
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
              " WHERE datname = current_database() AND pid <> pg_backend_pid()")
        .run();
    tx.commit();
  }
  {
    WriteTransaction tx(db);
    records::insert(tx, user, {.medication_at = 60'000});
    tx.commit();
  }
  ReadTransaction tx(db);
  EXPECT_EQ(records::list(tx, user).size(), 1u);
}

}  // namespace
}  // namespace lunaro
