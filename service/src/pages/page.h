#pragma once
// The service's own small HTML pages (browser login, device verification):
// plain forms that work without JavaScript, in the interface's dark look.

#include "http/router.h"

#include <string>
#include <string_view>

namespace lunaro::pages {

// Escapes text for HTML element content and double-quoted attribute values.
std::string html_escape(std::string_view text);

// A complete zh-CN document: `title` is escaped, `body_html` goes in as is.
std::string render_page(std::string_view title, std::string_view body_html);

// Answers a page with headers that keep it out of caches and frames and let
// it load nothing but its own inline style.
void send_page(http::Response& res, int status, std::string_view title, std::string_view body_html);

// Double-submit form token: a random value set in an HttpOnly cookie scoped to
// `cookie_path` and echoed in a hidden form field. Returns the value to embed.
std::string issue_form_token(http::Response& res, std::string_view cookie_name, std::string_view cookie_path);
// True when the form's `_csrf` field equals the cookie's value.
bool check_form_token(const http::Request& req, std::string_view cookie_name);

// The value of cookie `name` in the request's Cookie header, or empty.
std::string cookie_value(const http::Request& req, std::string_view name);

}  // namespace lunaro::pages
