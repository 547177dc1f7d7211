// Build-time generator of the permission tables: resolves the capability against the
// permission manifests and writes a C++ source defining lunaro::shell::resolved_acl().
//
//   acl_gen --capability FILE --manifest NAME=FILE... --var NAME=VALUE... --out FILE
//
// Manifest format (JSON):
//   "commands":    command names; each gets the permissions allow-NAME and deny-NAME
//                  (underscores written as hyphens)
//   "permissions": further permissions: {"identifier", "commands": {"allow", "deny"},
//                  "scope": {"allow": [{"url"}], "deny": [...]}}
//   "sets":        {"identifier", "permissions": [...]}; an entry with ':' names another
//                  manifest's permission or set ("core:window:default")
// Any unknown reference, a set that points nowhere, a cycle, an unknown ${VAR} or a scope
// URL that is not a valid pattern fails the build.
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gate.h"
#include "shell/url_pattern.h"

using nlohmann::json;
using namespace lunaro::shell;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::map<std::string, std::string> vars;

std::string substitute(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "${") == 0) {
      auto close = text.find('}', i);
      if (close == std::string::npos) throw Failure("unterminated ${ in " + text);
      std::string name = text.substr(i + 2, close - i - 2);
      auto it = vars.find(name);
      if (it == vars.end()) throw Failure("unknown variable ${" + name + "}");
      out += it->second;
      i = close + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Failure("cannot read " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw Failure(path + ": " + e.what());
  }
}

std::vector<ScopeEntry> read_entries(const json& list, const std::string& where) {
  std::vector<ScopeEntry> out;
  for (const auto& e : list) {
    std::string url = substitute(e.at("url").get<std::string>());
    if (!UrlPattern::parse(url)) throw Failure(where + ": invalid URL pattern " + url);
    out.push_back({url});
  }
  return out;
}

CommandScope read_scope(const json& j, const std::string& where) {
  CommandScope s;
  if (j.contains("allow")) s.allow = read_entries(j["allow"], where);
  if (j.contains("deny")) s.deny = read_entries(j["deny"], where);
  return s;
}

std::string hyphenate(std::string s) {
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

Manifest read_manifest(const std::string& path) {
  json j = read_json(path);
  Manifest m;
  std::set<std::string> ids;
  auto add = [&](Permission p) {
    if (!ids.insert(p.identifier).second) throw Failure(path + ": duplicate permission " + p.identifier);
    m.permissions.push_back(std::move(p));
  };
  for (const auto& c : j.value("commands", json::array())) {
    std::string name = c.get<std::string>();
    add({"allow-" + hyphenate(name), {name}, {}, {}});
    add({"deny-" + hyphenate(name), {}, {name}, {}});
  }
  for (const auto& p : j.value("permissions", json::array())) {
    Permission perm{p.at("identifier").get<std::string>(), {}, {}, {}};
    if (p.contains("commands")) {
      perm.allow_commands = p["commands"].value("allow", std::vector<std::string>{});
      perm.deny_commands = p["commands"].value("deny", std::vector<std::string>{});
    }
    if (p.contains("scope")) perm.scope = read_scope(p["scope"], path + " " + perm.identifier);
    add(std::move(perm));
  }
  for (const auto& s : j.value("sets", json::array())) {
    PermissionSet set{s.at("identifier").get<std::string>(), s.at("permissions").get<std::vector<std::string>>()};
    if (!ids.insert(set.identifier).second) throw Failure(path + ": duplicate identifier " + set.identifier);
    m.sets.push_back(std::move(set));
  }
  return m;
}

struct Leaf {
  std::string manifest;
  const Permission* permission;
};

class Resolver {
 public:
  explicit Resolver(const std::map<std::string, Manifest>& manifests) : manifests_(manifests) {}

  // "http:default", "core:window:allow-title" -> the permissions it stands for, in order.
  std::vector<Leaf> resolve(const std::string& qualified) {
    auto colon = qualified.rfind(':');
    if (colon == std::string::npos) throw Failure("unqualified permission " + qualified);
    return resolve(qualified.substr(0, colon), qualified.substr(colon + 1), qualified);
  }

 private:
  std::vector<Leaf> resolve(const std::string& manifest, const std::string& id, const std::string& qualified) {
    auto m = manifests_.find(manifest);
    if (m == manifests_.end()) throw Failure("unknown permission " + qualified + " (no manifest " + manifest + ")");
    for (const auto& p : m->second.permissions) {
      if (p.identifier == id) return {{manifest, &p}};
    }
    for (const auto& s : m->second.sets) {
      if (s.identifier != id) continue;
      if (!active_.insert(qualified).second) throw Failure("permission set cycle at " + qualified);
      std::vector<Leaf> out;
      for (const auto& entry : s.permissions) {
        auto part = entry.find(':') == std::string::npos ? resolve(manifest, entry, manifest + ":" + entry) : resolve(entry);
        out.insert(out.end(), part.begin(), part.end());
      }
      active_.erase(qualified);
      return out;
    }
    throw Failure("unknown permission " + qualified);
  }

  const std::map<std::string, Manifest>& manifests_;
  std::set<std::string> active_;
};

std::string plugin_of(const std::string& manifest) {
  return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

std::string lit(const std::string& s) { return json(s).dump(); }

std::string emit_list(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + lit(v[i]);
  return out + "}";
}

std::string emit_entries(const std::vector<ScopeEntry>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += std::string(i ? ", " : "") + "{" + lit(v[i].url) + "}";
  return out + "}";
}

std::string emit_scope(const CommandScope& s) { return "{" + emit_entries(s.allow) + ", " + emit_entries(s.deny) + "}"; }

std::string emit_grant(const Grant& g) {
  return "{" + std::string(g.local_only ? "true" : "false") + ", " + emit_list(g.windows) + ", " + emit_list(g.webviews) +
         ", " + (g.scope_id ? "std::optional<int>(" + std::to_string(*g.scope_id) + ")" : "std::nullopt") + "}";
}

std::string generate(const json& capability, const std::map<std::string, Manifest>& manifests) {
  ResolvedAcl acl;
  acl.manifests = manifests;
  Grant base;
  base.local_only = capability.value("local", true);
  base.windows = capability.value("windows", std::vector<std::string>{});
  base.webviews = capability.value("webviews", std::vector<std::string>{});
  if (base.windows.empty() && base.webviews.empty()) throw Failure("capability names no window");

  Resolver resolver(manifests);
  int next_scope = 1;
  for (const auto& entry : capability.at("permissions")) {
    std::string id = entry.is_string() ? entry.get<std::string>() : entry.at("identifier").get<std::string>();
    CommandScope entry_scope = entry.is_object() ? read_scope(entry, "capability " + id) : CommandScope{};
    for (const Leaf& leaf : resolver.resolve(id)) {
      const Permission& p = *leaf.permission;
      std::string plugin = plugin_of(leaf.manifest);
      CommandScope scope = entry_scope;
      scope.allow.insert(scope.allow.end(), p.scope.allow.begin(), p.scope.allow.end());
      scope.deny.insert(scope.deny.end(), p.scope.deny.begin(), p.scope.deny.end());
      bool scoped = !scope.allow.empty() || !scope.deny.empty();
      if (p.allow_commands.empty() && p.deny_commands.empty()) {
        if (scoped) {
          auto& global = acl.global_scopes[plugin];
          global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
          global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
        }
        continue;
      }
      for (const auto& command : p.allow_commands) {
        Grant g = base;
        if (scoped) {
          g.scope_id = next_scope++;
          acl.command_scopes[*g.scope_id] = scope;
        }
        acl.allowed["plugin:" + plugin + "|" + command].push_back(g);
      }
      for (const auto& command : p.deny_commands) acl.denied["plugin:" + plugin + "|" + command].push_back(base);
    }
  }

  std::ostringstream o;
  o << "// Generated by acl_gen from the capability and the permission manifests. Do not edit.\n"
    << "#include \"shell/gate.h\"\n\nnamespace lunaro::shell {\n\n"
    << "const ResolvedAcl& resolved_acl() {\n  static const ResolvedAcl acl = [] {\n    ResolvedAcl a;\n";
  for (const auto& [key, grants] : acl.allowed) {
    for (const auto& g : grants) o << "    a.allowed[" << lit(key) << "].push_back(" << emit_grant(g) << ");\n";
  }
  for (const auto& [key, grants] : acl.denied) {
    for (const auto& g : grants) o << "    a.denied[" << lit(key) << "].push_back(" << emit_grant(g) << ");\n";
  }
  for (const auto& [id, s] : acl.command_scopes) o << "    a.command_scopes[" << id << "] = " << emit_scope(s) << ";\n";
  for (const auto& [name, s] : acl.global_scopes) o << "    a.global_scopes[" << lit(name) << "] = " << emit_scope(s) << ";\n";
  for (const auto& [name, m] : acl.manifests) {
    o << "    {\n      Manifest& m = a.manifests[" << lit(name) << "];\n";
    for (const auto& p : m.permissions) {
      o << "      m.permissions.push_back({" << lit(p.identifier) << ", " << emit_list(p.allow_commands) << ", "
        << emit_list(p.deny_commands) << ", " << emit_scope(p.scope) << "});\n";
    }
    for (const auto& s : m.sets) o << "      m.sets.push_back({" << lit(s.identifier) << ", " << emit_list(s.permissions) << "});\n";
    o << "    }\n";
  }
  o << "    return a;\n  }();\n  return acl;\n}\n\n}  // namespace lunaro::shell\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string capability_path, out_path;
    std::map<std::string, Manifest> manifests;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (i + 1 >= argc) throw Failure("missing value after " + arg);
      std::string value = argv[++i];
      auto eq = value.find('=');
      if (arg == "--capability") {
        capability_path = value;
      } else if (arg == "--out") {
        out_path = value;
      } else if (arg == "--var" && eq != std::string::npos) {
        vars[value.substr(0, eq)] = value.substr(eq + 1);
      } else if (arg == "--manifest" && eq != std::string::npos) {
        if (!manifests.emplace(value.substr(0, eq), read_manifest(value.substr(eq + 1))).second)
          throw Failure("manifest given twice: " + value.substr(0, eq));
      } else {
        throw Failure("bad argument " + arg + " " + value);
      }
    }
    if (capability_path.empty() || out_path.empty()) throw Failure("usage: acl_gen --capability FILE --manifest NAME=FILE... --var NAME=VALUE... --out FILE");
    // Every set in every manifest must resolve, granted or not.
    Resolver check(manifests);
    for (const auto& [name, m] : manifests) {
      for (const auto& s : m.sets) check.resolve(name + ":" + s.identifier);
    }
    std::string source = generate(read_json(capability_path), manifests);
    std::ofstream out(out_path);
    out << source;
    if (!out.flush()) throw Failure("cannot write " + out_path);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "acl_gen: " << e.what() << "\n";
    return 1;
  }
}
