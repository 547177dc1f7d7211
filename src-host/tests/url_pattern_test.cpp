#include "shell/url_pattern.h"

#include <gtest/gtest.h>

namespace lunaro::shell {
namespace {

// The http bridge's scope as this build's capability resolves it.
const CommandScope kHttpScope{{{"https://localhost:8443/*"}, {"https://localhost:9443/*"}}, {}};
const CommandScope kOpenerScope{{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}, {}};

struct Case {
  const char* url;
  bool allowed;
};

TEST(HttpScope, AllowsOnlyTheTwoHttpsOrigins) {
  const Case cases[] = {
      {"https://localhost:8443/api/sleep?limit=5&x=%20y", true},
      {"https://localhost:8443", true},
      {"https://localhost:8443/", true},
      {"https://LOCALHOST:8443/api/me#frag", true},
      {"HTTPS://localhost:8443/api/me", true},
      {"https://localhost:9443/application/o/token/", true},
      {"http://localhost:8443/api/sleep", false},
      {"https://localhost/api/sleep", false},
      {"https://localhost:443/api/sleep", false},
      {"https://localhost:8444/api/sleep", false},
      {"https://127.0.0.1:8443/", false},
      {"https://evil.example/", false},
      {"https://localhost.evil.example:8443/", false},
      {"https://localhost:8443.evil.example/", false},
      {"https://localhost:8443@evil.example/", false},
      {"https://user:pw@localhost:8443/api/me", false},
      {"https://evil.example\\@localhost:8443/", false},
      {"https://localhost:8443\\@evil.example/", false},
      {"https://localhost:8443\\evil", false},
      {"https://local%68ost:8443/", false},
      {"https://localhost%2eevil.example:8443/", false},
      {"https://localhost:8443/%zz", false},
      {"https://localhost:8443/%", false},
      {"https://localhost:8443/api/../secret", false},
      {"https://localhost:8443/api/%2e%2E/secret", false},
      {"https://localhost:8443 /", false},
      {"https://localhost:/", false},
      {"https://localhost:99999/", false},
      {"https://localhost:-1/", false},
      {"https://[::1]:8443/", false},
      {"https:localhost:8443/", false},
      {"https://", false},
      {"//localhost:8443/", false},
      {"localhost:8443/api", false},
      {"", false},
      {"https://l\xc3\xb6" "calhost:8443/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope_allows(kHttpScope, c.url), c.allowed) << c.url;
}

TEST(HttpScope, DenyEntriesWinOverAllowEntries) {
  CommandScope scope{{{"https://localhost:8443/*"}}, {{"https://localhost:8443/admin/*"}}};
  EXPECT_TRUE(scope_allows(scope, "https://localhost:8443/api/sleep"));
  EXPECT_FALSE(scope_allows(scope, "https://localhost:8443/admin/users"));
}

TEST(HttpScope, PatternWithoutPortMeansTheDefaultPort) {
  CommandScope scope{{{"https://api.example.com/*"}}, {}};
  EXPECT_TRUE(scope_allows(scope, "https://api.example.com/x"));
  EXPECT_TRUE(scope_allows(scope, "https://api.example.com:443/x"));
  EXPECT_FALSE(scope_allows(scope, "https://api.example.com:8443/x"));
}

TEST(OpenerScope, AllowsWebMailAndPhoneLinksOnly) {
  const Case cases[] = {
      {"https://localhost:9443/application/o/device/?code=ABCD", true},
      {"http://example.com:8080/page", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"file:///etc/passwd", false},
      {"file:/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"lunaro://localhost/", false},
      {"https://user@example.com/", false},
      {"https:example.com", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope_allows(kOpenerScope, c.url), c.allowed) << c.url;
}

TEST(UrlPattern, RefusesUnsupportedPatternTexts) {
  for (const char* p : {"", "*", "https", "https://", "https://ho st/*", "https://host:x/*", "://host/*"}) {
    EXPECT_FALSE(UrlPattern::parse(p)) << p;
  }
}

}  // namespace
}  // namespace lunaro::shell
