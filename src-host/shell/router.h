// The command router: permission gate, plugin lookup and handler call for every invoke.
#pragma once

#include <string>
#include <vector>

#include "shell/plugin.h"

namespace lunaro::shell {

// Builds the sink the bridge feeds. `plugins` are the shell's core groups followed by the
// application's plugins, in registration order; they must outlive the sink.
InvokeSink make_command_router(const std::vector<Plugin>& plugins, AppHandle& app);

// The bridge's one answer for a command that no handler takes.
std::string command_not_found(const std::string& command);

}  // namespace lunaro::shell
