/*
 * Builds the web app manifest and the offline worker's script from the interface build under a
 * root directory, and serves them with the icons from memory. mount_offline_app does the reading
 * once, while routes are being set up: index.html supplies the manifest's name and colour, and the
 * walk over the files supplies the list and hash placed in front of the embedded worker script.
 * Requests afterwards touch no file, because the handlers own finished strings.
 */
#include "pages/offline_app.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "identity/crypto.h"
#include "pages/offline_files.h"

namespace lunaro::pages {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Icon {
  const char* path;
  const char* sizes;
  std::string_view png;
};

// One table feeds both the manifest's icon list and the routes, so an icon named in the manifest
// has a route at the same path.
const Icon kIcons[] = {
    {"/icons/32x32.png", "32x32", embedded::icon_32_png},
    {"/icons/128x128.png", "128x128", embedded::icon_128_png},
    {"/icons/256x256.png", "256x256", embedded::icon_256_png},
};

// A file that cannot be opened reads as an empty string; no error is raised.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The text between <tag> and </tag>, or empty.
std::string element_text(std::string_view html, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t start = html.find(open);
  if (start == std::string_view::npos) return "";
  start += open.size();
  size_t end = html.find(close, start);
  return end == std::string_view::npos ? "" : std::string(html.substr(start, end - start));
}

// The content of <meta name="NAME" content="...">, or empty.
std::string meta_content(std::string_view html, std::string_view name) {
  // The match starts at the name attribute and widens to the enclosing tag, so content="..." may
  // stand before or after it.
  size_t at = html.find("name=\"" + std::string(name) + "\"");
  if (at == std::string_view::npos) return "";
  size_t open = html.rfind('<', at), close = html.find('>', at);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  std::string_view tag = html.substr(open, close - open);
  size_t value = tag.find("content=\"");
  if (value == std::string_view::npos) return "";
  // Skips the 9 characters of content=" to reach the value itself.
  value += 9;
  size_t end = tag.find('"', value);
  return end == std::string_view::npos ? "" : std::string(tag.substr(value, end - value));
}

void send_fixed(http::Response& res, const std::string& body, std::string_view type, std::string_view cache) {
  res.set_header("Cache-Control", cache);
  res.set_content(body, type);
}

}  // namespace

InterfaceBuild read_interface_build(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  InterfaceBuild build;
  for (const auto& file : found) build.files.push_back("/" + file.lexically_relative(root).generic_string());
  // Directory iteration has no promised order; without the sort the same files could hash to
  // another identity.
  std::sort(build.files.begin(), build.files.end());
  std::string all;
  for (const auto& path : build.files) {
    // substr(1) drops the leading slash, since joining an absolute path would replace root.
    std::string content = read_whole(root / path.substr(1));
    // Name and size, each ended by a NUL, mark where every file begins and ends, so bytes moved
    // from one file to the next cannot give the same input to the hash.
    all += path + '\0' + std::to_string(content.size()) + '\0' + content;
  }
  build.identity = identity::sha256_hex(all).substr(0, 16);
  return build;
}

std::string app_manifest(std::string_view entry_document) {
  std::string name = element_text(entry_document, "title");
  json icons = json::array();
  for (const Icon& icon : kIcons) icons.push_back({{"src", icon.path}, {"sizes", icon.sizes}, {"type", "image/png"}});
  json manifest = {
      {"id", "/"},
      {"name", name.empty() ? "Lunaro" : name},
      {"short_name", "月眠"},
      {"lang", "zh-CN"},
      {"start_url", "/"},
      {"scope", "/"},
      {"display", "standalone"},
      {"icons", icons},
  };
  // The page's background is the theme's ink, which its theme-color names.
  if (std::string colour = meta_content(entry_document, "theme-color"); !colour.empty()) {
    // Without a theme-color both keys are left out.
    manifest["theme_color"] = colour;
    manifest["background_color"] = colour;
  }
  return manifest.dump(2);
}

std::string offline_worker(const InterfaceBuild& build) {
  // JSON text is also a valid JavaScript literal, so dump() does the quoting. A changed build
  // changes the script's own bytes, which is what makes a browser install the new worker.
  return "const BUILD = " + json(build.identity).dump() + "\nconst FILES = " + json(build.files).dump() + "\n" +
         std::string(embedded::offline_worker_js);
}

void mount_offline_app(http::Router& server, const fs::path& root) {
  auto manifest = std::make_shared<const std::string>(app_manifest(read_whole(root / "index.html")));
  auto worker = std::make_shared<const std::string>(offline_worker(read_interface_build(root)));
  // Both are checked on every start of the page, so a new build is found at once.
  server.Get(kManifestPath, [manifest](const http::Request&, http::Response& res) {
    send_fixed(res, *manifest, "application/manifest+json", "no-cache");
  });
  server.Get(kWorkerPath, [worker](const http::Request&, http::Response& res) {
    send_fixed(res, *worker, "text/javascript; charset=utf-8", "no-cache");
  });
  for (const Icon& icon : kIcons) {
    auto png = std::make_shared<const std::string>(icon.png);
    server.Get(std::string(icon.path), [png](const http::Request&, http::Response& res) {
      // Icon paths carry no content hash, so a cached copy is reused for one day (86400 seconds)
      // at most before it is checked.
      send_fixed(res, *png, "image/png", "public, max-age=86400");
    });
  }
}

}  // namespace lunaro::pages
