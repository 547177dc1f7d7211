// The program's entry: builds the context, registers the plugins, runs the shell.
#pragma once

namespace lunaro {

// Never returns: the process ends with status 0 once the window has closed, or 101 on a
// fatal start-up failure (its message on standard error).
[[noreturn]] void run();

}  // namespace lunaro
