#pragma once
#include "shell/plugin.h"
namespace lunaro::shell {
// Opens URLs with the desktop's default handler (`plugin:opener|...`).
Plugin opener_plugin();
}  // namespace lunaro::shell
