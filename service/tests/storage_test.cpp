// The SQLite layer: schema versions, rollback, and no acknowledged write lost to a kill.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "night/relink.h"
#include "storage/records.h"
#include "storage/schema.h"
#include "support/api_server.h"

namespace lunaro {
namespace {

using testing::TempDir;

// Counted inside a write transaction, or with ReadTransaction inside a read one.
template <typename Tx = WriteTransaction>
int64_t count(Database& db, const char* table) {
  Tx tx(db);
  Statement q(tx, std::string("SELECT COUNT(*) FROM ") + table);
  q.step();
  return q.int64(0);
}

TEST(Storage, OpensWithWalAndForeignKeysAndMigratesOnce) {
  TempDir dir;
  auto file = (dir.path / "lunaro.db").string();
  {
    Database db(file);
    night::migrate(db);
    night::migrate(db);  // a second run finds nothing to do
    WriteTransaction tx(db);
    Statement mode(tx, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    Statement fk(tx, "PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.int64(0), 1);
    Statement versions(tx, "SELECT list, MAX(version) FROM schema_migrations GROUP BY list");
    ASSERT_TRUE(versions.step());
    EXPECT_EQ(versions.text(0), "base");
    EXPECT_EQ(versions.int64(1), static_cast<int64_t>(base_migrations().size()));
  }
  Database again(file);
  night::migrate(again);
  int64_t user = testing::add_user(again, "alice", "");
  {
    // A record of a user that does not exist is refused by the foreign key.
    WriteTransaction tx(again);
    EXPECT_THROW(records::insert(tx, user + 1, {.medication_at = 1}), StorageError);
  }
  EXPECT_EQ(count(again, "sleep_records"), 0);
}

TEST(Storage, RefusesAFileFromANewerBuild) {
  TempDir dir;
  Database db((dir.path / "lunaro.db").string());
  night::migrate(db);
  {
    WriteTransaction tx(db);
    Statement q(tx, "INSERT INTO schema_migrations(list, version) VALUES ('base', 999)");
    q.run();
    tx.commit();
  }
  EXPECT_THROW(night::migrate(db), StorageError);
}

TEST(Storage, ATransactionNotCommittedLeavesNothing) {
  Database db(":memory:");
  night::migrate(db);
  int64_t user = testing::add_user(db, "alice", "");
  try {
    WriteTransaction tx(db);
    records::insert(tx, user, {.medication_at = 1});
    throw std::runtime_error("failure half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(db, "sleep_records"), 0);
}

// Stages read back as the JSON tree reads their text, whether the text is the canonical
// one (read without a tree) or any other JSON of the same shape.
TEST(Storage, StagesReadBackAsTheyWereWritten) {
  const std::string names[] = {"light", "", "say \"deep\"", "back\\slash", "tab\tand\x01", "深睡", "emoji 😴",
                               "bad \xFF byte"};
  std::vector<night::Stage> stages;
  for (size_t i = 0; i < std::size(names); ++i)
    stages.push_back({names[i], -5'000 + int64_t(i) * 1'000'000'000'000, int64_t(i) * 1'000'000'000'001});
  std::vector<std::string> texts = {records::stages_text(stages), records::stages_text({}),
                                    records::stages_text({stages[0]}), R"([ ["deep", 1, 2] ,["rem",3,4]])",
                                    R"([["x\u0041",1,2]])", R"([["light",1.0,2]])"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<night::Stage> expected;
    for (const auto& s : nlohmann::json::parse(text))
      expected.push_back({s[0].get<std::string>(), s[1].get<int64_t>(), s[2].get<int64_t>()});
    auto read = records::parse_stages(text);
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].stage, expected[i].stage);
      EXPECT_EQ(read[i].start_at, expected[i].start_at);
      EXPECT_EQ(read[i].end_at, expected[i].end_at);
    }
  }
  for (const char* bad : {"", "{}", "[[1,2,3]]", R"([["a",1]])", "[", R"([["a",1,2]]x)"})
    EXPECT_THROW(records::parse_stages(bad), StorageError) << bad;
}

// A file from before sessions were cut into pieces per night gets its pieces on the
// first start, so its nights keep their watch figures.
TEST(Storage, AnOlderFileGetsItsSessionPiecesWhenMigrated) {
  Database db(":memory:");
  {
    WriteTransaction tx(db);
    tx.exec_script("CREATE TABLE schema_migrations (list TEXT NOT NULL, version INTEGER NOT NULL,"
                   " PRIMARY KEY (list, version)); INSERT INTO schema_migrations VALUES ('base', 1);");
    tx.exec_script(base_migrations()[0].sqlite);
    tx.exec_script(
        "INSERT INTO users(id, username, password_hash, created_at) VALUES (1, 'alice', '', 0);"
        "INSERT INTO sleep_records(id, user_id, medication_at) VALUES (7, 1, 1000000000000);"
        "INSERT INTO device_sessions(user_id, external_id, origin_package, device_model, start_at, end_at, stages,"
        " record_id) VALUES (1, 'a', '', '', 1000001800000, 1000027000000, '[]', 7);");
    tx.commit();
  }
  night::migrate(db);
  WriteTransaction tx(db);
  auto night = records::find(tx, 1, 7);
  ASSERT_TRUE(night);
  ASSERT_EQ(night->sessions.size(), 1u);
  EXPECT_EQ(night->sessions[0].end_at - night->sessions[0].start_at, 25'200'000);
}

TEST(Storage, AReadNeitherWaitsForTheWriterNorHoldsItUp) {
  TempDir dir;
  Database db((dir.path / "lunaro.db").string());
  night::migrate(db);
  int64_t user = testing::add_user(db, "alice", "");
  ReadTransaction open_read(db);
  EXPECT_EQ(records::list(open_read, user).size(), 0u);
  {
    // Same thread, read still open: a shared lock would deadlock here.
    WriteTransaction tx(db);
    records::insert(tx, user, {.medication_at = 1});
    tx.commit();
  }
  EXPECT_EQ(records::list(open_read, user).size(), 0u) << "a read keeps the snapshot it started with";
  EXPECT_EQ(count<ReadTransaction>(db, "sleep_records"), 1) << "a new read sees the commit";
  {
    WriteTransaction write(db);  // the writer's lock held
    EXPECT_EQ(count<ReadTransaction>(db, "sleep_records"), 1);
  }
}

TEST(Storage, AReadTransactionRefusesWrites) {
  TempDir dir;
  Database file_db((dir.path / "lunaro.db").string());
  Database memory_db(":memory:");
  for (Database* db : {&file_db, &memory_db}) {
    night::migrate(*db);
    int64_t user = testing::add_user(*db, "alice", "");
    {
      // A write function does not take a read (a build-time check); the connection
      // itself refuses a statement that writes.
      ReadTransaction tx(*db);
      Statement q(tx, "INSERT INTO sleep_records(user_id, medication_at) VALUES (?, 1)");
      q.bind(1, user);
      EXPECT_THROW(q.run(), StorageError);
    }
    // The writer still writes afterwards (a private database reads on the writer).
    WriteTransaction tx(*db);
    records::insert(tx, user, {.medication_at = 1});
    tx.commit();
    EXPECT_EQ(count<ReadTransaction>(*db, "sleep_records"), 1);
  }
}

// Readers on every pooled connection (and more threads than connections) while one
// writer commits: every read sees at least what was acknowledged before it began, and
// never less than its own previous read.
TEST(Storage, ConcurrentReadersSeeEveryCommittedWrite) {
  TempDir dir;
  Database db((dir.path / "lunaro.db").string(), 3);
  night::migrate(db);
  int64_t user = testing::add_user(db, "alice", "");
  constexpr int kWrites = 150;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 5; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (acknowledged.load() < kWrites && !failed) {
        int before = acknowledged.load();
        ReadTransaction tx(db);
        auto rs = records::list(tx, user);
        auto seen = static_cast<int64_t>(rs.size());
        if (seen < before || seen < last) failed = true;
        last = seen;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    WriteTransaction tx(db);
    records::insert(tx, user, {.medication_at = i * 60'000});
    tx.commit();
    acknowledged = i;
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed) << "a read missed an acknowledged write or went back in time";
  EXPECT_EQ(count<ReadTransaction>(db, "sleep_records"), kWrites);
}

// A child process writes records one transaction at a time and reports each id after its
// commit returns; the parent kills it with SIGKILL mid-stream and then finds every
// reported record in the file.
TEST(Storage, NoAcknowledgedWriteIsLostWhenTheProcessIsKilled) {
  TempDir dir;
  auto file = (dir.path / "lunaro.db").string();
  int64_t user;
  {
    Database db(file);
    night::migrate(db);
    user = testing::add_user(db, "alice", "");
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    try {
      Database db(file);
      for (int64_t i = 1;; ++i) {
        WriteTransaction tx(db);
        int64_t id = records::insert(tx, user, {.medication_at = i * 60'000, .notes = "night " + std::to_string(i)});
        tx.commit();
        if (write(pipe_fds[1], &id, sizeof id) != sizeof id) _exit(2);
      }
    } catch (...) {
      _exit(3);
    }
  }
  close(pipe_fds[1]);
  std::vector<int64_t> acknowledged;
  int64_t id;
  while (acknowledged.size() < 200 && read(pipe_fds[0], &id, sizeof id) == sizeof id) acknowledged.push_back(id);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  while (read(pipe_fds[0], &id, sizeof id) == sizeof id) acknowledged.push_back(id);
  close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
  ASSERT_GE(acknowledged.size(), 200u);

  Database db(file);
  night::migrate(db);
  WriteTransaction tx(db);
  for (int64_t ack : acknowledged) {
    auto r = records::find(tx, user, ack);
    ASSERT_TRUE(r) << "record " << ack << " was acknowledged but is gone";
    EXPECT_EQ(r->notes, "night " + std::to_string(ack));
  }
}

}  // namespace
}  // namespace lunaro
