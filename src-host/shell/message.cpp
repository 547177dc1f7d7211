#include "shell/message.h"

#include <algorithm>

namespace lunaro::shell {

namespace {

Error refuse(std::string error) { return Error{std::move(error)}; }

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// Puts the strings posted beside the text back where the text names them.
Status place_beside(nlohmann::json& value, std::vector<std::string>& beside, std::vector<bool>& used) {
  if (value.is_array()) {
    for (auto& item : value) {
      if (Status placed = place_beside(item, beside, used); !placed) return placed;
    }
  } else if (value.is_object()) {
    auto marker = value.find("$text");
    if (value.size() == 1 && marker != value.end()) {
      if (!marker->is_number_unsigned() || marker->get<uint64_t>() >= beside.size() || used[marker->get<std::size_t>()]) {
        return refuse("invalid invoke message: '$text' names no string posted beside it");
      }
      std::size_t n = marker->get<std::size_t>();
      used[n] = true;
      value = std::move(beside[n]);
      return {};
    }
    for (auto& [key, item] : value.items()) {
      if (Status placed = place_beside(item, beside, used); !placed) return placed;
    }
  }
  return {};
}

}  // namespace

bool is_command_name(std::string_view cmd) {
  if (!cmd.starts_with(kPluginPrefix)) return false;
  cmd.remove_prefix(kPluginPrefix.size());
  std::size_t bar = cmd.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return false;
  for (char c : cmd.substr(0, bar)) {
    if (!is_lower_or_digit(c) && c != '-') return false;
  }
  for (char c : cmd.substr(bar + 1)) {
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

Result<InvokeMessage> parse_message(std::string_view text, std::vector<std::string> beside) {
  std::size_t size = text.size();
  for (const std::string& s : beside) size += s.size();
  if (size > kMaxMessageBytes) return refuse("invalid invoke message: larger than 64 MiB");

  // The depth limit keeps later recursive walks over the arguments (dump, copies) bounded.
  bool too_deep = false;
  nlohmann::json::parser_callback_t depth_guard = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                              nlohmann::json&) {
    if (depth > kMaxMessageDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json doc = nlohmann::json::parse(text, depth_guard, /*allow_exceptions=*/false);
  if (too_deep) return refuse("invalid invoke message: nested deeper than 128 levels");
  if (doc.is_discarded()) return refuse("invalid invoke message: not valid JSON");
  if (!doc.is_object()) return refuse("invalid invoke message: expected a JSON object");

  for (const auto& [key, value] : doc.items()) {
    if (key != "cmd" && key != "args" && key != "options" && key != "key") {
      return refuse("invalid invoke message: unexpected field '" + key.substr(0, 64) + "'");
    }
  }
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return refuse("invalid invoke message: 'cmd' must be a string");
  auto args = doc.find("args");
  if (args == doc.end() || !args->is_object()) {
    return refuse("invalid invoke message: 'args' must be an object");
  }
  auto options = doc.find("options");
  if (options == doc.end() || !options->is_object()) {
    return refuse("invalid invoke message: 'options' must be an object");
  }
  auto sender_key = doc.find("key");
  if (sender_key != doc.end() && !sender_key->is_string()) {
    return refuse("invalid invoke message: 'key' must be a string");
  }
  const auto& name = cmd->get_ref<const std::string&>();
  if (!is_command_name(name)) {
    // Cut long names (at a character boundary): the text goes back to the page.
    std::size_t cut = name.size();
    if (cut > 128) {
      cut = 128;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    }
    return refuse("invalid command name: " + name.substr(0, cut) + (cut < name.size() ? "..." : ""));
  }

  std::vector<bool> used(beside.size());
  for (auto* part : {&*args, &*options}) {
    if (Status placed = place_beside(*part, beside, used); !placed) return std::move(placed).take_error();
  }
  if (std::find(used.begin(), used.end(), false) != used.end()) {
    return refuse("invalid invoke message: a string posted beside it is not named");
  }

  InvokeMessage m;
  std::size_t bar = name.find('|');
  m.cmd = name;
  m.plugin = name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  m.command = name.substr(bar + 1);
  m.args = std::move(*args);
  m.options = std::move(*options);
  if (sender_key != doc.end()) m.key = sender_key->get<std::string>();
  return m;
}

}  // namespace lunaro::shell
