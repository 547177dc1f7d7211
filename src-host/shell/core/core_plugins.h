#pragma once
#include <vector>
#include "shell/plugin.h"
namespace lunaro::shell {
// The shell's own command groups, in registration order:
// path, event, window, webview, app, resources, image, menu.
std::vector<Plugin> core_plugins();
}  // namespace lunaro::shell
