#include "shell/http/http_plugin.h"
namespace lunaro::shell {
Plugin http_plugin() { return Plugin{"http", [](Invoke&) { return false; }, {}, {}}; }
}  // namespace lunaro::shell
