/*
 * Turns an invoke from the page into a handler call. The access check runs first and yields the
 * scope, then the plugin is looked up by name, and its handler gets an Invoke filled from the
 * message and the caller. A refusal at either stage, or a command the handler does not take, is
 * answered here through the responder.
 */
#include "shell/router.h"

#include <algorithm>
#include <exception>

#include "shell/gate.h"

namespace lunaro::shell {

std::string command_not_found(const std::string& command) { return "command " + command + " not found"; }

InvokeSink make_command_router(const std::vector<Plugin>& plugins, AppHandle& app) {
  const ResolvedAcl& acl = resolved_acl();
  // Captures references only, so `app` must outlive the returned sink just as `plugins` must.
  return [&plugins, &app, &acl](InvokeMessage message, const Caller& caller, std::shared_ptr<Responder> responder) {
    auto scope =
        check_access(acl, {message.cmd, message.plugin, caller.window_label, caller.webview_label, caller.page_url});
    if (!scope) {
      responder->reject(scope.error());
      return;
    }
    auto plugin = std::find_if(plugins.begin(), plugins.end(), [&](const Plugin& p) { return p.name == message.plugin; });
    if (plugin == plugins.end() || !plugin->handler) {
      responder->reject("plugin " + message.plugin + " not found");
      return;
    }

    Invoke invoke;
    invoke.plugin = std::move(message.plugin);
    invoke.command = std::move(message.command);
    invoke.args = std::move(message.args);
    invoke.options = std::move(message.options);
    invoke.scope = std::move(*scope);
    invoke.page_origin = origin_of(caller.page_url);
    invoke.window_label = caller.window_label;
    // Copied, not moved: the code below still needs the responder when the handler returns false
    // or throws.
    invoke.responder = responder;
    invoke.app = &app;
    try {
      if (!plugin->handler(invoke)) responder->reject(command_not_found(invoke.command));
    } catch (const std::exception& e) {
      // A handler bug must not take the host down; the page gets the reason.
      responder->reject(e.what());
    }
  };
}

}  // namespace lunaro::shell
