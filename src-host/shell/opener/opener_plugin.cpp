#include "shell/opener/opener_plugin.h"
namespace lunaro::shell {
Plugin opener_plugin() { return Plugin{"opener", [](Invoke&) { return false; }, {}, {}}; }
}  // namespace lunaro::shell
