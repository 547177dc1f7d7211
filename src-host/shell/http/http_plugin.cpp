#include "shell/http/http_plugin.h"

#include "lunaro/config.h"
#include "shell/data_dir.h"
#include "shell/http/http_bridge.h"

namespace lunaro::shell {

Plugin http_plugin() {
  Plugin plugin;
  plugin.name = "http";
  plugin.setup = [](AppHandle& app) -> Status {
    // Cookies live beside the web view's own data, in the user's data folder.
    auto dir = private_dir(g_get_user_data_dir(), std::string(config::kIdentifier));
    if (!dir) return std::move(dir).take_error();
    // The session is made in warm_up, while the web process starts; the page's first
    // requests then find their connections to the records API already open.
    app.manage(HttpBridge::deferred({*dir + "/cookies.sqlite", std::string(config::kExtraCaPem),
                                     "lunaro/" + std::string(config::kVersion), std::string(config::kApiOrigin)}));
    return {};
  };
  plugin.warm_up = [](AppHandle& app) -> Status {
    auto bridge = app.state<HttpBridge>();
    if (!bridge) return {};
    if (Status ready = bridge->prepare(); !ready) return Error{"http: " + ready.error()};
    return {};
  };
  plugin.new_document = [](AppHandle& app) {
    if (auto bridge = app.state<HttpBridge>()) bridge->release_all();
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
