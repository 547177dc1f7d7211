#include "lib.h"
namespace lunaro::health_connect {
shell::Plugin init() { return shell::Plugin{"health-connect", [](shell::Invoke&) { return false; }, {}, {}}; }
}  // namespace lunaro::health_connect
