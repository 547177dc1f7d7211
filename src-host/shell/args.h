// Reads a command's arguments. It owns the one wording of every refusal, so the page gets
// the same text for the same mistake whichever command made it:
//   invalid args `KEY` for command `COMMAND`: command COMMAND missing required key KEY
//   invalid args `KEY` for command `COMMAND`: invalid type: TYPE, expected WHAT
//   invalid args `KEY` for command `COMMAND`: WHY            (refuse(), for a command's own rule)
// Nested objects read through field() name their keys `outer.inner`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace lunaro::shell {

class Args {
 public:
  // `args` must outlive the reader.
  Args(std::string command, const nlohmann::json& args, std::string prefix = {})
      : command_(std::move(command)), args_(args), prefix_(std::move(prefix)) {}

  Result<std::string> text(const std::string& key) const;
  // Absent or null gives nullopt.
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  // A resource id (a whole number from 0 to 2^32 - 1).
  Result<uint32_t> id(const std::string& key) const;
  Result<std::vector<std::string>> texts(const std::string& key) const;
  // A list of byte values (whole numbers from 0 to 255), or the binary value a long list
  // crosses the bridge as (shell/message.h). Absent or null gives nullopt.
  Result<std::optional<std::vector<unsigned char>>> optional_bytes(const std::string& key) const;
  // An object argument, read with the same wording (`key.inner`).
  Result<Args> field(const std::string& key) const;
  // The raw value, or null when absent.
  const nlohmann::json& raw(const std::string& key) const;

  // The refusal for a rule of the command's own (a bad method, a bad pair).
  Error refuse(const std::string& key, const std::string& why) const;

 private:
  std::string name(const std::string& key) const { return prefix_.empty() ? key : prefix_ + "." + key; }
  Result<const nlohmann::json*> required(const std::string& key) const;
  Error wrong_type(const std::string& key, const nlohmann::json& value, const char* expected) const;

  std::string command_;
  const nlohmann::json& args_;
  std::string prefix_;
};

}  // namespace lunaro::shell
