// The identity provider over real TLS: device authorization, the verification
// page, the device and refresh grants, and the API's checks of the tokens.

#include <gtest/gtest.h>

#include <regex>

#include "identity/crypto.h"
#include "identity/jwt.h"
#include "support/service_harness.h"

namespace lunaro::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the identity provider and the API in one harness and drives both through HTTP clients,
// moving the harness clock by hand instead of waiting. The fixture's helpers chain into a sign-in:
// one call yields a device code and a user code, the page decides on the user code, a poll trades
// the device code for tokens, and the API is then asked to accept them. Each test gets a fresh
// fixture, while the rows inside one test share its service, clock and log. Tests that read the
// log stop the service first.
constexpr char kFormType[] = "application/x-www-form-urlencoded";

// Cuts out the middle of the three parts and decodes it without checking the signature, so it is
// only good for reading claims. In "aa.bbb.c" the dots are at 2 and 6, and substr(3, 3) gives
// "bbb".
json payload_of(const std::string& jwt) {
  auto first = jwt.find('.');
  auto second = jwt.find('.', first + 1);
  return json::parse(identity::base64url_decode(jwt.substr(first + 1, second - first - 1)).value());
}

struct OAuthReply {
  int status;
  json body;
  // An object without an error member gives "", which is how the tables below spell success. On a
  // body that is not an object value() throws, so the test fails there.
  std::string error() const { return body.value("error", ""); }
};

class IdentityProviderTest : public ::testing::Test {
 protected:
  // The account that every sign-in here uses; verify() has the same user name built in.
  void SetUp() override { idp.add_user("alice", "correct horse", "Alice"); }

  // Reports a failed request and returns status 0, so the caller's own check fails too. It uses
  // EXPECT because ASSERT cannot stand in a function that returns a value. The Cache-Control check
  // runs for refusals as well as for tokens.
  OAuthReply post_form(const std::string& path, const httplib::Params& params) {
    auto r = idp.idp()->Post(path, params);
    EXPECT_TRUE(r) << "request failed";
    if (!r) return {0, json()};
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
    // throwing here.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // Only the body comes back, so a refused client shows as an error member and not as a status.
  json start(const std::string& client = ServiceHarness::kClientId) {
    return post_form("/application/o/device/",
                     {{"client_id", client}, {"scope", "openid profile email offline_access"}}).body;
  }
  // A poll is also an event for the service: a second one inside the interval is answered
  // slow_down. A test that polls one code twice has to advance the clock in between.
  OAuthReply poll(const std::string& device_code, const std::string& client = ServiceHarness::kClientId) {
    return post_form("/application/o/token/", {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                               {"client_id", client},
                                               {"device_code", device_code}});
  }
  // A success spends the token passed in and returns its replacement. Presenting the spent one
  // again ends the whole family.
  OAuthReply refresh(const std::string& token, const std::string& client = ServiceHarness::kClientId) {
    return post_form("/application/o/token/",
                     {{"grant_type", "refresh_token"}, {"client_id", client}, {"refresh_token", token}});
  }

  // Signs in on the verification page as a person would and presses a button.
  httplib::Result verify(const std::string& user_code, const std::string& password, const std::string& action) {
    auto client = idp.idp();
    // The page is loaded first because the POST needs both the cookie and the hidden field that
    // come with it.
    auto form = client->Get(("/device?code=" + user_code).c_str());
    EXPECT_EQ(form->status, 200);
    // The client keeps no cookies between requests, so the one set by the GET is carried into the
    // POST by hand.
    std::string cookie = set_cookie_value(form, "lunaro_device_form");
    // One form carries the credentials, the code and the decision, so a single POST both signs in
    // and approves or denies.
    httplib::Params params{{"_csrf", form_token(form->body)},
                           {"user_code", user_code},
                           {"username", "alice"},
                           {"password", password},
                           {"action", action}};
    return client->Post("/device", {{"Cookie", "lunaro_device_form=" + cookie}}, params);
  }

  // Approves before the first poll, so no interval is running and the clock need not move. Each
  // call is a new sign-in and starts a refresh family of its own.
  json approved_tokens() {
    json device = start();
    EXPECT_EQ(verify(device["user_code"], "correct horse", "approve")->status, 200);
    OAuthReply r = poll(device["device_code"]);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  // A request that got no answer gives 0, which matches none of the statuses the tests expect.
  int api_me(const std::string& token) {
    auto r = idp.api()->Get("/api/me", {{"Authorization", "Bearer " + token}});
    return r ? r->status : 0;
  }

  ServiceHarness idp;
};

// Discovery and the key set sit under the application's own path. The device, token and revocation
// paths name no application; there the client is told by client_id in the form.
TEST_F(IdentityProviderTest, DiscoveryNamesTheApplicationLayout) {
  auto r = idp.idp()->Get("/application/o/lunaro-cli/.well-known/openid-configuration");
  ASSERT_EQ(r->status, 200);
  json doc = json::parse(r->body);
  std::string origin = idp.service->idp_origin();
  EXPECT_EQ(doc["issuer"], idp.issuer());
  EXPECT_EQ(doc["device_authorization_endpoint"], origin + "/application/o/device/");
  EXPECT_EQ(doc["token_endpoint"], origin + "/application/o/token/");
  EXPECT_EQ(doc["revocation_endpoint"], origin + "/application/o/revoke/");
  // "none" means that a client proves itself with no secret, which is why the helpers send a bare
  // client_id.
  EXPECT_EQ(doc["revocation_endpoint_auth_methods_supported"], json::array({"none"}));
  auto jwks = idp.idp()->Get("/application/o/lunaro-cli/jwks/");
  ASSERT_EQ(jwks->status, 200);
  EXPECT_EQ(json::parse(jwks->body)["keys"][0]["alg"], "ES256");
  // Each origin serves only its own part.
  EXPECT_EQ(idp.api()->Get("/application/o/lunaro-cli/.well-known/openid-configuration")->status, 404);
  EXPECT_EQ(idp.idp()->Get("/api/me")->status, 404);
}

// Only the API port collides: the other listener asks for port 0, which lets the system choose,
// and the data directory is its own. The constructor itself must throw, since a bind that quietly
// shared the port would leave two services answering on it.
TEST_F(IdentityProviderTest, ASecondServiceCannotTakeTheSamePorts) {
  auto tls = local_tls_dir();
  TempDir other;
  server::ServeOptions o;
  o.data_dir = other.path / "data";
  o.api_listen = {"127.0.0.1", idp.service->api_port()};
  o.idp_listen = {"127.0.0.1", 0};
  o.tls_cert = tls / "localhost.pem";
  o.tls_key = tls / "localhost-key.pem";
  o.client_id = ServiceHarness::kClientId;
  EXPECT_THROW(server::Service(o, idp.clock, idp.log), std::runtime_error);
}

TEST_F(IdentityProviderTest, DeviceAuthorizationAnswer) {
  json d = start();
  std::string code = d["user_code"];
  // Twenty letters in eight places give 20^8, or 25.6 billion, possible codes.
  EXPECT_TRUE(std::regex_match(code, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}"))) << code;
  EXPECT_GE(d["device_code"].get<std::string>().size(), 43u);
  EXPECT_EQ(d["verification_uri"], idp.service->idp_origin() + "/device");
  EXPECT_EQ(d["verification_uri_complete"], idp.service->idp_origin() + "/device?code=" + code);
  // Interval and lifetime are in seconds. The waits of 2, 5, 600 and 601 seconds in the next test
  // are chosen around these two values.
  EXPECT_EQ(d["interval"], 5);
  EXPECT_EQ(d["expires_in"], 600);
  EXPECT_NE(start()["user_code"], code);
}

// Each row: what happens before the poll, then what the poll must answer.
TEST_F(IdentityProviderTest, DeviceGrantStates) {
  enum Step { kPoll, kWait, kApprove, kDeny };
  struct Row {
    const char* name;
    // The duration counts only for kWait; the other steps carry 0ms and ignore it.
    std::vector<std::pair<Step, std::chrono::milliseconds>> before;
    int status;
    const char* error;  // "" for tokens
  };
  // Both limits are tested on the exact second: a poll 5 seconds after the last is no longer
  // early, and a code 600 seconds old has already expired. In the "works once" row the wait rules
  // out the interval as the reason for the refusal.
  const Row rows[] = {
      {"first poll is pending", {}, 400, "authorization_pending"},
      {"poll inside the interval slows down", {{kPoll, 0ms}, {kWait, 2s}}, 400, "slow_down"},
      {"poll after the interval is pending", {{kPoll, 0ms}, {kWait, 5s}}, 400, "authorization_pending"},
      {"approved gives tokens", {{kPoll, 0ms}, {kWait, 5s}, {kApprove, 0ms}}, 200, ""},
      {"approved code works once", {{kApprove, 0ms}, {kPoll, 0ms}, {kWait, 5s}}, 400, "invalid_grant"},
      {"denied", {{kDeny, 0ms}}, 400, "access_denied"},
      {"expired while pending", {{kWait, 600s}}, 400, "expired_token"},
      {"approval after expiry is refused", {{kWait, 601s}, {kApprove, 0ms}}, 400, "expired_token"},
  };
  // Each row starts its own device code, so time spent in one row does not age the next. The clock
  // is never set back and moves 1218 seconds over the whole table.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json d = start();
    for (auto [step, amount] : row.before) {
      // The answer is dropped on purpose. In the "works once" row this is the poll that takes the
      // tokens.
      if (step == kPoll) poll(d["device_code"]);
      if (step == kWait) idp.clock.advance(amount);
      if (step == kApprove || step == kDeny) verify(d["user_code"], "correct horse", step == kApprove ? "approve" : "deny");
    }
    OAuthReply r = poll(d["device_code"]);
    EXPECT_EQ(r.status, row.status) << r.body.dump();
    EXPECT_EQ(r.error(), row.error);
    if (row.status == 200) {
      EXPECT_EQ(r.body["token_type"], "Bearer");
      EXPECT_EQ(r.body["expires_in"], 3600);
      EXPECT_FALSE(r.body["refresh_token"].get<std::string>().empty());
      EXPECT_EQ(api_me(r.body["id_token"]), 200);
    }
  }
}

TEST_F(IdentityProviderTest, WrongOrMissingClientAndUnknownCodes) {
  json d = start();
  EXPECT_EQ(start("SomeoneElse")["error"], "invalid_client");
  // The code is genuine and still pending, so invalid_client instead of authorization_pending
  // shows that the client is judged before the state of the code.
  OAuthReply wrong = poll(d["device_code"], "SomeoneElse");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "invalid_client");
  EXPECT_EQ(poll("not-a-code").error(), "invalid_grant");
  EXPECT_EQ(refresh("not-a-token").error(), "invalid_grant");
  EXPECT_EQ(post_form("/application/o/token/", {{"grant_type", "password"}, {"client_id", ServiceHarness::kClientId}})
                .error(),
            "unsupported_grant_type");
}

TEST_F(IdentityProviderTest, RefreshRotatesAndReuseRevokesTheFamily) {
  json first = approved_tokens();
  std::string r1 = first["refresh_token"];

  OAuthReply second = refresh(r1);
  ASSERT_EQ(second.status, 200) << second.body.dump();
  std::string r2 = second.body["refresh_token"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(api_me(second.body["id_token"]), 200);
  // Must come before r2 is used: the next refresh succeeds only if a refusal for the wrong client
  // leaves the token unspent.
  EXPECT_EQ(refresh(r2, "SomeoneElse").error(), "invalid_client");

  OAuthReply third = refresh(r2);
  ASSERT_EQ(third.status, 200);
  std::string r3 = third.body["refresh_token"];

  // r1 comes back: a copy exists somewhere, so the newest token dies with it.
  EXPECT_EQ(refresh(r1).error(), "invalid_grant");
  // r3 was never presented before, so nothing but the return of r1 can have ended it.
  EXPECT_EQ(refresh(r3).error(), "invalid_grant");

  // Another sign-in starts a new family that the revocation did not touch.
  json other = approved_tokens();
  EXPECT_EQ(refresh(other["refresh_token"]).status, 200);

  // Stopped before the log is copied, so that no request is still writing to the stream.
  idp.stop();
  std::string log = idp.log_text.str();
  // The log line names the path, the status and the grant type, while the token values must be
  // absent from it.
  EXPECT_NE(log.find("POST /application/o/token/ 200 grant_type=refresh_token"), std::string::npos) << log;
  EXPECT_EQ(log.find(r1), std::string::npos);
  EXPECT_EQ(log.find(first["id_token"].get<std::string>()), std::string::npos);
}

TEST_F(IdentityProviderTest, RevocationEndsTheRefreshFamily) {
  // Three families: the first is rotated once, so a1 is spent and a2 is current; the second holds
  // b1 unused; the third is the control that must survive the table.
  json a = approved_tokens();
  std::string a1 = a["refresh_token"];
  OAuthReply rotated = refresh(a1);
  ASSERT_EQ(rotated.status, 200);
  std::string a2 = rotated.body["refresh_token"];
  std::string b1 = approved_tokens()["refresh_token"];
  json kept = approved_tokens();
  std::string c1 = kept["refresh_token"];

  struct Case {
    const char* what;
    std::string token, client, hint;
    int status;
    std::string error;
  };
  const std::string client = ServiceHarness::kClientId;
  // An unknown token is answered 200 like a real one, so the status does not tell whether anything
  // was revoked. The refreshes after the table do. Order matters for b1, whose second row repeats
  // the first.
  const Case cases[] = {
      {"a rotated-out refresh token", a1, client, "refresh_token", 200, ""},
      {"the current refresh token", b1, client, "", 200, ""},
      {"the same token again", b1, client, "refresh_token", 200, ""},
      {"an unknown token", "not-a-token", client, "", 200, ""},
      {"an access token", kept["access_token"], client, "access_token", 200, ""},
      {"another client", c1, "SomeoneElse", "", 401, "invalid_client"},
      {"no client", c1, "", "", 401, "invalid_client"},
      {"no token", "", client, "", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Params params{{"token", c.token}};
    // An empty client or hint leaves the parameter out altogether, whereas an empty token is still
    // sent as an empty value.
    if (!c.client.empty()) params.emplace("client_id", c.client);
    if (!c.hint.empty()) params.emplace("token_type_hint", c.hint);
    OAuthReply r = post_form("/application/o/revoke/", params);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.error(), c.error);
  }

  // Revoking any token of a family ends the tokens issued after it too.
  EXPECT_EQ(refresh(a2).error(), "invalid_grant");
  EXPECT_EQ(refresh(b1).error(), "invalid_grant");
  // Refused revocations and JWTs change nothing.
  EXPECT_EQ(api_me(kept["access_token"]), 200);
  // c1 met two refusals in the table, and the access token issued with it was sent for revocation,
  // yet the family goes on.
  EXPECT_EQ(refresh(c1).status, 200);
}

TEST_F(IdentityProviderTest, RefreshTokensAreStoredHashed) {
  // The only sign-in of this fixture, so the row read below belongs to r1.
  std::string r1 = approved_tokens()["refresh_token"];
  Database db = test_database(idp.dir.path / "data");
  WriteTransaction tx(db);
  Statement q(tx, "SELECT token_hash FROM refresh_tokens");
  ASSERT_TRUE(q.step());
  EXPECT_NE(q.text(0), r1);
  EXPECT_EQ(q.text(0).size(), 64u);
}

TEST_F(IdentityProviderTest, ApiChecksEveryPartOfTheToken) {
  std::string good = approved_tokens()["id_token"];
  // Signing with the service's own key lets a row get past the signature check, so that a single
  // altered claim is what gets it refused. The lambda is called at once, which closes the database
  // and its transaction before the API requests start.
  auto real_key = [&] {
    Database db = test_database(idp.dir.path / "data");
    ReadTransaction tx(db);
    Statement q(tx, "SELECT private_pem FROM signing_keys");
    EXPECT_TRUE(q.step());
    return identity::SigningKey::from_pem(q.text(0)).value();
  }();
  auto forger = identity::SigningKey::generate();
  // Taken from the harness clock, because that is the time the service goes by.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(idp.clock.now().time_since_epoch()).count();
  json claims = {{"iss", idp.issuer()}, {"aud", ServiceHarness::kClientId}, {"sub", "1"},
                 {"iat", now},          {"exp", now + 600}};
  // Reads claims by reference and copies them when called, so a change to claims counts for each
  // token made after it.
  auto with = [&](const char* key, json value) {
    json c = claims;
    c[key] = std::move(value);
    return real_key.sign(c);
  };
  std::string header = good.substr(0, good.find('.'));
  // Has to stand before the table is built. With the id of someone who does not exist, the "right
  // claims" row could not pass and the other rows would be refused for the wrong reason.
  claims["sub"] = payload_of(good)["sub"];
  struct Row {
    const char* name;
    std::string token;
    int status;
  };
  // The swapped row joins the issued header and signature around a different payload; rfind keeps
  // the last dot, so the result still has three parts. The signature covers the old payload and no
  // longer fits.
  const Row rows[] = {
      {"issued token", good, 200},
      {"our key, right claims", real_key.sign(claims), 200},
      {"forged signature", forger.sign(claims), 401},
      {"wrong audience", with("aud", "SomeoneElse"), 401},
      {"wrong issuer", with("iss", "https://localhost:1/application/o/lunaro-cli/"), 401},
      {"expired", with("exp", now - 1), 401},
      {"unknown user", with("sub", "999"), 401},
      {"payload swapped under a valid signature",
       header + "." + identity::base64url_encode(claims.dump()) + good.substr(good.rfind('.')), 401},
      {"not a token", "abc", 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(api_me(row.token), row.status);
  }
  // No header at all and a scheme other than Bearer are both refused with 401.
  EXPECT_EQ(idp.api()->Get("/api/me")->status, 401);
  EXPECT_EQ(idp.api()->Get("/api/me", {{"Authorization", "Basic YWxpY2U6eA=="}})->status, 401);

  // One second past the 3600 the token lives. It was accepted in the first row, so only its age
  // has changed.
  idp.clock.advance(3601s);
  EXPECT_EQ(api_me(good), 401);
}

// Behind a known password, codes must not be tried one after another.
TEST_F(IdentityProviderTest, UnknownCodesCountAsFailedGuesses) {
  json d = start();
  // Well formed but unknown codes with the right password. All five are answered 400; the limit
  // shows on the attempt after them.
  for (const char* code : {"BBBB-CCCC", "BBBB-CCCD", "BBBB-CCCF", "BBBB-CCCG", "BBBB-CCCH"})
    EXPECT_EQ(verify(code, "correct horse", "approve")->status, 400) << code;
  // Code and password are both right here, and the answer is still 429. The poll below shows that
  // the refused attempt decided nothing.
  EXPECT_EQ(verify(d["user_code"], "correct horse", "approve")->status, 429);
  EXPECT_EQ(poll(d["device_code"]).error(), "authorization_pending");
}

TEST_F(IdentityProviderTest, VerificationPage) {
  json d = start();
  std::string code = d["user_code"];
  auto page = idp.idp()->Get(("/device?code=" + code).c_str());
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(page->body.find("value=\"" + code + "\""), std::string::npos);
  EXPECT_FALSE(form_token(page->body).empty());
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  // HttpOnly keeps scripts on the page from reading the cookie.
  EXPECT_NE(set_cookie_line(page, "lunaro_device_form").find("HttpOnly"), std::string::npos);

  // Without the form's token nothing is decided, even with the right password.
  auto forged = idp.idp()->Post("/device", httplib::Params{{"user_code", code},
                                                           {"username", "alice"},
                                                           {"password", "correct horse"},
                                                           {"action", "approve"}});
  EXPECT_EQ(forged->status, 403);
  // Two failures stay below the five that bring a 429 in the test above, so the real approval
  // further down is still let through.
  EXPECT_EQ(verify(code, "wrong", "approve")->status, 401);
  EXPECT_EQ(verify("BBBB-CCCC", "correct horse", "approve")->status, 400);
  // None of the three attempts has decided the code. This poll also starts the interval that the
  // clock must pass before the next one.
  EXPECT_EQ(poll(d["device_code"]).error(), "authorization_pending");

  // Typed in lower case without the hyphen still finds the code.
  std::string typed = code.substr(0, 4) + code.substr(5);
  for (char& c : typed) c = char(std::tolower(c));
  auto done = verify(typed, "correct horse", "approve");
  ASSERT_EQ(done->status, 200);
  // The page is in Chinese; the text says that the sign-in was approved.
  EXPECT_NE(done->body.find("已批准登录"), std::string::npos);
  idp.clock.advance(5s);
  OAuthReply tokens = poll(d["device_code"]);
  ASSERT_EQ(tokens.status, 200);
  json c = payload_of(tokens.body["id_token"]);
  EXPECT_EQ(c["preferred_username"], "alice");
  EXPECT_EQ(c["name"], "Alice");
  EXPECT_EQ(c["aud"], ServiceHarness::kClientId);
  EXPECT_EQ(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 3600);

  idp.stop();
  std::string log = idp.log_text.str();
  EXPECT_NE(log.find("POST /device 200"), std::string::npos) << log;
  // The code was sent in the query of GET /device above, so this holds only while log lines leave
  // the query out.
  for (const std::string& secret : {code, std::string("correct horse"), d["device_code"].get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace lunaro::testing
