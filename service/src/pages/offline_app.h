#pragma once
// Browser mode as an installable web app: the manifest, the service worker that keeps the
// served interface build for use without the network, and the manifest's icons. None of
// it is a file of the interface build, which the desktop program compiles in unchanged.

#include "http/router.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lunaro::pages {

inline constexpr char kManifestPath[] = "/manifest.webmanifest";
inline constexpr char kWorkerPath[] = "/sw.js";

// What the worker keeps of one interface build.
struct InterfaceBuild {
  std::vector<std::string> files;  // URL paths of every file under the root, sorted
  std::string identity;            // changes with any file's name or content
};

// REQUIRES: `root` is canonical.
InterfaceBuild read_interface_build(const std::filesystem::path& root);

// The manifest's JSON: its name and theme colour are the entry document's title and
// theme-color, so the installed app looks like the page.
std::string app_manifest(std::string_view entry_document);

// The worker's script for `build`.
std::string offline_worker(const InterfaceBuild& build);

// GET /manifest.webmanifest, /sw.js and /icons/NxN.png. The build is read once, here:
// a new build is served after a restart, like the entry document's policy.
void mount_offline_app(http::Router& server, const std::filesystem::path& root);

}  // namespace lunaro::pages
