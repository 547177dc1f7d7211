/*
 * Assembles the plugin; setup must run before any command, because run_command looks up the
 * HealthConnect state it registers.
 */
#include "lib.h"

#include <memory>

#include "commands.h"
#include "stub.h"

namespace lunaro::health_connect {

shell::Plugin init() {
  shell::Plugin plugin;
  plugin.name = "health-connect";
  plugin.handler = handle;
  plugin.setup = [](shell::AppHandle& app) {
    app.manage(std::make_shared<stub::HealthConnect>());
    return Status();
  };
  return plugin;
}

}  // namespace lunaro::health_connect
