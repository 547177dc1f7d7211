// The application context compiled into the executable: configuration, the embedded assets,
// the window icon and the package information. Built once at start-up, read-only afterwards.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "assets.h"
#include "shell/app.h"

namespace lunaro {

// Decoded at build time from icons/32x32.png (RGBA, 8 bits per channel).
extern const std::array<unsigned char, 32 * 32 * 4> kWindowIconRgba;

namespace assets {
// The interface build, generated from dist/.
const AssetTable& embedded_asset_table();
}  // namespace assets

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string authors;
};

struct Context {
  PackageInfo package;
  shell::ShellSettings shell;  // window, scheme, assets, icon
};

// Assembles the context from the compiled-in data; fails when that data is not usable (an
// empty asset table, a malformed version).
Result<Context> build_context();

}  // namespace lunaro
