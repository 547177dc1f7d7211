#include "shell/router.h"

#include <exception>
#include <variant>

#include "shell/gate.h"

namespace lunaro::shell {

std::string command_not_found(const std::string& command) { return "command " + command + " not found"; }

InvokeSink make_command_router(const std::vector<Plugin>& plugins, AppHandle& app) {
  const ResolvedAcl& acl = resolved_acl();
  return [&plugins, &app, &acl](std::string command, nlohmann::json args, nlohmann::json options,
                                const Caller& caller, std::shared_ptr<Responder> responder) {
    constexpr std::string_view prefix = "plugin:";
    auto bar = command.find('|');
    if (command.rfind(prefix, 0) != 0 || bar == std::string::npos || bar == prefix.size() || bar + 1 == command.size()) {
      responder->reject("invalid command " + command + ": expected plugin:NAME|COMMAND");
      return;
    }
    std::string plugin_name = command.substr(prefix.size(), bar - prefix.size());
    std::string name = command.substr(bar + 1);

    auto access = check_access(acl, {command, plugin_name, caller.window_label, caller.webview_label, caller.page_url});
    if (auto* refused = std::get_if<std::string>(&access)) {
      responder->reject(*refused);
      return;
    }
    const Plugin* plugin = nullptr;
    for (const Plugin& p : plugins) {
      if (p.name == plugin_name) {
        plugin = &p;
        break;
      }
    }
    if (!plugin || !plugin->handler) {
      responder->reject("plugin " + plugin_name + " not found");
      return;
    }

    Invoke invoke;
    invoke.plugin = plugin_name;
    invoke.command = name;
    invoke.args = args.is_object() ? std::move(args) : nlohmann::json::object();
    invoke.options = options.is_object() ? std::move(options) : nlohmann::json::object();
    invoke.scope = std::move(std::get<CommandScope>(access));
    invoke.page_origin = origin_of(caller.page_url);
    invoke.window_label = caller.window_label;
    invoke.responder = responder;
    invoke.app = &app;
    try {
      if (!plugin->handler(invoke)) responder->reject(command_not_found(name));
    } catch (const std::exception& e) {
      // A handler bug must not take the host down; the page gets the reason.
      responder->reject(e.what());
    }
  };
}

}  // namespace lunaro::shell
