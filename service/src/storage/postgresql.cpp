// The PostgreSQL engine, through libpq: `serve --database postgresql://…`.

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "storage/engine.h"

namespace lunaro::storage_detail {
namespace {

using namespace std::chrono_literals;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kBool = 16;

// How long a request waits for this instance's writer or a free reader, and (through
// lock_timeout) for another instance's write, before it is answered 503. One statement
// runs as long at most.
constexpr auto kWait = 8s;
// How long a cancelled COMMIT may take to answer before its connection is given up.
constexpr auto kCancelWait = 2s;
// After a failed attempt to connect, requests fail at once for this long instead of each
// trying again: during an outage every answer comes quickly.
constexpr auto kRetryConnectAfter = 1s;
// Defaults that a connection string may override: a connection attempt per host, how
// long a dead peer may stay silent, and how long one statement or one lock wait runs.
constexpr const char* kDefaults[][2] = {
    {"connect_timeout", "3"},
    {"tcp_user_timeout", "8000"},
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "3"},
    {"application_name", "lunaro-service"},
    {"options", "-c lock_timeout=8000 -c statement_timeout=8000 -c idle_in_transaction_session_timeout=60000"},
};

// Every write takes this lock first (keyed by the schema, so that services sharing a
// database in separate schemas do not wait for each other); it is let go at COMMIT or
// ROLLBACK. READ COMMITTED, not REPEATABLE READ: each statement after the lock must see
// everything the previous writer committed, as SQLite's single writer does.
constexpr const char* kBeginWrite =
    "BEGIN ISOLATION LEVEL READ COMMITTED;"
    " SELECT pg_advisory_xact_lock(1819635314, hashtext(COALESCE(current_schema(), '')))";
constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// Errors that say the server cannot serve now rather than that the statement is wrong:
// a lost or refused connection, a server shutting down or starting, a wait past its
// deadline, too many connections, or a conflict that a later try resolves.
bool means_unavailable(std::string_view state) {
  if (state.starts_with("08")) return true;  // connection exception
  for (const char* s : {"57P01", "57P02", "57P03", "57014", "55P03", "53300", "40001", "40P01"})
    if (state == s) return true;
  return false;
}

// `?` and `?NNN` written as PostgreSQL's `$n`: a bare `?` is one more than the largest
// number so far, as in SQLite. Quoted text, quoted names and comments are left alone.
std::string placeholders(std::string_view sql, int& count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int largest = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '?') {
      size_t j = i + 1;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
      int n = largest + 1;
      if (j > i + 1) std::from_chars(sql.data() + i + 1, sql.data() + j, n);
      largest = std::max(largest, n);
      out += '$';
      out += std::to_string(n);
      i = j - 1;
    } else {
      out += c;
    }
  }
  count = largest;
  return out;
}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(ConnPtr conn) : conn_(std::move(conn)) {
    PQsetNoticeReceiver(conn_.get(), &PgConnection::notice, this);
  }

  std::unique_ptr<Cursor> prepare(std::string_view sql) override;
  // A schema change on a large database may take its time: it runs at start, for no request.
  void exec_script(std::string_view sql) override {
    exec("SET LOCAL statement_timeout = 0", "schema");
    exec(std::string(sql).c_str(), "schema");
  }
  int64_t last_insert_id() override {
    Result r = exec("SELECT lastval()", "lastval");
    return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
  }
  int64_t changes() override { return changes_; }

  bool broken() const { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }
  PGconn* get() const { return conn_.get(); }

  // Runs SQL without parameters; throws unless it succeeded.
  Result exec(const char* sql, std::string_view what) {
    Result r(PQexec(conn_.get(), sql));
    check(r.get(), what);
    return r;
  }
  // Runs SQL whose failure does not matter (ending a transaction that is given up).
  void exec_quietly(const char* sql) noexcept {
    if (broken()) return;
    Result r(PQexec(conn_.get(), sql));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) broken_ = broken_ || PQstatus(conn_.get()) != CONNECTION_OK;
  }

  void check(const PGresult* r, std::string_view what) {
    ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = r ? PQresultErrorMessage(r) : "";
    if (message.empty()) message = PQerrorMessage(conn_.get());
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    std::string text = std::string(what) + ": " + message;
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      broken_ = true;
      throw StorageUnavailable(text);
    }
    if (state && means_unavailable(state)) throw StorageUnavailable(text);
    throw StorageError(text);
  }

  // The name of a server-side prepared statement for the text and parameter types,
  // prepared on first use on this connection.
  const std::string& prepared(const std::string& sql, std::string_view types, const std::string& translated,
                              const std::vector<Oid>& oids) {
    std::string key;
    key.reserve(sql.size() + types.size() + 1);
    key.append(sql).append(1, '\0').append(types);
    auto it = statements_.find(key);
    if (it != statements_.end()) return it->second;
    if (statements_.size() >= 2000) {
      exec("DEALLOCATE ALL", "deallocate");
      statements_.clear();
    }
    std::string name = "s" + std::to_string(++named_);
    Result r(PQprepare(conn_.get(), name.c_str(), translated.c_str(), static_cast<int>(oids.size()), oids.data()));
    check(r.get(), "prepare");
    return statements_.emplace(std::move(key), std::move(name)).first->second;
  }

  void set_changes(int64_t n) { changes_ = n; }

  void cancel() noexcept {
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> handle(PQgetCancel(conn_.get()), PQfreeCancel);
    char error[256];
    if (handle) PQcancel(handle.get(), error, sizeof error);
  }

  // Commits the open transaction within kWait. COMMIT may wait for a synchronous standby
  // as long as none confirms (statement_timeout does not reach that wait), so past the
  // deadline it is cancelled; PostgreSQL then reports success with a WARNING: committed
  // here, maybe on no standby. That is no acknowledged write, so it fails as unavailable;
  // a client trying again is met by its Idempotency-Key or finds the row.
  void commit() {
    warning_.clear();
    PGconn* c = conn_.get();
    if (!PQsendQuery(c, "COMMIT")) check(nullptr, "COMMIT");
    auto until = std::chrono::steady_clock::now() + kWait;
    bool cancelled = false;
    while (PQisBusy(c)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{PQsocket(c), POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && !cancelled) {
        cancel();
        cancelled = true;
        until = std::chrono::steady_clock::now() + kCancelWait;
        continue;
      }
      if (n == 0) {
        broken_ = true;  // dropped: its next use connects again
        throw StorageUnavailable("COMMIT: no answer from the server, not even to a cancel");
      }
      if (!PQconsumeInput(c)) break;  // the connection is lost: the result says so
    }
    Result r(PQgetResult(c));
    while (Result more{PQgetResult(c)}) {
    }
    check(r.get(), "COMMIT");
    // COMMIT of a transaction in which a statement failed rolls it back without an error.
    if (std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0)
      throw StorageError("COMMIT: the transaction had failed and was rolled back");
    if (!warning_.empty()) throw StorageUnavailable("COMMIT not confirmed: " + warning_);
  }

 private:
  // Notices ("already exists, skipping") are no errors and are dropped, as stderr is the
  // service's log; a WARNING is kept for commit().
  static void notice(void* self, const PGresult* r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!severity || std::strcmp(severity, "WARNING") != 0) return;
    const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    static_cast<PgConnection*>(self)->warning_ = message ? message : "warning";
  }

  ConnPtr conn_;
  bool broken_ = false;
  int64_t changes_ = 0;
  std::unordered_map<std::string, std::string> statements_;
  int named_ = 0;
  std::string warning_;
};

class PgCursor final : public Cursor {
 public:
  PgCursor(PgConnection& conn, std::string_view sql) : conn_(conn), sql_(sql) {
    translated_ = placeholders(sql, count_);
    clear();
  }

  // Parameter types come from what is bound (a null is left to the server to infer), so
  // that a parameter the SQL alone does not type, as in `SELECT ?1, …`, still has one.
  void bind_int64(int index, int64_t value) override { set(index, std::to_string(value), kInt8); }
  // A text parameter travels NUL-terminated and PostgreSQL's text holds no U+0000: refused
  // rather than cut short at it.
  void bind_text(int index, std::string_view value) override {
    if (value.find('\0') != std::string_view::npos) throw StorageError("PostgreSQL text cannot hold the character U+0000");
    set(index, std::string(value), kText);
  }
  void bind_null(int index, int type) override {
    at(index);
    nulls_[index - 1] = true;
    auto t = static_cast<Statement::NullOf>(type);
    oids_[index - 1] = t == Statement::NullOf::integer ? kInt8 : t == Statement::NullOf::text ? kText : 0;
  }

  bool step() override {
    if (!result_) execute();
    return ++row_ < rows_;
  }
  void reset() override {
    result_.reset();
    clear();
  }

  bool is_null(int column) const override { return PQgetisnull(result_.get(), row_, column) != 0; }
  int64_t int64(int column) const override {
    const char* v = PQgetvalue(result_.get(), row_, column);
    if (PQftype(result_.get(), column) == kBool) return v[0] == 't' ? 1 : 0;
    int64_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec == std::errc() && p == end) return n;
    return static_cast<int64_t>(std::strtod(v, nullptr));  // a numeric, as SQLite truncates a real
  }
  std::string text(int column) const override {
    return std::string(PQgetvalue(result_.get(), row_, column),
                       static_cast<size_t>(PQgetlength(result_.get(), row_, column)));
  }

 private:
  void at(int index) {
    if (index < 1 || index > count_) throw StorageError("bind: no parameter " + std::to_string(index));
  }
  void set(int index, std::string value, Oid oid) {
    at(index);
    values_[index - 1] = std::move(value);
    nulls_[index - 1] = false;
    oids_[index - 1] = oid;
  }
  void clear() {
    values_.assign(count_, {});
    nulls_.assign(count_, true);
    oids_.assign(count_, 0);
    row_ = -1;
    rows_ = 0;
  }

  void execute() {
    std::string types(oids_.size(), '\0');
    for (size_t i = 0; i < oids_.size(); ++i) types[i] = static_cast<char>(oids_[i] == kInt8 ? 'i' : oids_[i] == kText ? 't' : 'n');
    const std::string& name = conn_.prepared(sql_, types, translated_, oids_);
    std::vector<const char*> params(count_);
    for (int i = 0; i < count_; ++i) params[i] = nulls_[i] ? nullptr : values_[i].c_str();
    result_.reset(PQexecPrepared(conn_.get(), name.c_str(), count_, params.data(), nullptr, nullptr, 0));
    conn_.check(result_.get(), "step");
    rows_ = PQntuples(result_.get());
    const char* command = PQcmdStatus(result_.get());
    if (std::strncmp(command, "INSERT", 6) == 0 || std::strncmp(command, "UPDATE", 6) == 0 ||
        std::strncmp(command, "DELETE", 6) == 0)
      conn_.set_changes(std::strtoll(PQcmdTuples(result_.get()), nullptr, 10));
  }

  PgConnection& conn_;
  std::string sql_;
  std::string translated_;
  int count_ = 0;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<Oid> oids_;
  Result result_;
  int row_ = -1;
  int rows_ = 0;
};

std::unique_ptr<Cursor> PgConnection::prepare(std::string_view sql) { return std::make_unique<PgCursor>(*this, sql); }

class PgEngine final : public Engine {
 public:
  PgEngine(const PostgreSQL& server, size_t max_readers) : server_(server), max_readers_(max_readers) {
    writer_ = connect();  // a wrong connection string shows at start, not at the first request
  }

  Dialect dialect() const override { return Dialect::postgresql; }

  Connection& begin_write() override {
    if (writer_thread_ == std::this_thread::get_id())
      throw StorageError("a write transaction inside another on the same thread");
    if (!writer_mutex_.try_lock_for(kWait)) throw StorageUnavailable("the database's writer stayed busy");
    writer_thread_ = std::this_thread::get_id();
    try {
      begin(writer_, kBeginWrite);
      return *writer_;
    } catch (...) {
      writer_thread_ = std::thread::id();
      writer_mutex_.unlock();
      throw;
    }
  }

  void end_write(Connection& conn, bool commit) override {
    struct Release {
      PgEngine& e;
      ~Release() {
        e.writer_thread_ = std::thread::id();
        e.writer_mutex_.unlock();
      }
    } release{*this};
    auto& c = static_cast<PgConnection&>(conn);
    if (!commit) {
      c.exec_quietly("ROLLBACK");
      return;
    }
    c.commit();
  }

  Connection& begin_read() override {
    std::unique_ptr<PgConnection> conn;
    {
      std::unique_lock lock(pool_mutex_);
      if (!reader_free_.wait_for(lock, kWait, [this] { return !idle_.empty() || open_ < max_readers_; }))
        throw StorageUnavailable("every database reader stayed busy");
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
      ++open_;  // counted while in use as well
    }
    try {
      begin(conn, kBeginRead);
    } catch (...) {
      forget_reader();
      throw;
    }
    return *conn.release();  // owned again in end_read
  }

  void end_read(Connection& conn) noexcept override {
    auto& c = static_cast<PgConnection&>(conn);
    c.exec_quietly("ROLLBACK");
    std::unique_ptr<PgConnection> owned(&c);
    if (owned->broken()) {
      owned.reset();
      forget_reader();
      return;
    }
    {
      std::lock_guard lock(pool_mutex_);
      idle_.push_back(std::move(owned));
      --open_;
    }
    reader_free_.notify_one();
  }

 private:
  // Starts a transaction on `conn`, connecting first when there is none or it was lost.
  // An idle connection can have died unseen (the server restarted, the primary moved):
  // then once more on a new one, as nothing was done on the old.
  void begin(std::unique_ptr<PgConnection>& conn, const char* sql) {
    for (int attempt = 0;; ++attempt) {
      bool fresh = !conn || conn->broken();
      if (fresh) conn = connect();
      try {
        conn->exec(sql, "BEGIN");
        return;
      } catch (const StorageUnavailable&) {
        if (conn->broken() && !fresh && attempt == 0) continue;
        conn->exec_quietly("ROLLBACK");
        throw;
      } catch (const StorageError&) {
        conn->exec_quietly("ROLLBACK");
        throw;
      }
    }
  }

  void forget_reader() noexcept {
    {
      std::lock_guard lock(pool_mutex_);
      --open_;
    }
    reader_free_.notify_one();
  }

  std::unique_ptr<PgConnection> connect() {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(connect_mutex_);
      if (now - last_failure_ < kRetryConnectAfter) throw StorageUnavailable(last_error_);
    }
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : kDefaults) {
      keys.push_back(k);
      values.push_back(v);
    }
    if (!server_.password.empty()) {
      keys.push_back("password");
      values.push_back(server_.password.c_str());
    }
    keys.push_back("dbname");
    values.push_back(server_.conninfo.c_str());
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      std::string message = conn ? PQerrorMessage(conn.get()) : "out of memory";
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      std::lock_guard lock(connect_mutex_);
      last_failure_ = std::chrono::steady_clock::now();
      last_error_ = "cannot connect to PostgreSQL: " + message;
      throw StorageUnavailable(last_error_);
    }
    return std::make_unique<PgConnection>(std::move(conn));
  }

  PostgreSQL server_;
  size_t max_readers_;

  std::timed_mutex writer_mutex_;
  std::atomic<std::thread::id> writer_thread_{};
  std::unique_ptr<PgConnection> writer_;

  std::mutex pool_mutex_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  size_t open_ = 0;  // readers in use; with the idle ones, never more than max_readers_

  std::mutex connect_mutex_;
  std::chrono::steady_clock::time_point last_failure_{};
  std::string last_error_;
};

}  // namespace

std::unique_ptr<Engine> open_postgresql(const PostgreSQL& server, size_t max_readers) {
  return std::make_unique<PgEngine>(server, max_readers);
}

}  // namespace lunaro::storage_detail
