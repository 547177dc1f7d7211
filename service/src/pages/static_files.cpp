/*
 * Serves the built interface from disk through one catch-all GET route. mount_web_root checks the
 * root, computes the entry document's policy once and registers the offline app's routes ahead of
 * its own. For each request resolve_web_path turns the URL path into a file, the entry document or
 * a refusal, and the handler then picks the cache lifetime and headers from that answer. File
 * contents are read again on each request, while the policy stays as it was at mounting.
 */
#include "pages/static_files.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "http/refusal.h"
#include "pages/offline_app.h"

namespace lunaro::pages {

namespace fs = std::filesystem;

namespace {

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"}};
  // The lookup is case-sensitive, so ".PNG" is served as application/octet-stream. Responses carry
  // nosniff, so a script type missing from the table would keep browsers from running such files.
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Compares whole components: /srv/dist-old does not start with /srv/dist, though a plain string
// prefix test would say it does.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

// "https://host[:port]" of every `@import "https://..."` or `@import url(https://...)`.
void imported_origins(const std::string& css, std::set<std::string>& out) {
  for (size_t at = css.find("@import"); at != std::string::npos; at = css.find("@import", at + 1)) {
    size_t start = css.find("https://", at);
    // In the form @import url("https: the scheme starts 13 characters after the at sign, so 16
    // leaves room for a few extra spaces. Anything further off is taken to belong to another rule.
    if (start == std::string::npos || start > at + 16) continue;
    // The search begins after the 8 characters of the scheme, so its own slashes do not end the
    // origin; a port is kept.
    size_t end = css.find_first_of("/\"') ;", start + 8);
    if (end != std::string::npos) out.insert(css.substr(start, end - start));
  }
}

}  // namespace

std::string entry_document_policy(const fs::path& root, const std::vector<std::string>& connect_origins) {
  std::set<std::string> fonts;
  std::error_code ec;
  // With an error code, a missing assets directory gives an empty loop and a policy without font
  // origins. Subdirectories are not searched.
  for (const auto& entry : fs::directory_iterator(root / "assets", ec)) {
    std::string css;
    if (entry.path().extension() == ".css" && read_file(entry.path(), css)) imported_origins(css, fonts);
  }
  std::string style = "style-src 'self'", font = "font-src 'self'";
  for (const auto& origin : fonts) {
    style += " " + origin;
    font += " " + origin;
    // Google's stylesheets name font files on a second origin.
    if (origin == "https://fonts.googleapis.com") font += " https://fonts.gstatic.com";
  }
  std::string connect = "connect-src 'self'";
  for (const auto& origin : connect_origins) connect += " " + origin;
  return "default-src 'self'; script-src 'self'; " + style + "; " + font + "; img-src 'self' data:; " + connect +
         "; worker-src 'self'; manifest-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

WebPath resolve_web_path(const fs::path& root, std::string_view url_path) {
  fs::path entry = root / "index.html";
  if (url_path.find('\0') != std::string_view::npos) return {WebPathKind::kRefused, {}};
  // Normalise by segments; any ".." is refused rather than resolved.
  fs::path relative;
  std::size_t pos = 0;
  // The bound is inclusive so that the empty segment after a final slash is also visited; it is
  // dropped like the other empty ones. "/a//./b/" becomes a/b, and "/" leaves relative empty.
  while (pos <= url_path.size()) {
    std::size_t end = url_path.find('/', pos);
    if (end == std::string_view::npos) end = url_path.size();
    std::string_view seg = url_path.substr(pos, end - pos);
    if (seg == "..") return {WebPathKind::kRefused, {}};
    if (!seg.empty() && seg != ".") relative /= std::string(seg);
    pos = end + 1;
  }
  bool asset = !relative.empty() && *relative.begin() == "assets";
  if (relative.empty()) return {WebPathKind::kEntryDocument, entry};

  std::error_code ec;
  // Resolves symbolic links in the part that exists, so the check below sees where a link really
  // leads. A path that does not exist is no error here.
  fs::path candidate = fs::weakly_canonical(root / relative, ec);
  if (ec) return {asset ? WebPathKind::kNotFound : WebPathKind::kEntryDocument, asset ? fs::path() : entry};
  if (!starts_with_path(candidate, root)) return {WebPathKind::kRefused, {}};
  if (fs::is_regular_file(candidate, ec)) return {WebPathKind::kFile, candidate};
  if (asset) return {WebPathKind::kNotFound, {}};
  // Directories and unknown paths outside assets end here.
  return {WebPathKind::kEntryDocument, entry};
}

void mount_web_root(http::Router& server, const fs::path& root_in, const std::vector<std::string>& connect_origins) {
  std::error_code ec;
  // resolve_web_path compares resolved candidates with this path, so it must be free of links and
  // relative parts itself.
  fs::path root = fs::canonical(root_in, ec);
  if (ec || !fs::is_regular_file(root / "index.html")) {
    throw std::runtime_error("web root " + root_in.string() + " holds no index.html");
  }
  std::string policy = entry_document_policy(root, connect_origins);
  mount_offline_app(server, root);
  server.Get("/*", [root, policy](const http::Request& req, http::Response& res) {
    // Matches /api and everything below it, but not a name such as /apiary.
    if (req.path == "/api" || req.path.rfind("/api/", 0) == 0) throw http::Refusal(http::Wording::not_found);
    WebPath target = resolve_web_path(root, req.path);
    if (target.kind == WebPathKind::kRefused) throw http::Refusal(http::Wording::bad_path);
    std::string body;
    // read_file can still fail after the path was resolved, for instance when the file has been
    // removed in between.
    if (target.kind == WebPathKind::kNotFound || !read_file(target.file, body))
      throw http::Refusal(http::Wording::not_found);
    bool hashed_asset = target.kind == WebPathKind::kFile && req.path.rfind("/assets/", 0) == 0;
    // A year (31536000 seconds) suits names that change with their content; everything else is
    // revalidated before reuse.
    res.set_header("Cache-Control", hashed_asset ? "public, max-age=31536000, immutable" : "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "same-origin");
    // The offline worker keeps /index.html itself and answers navigations with it.
    if (target.file == root / "index.html") res.set_header("Content-Security-Policy", policy);
    res.set_content(std::move(body), content_type_for(target.file));
  });
}

}  // namespace lunaro::pages
