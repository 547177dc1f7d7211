// URL scopes of the http bridge and the opener: the URL Pattern forms their permissions use
// (`https://host:port/*`, `scheme:*`, `http://*`) matched against a strictly parsed URL.
// GTK-free so the fuzzer and the build-time generator can use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace lunaro::shell {

// A URL split into the parts a scope looks at. Scheme and host are lower-case; `port` is
// the effective port (the scheme's default when none is written; -1 for schemes without one).
struct ParsedUrl {
  std::string scheme;
  bool hierarchical = false;  // scheme://authority/path
  bool has_userinfo = false;
  std::string host;
  int port = -1;
  std::string path;  // "/" at least for hierarchical URLs; the opaque rest otherwise
};

// Parses strictly: refuses control characters, spaces, non-ASCII, backslashes, malformed
// percent escapes, percent escapes or odd characters in the host, bad ports and dot segments.
std::optional<ParsedUrl> parse_url(std::string_view url);

class UrlPattern {
 public:
  // Null for a pattern text outside the supported forms.
  static std::optional<UrlPattern> parse(std::string_view pattern);

  // NOTE: a URL with userinfo never matches: no pattern here grants credentials in URLs.
  bool matches(const ParsedUrl& url) const;
  bool matches(std::string_view url) const;

 private:
  std::string scheme_;
  bool opaque_any_ = false;  // `scheme:*`
  bool any_host_ = false;
  std::string host_;
  std::optional<int> port_;  // none: any port
  std::string path_;         // empty: any path; may hold `*` wildcards
};

// Deny entries first, then allow entries; a URL that parses badly or matches no allow entry
// is refused. Entries that are not valid patterns match nothing.
bool scope_allows(const CommandScope& scope, std::string_view url);

}  // namespace lunaro::shell
