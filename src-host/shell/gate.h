// The permission gate: which command keys a page may invoke, from which window and origin,
// and with which URL scope. Its tables are resolved at build time (tools/acl_gen) from the
// capability and the permission manifests and never change at run time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.h"
#include "shell/result.h"

namespace lunaro::shell {

struct Grant {
  bool local_only = true;             // only pages the host serves itself
  std::vector<std::string> windows;   // window label patterns
  std::vector<std::string> webviews;  // web view label patterns
  std::optional<int> scope_id;        // into ResolvedAcl::command_scopes
};

struct Permission {
  std::string identifier;  // allow-fetch
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  CommandScope scope;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

struct ResolvedAcl {
  std::map<std::string, std::vector<Grant>> allowed;  // command key -> grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<int, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scopes;  // plugin name -> scope
  std::map<std::string, Manifest> manifests;          // "http", "core:window", ...
};

// The tables compiled into this build (generated source).
const ResolvedAcl& resolved_acl();

// Origins whose pages count as local: the custom scheme, plus the Vite server in a
// development build.
const std::vector<std::string>& local_origins();
bool is_local_origin(const std::string& origin);

// The origin ("scheme://host[:port]") of a page URL; empty when it has none.
std::string origin_of(const std::string& url);

struct AccessRequest {
  std::string key;  // plugin:NAME|COMMAND
  std::string plugin;
  std::string window_label;
  std::string webview_label;
  std::string page_url;
};

// Allowed: the command's scope (its grant's command scope plus the plugin's global scope).
// Refused: the message the page gets.
Result<CommandScope> check_access(const ResolvedAcl& acl, const AccessRequest& request);

}  // namespace lunaro::shell
