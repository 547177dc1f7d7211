// Stand-ins for the command libraries while they are not part of the tree: no plugins, and a
// router that refuses every command the way the permission gate refuses an ungranted one.
#include "shell/plugin.h"

#ifdef LUNARO_STUB_COMMANDS
#include "shell/core/core_plugins.h"
#include "shell/http/http_plugin.h"
#include "shell/opener/opener_plugin.h"
#include "shell/router.h"

namespace lunaro::shell {

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> groups;
  for (const char* name : {"path", "event", "window", "webview", "app", "resources", "image", "menu"}) {
    groups.push_back(Plugin{name, [](Invoke&) { return false; }, {}, {}});
  }
  return groups;
}

Plugin http_plugin() { return Plugin{"http", [](Invoke&) { return false; }, {}, {}}; }

Plugin opener_plugin() { return Plugin{"opener", [](Invoke&) { return false; }, {}, {}}; }

InvokeSink make_command_router(const std::vector<Plugin>&, AppHandle&) {
  return [](std::string command, nlohmann::json, nlohmann::json, const Caller&,
            std::shared_ptr<Responder> responder) {
    responder->reject("Command " + command + " not allowed by ACL");
  };
}

}  // namespace lunaro::shell
#endif

#ifdef LUNARO_STUB_HEALTH_CONNECT
#include "plugins/health-connect/src/lib.h"

namespace lunaro::health_connect {
shell::Plugin init() { return shell::Plugin{"health-connect", [](shell::Invoke&) { return false; }, {}, {}}; }
}  // namespace lunaro::health_connect
#endif
