#pragma once
// The whole companion service in-process: both TLS listeners on free loopback
// ports with the local certificate (scripts/local-tls), a settable clock, and
// clients that verify the server against the local CA.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/users.h"
#include "night/relink.h"
#include "server/service.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/api_server.h"
#include "util/iso_time.h"

namespace lunaro::testing {

inline std::filesystem::path local_tls_dir() {
  std::filesystem::path dir = std::filesystem::path(LUNARO_SOURCE_DIR) / ".local" / "tls";
  if (!std::filesystem::exists(dir / "localhost.pem")) {
    std::string script = std::string(LUNARO_SOURCE_DIR) + "/scripts/local-tls";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("scripts/local-tls failed");
  }
  return dir;
}

// Value of cookie `name` among a response's Set-Cookie headers, with its attributes.
inline std::string set_cookie_line(const httplib::Result& r, const std::string& name) {
  for (std::size_t i = 0, n = r->get_header_value_count("Set-Cookie"); i < n; ++i) {
    std::string line = r->get_header_value("Set-Cookie", i);
    if (line.rfind(name + "=", 0) == 0) return line;
  }
  return {};
}
inline std::string set_cookie_value(const httplib::Result& r, const std::string& name) {
  std::string line = set_cookie_line(r, name);
  if (line.empty()) return {};
  return line.substr(name.size() + 1, line.find(';') - name.size() - 1);
}

// The value of the hidden form field `_csrf` in a page.
inline std::string form_token(const std::string& html) {
  std::string marker = "name=\"_csrf\" value=\"";
  auto at = html.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return html.substr(at, html.find('"', at) - at);
}

class ServiceHarness {
 public:
  static constexpr char kClientId[] = "LunaroTestClient000000000000000000000000";

  // `data` and `idp_origin`: another harness's, for a second instance on its database
  // under the same name, as behind one load balancer.
  explicit ServiceHarness(std::optional<std::filesystem::path> web_root = std::nullopt,
                          std::optional<std::filesystem::path> data = std::nullopt, std::string idp_origin = "")
      : data_dir(data.value_or(dir.path / "data")),
        clock(parse_iso_time("2025-03-08T15:00:00.000Z").value()),
        log(log_text) {
    std::signal(SIGPIPE, SIG_IGN);
    auto tls = local_tls_dir();
    ca = (tls / "ca.pem").string();
    server::ServeOptions o;
    o.data_dir = data_dir;
    o.database = test_postgresql(data_dir);
    o.api_listen = {"127.0.0.1", 0};
    o.idp_listen = {"127.0.0.1", 0};
    o.tls_cert = tls / "localhost.pem";
    o.tls_key = tls / "localhost-key.pem";
    o.client_id = kClientId;
    o.web_root = std::move(web_root);
    o.idp_origin = std::move(idp_origin);
    service = std::make_unique<server::Service>(o, clock, log);
    thread = std::thread([this] { service->run(); });
    while (!service->ready()) std::this_thread::yield();
  }
  ~ServiceHarness() { stop(); }

  // After this every request's log line has been written.
  void stop() {
    if (!thread.joinable()) return;
    service->stop();
    thread.join();
  }

  // Adds a user through the same path as `user add`.
  void add_user(const std::string& name, const std::string& password, const std::string& display = "") {
    Database db = test_database(data_dir);
    night::migrate(db);
    ASSERT_EQ(identity::add_user(db, name, display, password, clock), identity::AddUserResult::kAdded);
  }

  std::unique_ptr<httplib::SSLClient> api() { return client(service->api_port()); }
  std::unique_ptr<httplib::SSLClient> idp() { return client(service->idp_port()); }
  std::string issuer() const { return service->idp_origin() + "/application/o/lunaro-cli/"; }

  TempDir dir;
  std::filesystem::path data_dir;
  TestClock clock;
  std::ostringstream log_text;
  server::RequestLog log;
  std::string ca;
  std::unique_ptr<server::Service> service;
  std::thread thread;

 private:
  std::unique_ptr<httplib::SSLClient> client(int port) {
    auto c = std::make_unique<httplib::SSLClient>("localhost", port);
    c->set_ca_cert_path(ca.c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }
};

// `guesses` wrong passwords for `username` sent at once, the i-th through on(i), each on a
// login form of its own fetched first. The status of each answer (-1: none).
inline std::vector<int> simultaneous_wrong_passwords(int guesses, const std::function<ServiceHarness&(int)>& on,
                                                     const std::string& username) {
  std::vector<std::pair<std::string, std::string>> forms;  // form cookie, form token
  for (int i = 0; i < guesses; ++i) {
    auto page = on(i).api()->Get("/auth/login");
    EXPECT_EQ(page ? page->status : -1, 200);
    if (!page) return {};
    forms.emplace_back(set_cookie_value(page, "lunaro_login_form"), form_token(page->body));
  }
  std::atomic<int> ready{0};
  std::vector<int> statuses(guesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < guesses; ++i) {
    threads.emplace_back([&, i] {
      auto client = on(i).api();
      ready.fetch_add(1);
      while (ready.load() < guesses) std::this_thread::yield();
      auto r = client->Post("/auth/login", {{"Cookie", "lunaro_login_form=" + forms[i].first}},
                            httplib::Params{{"_csrf", forms[i].second}, {"username", username}, {"password", "guess"}});
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

}  // namespace lunaro::testing
