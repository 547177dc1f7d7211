// Fuzzes the reading of what the page posts for every invoke: no crash, no hang, and an
// accepted message always has a well-formed command name and object arguments. The input is
// cut at each 0x01 byte into the text and the strings posted beside it; read_posted sees it
// with and without the sender key at the text's head.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/message.h"

namespace {

using lunaro::Result;
using lunaro::shell::InvokeMessage;
using lunaro::shell::PostedValue;

class Posted final : public PostedValue {
 public:
  explicit Posted(std::vector<std::string> items) : items_(std::move(items)) {}
  std::size_t count() const override { return items_.size(); }
  bool is_text(std::size_t) const override { return true; }
  std::optional<std::string> text(std::size_t i, std::size_t limit) const override {
    if (items_[i].size() > limit) return std::nullopt;
    return items_[i];
  }

 private:
  std::vector<std::string> items_;
};

void check(const Result<InvokeMessage>& result) {
  if (result && (!lunaro::shell::is_command_name(result->cmd) || !result->args.is_object() ||
                 !result->options.is_object() || result->cmd != "plugin:" + result->plugin + "|" + result->command)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    std::size_t end = input.find('\x01', start);
    items.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  check(lunaro::shell::parse_message(items[0], std::vector<std::string>(items.begin() + 1, items.end())));

  for (const char* head : {"", R"({"key":"k",)"}) {
    std::vector<std::string> posted = items;
    posted[0] = head + posted[0];
    auto result = lunaro::shell::read_posted(Posted(std::move(posted)), "k");
    check(result);
    if (result && result->key != "k") std::abort();
  }
  return 0;
}
