// The asset table generator's pure part: keys, Brotli, script hashes and the emitted source.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace lunaro::tools {

struct SourceFile {
  std::string key;      // "/" + path relative to the root, '/' separators
  std::string content;  // the file's bytes
};

// "/" + `relative` with '/' separators.
std::string asset_key(const std::filesystem::path& relative);

// Every regular file under `root`, sorted by key; an error when `root` cannot be read.
Result<std::vector<SourceFile>> read_tree(const std::filesystem::path& root);

// Brotli at quality 11.
std::string brotli_compress(std::string_view bytes);

// The content-security-policy source of a script: "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash_source(std::string_view bytes);

// A C++ source defining `const lunaro::assets::AssetTable& <function>()` over `files`, each
// compressed, with one script hash per ".js" file.
std::string emit_asset_table(const std::vector<SourceFile>& files, std::string_view function);

}  // namespace lunaro::tools
