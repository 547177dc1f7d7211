#pragma once
// Browser mode's file serving: the built interface (dist/) under the API
// origin, with the entry document for every path that names no file, so the
// interface's history-mode routes survive a reload.

#include "http/router.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunaro::pages {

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

// The Content-Security-Policy of the entry document: the interface's own scripts and
// styles, the web-font origins its stylesheets import, requests to `connect_origins`
// (the API and the identity provider), and no framing.
std::string entry_document_policy(const std::filesystem::path& root, const std::vector<std::string>& connect_origins);

// Serves the web root on GET and HEAD for every path not claimed by an earlier
// route, and the installable app's files (offline_app.h); /api/ paths no route
// claimed answer 404 JSON. Mount it last.
// Throws std::runtime_error when `root` holds no index.html.
void mount_web_root(http::Router& server, const std::filesystem::path& root,
                    const std::vector<std::string>& connect_origins = {});

}  // namespace lunaro::pages
