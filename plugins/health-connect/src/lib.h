#pragma once
#include "shell/plugin.h"
namespace lunaro::health_connect {
// Builds the `health-connect` plugin: its command handler and its set-up step.
shell::Plugin init();
}  // namespace lunaro::health_connect
