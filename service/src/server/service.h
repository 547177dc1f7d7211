#pragma once
// The running companion service: the records API and browser mode on one TLS
// listener, the identity provider on another, sharing one database.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "storage/database.h"
#include "util/clock.h"

namespace lunaro::server {

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "HOST:PORT" or "[V6]:PORT"; port 0 picks a free one.
std::optional<ListenAddress> parse_listen(std::string_view text);
// https://HOST:PORT, with "localhost" standing for any loopback address.
std::string origin_for(const ListenAddress& address);

// One line per request: time, method, path, status (and the grant type on the
// token endpoint). Never queries, headers or bodies: they carry codes and tokens.
class RequestLog {
 public:
  explicit RequestLog(std::ostream& out) : out_(out) {}
  void write(const std::string& line);

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

struct ServeOptions {
  std::filesystem::path data_dir;
  // The records on a PostgreSQL server instead of SQLite in data_dir.
  std::optional<PostgreSQL> database;
  ListenAddress api_listen;
  ListenAddress idp_listen;
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  std::string client_id;
  std::optional<std::filesystem::path> web_root;
  std::chrono::seconds id_token_ttl{3600};
  std::string api_origin;  // empty: follows api_listen
  std::string idp_origin;  // empty: follows idp_listen
};

// The server `--database` names, with the password in the systemd credential
// $CREDENTIALS_DIRECTORY/database-password when there is one (one trailing line break
// dropped), so that it is on no command line.
PostgreSQL postgresql_server(const std::string& conninfo);

// The service's database, its schema brought up to date: the PostgreSQL server when one
// is given, else the SQLite file in data_dir (mode 0600).
std::unique_ptr<Database> open_database(const std::filesystem::path& data_dir,
                                        const std::optional<PostgreSQL>& server);

class Service {
 public:
  // Opens the data directory (mode 0700) and the database (mode 0600), which holds
  // the signing keys (the first made on first start), and binds both listeners. Several
  // services may serve one database at once. Throws
  // std::runtime_error with a message meant for the person starting it.
  Service(const ServeOptions& options, const Clock& clock, RequestLog& log);
  ~Service();

  int api_port() const;
  int idp_port() const;
  const std::string& api_origin() const;
  const std::string& idp_origin() const;

  // Serves until stop(); safe to call stop() from another thread once ready().
  void run();
  void stop();
  // True once both listeners accept connections.
  bool ready() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lunaro::server
