// The one message the page's bridge script posts for every invoke, and its parser.
// A pure function from bytes to a result, so it can be fuzzed and tested without a window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace lunaro::shell {

// The page posts one JSON text: {"key": "...", "cmd": "plugin:NAME|COMMAND", "args": {...},
// "options": {...}}, the sender key first. Long strings of the arguments may travel beside the
// text instead of in it (see shell/bridge.h), the text naming the N-th as {"$text": N}, and so
// may long lists of byte values, as a string of one character (U+0000 to U+00FF) per byte named
// {"$bytes": N}. The parser puts a string back in its place, and a byte list as a binary value
// (see Args::optional_bytes), so a long string is never escaped, scanned or copied by the JSON
// parser, nor a long byte list spelt out in JSON.
inline constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr int kMaxMessageDepth = 128;
// Strings of at least this many UTF-16 code units, and byte lists at least this long, travel
// beside the text; each is then at least this many bytes of UTF-8.
inline constexpr std::size_t kBesideMinLength = 0x10000;

// What the bridge answers when the posted value is not a text at all.
inline constexpr std::string_view kMessageNotText = "invalid invoke message: expected a JSON text";
// What a message without the current document's key is answered with.
inline constexpr std::string_view kNotFromBridge = "invoke refused: it did not come from the page's bridge";
inline constexpr std::string_view kMessageTooLarge = "invalid invoke message: larger than 64 MiB";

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

// The value the page posted, read item by item: item 0 is the JSON text, the others travel
// beside it. Nothing is copied before it is asked for.
class PostedValue {
 public:
  virtual ~PostedValue() = default;
  // 0 when the value is neither a text nor a list.
  virtual std::size_t count() const = 0;
  virtual bool is_text(std::size_t i) const = 0;
  // Item i as UTF-8; nullopt when it is longer than `limit` bytes, found out before copying as
  // far as the source allows and at the latest right after.
  // REQUIRES: is_text(i).
  virtual std::optional<std::string> text(std::size_t i, std::size_t limit) const = 0;
};

// Reads one invoke from what the page posted, cheapest checks first: the shape; then the
// sender key at the head of the text, before anything beside it is copied or any JSON parsed;
// then the size, counted while copying; then the JSON. A wrong key is kNotFromBridge; so is
// any key while `key` is empty (a document that is not ours).
Result<InvokeMessage> read_posted(const PostedValue& posted, std::string_view key);

// True for "plugin:" + name + "|" + command, with a name of lowercase letters, digits and
// hyphens and a command of letters, digits, '_' and '-'.
bool is_command_name(std::string_view cmd);

}  // namespace lunaro::shell
