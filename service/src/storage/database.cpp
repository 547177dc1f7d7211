/*
 * Passes the public storage classes through to the engine chosen when the Database is constructed.
 * A transaction borrows a connection from that engine for its lifetime, and a Statement prepares a
 * cursor on that connection, so statements belong inside the life of their transaction.
 */
#include "storage/database.h"

#include "storage/engine.h"

namespace lunaro {

Database::Database(const std::string& path, size_t max_readers)
    : engine_(storage_detail::open_sqlite(path, max_readers)), dialect_(Dialect::sqlite) {}

Database::Database(const PostgreSQL& server, size_t max_readers)
    : engine_(storage_detail::open_postgresql(server, max_readers)), dialect_(Dialect::postgresql) {}

// Defaulted here, where Engine is a complete type, as unique_ptr needs to delete it.
Database::~Database() = default;

Statement::Statement(const Transaction& tx, std::string_view sql) : cursor_(tx.conn_.prepare(sql)) {}

Statement::Statement(const Transaction& tx, DialectSql sql)
    : Statement(tx, tx.dialect() == Dialect::sqlite ? sql.sqlite : sql.postgresql) {}

Statement::~Statement() = default;

Statement& Statement::bind(int index, int64_t value) {
  cursor_->bind_int64(index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  cursor_->bind_text(index, value);
  return *this;
}

Statement& Statement::bind_null(int index, NullOf type) {
  cursor_->bind_null(index, static_cast<int>(type));
  return *this;
}

bool Statement::step() { return cursor_->step(); }

// Steps to the end and discards any rows.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { cursor_->reset(); }

bool Statement::is_null(int column) const { return cursor_->is_null(column); }

int64_t Statement::int64(int column) const { return cursor_->int64(column); }

std::string Statement::text(int column) const { return cursor_->text(column); }

std::optional<int64_t> Statement::opt_int64(int column) const {
  // Asked first because a null would otherwise read as a plain value: on PostgreSQL, int64() gives
  // 0 for it.
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// If begin_write() throws, no object exists and the destructor does not run, so there is nothing
// to give back.
WriteTransaction::WriteTransaction(Database& db) : Transaction(db, db.engine_->begin_write()) {}

WriteTransaction::~WriteTransaction() {
  // Not committed: an error or an early return on the way; undo everything.
  if (!done_) {
    // An exception leaving a destructor would end the process.
    try {
      db_.engine_->end_write(conn_, false);
    } catch (...) {
    }
  }
}

// Setting done_ first also covers a commit that throws: the destructor must not call end_write()
// again, when another thread may already hold the writer.
void WriteTransaction::commit() {
  done_ = true;  // the writer is given up whether the commit succeeds or not
  db_.engine_->end_write(conn_, true);
}

void WriteTransaction::exec_script(std::string_view sql) { conn_.exec_script(sql); }

int64_t WriteTransaction::last_insert_id() const { return conn_.last_insert_id(); }

// Read this before the next INSERT, UPDATE or DELETE on the transaction, which replaces the count.
int WriteTransaction::changes() const { return static_cast<int>(conn_.changes()); }

ReadTransaction::ReadTransaction(Database& db) : Transaction(db, db.engine_->begin_read()) {}

ReadTransaction::~ReadTransaction() { db_.engine_->end_read(conn_); }

}  // namespace lunaro
