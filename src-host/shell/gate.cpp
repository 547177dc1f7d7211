/*
 * Decides whether a page may run a command, and with which URL scope. check_access reduces the
 * page URL to an origin, compares that with the fixed local list, then looks the command key up
 * among the denied grants and after them the allowed ones. Without an admitting allowed grant the
 * request is refused.
 */
#include "shell/gate.h"

#include <algorithm>

#include "shell/url_pattern.h"

namespace lunaro::shell {
namespace {

bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return p == "*" || p == label; });
}

// A window or a web view match is enough; a grant with both lists empty admits nobody.
bool admits(const Grant& grant, const AccessRequest& request, bool local) {
  if (grant.local_only && !local) return false;
  return label_matches(grant.windows, request.window_label) || label_matches(grant.webviews, request.webview_label);
}

void append(CommandScope& into, const CommandScope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

std::string origin_of(const std::string& url) {
  // Only scheme and authority matter; the page's own path and query may hold anything.
  auto authority = url.find("//");
  auto end = authority == std::string::npos ? std::string::npos : url.find_first_of("/?#", authority + 2);
  auto parsed = parse_url(url.substr(0, end));
  // The empty result equals no local origin, so such a page counts as remote.
  if (!parsed || !parsed->hierarchical || parsed->has_userinfo) return {};
  std::string origin = parsed->scheme + "://" + parsed->host;
  bool default_port = (parsed->scheme == "http" && parsed->port == 80) ||
                      (parsed->scheme == "https" && parsed->port == 443) || parsed->port == -1;
  if (!default_port) {
    // Appended in two steps: GCC 12 warns wrongly (-Wrestrict) about ":" + std::string.
    origin += ':';
    origin += std::to_string(parsed->port);
  }
  return origin;
}

const std::vector<std::string>& local_origins() {
#ifdef LUNARO_DEV_SERVER
  static const std::vector<std::string> kOrigins = {"lunaro://localhost", "http://localhost:1420"};
#else
  static const std::vector<std::string> kOrigins = {"lunaro://localhost"};
#endif
  return kOrigins;
}

bool is_local_origin(const std::string& origin) {
  const auto& origins = local_origins();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

Result<CommandScope> check_access(const ResolvedAcl& acl, const AccessRequest& request) {
  Error refused{"Command " + request.key + " not allowed by ACL"};
  bool local = is_local_origin(origin_of(request.page_url));
  auto admitted = [&](const std::map<std::string, std::vector<Grant>>& table) -> const Grant* {
    auto it = table.find(request.key);
    if (it == table.end()) return nullptr;
    for (const Grant& g : it->second) {
      if (admits(g, request, local)) return &g;
    }
    return nullptr;
  };
  // Denials go first: one that admits the request outweighs any allowed grant.
  if (admitted(acl.denied)) return refused;
  const Grant* grant = admitted(acl.allowed);
  if (!grant) return refused;

  CommandScope scope;
  // Only the first admitting grant gives its command scope; later matches are not merged, so their
  // order matters.
  if (grant->scope_id) {
    if (auto it = acl.command_scopes.find(*grant->scope_id); it != acl.command_scopes.end()) append(scope, it->second);
  }
  if (auto it = acl.global_scopes.find(request.plugin); it != acl.global_scopes.end()) append(scope, it->second);
  return scope;
}

}  // namespace lunaro::shell
