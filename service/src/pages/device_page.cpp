/*
 * Lets a person approve or deny a pending device sign-in by entering its code with their username
 * and password. The GET shows the form, with the code filled in from the link if it has one. The
 * POST checks the form token, the throttle and the password before it passes the decision to the
 * provider. No browser session is created on the way, so the password is asked for each time.
 */
#include "pages/device_page.h"

#include "identity/users.h"
#include "pages/page.h"

namespace lunaro::pages {
namespace {

constexpr char kFormCookie[] = "lunaro_device_form";

// Code and username survive a failed attempt, while the password must be typed again. Both come
// from the request and are escaped before they enter the markup.
std::string device_form(const std::string& csrf, const std::string& code, const std::string& username,
                        const std::string& error) {
  std::string html =
      "<p class=\"eyebrow\">lunaro</p><h1>授权设备登录</h1>"
      "<p class=\"lead\">请确认验证码与 Lunaro 中显示的一致，然后输入用户名和密码批准登录。</p>";
  if (!error.empty()) html += "<p class=\"error\" role=\"alert\">" + html_escape(error) + "</p>";
  // Approve comes first, so pressing Enter in a field submits it: browsers use a form's first
  // submit button for that. Deny sends the same fields, so refusing needs the password too.
  html += "<form method=\"post\" action=\"/device\">"
          "<input type=\"hidden\" name=\"_csrf\" value=\"" + html_escape(csrf) + "\">"
          "<label for=\"user_code\">验证码</label>"
          "<input class=\"code\" id=\"user_code\" name=\"user_code\" value=\"" + html_escape(code) +
          "\" autocomplete=\"off\" required>"
          "<label for=\"username\">用户名</label>"
          "<input id=\"username\" name=\"username\" value=\"" + html_escape(username) +
          "\" autocomplete=\"username\" autocapitalize=\"none\" required>"
          "<label for=\"password\">密码</label>"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>"
          "<div class=\"actions\">"
          "<button type=\"submit\" name=\"action\" value=\"approve\">批准</button>"
          "<button class=\"secondary\" type=\"submit\" name=\"action\" value=\"deny\">拒绝</button>"
          "</div></form>";
  return html;
}

}  // namespace

void mount_device_page(http::Router& server, identity::IdentityProvider& provider, Database& db,
                       identity::LoginThrottle& throttle) {
  server.Get("/device", [](const http::Request& req, http::Response& res) {
    std::string csrf = issue_form_token(res, kFormCookie, "/device");
    send_page(res, 200, "授权设备登录", device_form(csrf, identity::normalize_user_code(req.get_param_value("code")), "", ""));
  });
  server.Post("/device", http::Endpoint{[&provider, &db, &throttle](const http::Request& req, http::Response& res) {
    // Normalised as in the GET, so the code shown again after an error is the same form that
    // decide() receives.
    std::string code = identity::normalize_user_code(req.get_param_value("user_code"));
    std::string username = req.get_param_value("username");
    auto again = [&](int status, const std::string& error) {
      std::string csrf = issue_form_token(res, kFormCookie, "/device");
      send_page(res, status, "授权设备登录", device_form(csrf, code, username, error));
    };
    if (!check_form_token(req, kFormCookie)) return again(403, "页面已过期，请重试。");
    // Reserved before the password check; every return below that does not call succeeded() leaves
    // it counted as failed.
    auto guess = throttle.reserve(username, req.remote_addr);
    if (!guess) return again(429, "尝试次数过多，请稍后再试。");
    auto user = identity::check_password(db, username, req.get_param_value("password"));
    if (!user) return again(401, "用户名或密码错误。");
    std::string action = req.get_param_value("action");
    if (action != "approve" && action != "deny") {
      // The password was right and no code has been tried yet, so a missing or unknown action does
      // not count against the person.
      guess.succeeded();
      return again(400, "请选择批准或拒绝。");
    }
    // Only the two accepted values get this far, so anything other than approve is a denial.
    auto decision = action == "approve" ? identity::Decision::kApprove : identity::Decision::kDeny;
    // A code that names no pending sign-in stays a failed guess, so codes cannot be
    // tried one after another behind a known password.
    if (provider.decide(code, user->user_id, decision) != identity::DecisionResult::kDone)
      return again(400, "验证码无效或已过期。");
    // Reached for a denial as well as an approval: either one had a correct password and a pending
    // code.
    guess.succeeded();
    bool approved = decision == identity::Decision::kApprove;
    send_page(res, 200, approved ? "已批准" : "已拒绝",
              approved ? "<p class=\"eyebrow\">lunaro</p><h1>已批准登录</h1>"
                         "<p class=\"done\">可以回到 Lunaro 了，登录会自动完成。</p>"
                       : "<p class=\"eyebrow\">lunaro</p><h1>已拒绝登录</h1>"
                         "<p class=\"lead\">这次登录请求已被拒绝。</p>");
  }, {}, http::kMaxFormBody, http::Lane::password});
}

}  // namespace lunaro::pages
