// Fuzzes the URL-scope matcher with the http bridge's scope: whatever the bytes, nothing
// crashes, and a URL it lets through really is https on one of the two origins.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/url_pattern.h"

using namespace lunaro::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CommandScope scope{{{"https://localhost:8443/*"}, {"https://localhost:9443/*"}}, {}};
  std::string text(reinterpret_cast<const char*>(data), size);
  UrlPattern::parse(text);
  if (scope_allows(scope, text)) {
    auto url = parse_url(text);
    if (!url || url->scheme != "https" || url->host != "localhost" || url->has_userinfo ||
        (url->port != 8443 && url->port != 9443) || text.find('\\') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
