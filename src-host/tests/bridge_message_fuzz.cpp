// Fuzzes the parser of the message the page posts for every invoke: no crash, no hang,
// and an accepted message always has a well-formed command name and object arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Also with strings posted beside the text, for the markers that name them.
  for (auto beside : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    auto result = lunaro::shell::parse_message(text, std::move(beside));
    if (result && (!lunaro::shell::is_command_name(result->cmd) || !result->args.is_object() ||
                   !result->options.is_object() || result->cmd != "plugin:" + result->plugin + "|" + result->command)) {
      std::abort();
    }
  }
  return 0;
}
