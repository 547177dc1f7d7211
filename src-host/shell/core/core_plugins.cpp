#include "shell/core/core_plugins.h"
namespace lunaro::shell {
std::vector<Plugin> core_plugins() { return {}; }
}  // namespace lunaro::shell
