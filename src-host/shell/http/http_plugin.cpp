#include "shell/http/http_plugin.h"

#include <glib/gstdio.h>

#include <stdexcept>

#include "lunaro/config.h"
#include "shell/http/http_bridge.h"

namespace lunaro::shell {

Plugin http_plugin() {
  Plugin plugin;
  plugin.name = "http";
  plugin.setup = [](AppHandle& app) -> std::string {
    // Cookies live beside the web view's own data, in the user's data folder.
    std::string dir = std::string(g_get_user_data_dir()) + "/" + std::string(config::kIdentifier);
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return "cannot create " + dir;
    HttpBridgeOptions options;
    options.cookie_db = dir + "/cookies.sqlite";
    options.extra_ca_pem = std::string(config::kExtraCaPem);
    options.user_agent = "lunaro/" + std::string(config::kVersion);
    try {
      app.manage(std::make_shared<HttpBridge>(options));
    } catch (const std::exception& e) {
      return std::string("http: ") + e.what();
    }
    return {};
  };
  plugin.handler = [](Invoke& invoke) {
    auto bridge = invoke.app ? invoke.app->state<HttpBridge>() : nullptr;
    if (!bridge) {
      invoke.responder->reject("http bridge is not set up");
      return true;
    }
    return bridge->handle(invoke);
  };
  return plugin;
}

}  // namespace lunaro::shell
