// Fuzzes the parser of the message the page posts for every invoke: no crash, no hang,
// and an accepted message always has a well-formed command name and object arguments.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = lunaro::shell::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result && (!lunaro::shell::is_command_name(result->cmd) || !result->args.is_object() ||
                 !result->options.is_object() || result->cmd != "plugin:" + result->plugin + "|" + result->command)) {
    std::abort();
  }
  return 0;
}
