/*
 * Renders small self-contained HTML pages and handles the cookies their forms depend on. send_page
 * wraps a caller's body through render_page and adds the restrictive headers. For a form,
 * issue_form_token sets a cookie on the response and returns the value to embed; when the form
 * comes back, check_form_token reads that cookie through cookie_value and compares it with the
 * posted field. Nothing is stored on the server between the two steps.
 */
#include "pages/page.h"

#include "identity/crypto.h"

namespace lunaro::pages {

namespace {
// The policy in send_page permits inline style and no other resource, so the font families named
// here work only where the system has them installed; otherwise the generic fallbacks apply. The
// --ink value is repeated as the theme-color in render_page, and the two must change together.
constexpr std::string_view kStyle = R"css(
:root{--ink:#070b18;--surface:#0d1628;--surface-hi:#12203e;--border:#6e8cc81a;--border-hi:#c8952e38;
--text:#ccd4e8;--text-dim:#4a5878;--text-muted:#2a3550;--ember:#c8952e;--ember-bright:#e0aa44;
--moon:#7b8fc4;--moon-dim:#7b8fc41a;--success:#5db882;--danger:#c85858}
*,*::before,*::after{box-sizing:border-box;margin:0;padding:0;border:0 solid}
html{line-height:1.5}
body{background:var(--ink);color:var(--text);min-height:100svh;-webkit-font-smoothing:antialiased;
font-family:"Noto Sans SC",system-ui,sans-serif}
main{max-width:420px;margin:0 auto;padding:72px 24px 40px}
.eyebrow{font-size:10px;letter-spacing:.18em;text-transform:uppercase;color:var(--text-dim)}
h1{font-family:"Noto Serif SC",serif;font-size:28px;font-weight:500;line-height:1.2;margin:4px 0 8px}
.lead{font-size:13px;line-height:1.6;color:var(--text-dim);margin-bottom:30px}
label{display:block;font-size:12px;color:var(--text-dim);margin:0 0 6px}
input{display:block;width:100%;font:inherit;color:var(--text);background:var(--surface);
border:1px solid var(--border);border-radius:12px;padding:12px 14px;margin-bottom:16px}
input:focus{outline:none;border-color:var(--moon)}
input.code{font-family:"Space Mono",monospace;font-size:20px;letter-spacing:.14em;text-transform:uppercase;
color:var(--ember-bright);text-align:center}
.actions{display:flex;gap:12px;margin-top:8px}
button{flex:1;font:inherit;font-size:15px;cursor:pointer;border-radius:14px;padding:15px;
color:var(--ember-bright);border:1px solid var(--border-hi);background:linear-gradient(160deg,#c8952e24,#c8952e0d)}
button:hover{border-color:var(--ember);background:#c8952e2e}
button.secondary{color:var(--text-dim);border-color:var(--border);background:transparent}
button.secondary:hover{color:var(--text);border-color:var(--moon-dim)}
.error{font-size:13px;color:var(--danger);margin-bottom:16px}
.done{font-size:15px;line-height:1.6;color:var(--success)}
)css";
}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is looked at once, so the ampersands written here are not escaped again: a<b&c
  // becomes a&lt;b&amp;c. UTF-8 text passes unchanged, as the bytes of its multi-byte characters
  // never equal these ASCII ones.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_page(std::string_view title, std::string_view body_html) {
  std::string out;
  out += "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<meta name=\"theme-color\" content=\"#070b18\">";
  out += "<title>" + html_escape(title) + " · Lunaro</title><style>";
  out += kStyle;
  out += "</style></head><body><main>";
  // Inserted raw, so callers must pass user-supplied text through html_escape before building the
  // body.
  out += body_html;
  out += "</main></body></html>\n";
  return out;
}

void send_page(http::Response& res, int status, std::string_view title, std::string_view body_html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  // form-action and frame-ancestors do not fall back to default-src, so each has to be spelled
  // out.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  res.set_content(render_page(title, body_html), "text/html; charset=utf-8");
}

std::string cookie_value(const http::Request& req, std::string_view name) {
  // A request may carry several Cookie headers; they are searched in order and the first match
  // wins.
  for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::size_t pos = 0;
    while (pos < header.size()) {
      std::size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string_view pair(header.data() + pos, end - pos);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      // Splits at the first equals sign only, so for "a=1; b=x=y" the name b yields "x=y". A piece
      // without one is skipped. The result is copied because pair points into the local header.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
      pos = end + 1;
    }
  }
  return {};
}

std::string issue_form_token(http::Response& res, std::string_view cookie_name, std::string_view cookie_path) {
  std::string token = identity::random_token();
  // No Max-Age or Expires is given, so the cookie lasts for the browser session.
  res.set_header("Set-Cookie", std::string(cookie_name) + "=" + token + "; Path=" + std::string(cookie_path) +
                                   "; HttpOnly; Secure; SameSite=Strict");
  return token;
}

bool check_form_token(const http::Request& req, std::string_view cookie_name) {
  std::string cookie = cookie_value(req, cookie_name);
  std::string field = req.has_param("_csrf") ? req.get_param_value("_csrf") : std::string();
  // A missing cookie and a missing field would both be empty and compare equal, hence the
  // emptiness test. constant_time_equal is used because the time taken by == can depend on how
  // much of the value matches.
  return !cookie.empty() && identity::constant_time_equal(cookie, field);
}

}  // namespace lunaro::pages
