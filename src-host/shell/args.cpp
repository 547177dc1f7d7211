/*
 * Each typed reader first finds its key, through required() when the argument must exist or raw()
 * when it may be missing, then checks the JSON type before converting, so a get() here is not
 * reached with a value of the wrong kind. Failures come back as an Error that refuse() words,
 * directly or through wrong_type(). Nothing is cached or changed, so keys can be read in any order
 * and more than once.
 */
#include "shell/args.h"

namespace lunaro::shell {

namespace {
const nlohmann::json kNull;
}  // namespace

Error Args::refuse(const std::string& key, const std::string& why) const {
  return Error{"invalid args `" + name(key) + "` for command `" + command_ + "`: " + why};
}

Error Args::wrong_type(const std::string& key, const nlohmann::json& value, const char* expected) const {
  return refuse(key, std::string("invalid type: ") + value.type_name() + ", expected " + expected);
}

const nlohmann::json& Args::raw(const std::string& key) const {
  if (!args_.is_object()) return kNull;
  auto it = args_.find(key);
  return it == args_.end() ? kNull : *it;
}

// Yields a pointer into the caller's JSON, not a copy, valid only as long as that JSON. A key that
// is present but null counts as found; the reader's type check then refuses it as "invalid type:
// null".
Result<const nlohmann::json*> Args::required(const std::string& key) const {
  if (args_.is_object()) {
    if (auto it = args_.find(key); it != args_.end()) return &*it;
  }
  return refuse(key, "command " + command_ + " missing required key " + name(key));
}

Result<std::string> Args::text(const std::string& key) const {
  auto value = required(key);
  if (!value) return std::move(value).take_error();
  if (!(*value)->is_string()) return wrong_type(key, **value, "a string");
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const std::string& key) const {
  const nlohmann::json& value = raw(key);
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return wrong_type(key, value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

Result<uint32_t> Args::id(const std::string& key) const {
  auto value = required(key);
  if (!value) return std::move(value).take_error();
  const nlohmann::json& v = **value;
  // The JSON library keeps signed and unsigned integers apart, so each is compared in its own
  // type: 4294967295 fits, 4294967296 and -1 do not. A float such as 3.0 is refused too, since it
  // is not an integer to the library.
  bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= UINT32_MAX
                                      : v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX;
  if (!fits) return wrong_type(key, v, "a resource id");
  return v.get<uint32_t>();
}

Result<std::vector<std::string>> Args::texts(const std::string& key) const {
  auto value = required(key);
  if (!value) return std::move(value).take_error();
  const nlohmann::json& list = **value;
  if (!list.is_array()) return wrong_type(key, list, "a list of strings");
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) return wrong_type(key, item, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::vector<unsigned char>>> Args::optional_bytes(const std::string& key) const {
  const nlohmann::json& value = raw(key);
  if (value.is_null()) return std::optional<std::vector<unsigned char>>();
  if (value.is_binary()) return std::optional<std::vector<unsigned char>>(std::in_place, value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array()) return wrong_type(key, value, "a list of byte values");
  std::vector<unsigned char> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_integer()) return wrong_type(key, item, "a byte value");
    // An integer out of range, such as 256 or -1, has the right type but a bad value, hence
    // refuse() with the number itself; 1.5 has already failed as a wrong type.
    bool byte = item.is_number_unsigned() ? item.get<uint64_t>() <= 255 : item.get<int64_t>() >= 0 && item.get<int64_t>() <= 255;
    if (!byte) return refuse(key, "invalid value: " + item.dump() + ", expected a byte value");
    out.push_back(static_cast<unsigned char>(item.get<uint64_t>()));
  }
  return std::optional<std::vector<unsigned char>>(std::move(out));
}

Result<Args> Args::field(const std::string& key) const {
  auto value = required(key);
  if (!value) return std::move(value).take_error();
  if (!(*value)->is_object()) return wrong_type(key, **value, "an object");
  // The nested reader refers to the same JSON and takes the full name as its prefix, so reading
  // "b" inside field("a") reports `a.b`.
  return Args(command_, **value, name(key));
}

}  // namespace lunaro::shell
