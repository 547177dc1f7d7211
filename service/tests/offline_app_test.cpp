// Browser mode as an installable app: the manifest, the offline worker and its icons as
// the service serves them beside a built interface, and the build identity the worker's
// cache is named after.

#include <gtest/gtest.h>

#include <fstream>

#include "pages/offline_app.h"
#include "support/service_harness.h"

namespace lunaro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path make_build(const fs::path& at) {
  write(at / "index.html",
        "<!doctype html><html lang=\"zh-CN\"><head><meta name=\"theme-color\" content=\"#070b18\" />"
        "<title>Lunaro · 月眠</title></head><body></body></html>");
  write(at / "favicon.ico", "ico");
  write(at / "assets" / "index-abc123.js", "console.log('lunaro')");
  write(at / "assets" / "index-def456.css", "body{}");
  return at;
}

TEST(OfflineApp, ServesManifestWorkerAndIcons) {
  TempDir outside;
  ServiceHarness svc(make_build(outside.path / "dist"));
  auto client = svc.api();
  const fs::path icons = fs::path(LUNARO_SOURCE_DIR) / "src-host" / "icons";

  auto manifest = client->Get("/manifest.webmanifest");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/manifest+json");
  EXPECT_EQ(manifest->get_header_value("Cache-Control"), "no-cache");
  json m = json::parse(manifest->body);
  EXPECT_EQ(m["name"], "Lunaro · 月眠");
  EXPECT_EQ(m["short_name"], "月眠");
  EXPECT_EQ(m["display"], "standalone");
  EXPECT_EQ(m["start_url"], "/");
  EXPECT_EQ(m["scope"], "/");
  EXPECT_EQ(m["theme_color"], "#070b18");
  EXPECT_EQ(m["background_color"], "#070b18");
  // Each icon is served as the packaging icon of its size.
  const std::map<std::string, std::string> packaging = {
      {"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"256x256", "128x128@2x.png"}};
  ASSERT_EQ(m["icons"].size(), packaging.size());
  for (const auto& icon : m["icons"]) {
    SCOPED_TRACE(icon.dump());
    EXPECT_EQ(icon["type"], "image/png");
    auto r = client->Get(icon["src"].get<std::string>());
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->body, read(icons / packaging.at(icon["sizes"])));
  }

  auto worker = client->Get("/sw.js");
  ASSERT_TRUE(worker);
  ASSERT_EQ(worker->status, 200);
  EXPECT_EQ(worker->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(worker->get_header_value("Cache-Control"), "no-cache");
  EXPECT_TRUE(worker->get_header_value("Service-Worker-Allowed").empty()) << "its own folder, the root, is its scope";
  const std::string files =
      R"(const FILES = ["/assets/index-abc123.js","/assets/index-def456.css","/favicon.ico","/index.html"])";
  EXPECT_NE(worker->body.find(files), std::string::npos) << worker->body.substr(0, 300);
  EXPECT_NE(worker->body.find("addEventListener('fetch'"), std::string::npos);
  // The name looks like a file but is no file of the build: the worker, not the entry document.
  EXPECT_EQ(worker->body.find("<!doctype"), std::string::npos);

  // The entry document's policy lets the page register the worker and read the manifest,
  // also as /index.html, the copy the worker keeps.
  for (const char* path : {"/", "/index.html", "/sleep/12"}) {
    SCOPED_TRACE(path);
    std::string policy = client->Get(path)->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("worker-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("manifest-src 'self'"), std::string::npos) << policy;
  }
}

// The worker's cache is named after the build, so any change of a file's name or content
// must change the identity, and the same files must keep it.
TEST(OfflineApp, BuildIdentityFollowsEveryFile) {
  TempDir outside;
  fs::path root = fs::canonical(make_build(outside.path / "dist"));
  const std::string first = pages::read_interface_build(root).identity;
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(pages::read_interface_build(root).identity, first);

  struct Row {
    const char* change;
    std::function<void()> apply, undo;
  };
  const Row rows[] = {
      {"a script's content", [&] { write(root / "assets" / "index-abc123.js", "console.log(2)"); },
       [&] { write(root / "assets" / "index-abc123.js", "console.log('lunaro')"); }},
      {"the entry document", [&] { write(root / "index.html", "<!doctype html>"); },
       [&] { make_build(root); }},
      {"a renamed asset", [&] { fs::rename(root / "assets" / "index-def456.css", root / "assets" / "index-def457.css"); },
       [&] { fs::rename(root / "assets" / "index-def457.css", root / "assets" / "index-def456.css"); }},
      {"one more file", [&] { write(root / "assets" / "extra.js", ""); }, [&] { fs::remove(root / "assets" / "extra.js"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    row.apply();
    EXPECT_NE(pages::read_interface_build(root).identity, first);
    row.undo();
    EXPECT_EQ(pages::read_interface_build(root).identity, first);
  }
}

}  // namespace
}  // namespace lunaro::testing
