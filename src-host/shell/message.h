// The one message the page's bridge script posts for every invoke, and its parser.
// A pure function from bytes to a result, so it can be fuzzed and tested without a window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace lunaro::shell {

// The page posts one JSON text: {"cmd": "plugin:NAME|COMMAND", "args": {...}, "options": {...},
// "key": "..."}; the key is optional here and checked by the bridge. Long strings of the
// arguments may travel beside the text instead of in it (see shell/bridge.h), the text naming
// the N-th as {"$text": N}; the parser puts each back in its place, so a command never sees
// the difference, and a long string is never escaped, scanned or copied by the JSON parser.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr int kMaxMessageDepth = 128;

// What the bridge answers when the posted value is not a text at all.
inline constexpr std::string_view kMessageNotText = "invalid invoke message: expected a JSON text";

// One invoke, its command name already split: `cmd` "plugin:http|fetch" gives `plugin` "http"
// and `command` "fetch".
struct InvokeMessage {
  std::string cmd;
  std::string plugin;
  std::string command;
  nlohmann::json args;     // always an object
  nlohmann::json options;  // always an object
  std::string key;         // empty when absent
};

// The error is a short English text for the page. `beside` holds the strings posted beside
// the text; each must be named exactly once.
Result<InvokeMessage> parse_message(std::string_view text, std::vector<std::string> beside = {});

// True for "plugin:" + name + "|" + command, with a name of lowercase letters, digits and
// hyphens and a command of letters, digits, '_' and '-'.
bool is_command_name(std::string_view cmd);

}  // namespace lunaro::shell
