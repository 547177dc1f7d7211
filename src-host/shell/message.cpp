/*
 * Turns what the page posted into a checked InvokeMessage. read_posted compares the key at the
 * head of the text, then gathers the strings posted beside it within one byte budget. It hands
 * both to parse_message, which parses the JSON, checks the envelope and the command name, and puts
 * the strings where the arguments or options name them. A refusal at any step ends the work with
 * an error text and no partial message.
 */
#include "shell/message.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace lunaro::shell {

namespace {

Error refuse(std::string error) { return Error{std::move(error)}; }

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// A string of one character per byte (U+0000 to U+00FF), as UTF-8, back into its bytes.
std::optional<std::vector<unsigned char>> bytes_of_latin1(const std::string& text) {
  std::vector<unsigned char> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Two UTF-8 bytes give one: C3 A9 becomes (3 << 6) | 0x29 = 0xE9. The increment skips the
      // second byte, so the loop does not read it again.
      out.push_back(static_cast<unsigned char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F)));
    } else {
      // Reached by a character above U+00FF, a stray continuation byte or a pair cut off at the
      // end.
      return std::nullopt;
    }
  }
  return out;
}

// Puts the strings posted beside the text back where the text names them.
Status place_beside(nlohmann::json& value, std::vector<std::string>& beside, std::vector<bool>& used) {
  if (value.is_array()) {
    for (auto& item : value) {
      if (Status placed = place_beside(item, beside, used); !placed) return placed;
    }
  } else if (value.is_object()) {
    // Only an object with a single field can be a marker; {"$text": 0, "x": 1} is walked as
    // ordinary data. An object whose sole field is a marker name is refused when its value is no
    // valid index, not passed through.
    if (value.size() == 1) {
      for (const auto& [marker, wanted] : {std::pair{"$text", "string"}, std::pair{"$bytes", "byte list"}}) {
        auto it = value.find(marker);
        if (it == value.end()) continue;
        const auto refused = refuse(std::string("invalid invoke message: '") + marker + "' names no " + wanted + " posted beside it");
        // The order matters: the type and range checks must pass before `used` is indexed. With
        // two strings posted, -1 and 2 are refused, and so is a second use of 0, whose text has
        // already been moved out.
        if (!it->is_number_unsigned() || it->get<uint64_t>() >= beside.size() || used[it->get<std::size_t>()]) return refused;
        // The index is copied out first, because assigning to `value` destroys the object that
        // `it` points into.
        std::size_t n = it->get<std::size_t>();
        if (std::string_view(marker) == "$text") {
          value = std::move(beside[n]);
        } else {
          auto bytes = bytes_of_latin1(beside[n]);
          if (!bytes) return refused;
          value = nlohmann::json::binary(std::move(*bytes));
        }
        used[n] = true;
        return {};
      }
    }
    for (auto& [key, item] : value.items()) {
      if (Status placed = place_beside(item, beside, used); !placed) return placed;
    }
  }
  return {};
}

}  // namespace

// Accepts "plugin:http|fetch_send" but not "plugin:http|" or "plugin:|fetch". A second bar fails
// too, as it is not allowed in the command part. Only the command part may hold capitals and
// underscores.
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
  // The strings beside the text count towards the same limit as the text; a total exactly at the
  // limit passes.
  std::size_t size = text.size();
  for (const std::string& s : beside) size += s.size();
  if (size > kMaxMessageBytes) return refuse(std::string(kMessageTooLarge));

  // The depth limit keeps later recursive walks over the arguments (dump, copies) bounded.
  bool too_deep = false;
  nlohmann::json::parser_callback_t depth_guard = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                              nlohmann::json&) {
    if (depth > kMaxMessageDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json doc = nlohmann::json::parse(text, depth_guard, /*allow_exceptions=*/false);
  // Must come before the checks on `doc`: the guard makes the parser drop values, so a message
  // nested too deeply could otherwise be reported as broken JSON.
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
  // A reference into `doc`, still read after the arguments are moved out; `cmd` itself must
  // therefore stay unmoved.
  const auto& name = cmd->get_ref<const std::string&>();
  if (!is_command_name(name)) {
    // Cut long names (at a character boundary): the text goes back to the page.
    std::size_t cut = name.size();
    if (cut > 128) {
      // If a three-byte character starts at byte 127, byte 128 is a continuation byte, so the cut
      // moves back to 127 and drops the whole character.
      cut = 128;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    }
    return refuse("invalid command name: " + name.substr(0, cut) + (cut < name.size() ? "..." : ""));
  }

  // Shared by both parts, so a string named in `args` cannot be named again in `options`. With the
  // check after the loop, each posted string is placed exactly once.
  std::vector<bool> used(beside.size());
  for (auto* part : {&*args, &*options}) {
    if (Status placed = place_beside(*part, beside, used); !placed) return std::move(placed).take_error();
  }
  if (std::find(used.begin(), used.end(), false) != used.end()) {
    return refuse("invalid invoke message: an item posted beside it is not named");
  }

  InvokeMessage m;
  // For "plugin:http|fetch" the bar is at 11: the plugin is the 4 characters from 7, the command
  // all from 12. The name check has already made sure that a bar exists.
  std::size_t bar = name.find('|');
  m.cmd = name;
  m.plugin = name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  m.command = name.substr(bar + 1);
  m.args = std::move(*args);
  m.options = std::move(*options);
  if (sender_key != doc.end()) m.key = sender_key->get<std::string>();
  return m;
}

Result<InvokeMessage> read_posted(const PostedValue& posted, std::string_view key) {
  const std::size_t count = posted.count();
  if (count == 0 || !posted.is_text(0)) return refuse(std::string(kMessageNotText));
  auto text = posted.text(0, kMaxMessageBytes);
  if (!text) return refuse(std::string(kMessageTooLarge));
  // Our bridge script writes the key first, so a stranger is turned away before any parsing.
  const std::string head = "{\"key\":\"" + std::string(key) + "\",";
  // An empty key is refused outright, or a message with an empty key field would match. The
  // comparison is byte for byte, so extra spaces or another field order fail.
  if (key.empty() || !text->starts_with(head)) return refuse(std::string(kNotFromBridge));

  // Everything beside the text is at least kBesideMinLength bytes.
  std::size_t left = kMaxMessageBytes - text->size();
  // Bounds the count before anything is reserved: with 1000 bytes left and a minimum of 100, more
  // than 10 items would be refused.
  if (count - 1 > left / kBesideMinLength) return refuse(std::string(kMessageTooLarge));
  std::vector<std::string> beside;
  beside.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) {
    if (!posted.is_text(i)) return refuse(std::string(kMessageNotText));
    auto item = posted.text(i, left);
    if (!item) return refuse(std::string(kMessageTooLarge));
    // Each item is read against what the earlier ones left over, so the total stays within the
    // limit while reading.
    left -= item->size();
    beside.push_back(std::move(*item));
  }
  return parse_message(*text, std::move(beside));
}

}  // namespace lunaro::shell
