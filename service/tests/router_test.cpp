// Route matching: the patterns' pieces, HEAD finding GET's route, and a path as long as
// the headers allow matched on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>

#include <string>
#include <vector>

#include "http/router.h"

namespace lunaro::http {
namespace {

TEST(Router, PatternsMatchLiteralsSegmentsAndRests) {
  struct Row {
    const char* pattern;
    const char* path;
    bool matches;
    std::vector<std::string> captures;
  } rows[] = {
      {"/api/sleep", "/api/sleep", true, {}},
      {"/api/sleep", "/api/sleep/", false, {}},
      {"/.well-known/x", "/.well-known/x", true, {}},
      {"/.well-known/x", "/a-well-known/x", false, {}},  // a dot is a dot
      {"/api/sleep/{id}", "/api/sleep/42", true, {"42"}},
      {"/api/sleep/{id}", "/api/sleep/", false, {}},
      {"/api/sleep/{id}", "/api/sleep/42/wakes", false, {}},
      {"/api/sleep/{id}/wakes", "/api/sleep/42/wakes", true, {"42"}},
      {"/api/sleep/{id}/wake", "/api/sleep/42/wakes", false, {}},
      {"/a/{x}/b/{y}", "/a/1/b/2", true, {"1", "2"}},
      {"/*", "/", true, {}},
      {"/*", "/assets/x.js", true, {}},
      {"/*", "", false, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> captures;
    EXPECT_EQ(match_path(row.pattern, row.path, captures), row.matches) << row.pattern << " " << row.path;
    EXPECT_EQ(captures, row.captures) << row.pattern << " " << row.path;
  }
}

TEST(Router, FindsTheFirstRouteAndHeadFindsGets) {
  Router router;
  int hit = 0;
  router.Get("/api/sleep/stats", [&](const Request&, Response&) { hit = 1; });
  router.Get("/api/sleep/{id}", [&](const Request&, Response&) { hit = 2; });
  router.Patch("/api/sleep/{id}", [&](const Request&, Response&) { hit = 3; });
  struct Row {
    const char* method;
    const char* path;
    int hit;
    std::string id;
  } rows[] = {{"GET", "/api/sleep/stats", 1, ""}, {"GET", "/api/sleep/7", 2, "7"}, {"HEAD", "/api/sleep/7", 2, "7"},
              {"PATCH", "/api/sleep/7", 3, "7"},  {"DELETE", "/api/sleep/7", 0, ""},  {"HEAD", "/nowhere", 0, ""}};
  for (const Row& row : rows) {
    Request req;
    req.method = row.method;
    req.path = row.path;
    hit = 0;
    const Endpoint* e = router.find(req);
    if (e) e->handler(req, *std::make_unique<Response>());
    EXPECT_EQ(hit, row.hit) << row.method << " " << row.path;
    if (!row.id.empty()) {
      ASSERT_EQ(req.matches.size(), 2u);
      EXPECT_EQ(req.matches[1], row.id);
    }
  }
}

// Runs f on a thread with a stack of `bytes`; a matcher that recursed per character of
// the path would overflow it.
template <class F>
void on_small_stack(size_t bytes, F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Router, ALongPathIsMatchedInConstantStack) {
  Router router;
  router.Get("/api/sleep/{id}", [](const Request&, Response&) {});
  router.Get("/api/sleep/{id}/wakes", [](const Request&, Response&) {});
  router.Get("/*", [](const Request&, Response&) {});
  std::vector<std::string> paths = {"/api/sleep/" + std::string(16 * 1024, '7'),
                                    "/api/sleep/" + std::string(16 * 1024, '7') + "/wakes",
                                    "/" + std::string(16 * 1024, 'a')};
  for (auto& path : paths) {
    bool found = false;
    on_small_stack(64 * 1024, [&] {
      Request req;
      req.method = "GET";
      req.path = path;
      found = router.find(req) != nullptr;
    });
    EXPECT_TRUE(found) << path.size();
  }
}

}  // namespace
}  // namespace lunaro::http
