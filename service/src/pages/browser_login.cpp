/*
 * Signs a browser in with a username and password and keeps its session in the database. A login
 * POST passes the form token, the throttle and the password check in that order, then creates a
 * session and hands its id and XSRF token to the browser as cookies. Later requests are matched by
 * hashing the id again, and each use pushes the idle limit forward. Logging out deletes the row
 * and clears both cookies.
 */
#include "pages/browser_login.h"

#include "http/refusal.h"
#include "identity/crypto.h"
#include "identity/users.h"
#include "pages/page.h"

namespace lunaro::pages {

namespace {

constexpr char kFormCookie[] = "lunaro_login_form";

int64_t millis_of(std::chrono::milliseconds d) { return d.count(); }

// The exact complement of the conditions in find(): a session whose expires_at equals now is
// deleted here and refused there. Runs in the caller's transaction and leaves the commit to it.
void purge_sessions(WriteTransaction& tx, int64_t now) {
  Statement(tx, "DELETE FROM browser_sessions WHERE expires_at <= ? OR last_seen_at <= ?")
      .bind(1, now)
      .bind(2, now - millis_of(kSessionIdleTimeout))
      .run();
}

int64_t lifetime_seconds() { return std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count(); }

// The username is filled in again after a failed attempt, the password never. Every value put into
// the markup goes through html_escape, since the username comes straight from the request.
std::string login_form(const std::string& csrf, const std::string& username, const std::string& error) {
  std::string html =
      "<p class=\"eyebrow\">lunaro</p><h1>登录</h1>"
      "<p class=\"lead\">输入用户名和密码，登录后回到你的睡眠记录。</p>";
  if (!error.empty()) html += "<p class=\"error\" role=\"alert\">" + html_escape(error) + "</p>";
  html += "<form method=\"post\" action=\"/auth/login\">"
          "<input type=\"hidden\" name=\"_csrf\" value=\"" + html_escape(csrf) + "\">"
          "<label for=\"username\">用户名</label>"
          "<input id=\"username\" name=\"username\" value=\"" + html_escape(username) +
          "\" autocomplete=\"username\" autocapitalize=\"none\" required autofocus>"
          "<label for=\"password\">密码</label>"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>"
          "<div class=\"actions\"><button type=\"submit\">登录</button></div></form>";
  return html;
}

std::string param(const http::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

}  // namespace

// The plain id and token exist only in the returned value; the table receives their hashes, so
// they cannot be read back later. Expired rows are cleared in the same transaction as the insert.
BrowserSessions::Created BrowserSessions::create(int64_t user_id) {
  Created out{identity::random_token(), identity::random_token()};
  int64_t now = clock_.now().time_since_epoch().count();
  WriteTransaction tx(db_);
  purge_sessions(tx, now);
  Statement(tx,
            "INSERT INTO browser_sessions (session_hash, xsrf_hash, user_id, created_at, expires_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, ?, ?)")
      .bind(1, identity::sha256_hex(out.session_id))
      .bind(2, identity::sha256_hex(out.xsrf_token))
      .bind(3, user_id)
      .bind(4, now)
      .bind(5, now + lifetime_seconds() * 1000)
      .bind(6, now)
      .run();
  tx.commit();
  return out;
}

std::optional<BrowserSessions::Session> BrowserSessions::find(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  int64_t now = clock_.now().time_since_epoch().count();
  std::string hash = identity::sha256_hex(session_id);
  Session found;
  int64_t last_seen;
  {
    // The read transaction ends with this block, before the write transaction below is opened, so
    // most lookups need no write at all.
    ReadTransaction tx(db_);
    Statement q(tx,
                "SELECT user_id, xsrf_hash, last_seen_at FROM browser_sessions "
                "WHERE session_hash = ? AND expires_at > ? AND last_seen_at > ?");
    q.bind(1, hash).bind(2, now).bind(3, now - millis_of(kSessionIdleTimeout));
    if (!q.step()) return std::nullopt;
    found = {q.int64(0), q.text(1)};
    last_seen = q.int64(2);
  }
  // A session last written at 10:00:00 is not written again at 10:00:59, but is at 10:01:00. The
  // stored time can therefore lag the real last use by just under a minute, and the idle limit
  // counts from the stored one.
  if (now - last_seen >= millis_of(kSessionSeenGranularity)) {
    WriteTransaction tx(db_);
    // The last condition keeps a slower request with an earlier now from moving the time
    // backwards. If the row was deleted in the meantime, nothing is updated and the session
    // already read is still returned.
    Statement(tx, "UPDATE browser_sessions SET last_seen_at = ? WHERE session_hash = ? AND last_seen_at < ?")
        .bind(1, now)
        .bind(2, hash)
        .bind(3, now)
        .run();
    tx.commit();
  }
  return found;
}

bool BrowserSessions::Session::xsrf_matches(const http::Request& req) const {
  std::string header = req.get_header_value(kXsrfHeader);
  // A missing header is refused before hashing. The row holds only the token's hash, so the header
  // is hashed first and the two hashes are compared in constant time.
  return !header.empty() && identity::constant_time_equal(identity::sha256_hex(header), xsrf_hash);
}

void BrowserSessions::purge_expired() {
  WriteTransaction tx(db_);
  purge_sessions(tx, clock_.now().time_since_epoch().count());
  tx.commit();
}

void BrowserSessions::remove(std::string_view session_id) {
  WriteTransaction tx(db_);
  Statement(tx, "DELETE FROM browser_sessions WHERE session_hash = ?").bind(1, identity::sha256_hex(session_id)).run();
  tx.commit();
}

// The handlers keep references to db, sessions and throttle, so all three must outlive the
// server's use of them.
void mount_browser_login(http::Router& server, Database& db, BrowserSessions& sessions,
                         identity::LoginThrottle& throttle) {
  server.Get("/auth/login", [](const http::Request&, http::Response& res) {
    std::string csrf = issue_form_token(res, kFormCookie, "/auth/login");
    send_page(res, 200, "登录", login_form(csrf, "", ""));
  });

  server.Post("/auth/login", http::Endpoint{[&db, &sessions, &throttle](const http::Request& req, http::Response& res) {
    std::string username = param(req, "username");
    // Shows the form again with a fresh form token, so the next submission has a valid one to
    // send.
    auto again = [&](int status, const std::string& error) {
      std::string csrf = issue_form_token(res, kFormCookie, "/auth/login");
      send_page(res, status, "登录", login_form(csrf, username, error));
    };
    // Checked before the throttle, so a stale page does not use up an attempt.
    if (!check_form_token(req, kFormCookie)) return again(403, "页面已过期，请重试。");
    // The attempt is reserved before the password is checked and stays counted as failed unless
    // succeeded() is called.
    auto guess = throttle.reserve(username, req.remote_addr);
    if (!guess) return again(429, "尝试次数过多，请稍后再试。");
    auto user = identity::check_password(db, username, param(req, "password"));
    if (!user) return again(401, "用户名或密码错误。");
    guess.succeeded();
    auto created = sessions.create(user->user_id);
    std::string max_age = "; Max-Age=" + std::to_string(lifetime_seconds());
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + created.session_id +
                                     "; Path=/; HttpOnly; Secure; SameSite=Lax" + max_age);
    // Readable by script on purpose: the interface copies it into X-XSRF-TOKEN.
    res.set_header("Set-Cookie",
                   std::string(kXsrfCookie) + "=" + created.xsrf_token + "; Path=/; Secure; SameSite=Lax" + max_age);
    res.set_header("Cache-Control", "no-store");
    // A 303 makes the browser fetch the target with GET, so reloading it does not send the
    // password again.
    res.set_redirect("/", 303);
  }, {}, http::kMaxFormBody, http::Lane::password});

  // Only a POST that carries the session's XSRF token ends it, so another site's link
  // or form cannot sign the user out.
  server.Post("/auth/logout", http::Endpoint{[&sessions](const http::Request& req, http::Response& res) {
    std::string id = cookie_value(req, kSessionCookie);
    // With no live session there is nothing to protect, so the token check is skipped and the
    // cookies are still cleared.
    if (auto session = sessions.find(id)) {
      if (!session->xsrf_matches(req)) throw http::Refusal(http::Wording::wrong_xsrf);
      sessions.remove(id);
    }
    // The clearing cookie repeats Path=/ and Secure because browsers reject a __Host- cookie
    // without them, and the old one would stay.
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0");
    res.set_header("Set-Cookie", std::string(kXsrfCookie) + "=; Path=/; Secure; SameSite=Lax; Max-Age=0");
    res.set_header("Cache-Control", "no-store");
    res.set_redirect("/auth/login", 303);
  }, {}, http::kMaxFormBody});
}

}  // namespace lunaro::pages
