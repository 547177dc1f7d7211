// Two services on one database, requests alternating between them: what one instance
// starts, counts, signs or keeps, the other sees at its next request.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "api/idempotency.h"
#include "http/refusal.h"
#include "identity/jwt.h"
#include "identity/provider.h"
#include "server/cli.h"
#include "support/service_harness.h"

namespace lunaro::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDeviceGrant[] = "urn:ietf:params:oauth:grant-type:device_code";

struct OAuthReply {
  int status;
  json body;
  std::string error() const { return body.value("error", ""); }
};

class TwoInstances : public ::testing::Test {
 protected:
  TwoInstances() : b(std::nullopt, a.data_dir, a.service->idp_origin()) {}
  void SetUp() override { a.add_user("alice", "correct horse", "Alice"); }

  // The instance of the i-th request.
  ServiceHarness& on(int i) { return i % 2 == 0 ? a : b; }
  void advance(std::chrono::milliseconds d) {
    a.clock.advance(d);
    b.clock.advance(d);
  }

  static OAuthReply post_form(ServiceHarness& at, const std::string& path, const httplib::Params& params) {
    auto r = at.idp()->Post(path, params);
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  static json start(ServiceHarness& at) {
    return post_form(at, "/application/o/device/",
                     {{"client_id", ServiceHarness::kClientId}, {"scope", "openid offline_access"}})
        .body;
  }
  static OAuthReply poll(ServiceHarness& at, const std::string& device_code) {
    return post_form(at, "/application/o/token/",
                     {{"grant_type", kDeviceGrant}, {"client_id", ServiceHarness::kClientId},
                      {"device_code", device_code}});
  }
  static OAuthReply refresh(ServiceHarness& at, const std::string& token) {
    return post_form(at, "/application/o/token/",
                     {{"grant_type", "refresh_token"}, {"client_id", ServiceHarness::kClientId},
                      {"refresh_token", token}});
  }
  static int approve(ServiceHarness& at, const std::string& user_code) {
    auto client = at.idp();
    auto form = client->Get(("/device?code=" + user_code).c_str());
    if (!form || form->status != 200) return -1;
    httplib::Params params{{"_csrf", form_token(form->body)}, {"user_code", user_code}, {"username", "alice"},
                           {"password", "correct horse"},     {"action", "approve"}};
    auto r = client->Post("/device", {{"Cookie", "lunaro_device_form=" + set_cookie_value(form, "lunaro_device_form")}},
                          params);
    return r ? r->status : -1;
  }
  // Signs in on `first`, approved and polled on the other; answers the token answer.
  json signed_in(ServiceHarness& first, ServiceHarness& second) {
    json device = start(first);
    EXPECT_EQ(approve(second, device["user_code"]), 200);
    OAuthReply r = poll(second, device["device_code"]);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  static int me(ServiceHarness& at, const std::string& token) {
    auto r = at.api()->Get("/api/me", bearer(token));
    return r ? r->status : -1;
  }
  static json jwks(ServiceHarness& at) {
    auto r = at.idp()->Get("/application/o/lunaro-cli/jwks/");
    return r && r->status == 200 ? json::parse(r->body) : json();
  }

  ServiceHarness a;
  ServiceHarness b;
};

TEST_F(TwoInstances, DeviceFlowAndRefreshGoFromOneToTheOther) {
  json device = start(a);
  OAuthReply pending = poll(b, device["device_code"]);
  EXPECT_EQ(pending.error(), "authorization_pending");
  advance(1s);
  EXPECT_EQ(poll(a, device["device_code"]).error(), "slow_down") << "the poll interval is kept across instances";
  EXPECT_EQ(approve(a, device["user_code"]), 200);
  advance(5s);
  OAuthReply tokens = poll(b, device["device_code"]);
  ASSERT_EQ(tokens.status, 200) << tokens.body.dump();
  EXPECT_EQ(poll(a, device["device_code"]).error(), "invalid_grant") << "a code is used once, wherever";

  std::string first_refresh = tokens.body["refresh_token"];
  EXPECT_EQ(me(a, tokens.body["access_token"]), 200);
  EXPECT_EQ(me(b, tokens.body["access_token"]), 200);
  OAuthReply renewed = refresh(a, first_refresh);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(me(b, renewed.body["id_token"]), 200);
  // The used token coming back through the other instance ends the whole family there too.
  EXPECT_EQ(refresh(b, first_refresh).error(), "invalid_grant");
  EXPECT_EQ(refresh(a, renewed.body["refresh_token"]).error(), "invalid_grant");

  // One address's device requests count together: 20 per window over both.
  int started = 1;
  for (int i = 0; i < 24; ++i) started += post_form(on(i), "/application/o/device/",
                                                     {{"client_id", ServiceHarness::kClientId}})
                                              .status == 200;
  EXPECT_EQ(started, identity::kDeviceRequestsPerAddress);
  EXPECT_EQ(post_form(b, "/application/o/device/", {{"client_id", ServiceHarness::kClientId}}).error(),
            "slow_down");
}

// Each guess is counted in the database before its password is checked, so guesses sent
// together to both instances cannot get more checks than one instance would give.
TEST_F(TwoInstances, SimultaneousGuessesOnBothCheckNoMoreThanTheLockAllows) {
  constexpr int kGuesses = 16;
  auto statuses = simultaneous_wrong_passwords(kGuesses, [&](int i) -> ServiceHarness& { return on(i); }, "alice");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 5);
  for (ServiceHarness* at : {&a, &b}) {
    auto page = at->api()->Get("/auth/login");
    auto r = at->api()->Post(
        "/auth/login", {{"Cookie", "lunaro_login_form=" + set_cookie_value(page, "lunaro_login_form")}},
        httplib::Params{{"_csrf", form_token(page->body)}, {"username", "alice"}, {"password", "correct horse"}});
    EXPECT_EQ(r->status, 429) << "locked on both";
  }
}

TEST_F(TwoInstances, AListKeptByOneIsRenewedByAWriteThroughTheOther) {
  std::string token = signed_in(a, b)["access_token"];
  auto list = [&](ServiceHarness& at, const std::string& etag) {
    httplib::Headers h = bearer(token);
    if (!etag.empty()) h.emplace("If-None-Match", etag);
    return at.api()->Get("/api/sleep", h);
  };
  auto create = [&](ServiceHarness& at, const char* medication_at) {
    auto r = at.api()->Post("/api/sleep", bearer(token), json{{"medication_at", medication_at}}.dump(),
                            "application/json");
    EXPECT_EQ(r->status, 201);
    return json::parse(r->body)["id"].get<int64_t>();
  };

  int64_t first = create(a, "2025-03-06T22:00:00Z");
  auto kept = list(b, "");
  ASSERT_EQ(kept->status, 200);
  std::string etag = kept->get_header_value("ETag");
  EXPECT_EQ(json::parse(kept->body).size(), 1u);
  EXPECT_EQ(list(a, etag)->status, 304) << "both instances name the same history alike";
  EXPECT_EQ(list(b, etag)->status, 304);

  create(a, "2025-03-07T22:00:00Z");
  auto after_create = list(b, etag);
  ASSERT_EQ(after_create->status, 200) << "b's kept list is not answered after a write through a";
  EXPECT_EQ(json::parse(after_create->body).size(), 2u);
  etag = after_create->get_header_value("ETag");

  auto removed = b.api()->Delete(("/api/sleep/" + std::to_string(first)).c_str(), bearer(token));
  EXPECT_EQ(removed->status, 204);
  auto after_delete = list(a, etag);
  ASSERT_EQ(after_delete->status, 200);
  EXPECT_EQ(json::parse(after_delete->body).size(), 1u);
  auto again = list(a, "");
  EXPECT_EQ(again->body, after_delete->body);
}

TEST_F(TwoInstances, BothPublishTheSameKeysAndARotationReachesBoth) {
  json before = jwks(a);
  ASSERT_EQ(before["keys"].size(), 1u);
  EXPECT_EQ(jwks(b), before);
  std::string old_token = signed_in(a, b)["id_token"];

  std::ostringstream out, err;
  std::istringstream in;
  std::vector<std::string> rotate = {"key", "rotate", "--data", a.data_dir.string()};
  if (auto pg = test_postgresql(a.data_dir)) rotate.push_back("--database=" + pg->conninfo);
  ASSERT_EQ(server::run_cli(rotate, {in, out, err, false}), 0) << err.str();
  std::string new_kid = out.str().substr(out.str().rfind(' ') + 1);
  new_kid.pop_back();  // the line's end
  json after = jwks(b);
  ASSERT_EQ(after["keys"].size(), 2u) << "the old key stays published for the tokens it signed";
  EXPECT_EQ(jwks(a), after);
  EXPECT_EQ(after["keys"][1]["kid"], new_kid);
  EXPECT_EQ(out.str().find("PRIVATE"), std::string::npos);

  json fresh = signed_in(b, a);
  EXPECT_EQ(identity::jwt_key_id(fresh["id_token"].get<std::string>()), new_kid) << "b signs with the new key";
  EXPECT_EQ(identity::jwt_key_id(refresh(a, fresh["refresh_token"]).body["id_token"].get<std::string>()), new_kid);
  EXPECT_EQ(me(a, old_token), 200);
  EXPECT_EQ(me(b, old_token), 200);

  // A key taken out of the database stops its tokens on every instance at once, even
  // where the token was checked before.
  {
    Database db = test_database(a.data_dir);
    WriteTransaction tx(db);
    Statement(tx, "DELETE FROM signing_keys WHERE kid <> ?").bind(1, new_kid).run();
    tx.commit();
  }
  EXPECT_EQ(me(a, old_token), 401);
  EXPECT_EQ(me(b, old_token), 401);
  EXPECT_EQ(me(b, fresh["id_token"]), 200);
}

// A request running under a key on one instance: a copy sent to the other is 409 (another
// request under the key 422) until the first lets go, or until its mark has expired
// because its instance stopped.
TEST_F(TwoInstances, ARepeatOnTheOtherInstanceWhileTheFirstRunsIsRefused) {
  Database db_a = test_database(a.data_dir);
  Database db_b = test_database(a.data_dir);
  IdempotencyKeys keys_a(db_a, a.clock), keys_b(db_b, b.clock);
  const int64_t alice = user_id(db_a, "alice");
  auto request = [](const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/sleep";
    r.body = body;
    r.headers.emplace("Idempotency-Key", "\"tap-1\"");
    return r;
  };
  // The status a claim refuses with; 0 when it holds the key (and lets go at once).
  auto refused = [&](IdempotencyKeys& keys, const http::Request& r) {
    http::Response res;
    try {
      auto claim = keys.claim(alice, r, res);
    } catch (const http::Refusal& f) {
      return f.status;
    }
    return 0;
  };
  http::Request first = request(R"({"medication_at": "2025-03-07T22:00:00Z"})");
  http::Request other = request(R"({"medication_at": "2025-03-07T23:00:00Z"})");
  {
    http::Response res_a;
    auto running = keys_a.claim(alice, first, res_a);
    ASSERT_FALSE(running.answered());
    EXPECT_EQ(refused(keys_b, first), 409);
    EXPECT_EQ(refused(keys_b, other), 422);
  }
  http::Response free;
  {
    auto claim = keys_b.claim(alice, first, free);
    EXPECT_FALSE(claim.answered()) << "let go when the first ended";
  }

  // An instance that stopped mid-request leaves its mark; it blocks the key only so long.
  http::Response res_a;
  std::optional<IdempotencyKeys::Claim> stranded;
  stranded.emplace(keys_a.claim(alice, first, res_a));
  EXPECT_EQ(refused(keys_b, first), 409);
  advance(IdempotencyKeys::kMarkLifetime);
  http::Response taken;
  auto claim = keys_b.claim(alice, first, taken);
  EXPECT_FALSE(claim.answered());
  // The first one, if it does come back, keeps no answer and undoes its effect.
  res_a.status = 201;
  WriteTransaction tx(db_a);
  EXPECT_THROW(keys_a.commit(tx, alice, first, res_a), StorageError);
}

}  // namespace
}  // namespace lunaro::testing
