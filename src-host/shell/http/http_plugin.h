#pragma once
#include "shell/plugin.h"
namespace lunaro::shell {
// The native HTTP client bridge (`plugin:http|...`).
Plugin http_plugin();
}  // namespace lunaro::shell
