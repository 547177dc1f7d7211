#include "shell/router.h"

namespace lunaro::shell {

InvokeSink make_command_router(const std::vector<Plugin>& plugins, AppHandle& app) {
  return [&plugins, &app](std::string command, nlohmann::json, nlohmann::json, const Caller&,
                          std::shared_ptr<Responder> responder) {
    (void)plugins;
    (void)app;
    responder->reject("command " + command + " not found");
  };
}

}  // namespace lunaro::shell
