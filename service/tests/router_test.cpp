// Route matching: the patterns' pieces, HEAD finding GET's route, and a path as long as
// the headers allow matched on a thread with a small stack; the answers to what a guard
// or handler throws.
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>

#include <string>
#include <vector>

#include "http/refusal.h"
#include "http/router.h"

namespace lunaro::http {
namespace {

// Tests the router on requests and responses built by hand, with no server or socket. match_path
// compares one pattern with one path, find uses such patterns to pick an endpoint and leaves the
// captures in the request, admit runs the endpoint's guard, and handle runs its handler. What a
// guard or handler throws ends up as a complete JSON answer in the response. The fault handler is
// set on the router midway through the last test, so the order of the steps there matters.
TEST(Router, PatternsMatchLiteralsSegmentsAndRests) {
  struct Row {
    const char* pattern;
    const char* path;
    bool matches;
    // The text taken by each {name} piece, from left to right. It stays empty when the path does
    // not match, even if a piece fitted on the way, as with 42 in the row that ends in /wake.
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
  // This path also fits the {id} pattern registered next. The first route that matches wins, so
  // stats has to come first or it would be read as an id.
  router.Get("/api/sleep/stats", [&](const Request&, Response&) { hit = 1; });
  router.Get("/api/sleep/{id}", [&](const Request&, Response&) { hit = 2; });
  router.Patch("/api/sleep/{id}", [&](const Request&, Response&) { hit = 3; });
  struct Row {
    const char* method;
    const char* path;
    // The number the matching handler stores; 0 means that no endpoint is expected, as for DELETE
    // on a path known only to GET and PATCH.
    int hit;
    std::string id;
  } rows[] = {{"GET", "/api/sleep/stats", 1, ""}, {"GET", "/api/sleep/7", 2, "7"}, {"HEAD", "/api/sleep/7", 2, "7"},
              {"PATCH", "/api/sleep/7", 3, "7"},  {"DELETE", "/api/sleep/7", 0, ""},  {"HEAD", "/nowhere", 0, ""}};
  for (const Row& row : rows) {
    Request req;
    req.method = row.method;
    req.path = row.path;
    // Reset for each row, or a request that finds nothing would show the hit of the row before.
    hit = 0;
    const Endpoint* e = router.find(req);
    // The temporary Response lives until this statement ends, which is enough for handlers that
    // only set hit.
    if (e) e->handler(req, *std::make_unique<Response>());
    EXPECT_EQ(hit, row.hit) << row.method << " " << row.path;
    if (!row.id.empty()) {
      // Captures start at index 1, so one {id} makes two entries. The size is asserted first
      // because the next line indexes into them.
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
  // pthread_create takes a plain function pointer, which a lambda converts to only if it captures
  // nothing. The callable therefore travels through the void pointer and is cast back here.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // The thread gets the address of the local f, which holds only because the join below waits
  // before this function returns.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Router, ALongPathIsMatchedInConstantStack) {
  Router router;
  router.Get("/api/sleep/{id}", [](const Request&, Response&) {});
  router.Get("/api/sleep/{id}/wakes", [](const Request&, Response&) {});
  router.Get("/*", [](const Request&, Response&) {});
  // One very long segment at the end, one with a literal still to match after it, and one that
  // only the catch-all takes once the other patterns have failed.
  std::vector<std::string> paths = {"/api/sleep/" + std::string(16 * 1024, '7'),
                                    "/api/sleep/" + std::string(16 * 1024, '7') + "/wakes",
                                    "/" + std::string(16 * 1024, 'a')};
  for (auto& path : paths) {
    bool found = false;
    // 64 KiB of stack for 16 KiB of path leaves 4 bytes a character, too little for a call frame
    // each.
    on_small_stack(64 * 1024, [&] {
      Request req;
      req.method = "GET";
      req.path = path;
      found = router.find(req) != nullptr;
    });
    EXPECT_TRUE(found) << path.size();
  }
}

// Whatever a guard or handler throws is answered here: a refusal with its own status,
// text and headers, and nothing of what the handler had begun; anything else a 500 that
// names nothing of the fault, or what the fault handler, told of it, answers instead.
TEST(Router, AnswersWhatAGuardOrHandlerThrows) {
  Router router;
  // Leaves a header and half a JSON body in the response, so the checks can tell whether a
  // handler's unfinished work is thrown away.
  auto begun = [](Response& res) {
    res.set_header("ETag", "W/\"1\"");
    res.set_content("{\"half\":", "application/json");
  };
  Endpoint busy{[&](const Request&, Response& res) {
    begun(res);
    throw Refusal(Wording::busy);
  }};
  Endpoint composed{[](const Request&, Response&) { throw Refusal(400, "notes must be a text"); }};
  Endpoint fault{[&](const Request&, Response& res) {
    begun(res);
    throw std::runtime_error("database is locked at /var/lib/lunaro-service/lunaro.db");
  }};
  struct Row {
    const Endpoint* endpoint;
    int status;
    std::string body;
    // An empty text means that the header must be absent, since get_header_value gives an empty
    // text for one that is not set.
    std::string retry_after;
  } rows[] = {
      {&busy, 503, R"({"error":"busy, try again shortly"})", "2"},
      {&composed, 400, R"({"error":"notes must be a text"})", ""},
      {&fault, 500, R"({"error":"internal error"})", ""},
  };
  for (const Row& row : rows) {
    Request req;
    Response res;
    router.handle(*row.endpoint, req, res);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body, row.body);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.get_header_value("Retry-After"), row.retry_after);
    // The ETag belonged to the answer the handler had begun; sent with an error it would label the
    // wrong content.
    EXPECT_FALSE(res.has_header("ETag")) << row.body;
  }

  std::vector<std::string> told;
  // The exception arrives as a pointer and has to be thrown again to be read. The Refusal returned
  // at the end takes the place of the plain 500.
  router.set_fault_handler([&](const Request&, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      told.push_back(e.what());
    }
    return Refusal(Wording::busy);
  });
  Request req;
  Response res;
  // The same endpoint that answered 500 above now answers 503, because of the handler set in
  // between.
  router.handle(fault, req, res);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.get_header_value("Retry-After"), "2");
  // A single entry: the fault was told once, with its full text, while the client sees only the
  // busy answer.
  EXPECT_EQ(told, std::vector<std::string>{"database is locked at /var/lib/lunaro-service/lunaro.db"});

  // The second member is the guard. It gets the request as a mutable reference, so it can leave a
  // result in context for later use.
  Endpoint guarded{[](const Request&, Response&) {}, [](Request& req) {
    if (!req.has_header("Authorization")) throw Refusal(Wording::sign_in_required);
    req.context = 7;
  }};
  Request anonymous, signed_in;
  signed_in.headers.emplace("Authorization", "Bearer x");
  Response refused, admitted;
  // False means that the refusal is already written into the response; true means that the guard
  // let the request pass.
  EXPECT_FALSE(router.admit(guarded, anonymous, refused));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"sign-in required"})");
  EXPECT_TRUE(router.admit(guarded, signed_in, admitted));
  // any_cast throws if context is empty or holds another type, so this also checks that the guard
  // really stored an int.
  EXPECT_EQ(std::any_cast<int>(signed_in.context), 7);
}

}  // namespace
}  // namespace lunaro::http
