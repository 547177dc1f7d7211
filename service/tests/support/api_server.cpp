/*
 * Runs the service's API inside the test process, on a real TLS port, over a database that belongs
 * to one test. The constructor opens and migrates the database, fills the users, mounts the routes
 * and starts the server on a thread, and only then connects a client. Requests made with raw() go
 * through that client, while exchange() opens a connection of its own and sends bytes untouched.
 * The database is a SQLite file in the data folder, or a PostgreSQL one when the environment names
 * a server; those are remembered for the whole process and dropped as it ends.
 */
#include "support/api_server.h"

#include <unistd.h>

#include <libpq-fe.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include <openssl/ssl.h>
#include <stdexcept>

#include "api/diary_api.h"
#include "api/records_api.h"
#include "api/trends_api.h"
#include "http/refusal.h"
#include "night/relink.h"
#include "storage/schema.h"
#include "util/iso_time.h"

namespace lunaro::testing {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("lunaro-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // The error_code form does not throw, which a destructor must not do; a folder that cannot be
  // removed is left behind.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

struct PgResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct PgConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgAdmin = std::unique_ptr<PGconn, PgConnFinish>;

PgAdmin pg_admin(const std::string& server) {
  // PQconnectdb gives back a connection object even when connecting failed. The error text is read
  // from it, and the smart pointer still closes it when this throws.
  PgAdmin conn(PQconnectdb(server.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("LUNARO_TEST_POSTGRESQL: " + std::string(PQerrorMessage(conn.get())));
  return conn;
}

void pg_admin_run(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, PgResultFree> r(PQexec(conn, sql.c_str()));
  // Accepts only commands that return no rows; a SELECT would end in another status and throw.
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(r.get()));
}

// The databases this process made, dropped as it ends: a test's own, its last
// connection closed by then.
struct MadeDatabases {
  // Guards the server and the names while tests on several threads add databases.
  std::mutex mutex;
  std::string server;
  std::vector<std::string> names;
  // Runs when the process's static objects are destroyed. An exception leaving a destructor would
  // end the process, so a server that is gone by then is ignored. FORCE also closes sessions still
  // open on the database.
  ~MadeDatabases() {
    if (names.empty()) return;
    try {
      PgAdmin admin = pg_admin(server);
      for (const auto& name : names) pg_admin_run(admin.get(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (...) {
    }
  }
};
MadeDatabases made_databases;

}  // namespace

std::optional<PostgreSQL> test_postgresql(const std::filesystem::path& data_dir) {
  const char* server = std::getenv("LUNARO_TEST_POSTGRESQL");
  if (!server || !*server) return std::nullopt;
  std::filesystem::path named = data_dir / "postgresql-database";
  std::string name;
  if (std::ifstream in(named); in) std::getline(in, name);
  // No file, or an empty one, means this folder has no database yet. Otherwise the recorded name
  // is used again, which lets a second ApiServer on the folder see the first one's data.
  if (name.empty()) {
    std::random_device rd;
    // Only lower-case letters, digits and underscores, so the name needs no quotes in CREATE and
    // DROP DATABASE. The process id and random numbers keep test processes that share a server
    // apart.
    name = "lunaro_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()) + std::to_string(rd());
    // Created before it is noted anywhere: if this throws, neither the list nor the folder names a
    // database that does not exist.
    pg_admin_run(pg_admin(server).get(), "CREATE DATABASE " + name);
    {
      std::lock_guard lock(made_databases.mutex);
      made_databases.server = server;
      made_databases.names.push_back(name);
    }
    std::filesystem::create_directories(data_dir);
    std::ofstream(named) << name << "\n";
  }
  // In a key=value connection string the last value of a keyword holds.
  return PostgreSQL{std::string(server) + " dbname=" + name, ""};
}

Database test_database(const std::filesystem::path& data_dir) {
  if (auto server = test_postgresql(data_dir)) return Database(*server);
  return Database((data_dir / "lunaro.db").string());
}

int64_t add_user(Database& db, const std::string& username, const std::string& display_name) {
  WriteTransaction tx(db);
  Statement q(tx, "INSERT INTO users(username, display_name, password_hash, created_at) VALUES (?, ?, 'x', 0)");
  q.bind(1, username).bind(2, display_name).run();
  // Read on the inserting transaction, before the commit.
  int64_t id = tx.last_insert_id();
  tx.commit();
  return id;
}

int64_t user_id(Database& db, const std::string& username) {
  ReadTransaction tx(db);
  Statement q(tx, "SELECT id FROM users WHERE username = ?");
  q.bind(1, username);
  if (!q.step()) throw std::runtime_error("no user " + username);
  return q.int64(0);
}

TimePoint at(const std::string& iso) {
  auto t = parse_iso_time(iso);
  // A mistyped time in a test stops it here instead of passing on as a wrong value.
  if (!t) throw std::invalid_argument("bad test time " + iso);
  return *t;
}

// Members are initialised in the order the header declares them, so `dir` exists before `data` may
// point to it, and `data` is set before the database is opened in it. Moving them in the header
// would break this.
ApiServer::ApiServer(TimePoint start, http::Limits limits, std::optional<std::filesystem::path> data_dir)
    : data(data_dir.value_or(dir.path)), db(test_database(data)), clock(start), cert_(TestCertificate::make()) {
  // A client writing a body the server refused must see EPIPE, not die of SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  night::migrate(db);
  // Over a folder already in use the two users have their rows, so their ids are looked up;
  // user_id throws if the folder was never used by an ApiServer.
  for (auto [name, display] : {std::pair{"alice", "Alice"}, std::pair{"bob", ""}})
    users[name] = Principal{data_dir ? user_id(db, name) : testing::add_user(db, name, display), name, display};
  // Runs for requests on the server's side and reads `users` without a lock, which is why a user
  // must be added before a request names it.
  authenticate_ = [this](const http::Request& req) -> Principal {
    auto it = users.find(req.get_header_value("X-Test-User"));
    if (it == users.end()) throw http::Refusal(401, "not signed in");
    return it->second;
  };
  if (SSL_CTX_use_certificate(tls_.native_handle(), cert_.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_.native_handle(), cert_.key.get()) != 1)
    throw std::runtime_error("TLS server not valid");
  http::harden_tls(tls_);
  // One history cache and one set of idempotency keys are shared by the three mounted APIs.
  auto history = std::make_shared<HistoryCache>();
  keys = std::make_shared<IdempotencyKeys>(db, clock);
  mount_trends_api(router_, db, authenticate_, clock, history, keys);
  mount_records_api(router_, db, authenticate_, clock, history, keys);
  mount_diary_api(router_, db, authenticate_, history, keys);
  server_ = std::make_unique<http::Server>(limits);
  // Port 0 lets the system pick a free one, so several servers can run at once. It is known before
  // the thread starts.
  port_ = server_->listen("127.0.0.1", 0, router_, tls_);
  // run() holds its thread until the server is stopped. The loop after it waits until the server
  // is running, so no client connects too early.
  thread_ = std::thread([this] { server_->run(); });
  while (!server_->running()) std::this_thread::yield();
  client_ = new_client();
}

void ApiServer::add_user(const std::string& name) {
  users[name] = Principal{testing::add_user(db, name, ""), name, ""};
}

std::unique_ptr<httplib::SSLClient> ApiServer::new_client() const {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
  client->set_ca_cert_store(cert_.trust_store());
  client->enable_server_certificate_verification(true);
  client->set_keep_alive(true);
  // Sends small requests at once instead of holding them back to be joined with later data.
  client->set_tcp_nodelay(true);
  client->set_read_timeout(60, 0);  // a long import on a busy machine
  return client;
}

ApiServer::~ApiServer() {
  // The client closes its kept-alive connection first, then the server is told to stop, and the
  // join waits for run() to return. The thread uses members of this object, so it must be over
  // before they are destroyed.
  client_.reset();
  server_->stop();
  thread_.join();
}

std::string ApiServer::exchange(const std::string& request) const {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // OpenSSL takes over the store, so it is not freed here.
  SSL_CTX_set_cert_store(ctx.get(), cert_.trust_store());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
  BIO_set_conn_hostname(bio.get(), ("127.0.0.1:" + std::to_string(port_)).c_str());
  if (BIO_do_connect(bio.get()) <= 0 || BIO_do_handshake(bio.get()) <= 0)
    throw std::runtime_error("TLS connection failed");
  if (BIO_write(bio.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
    throw std::runtime_error("TLS write failed");
  // Reads until the server closes or the read fails, so a request that leaves the connection open
  // keeps this waiting. Bytes are appended by count, which keeps zero bytes.
  std::string answer;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

Reply ApiServer::raw(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& user, const httplib::Headers& extra) {
  httplib::SSLClient& client = *client_;
  httplib::Headers headers = extra;
  if (!user.empty()) headers.emplace("X-Test-User", user);
  // The body is sent with POST, PATCH and PUT only; GET and DELETE ignore it. A PATCH without a
  // body names no content type either.
  httplib::Result r = [&] {
    if (method == "GET") return client.Get(path, headers);
    if (method == "DELETE") return client.Delete(path, headers);
    if (method == "POST") return client.Post(path, headers, body, "application/json");
    if (method == "PATCH") return client.Patch(path, headers, body, body.empty() ? "" : "application/json");
    if (method == "PUT") return client.Put(path, headers, body, "application/json");
    throw std::invalid_argument("method " + method);
  }();
  // Only a request that got no answer throws; a refusal such as 401 comes back as a Reply.
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  Reply reply{r->status, r->body, nullptr, r->headers};
  if (!r->body.empty()) {
    // Parsing with exceptions off gives a discarded value for text that is not JSON, such as the
    // CSV export; `json` then stays null and `body` has the text.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_discarded()) reply.json = std::move(j);
  }
  return reply;
}

}  // namespace lunaro::testing
