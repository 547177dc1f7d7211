#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/idempotency.h"
#include "http/server.h"
#include "identity/principal.h"
#include "storage/database.h"
#include "support/test_tls.h"
#include "util/clock.h"

namespace lunaro::testing {

// A fresh data directory removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

// When the tests run on PostgreSQL (LUNARO_TEST_POSTGRESQL: a key=value connection
// string whose role may create databases), a database of the test data folder's own: made
// on first use and found again from the folder, as a restarted service would, and dropped
// when the test process ends. Nothing without it.
std::optional<PostgreSQL> test_postgresql(const std::filesystem::path& data_dir);
// The database of a test's data folder: that one, or SQLite's file in the folder.
// Not migrated.
Database test_database(const std::filesystem::path& data_dir);

// Creates a user row directly; answers its id.
int64_t add_user(Database& db, const std::string& username, const std::string& display_name);
// The id of a user already there.
int64_t user_id(Database& db, const std::string& username);

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json;  // null when the body is empty or not JSON
  httplib::Headers headers;
};

// The records API on a real TLS server on a loopback port, over a fresh database, with
// a settable clock. Requests name their user in the X-Test-User header: a stand-in for
// the real sign-in that lives only in the tests. Given a `data` folder that another
// ApiServer used, it starts over that database, as a restarted service would.
class ApiServer {
 public:
  explicit ApiServer(TimePoint start, http::Limits limits = {},
                     std::optional<std::filesystem::path> data = std::nullopt);
  ~ApiServer();

  // A request with a JSON body; null sends no body. user "" sends no credentials.
  Reply call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
             const std::string& user = "alice", const httplib::Headers& headers = {}) {
    return raw(method, path, body.is_null() ? "" : body.dump(), user, headers);
  }
  Reply raw(const std::string& method, const std::string& path, const std::string& body,
            const std::string& user = "alice", const httplib::Headers& headers = {});

  // Adds a user the X-Test-User header can name. REQUIRES: before any request names it.
  void add_user(const std::string& name);

  // Sends bytes exactly as given over a new TLS connection and answers everything read
  // until the server closes it: for requests a regular client would not send.
  std::string exchange(const std::string& request) const;

  // A new connection of its own, for a test that sends from several threads.
  std::unique_ptr<httplib::SSLClient> new_client() const;
  int port() const { return port_; }
  const TestCertificate& certificate() const { return cert_; }

  TempDir dir;
  std::filesystem::path data;  // the database's folder: dir's unless another was given
  Database db;
  TestClock clock;
  std::map<std::string, Principal> users;
  std::shared_ptr<IdempotencyKeys> keys;

 private:
  TestCertificate cert_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  Authenticate authenticate_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::SSLClient> client_;  // one kept-alive connection
};

// A time text as milliseconds, for building expectations.
TimePoint at(const std::string& iso);

}  // namespace lunaro::testing
