#include "storage/database.h"

#include <sqlite3.h>

namespace lunaro {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw StorageError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec_plain(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

}  // namespace

Database::Database(const std::string& path, size_t max_readers)
    : path_(path), pooled_(!path.empty() && path != ":memory:"), max_readers_(max_readers) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StorageError("cannot open database " + path + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    exec_plain(db_, "PRAGMA journal_mode=WAL");
    exec_plain(db_, "PRAGMA synchronous=FULL");
    exec_plain(db_, "PRAGMA foreign_keys=ON");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() {
  for (sqlite3* reader : idle_readers_) sqlite3_close(reader);
  sqlite3_close(db_);
}

sqlite3* Database::acquire_reader() {
  std::unique_lock lock(pool_mutex_);
  reader_free_.wait(lock, [this] { return !idle_readers_.empty() || open_readers_ < max_readers_; });
  if (!idle_readers_.empty()) {
    sqlite3* reader = idle_readers_.back();
    idle_readers_.pop_back();
    return reader;
  }
  ++open_readers_;
  lock.unlock();
  // Read-only at the file level, and one thread at a time, so no mutex of its own.
  sqlite3* reader = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(reader, 5000);
    sqlite3_extended_result_codes(reader, 1);
    return reader;
  }
  std::string msg = reader ? sqlite3_errmsg(reader) : "out of memory";
  sqlite3_close(reader);
  lock.lock();
  --open_readers_;
  reader_free_.notify_one();
  throw StorageError("cannot open a reader of " + path_ + ": " + msg);
}

void Database::release_reader(sqlite3* reader) {
  {
    std::lock_guard lock(pool_mutex_);
    idle_readers_.push_back(reader);
  }
  reader_free_.notify_one();
}

Statement::Statement(const Transaction& tx, std::string_view sql) : db_(tx.conn_) {
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    fail(db_, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::optional<int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

WriteTransaction::WriteTransaction(Database& db) : Transaction(db, db.db_), lock_(db.mutex_) {
  exec_plain(conn_, "BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction() {
  // Not committed: an error or an early return on the way; undo everything.
  if (!done_) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

ReadTransaction::ReadTransaction(Database& db) : Transaction(db, db.db_) {
  if (!db.pooled_) {
    // Nothing else sees a private database: read on the writer, and refuse writes as
    // a pooled reader would.
    lock_ = std::unique_lock(db.mutex_);
    exec_plain(conn_, "PRAGMA query_only=1");
    if (sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(conn_, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
      fail(conn_, "BEGIN");
    }
    return;
  }
  conn_ = db.acquire_reader();
  reader_ = true;
  if (sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(conn_);
    db.release_reader(conn_);
    throw StorageError("BEGIN: " + msg);
  }
}

ReadTransaction::~ReadTransaction() {
  // A read commits nothing: ending it lets go of its snapshot.
  sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (reader_)
    db_.release_reader(conn_);
  else
    sqlite3_exec(conn_, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
  exec_plain(conn_, "COMMIT");
  done_ = true;
}

void WriteTransaction::exec_script(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(conn_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK)
      fail(conn_, "prepare schema");
    if (!stmt) break;  // only whitespace or comments left
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) fail(conn_, "schema");
    p = tail;
  }
}

int64_t WriteTransaction::last_insert_id() const { return sqlite3_last_insert_rowid(conn_); }

int WriteTransaction::changes() const { return sqlite3_changes(conn_); }

}  // namespace lunaro
