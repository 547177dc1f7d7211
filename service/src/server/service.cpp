/*
 * Starts and runs the companion service: it turns the options into a private data directory, a
 * migrated database, two TLS listeners and the routes behind them. The Service constructor does
 * the whole set-up in dependency order and keeps the parts in one Impl, so handlers on both
 * routers share the database, provider, throttle and sessions. Hooks on each router stamp headers,
 * write the log line and turn exceptions into answers. run() then serves until stop(), and the
 * destructor takes the server down before the parts its handlers use.
 */
#include "server/service.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "api/diary_api.h"
#include "api/records_api.h"
#include "api/trends_api.h"
#include "http/responses.h"
#include "http/server.h"
#include "identity/jwt.h"
#include "identity/login_throttle.h"
#include "identity/provider.h"
#include "identity/signing_keys.h"
#include "night/relink.h"
#include "pages/browser_login.h"
#include "pages/device_page.h"
#include "pages/static_files.h"
#include "server/authenticate.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "util/iso_time.h"
#include "util/periodic.h"

namespace lunaro::server {

namespace fs = std::filesystem;

std::optional<ListenAddress> parse_listen(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:8443" the bracket closes at index 4, so the host is the three characters from
    // index 1 and the port starts at index 6.
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the last group and the port
    // cannot be told apart; it is refused rather than split at a guess.
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // Five digits at most keep std::stoi below from overflowing; the later range check then turns
  // away 65536 to 99999.
  if (out.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  // std::stoi alone would accept a sign, leading blanks or trailing text such as "80x".
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  out.port = std::stoi(std::string(port));
  if (out.port > 65535) return std::nullopt;
  return out;
}

std::string origin_for(const ListenAddress& address) {
  const std::string& h = address.host;
  bool loopback = h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
  std::string host = loopback ? "localhost" : (h.find(':') != std::string::npos ? "[" + h + "]" : h);
  return "https://" + host + (address.port == 443 ? "" : ":" + std::to_string(address.port));
}

// The lock keeps lines from concurrent requests whole, and the flush gets each one out before the
// next is written.
void RequestLog::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  out_ << line << '\n';
  out_.flush();
}

namespace {

// Keeps request text on one log line of bounded length: 200 bytes at most, with control characters
// such as line breaks turned into '?'. Bytes from 0x80 up pass unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
  return out;
}

// An existing directory is no error for create_directories, so the mode is set again on every
// start, not only when the directory is made.
void prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) throw std::runtime_error("cannot create data directory " + dir.string());
  if (::chmod(dir.c_str(), 0700) != 0) throw std::runtime_error("cannot set mode 0700 on " + dir.string());
}

// Returns the port the server reports, which the origins are built from when port 0 was asked for.
// A failure is rethrown naming the address and the listener, for the person starting the service.
int listen(http::Server& server, const ListenAddress& at, const http::Router& router,
           boost::asio::ssl::context& tls, const char* what) {
  try {
    return server.listen(at.host, at.port, router, tls);
  } catch (const std::exception&) {
    throw std::runtime_error(std::string("cannot listen on ") + at.host + ":" + std::to_string(at.port) + " for the " +
                             what);
  }
}

// Headers every answer carries. Every answer goes over TLS, so every one names HSTS;
// nothing under /api may be kept by a cache.
void harden(const http::Request& req, http::Response& res, bool api_origin) {
  res.replace_header("X-Content-Type-Options", "nosniff");
  res.replace_header("Strict-Transport-Security", "max-age=31536000");
  // Matches "/api" and "/api/x" but not "/apix". The identity provider's router passes false and
  // gets no Cache-Control from here.
  if (api_origin && (req.path == "/api" || req.path.rfind("/api/", 0) == 0)) {
    res.replace_header("Cache-Control", "no-store");
  }
}

}  // namespace

// Without the variable or a readable file the password stays empty and nothing is thrown here.
PostgreSQL postgresql_server(const std::string& conninfo) {
  PostgreSQL server{conninfo, ""};
  if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY")) {
    std::ifstream in(fs::path(dir) / "database-password", std::ios::binary);
    if (in) {
      server.password.assign(std::istreambuf_iterator<char>(in), {});
      // Takes off "\n" and then "\r", so a file ending in either "\n" or "\r\n" gives the same
      // password; further line breaks before that are kept as part of it.
      if (!server.password.empty() && server.password.back() == '\n') server.password.pop_back();
      if (!server.password.empty() && server.password.back() == '\r') server.password.pop_back();
    }
  }
  return server;
}

// Migrates before handing the database out, so callers start on the current schema. data_dir is
// not used when a server is given.
std::unique_ptr<Database> open_database(const fs::path& data_dir, const std::optional<PostgreSQL>& server) {
  std::unique_ptr<Database> db;
  if (server) {
    db = std::make_unique<Database>(*server);
  } else {
    db = std::make_unique<Database>((data_dir / "lunaro.db").string());
    ::chmod((data_dir / "lunaro.db").c_str(), 0600);
  }
  night::migrate(*db);
  return db;
}

// Members are destroyed from the bottom up, so a new part belongs below whatever it refers to. The
// server stands above the throttle, provider and sessions and would outlive them, which is why
// ~Service resets it by hand. The clock and log are only referred to and must outlive the service.
struct Service::Impl {
  const Clock& clock;
  RequestLog& log;
  std::unique_ptr<Database> db;
  std::unique_ptr<identity::SigningKeys> keys_of_idp;
  std::unique_ptr<boost::asio::ssl::context> tls;
  http::Router api;
  http::Router idp;
  std::unique_ptr<http::Server> server;
  int api_port = 0;
  int idp_port = 0;
  std::string api_origin;
  std::string idp_origin;
  std::unique_ptr<identity::LoginThrottle> throttle;
  std::unique_ptr<identity::IdentityProvider> provider;
  std::unique_ptr<pages::BrowserSessions> sessions;
  Authenticate authenticate;
  std::shared_ptr<IdempotencyKeys> keys;
  std::unique_ptr<Periodic> purge;  // after what it uses, so it stops first

  Impl(const Clock& c, RequestLog& l) : clock(c), log(l) {}

  // The hooks capture this, so the Impl must stay at one address while its routers are in use. The
  // api_origin parameter is a flag and hides the string member of that name.
  void instrument(http::Router& router, bool api_origin) {
    router.set_finisher([this, api_origin](const http::Request& req, http::Response& res) {
      harden(req, res, api_origin);
      // The service's clock, which stamps the taps: a client corrects its own by it.
      res.replace_header("Date", format_http_date(clock.now()));
    });
    router.set_logger([this](const http::Request& req, const http::Response& res) {
      std::string line = format_iso_time(clock.now()) + " " + printable(req.method) + " " + printable(req.path) +
                         " " + std::to_string(res.status);
      if (req.path == "/application/o/token/" && req.has_param("grant_type")) {
        // The value comes from the client, so only the two known grant types are logged as sent;
        // anything else becomes "other".
        std::string grant = req.get_param_value("grant_type");
        bool known = grant == "refresh_token" || grant == identity::kDeviceGrantType;
        line += " grant_type=" + (known ? grant : std::string("other"));
      }
      log.write(line);
    });
    // Rethrows only to read the message. The detail goes to the log, while the client gets what
    // refusal_for_fault makes of the same exception.
    router.set_fault_handler([this](const http::Request& req, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log.write("error " + printable(req.method) + " " + printable(req.path) + ": " + printable(what));
      return http::refusal_for_fault(ep);
    });
  }
};

Service::Service(const ServeOptions& o, const Clock& clock, RequestLog& log)
    : impl_(std::make_unique<Impl>(clock, log)) {
  Impl& s = *impl_;
  if (o.client_id.empty()) throw std::runtime_error("--client-id must not be empty");
  prepare_data_dir(o.data_dir);
  s.db = open_database(o.data_dir, o.database);
  // The key file of a release that kept the key there becomes the first key in the database.
  identity::SigningKeys::ensure(*s.db, o.data_dir / "signing-key.pem", clock);
  s.keys_of_idp = std::make_unique<identity::SigningKeys>(*s.db);

  s.tls = http::tls_context_from_files(o.tls_cert.string(), o.tls_key.string(), "API");
  s.server = std::make_unique<http::Server>();
  // Both listeners bind before the origins are worked out, because port 0 becomes a real number
  // only here. The routers are still empty and are filled further down, before run().
  s.api_port = listen(*s.server, o.api_listen, s.api, *s.tls, "API");
  s.idp_port = listen(*s.server, o.idp_listen, s.idp, *s.tls, "identity provider");
  s.api_origin = !o.api_origin.empty() ? o.api_origin : origin_for({o.api_listen.host, s.api_port});
  s.idp_origin = !o.idp_origin.empty() ? o.idp_origin : origin_for({o.idp_listen.host, s.idp_port});

  s.throttle = std::make_unique<identity::LoginThrottle>(*s.db, clock);
  s.provider = std::make_unique<identity::IdentityProvider>(
      *s.db, *s.keys_of_idp, clock, identity::ProviderConfig{s.idp_origin, o.client_id, o.id_token_ttl});
  s.sessions = std::make_unique<pages::BrowserSessions>(*s.db, clock);
  s.authenticate = make_authenticate(*s.provider, *s.sessions, *s.db);
  s.keys = std::make_shared<IdempotencyKeys>(*s.db, clock);
  // Expired codes, tokens, sessions, idempotency keys and throttle counts go within a
  // minute, not at the next sign-in.
  s.purge = std::make_unique<Periodic>(std::chrono::minutes(1), [&s] {
    // s refers to the Impl on the heap, not to the constructor's frame, so the callback stays
    // valid after the constructor returns.
    s.provider->purge_expired();
    s.throttle->forget_stale();
    s.sessions->purge_expired();
    s.keys->forget_expired();
  });

  s.instrument(s.idp, false);
  s.provider->mount(s.idp);
  pages::mount_device_page(s.idp, *s.provider, *s.db, *s.throttle);

  s.instrument(s.api, true);
  // The three API mounts get the same cache and the same idempotency keys, not one each.
  auto history = std::make_shared<HistoryCache>();
  mount_trends_api(s.api, *s.db, s.authenticate, clock, history, s.keys);
  mount_records_api(s.api, *s.db, s.authenticate, clock, history, s.keys);
  mount_diary_api(s.api, *s.db, s.authenticate, history, s.keys);
  pages::mount_browser_login(s.api, *s.db, *s.sessions, *s.throttle);
  if (o.web_root) pages::mount_web_root(s.api, *o.web_root, {s.api_origin, s.idp_origin});
}

Service::~Service() {
  stop();
  impl_->server.reset();  // its workers may still hold requests that use the parts below
}

int Service::api_port() const { return impl_->api_port; }
int Service::idp_port() const { return impl_->idp_port; }
const std::string& Service::api_origin() const { return impl_->api_origin; }
const std::string& Service::idp_origin() const { return impl_->idp_origin; }

void Service::run() { impl_->server->run(); }

bool Service::ready() const { return impl_->server->running(); }

// The destructor calls this again after a caller's own stop(), so the server's stop() has to bear
// a second call.
void Service::stop() {
  if (impl_->server) impl_->server->stop();
}

}  // namespace lunaro::server
