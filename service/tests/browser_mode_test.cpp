// Browser mode over real TLS: the login page and its cookies, XSRF on unsafe
// requests, the built interface with its entry document, and slowed guessing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/service_harness.h"

namespace lunaro::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Exercises login, cookies, XSRF checks, static files and login throttling through HTTP requests
// to a running service. The fixture writes a tiny built interface into a temporary directory,
// starts the harness on it and adds two users. login() goes through the form in two requests, and
// signed_in() turns its answer into a Browser, whose headers() send the cookies back by hand on
// later requests. The expiry and lock tests advance the harness clock instead of waiting.
std::filesystem::path make_web_root(const std::filesystem::path& at) {
  // The directories come first, because an ofstream does not create them and would fail without a
  // word.
  std::filesystem::create_directories(at / "assets");
  std::ofstream(at / "index.html") << "<!doctype html><title>lunaro entry</title>";
  std::ofstream(at / "assets" / "index-abc123.js") << "console.log('lunaro')";
  return at;
}

class BrowserModeTest : public ::testing::Test {
 protected:
  BrowserModeTest() : web_root(make_web_root(outside.path / "dist")), svc(web_root) {}
  void SetUp() override {
    svc.add_user("alice", "correct horse");
    svc.add_user("bob", "battery staple");
  }

  // Fetches the form first, because the post must carry the form cookie and the token from the
  // same page. The answer is returned with its status unchecked, so a test can expect 303, 401 or
  // 429 from it.
  httplib::Result login(const std::string& user, const std::string& password) {
    auto client = svc.api();
    auto page = client->Get("/auth/login");
    EXPECT_EQ(page->status, 200);
    std::string form_cookie = set_cookie_value(page, "lunaro_login_form");
    return client->Post("/auth/login", {{"Cookie", "lunaro_login_form=" + form_cookie}},
                        httplib::Params{{"_csrf", form_token(page->body)}, {"username", user}, {"password", password}});
  }

  struct Browser {
    std::string session;
    std::string xsrf;
    // The cookie carries this browser's own token in either case. with_xsrf decides whether the
    // header goes along, and xsrf_value makes it differ from the cookie.
    httplib::Headers headers(bool with_xsrf, const std::string& xsrf_value = "") const {
      httplib::Headers h{{"Cookie", "__Host-lunaro_session=" + session + "; XSRF-TOKEN=" + xsrf}};
      if (with_xsrf) h.emplace("X-XSRF-TOKEN", xsrf_value.empty() ? xsrf : xsrf_value);
      return h;
    }
  };
  Browser signed_in(const std::string& user, const std::string& password) {
    auto r = login(user, password);
    EXPECT_EQ(r->status, 303);
    return {set_cookie_value(r, "__Host-lunaro_session"), set_cookie_value(r, "XSRF-TOKEN")};
  }

  // The order of these three matters. Members are built from top to bottom, so the directory
  // exists before it is filled and is filled before the service gets it. They are destroyed in
  // reverse, the service first.
  TempDir outside;
  std::filesystem::path web_root;
  ServiceHarness svc;
};

TEST_F(BrowserModeTest, LoginSetsSessionAndXsrfCookies) {
  auto r = login("alice", "correct horse");
  ASSERT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  // The whole Set-Cookie line is needed here, since the attributes are not part of the value.
  // Browsers take a __Host- cookie only with Secure and Path=/ and without a Domain.
  std::string session = set_cookie_line(r, "__Host-lunaro_session");
  for (const char* attribute : {"HttpOnly", "Secure", "SameSite=Lax", "Path=/"}) {
    EXPECT_NE(session.find(attribute), std::string::npos) << attribute << " in " << session;
  }
  std::string xsrf = set_cookie_line(r, "XSRF-TOKEN");
  EXPECT_NE(xsrf.find("Secure"), std::string::npos);
  EXPECT_EQ(xsrf.find("HttpOnly"), std::string::npos) << "the interface must be able to read it";

  auto me = svc.api()->Get("/api/me", {{"Cookie", "__Host-lunaro_session=" + set_cookie_value(r, "__Host-lunaro_session")}});
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["username"], "alice");
}

TEST_F(BrowserModeTest, LoginRefusals) {
  // A wrong password and an unknown user get the same status, so it does not tell which names
  // exist.
  EXPECT_EQ(login("alice", "wrong")->status, 401);
  EXPECT_EQ(login("nobody", "correct horse")->status, 401);
  // The password is right here, so the 403 comes from the missing form token, and no session may
  // come of it.
  auto no_form_token = svc.api()->Post("/auth/login", httplib::Params{{"username", "alice"}, {"password", "correct horse"}});
  EXPECT_EQ(no_form_token->status, 403);
  EXPECT_TRUE(set_cookie_value(no_form_token, "__Host-lunaro_session").empty());
}

TEST_F(BrowserModeTest, CookieRequestsAndTheXsrfHeader) {
  Browser alice = signed_in("alice", "correct horse");
  Browser bob = signed_in("bob", "battery staple");
  const std::string body = R"({"medication_at":"2025-03-08T14:00:00.000Z"})";
  auto client = svc.api();

  ASSERT_EQ(client->Get("/api/sleep", alice.headers(false))->status, 200);

  struct Row {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // With a good session, a missing or wrong XSRF header is a 403; without an accepted identity the
  // answer is a 401. Bob's token is a real one but does not go with alice's session.
  const Row rows[] = {
      {"no XSRF header", alice.headers(false), 403},
      {"wrong XSRF header", alice.headers(true, "forged"), 403},
      {"another session's XSRF token", alice.headers(true, bob.xsrf), 403},
      {"no session at all", {{"X-XSRF-TOKEN", alice.xsrf}}, 401},
      {"a bad bearer token beside a good cookie",
       [&] {
         // Alice's cookies and token would be enough by themselves. The 401 shows that a bad
         // Authorization header is not passed over in favour of the cookie.
         auto h = alice.headers(true);
         h.emplace("Authorization", "Bearer not-a-token");
         return h;
       }(),
       401},
      {"matching XSRF header", alice.headers(true), 201},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(client->Post("/api/sleep", row.headers, body, "application/json")->status, row.status);
  }
  // Only the accepted request created a record.
  auto list = client->Get("/api/sleep", alice.headers(false));
  EXPECT_EQ(json::parse(list->body).size(), 1u);

  client->Get("/auth/logout", alice.headers(false));  // no longer ends anything
  EXPECT_EQ(client->Post("/auth/logout", alice.headers(false), "", "application/x-www-form-urlencoded")->status, 403);
  // Still signed in after both attempts, the GET and the POST without the header.
  EXPECT_EQ(client->Get("/api/me", alice.headers(false))->status, 200);
  auto out = client->Post("/auth/logout", alice.headers(true), "", "application/x-www-form-urlencoded");
  EXPECT_EQ(out->status, 303);
  // The same cookie is sent again, so the session must have ended on the server and not just in
  // the browser.
  EXPECT_EQ(client->Get("/api/sleep", alice.headers(false))->status, 401);
}

TEST_F(BrowserModeTest, SessionsExpire) {
  Browser alice = signed_in("alice", "correct horse");
  svc.clock.advance(std::chrono::days(15));
  EXPECT_EQ(svc.api()->Get("/api/me", alice.headers(false))->status, 401);
}

TEST_F(BrowserModeTest, ServesTheInterface) {
  auto client = svc.api();
  struct Row {
    const char* path;
    int status;
    const char* contains;
    const char* cache;
  };
  // The /sleep paths have no file in the web root and get the entry document, which must be
  // revalidated, while the asset may be kept for 31,536,000 seconds, or 365 days. %2e is a dot and
  // %2f a slash, so the last two paths would climb out of the web root once decoded. A null cache
  // leaves that header unchecked.
  const Row rows[] = {
      {"/", 200, "lunaro entry", "no-cache"},
      {"/sleep/12", 200, "lunaro entry", "no-cache"},
      {"/sleep/new", 200, "lunaro entry", "no-cache"},
      {"/assets/index-abc123.js", 200, "console.log", "public, max-age=31536000, immutable"},
      {"/assets/missing-000.js", 404, "", nullptr},
      {"/api/nothing-here", 404, "", nullptr},
      {"/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 400, "", nullptr},
      {"/..%2f..%2fetc%2fpasswd", 400, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = client->Get(row.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_NE(r->body.find(row.contains), std::string::npos);
    // The first line of /etc/passwd usually starts this way, so its absence shows that the file
    // was not served.
    EXPECT_EQ(r->body.find("root:"), std::string::npos);
    if (row.cache) {
      EXPECT_EQ(r->get_header_value("Cache-Control"), row.cache);
    }
  }
}

TEST_F(BrowserModeTest, RepeatedFailedLoginsAreSlowedDown) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("alice", "guess")->status, 401) << i;  // the fifth starts the lock
  // Locked: even the right password is not checked now.
  EXPECT_EQ(login("alice", "correct horse")->status, 429);
  // Another account from the same address still gets its own tries.
  EXPECT_EQ(login("bob", "battery staple")->status, 303);
  svc.clock.advance(31s);
  // The first lock has run out, but the earlier failures still count: this single wrong guess
  // locks the account again at once.
  EXPECT_EQ(login("alice", "guess")->status, 401);
  svc.clock.advance(31s);  // the second lock is twice as long
  // Refused 31 seconds into the second lock and accepted at 61, so a try made during the lock does
  // not start it afresh.
  EXPECT_EQ(login("alice", "correct horse")->status, 429);
  svc.clock.advance(30s);
  EXPECT_EQ(login("alice", "correct horse")->status, 303);
}

// Each guess is counted before its password is checked, so guesses sent together cannot
// all slip in while the first ones are still being hashed.
TEST_F(BrowserModeTest, SimultaneousGuessesCheckNoMoreThanTheLockAllows) {
  constexpr int kGuesses = 16;
  // The lambda hands the same service to each guess, so all sixteen count against one lock.
  auto statuses = simultaneous_wrong_passwords(kGuesses, [&](int) -> ServiceHarness& { return svc; }, "alice");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  // 5 and 11 make up the 16, so no guess got a third kind of answer.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 5);
  EXPECT_EQ(login("alice", "correct horse")->status, 429);
}

}  // namespace
}  // namespace lunaro::testing
