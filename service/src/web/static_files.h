#pragma once
// Browser mode's file serving: the built interface (dist/) under the API
// origin, with the entry document for every path that names no file, so the
// interface's history-mode routes survive a reload.

#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro::web {

enum class WebPathKind {
  kFile,           // an existing regular file under the root
  kEntryDocument,  // names no file: answer /index.html
  kNotFound,       // a missing hashed asset: a page would only confuse the loader
  kRefused,        // tries to leave the root (.., NUL, a link pointing outside)
};

struct WebPath {
  WebPathKind kind;
  std::filesystem::path file;  // set for kFile and kEntryDocument
};

// Maps a decoded URL path to what to serve from `root` (already canonical).
WebPath resolve_web_path(const std::filesystem::path& root, std::string_view url_path);

// Serves the web root on GET and HEAD for every path not claimed by an earlier
// route; /api/ paths no route claimed answer 404 JSON. Mount it last.
// Throws std::runtime_error when `root` holds no index.html.
void mount_web_root(httplib::Server& server, const std::filesystem::path& root);

}  // namespace lunaro::web
