#pragma once
// Writes JSON straight into a string: no tree of values is built, so a long answer costs
// one growing buffer. Texts are escaped as nlohmann::json's dump() does with
// error_handler_t::replace and ensure_ascii off, so both writers give the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro {

// Appends `text` as a quoted JSON string: `"` and `\` escaped, \b \f \n \r \t by name,
// the other control characters as \u00xx, and each invalid UTF-8 sequence (maximal
// invalid part) as U+FFFD. Everything else, U+007F included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  // REQUIRES: out outlives the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // The next value belongs to this member of the open object.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& null();
  // null when empty.
  template <typename T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  // Text that is already JSON (a value or a member list in its place), copied unchanged.
  JsonWriter& raw(std::string_view json);

 private:
  void separate() {
    if (need_comma_) out_ += ',';
  }
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace lunaro
