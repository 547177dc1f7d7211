#include "context.h"

#include <regex>

#include "lunaro/config.h"

namespace lunaro {

Result<Context> build_context() {
  Context c;
  c.package = {std::string(config::kProductName), std::string(config::kVersion),
               std::string(config::kDescription), std::string(config::kMaker)};
  if (!std::regex_match(c.package.version, std::regex(R"(\d+\.\d+\.\d+)"))) {
    return Error{"version is not a semantic version: " + c.package.version};
  }

  shell::ShellSettings& s = c.shell;
  s.identifier = config::kIdentifier;
  s.scheme = config::kScheme;
  s.page_origin = config::kPageOrigin;
  // The window's url is the entry document, which the scheme serves at the origin's root.
  s.start_url = config::kDevServer ? std::string(config::kDevServerUrl) : std::string(config::kPageOrigin) + "/";
  s.window = {std::string(config::kWindowLabel),
              std::string(config::kWindowTitle),
              config::kWindowWidth,
              config::kWindowHeight,
              config::kWindowMinWidth,
              config::kWindowMinHeight,
              config::kWindowResizable};
  // WebKitGTK binds no zoom keys of its own, so with zoom hotkeys off there is nothing to add.
  static_assert(!config::kZoomHotkeysEnabled);
  s.assets = &assets::embedded_asset_table();
  if (s.assets->entries.empty()) return Error{"the embedded asset table is empty"};
  s.window_icon_rgba = kWindowIconRgba;
  return c;
}

}  // namespace lunaro
