// The http bridge against a real HTTPS server (Python's, with the local CA's certificate),
// driven the way the page drives it: fetch, fetch_send, fetch_read_body, cancel.
#include "shell/http/http_bridge.h"

#include <fstream>
#include <sstream>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "recording_responder.h"

namespace lunaro::shell {
namespace {

using json = nlohmann::json;
using testing::RecordingResponder;

// An unreadable file gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server is started once for the suite, while each test gets its own bridge and its own cookie
// folder. Answers arrive through the default main context, so nothing moves on unless the test
// iterates it, either itself or through wait.
class HttpBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tls = LUNARO_TEST_TLS_DIR;
    GError* error = nullptr;
    server_ = g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDIN_PIPE), &error, "python3", LUNARO_TEST_SERVER,
                               (tls + "/localhost.pem").c_str(), (tls + "/localhost-key.pem").c_str(), nullptr);
    // The streamed text is evaluated only when the assertion fails, and in that case GLib has set
    // error.
    ASSERT_TRUE(server_) << error->message;
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(server_));
    // Blocks until the server prints its first line, which is the port it serves. No test can
    // start before that. A server that exits early closes the pipe and gives null here.
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    ASSERT_TRUE(line) << "test server did not start";
    port_ = line;
    g_free(line);
    g_object_unref(out);
  }
  static void TearDownTestSuite() {
    // Null when the server could not be spawned. Waiting after the forced exit keeps the child
    // from outliving the suite.
    if (server_) {
      g_subprocess_force_exit(server_);
      g_subprocess_wait(server_, nullptr, nullptr);
      g_clear_object(&server_);
    }
  }

  void SetUp() override {
    // A new folder for each test, so cookies stored by one test cannot turn up in another.
    dir_ = g_dir_make_tmp("lunaro-http-XXXXXX", nullptr);
    bridge_ = make_bridge(read_file(std::string(LUNARO_TEST_TLS_DIR) + "/ca.pem"));
  }
  void TearDown() override {
    // The bridge goes first, so the cookie file is no longer in use when it is removed. g_rmdir
    // deletes only an empty folder, so a test that puts other files in it has to remove them
    // itself.
    bridge_.reset();
    g_unlink((dir_ + "/cookies.sqlite").c_str());
    g_rmdir(dir_.c_str());
  }

  std::shared_ptr<HttpBridge> make_bridge(const std::string& ca) {
    // The settings are, in order, the cookie file, an extra CA as PEM text, the default User-Agent
    // and the origin to connect to in advance, which is left empty here.
    auto bridge = HttpBridge::create({dir_ + "/cookies.sqlite", ca, "lunaro-test/1", ""});
    EXPECT_TRUE(bridge) << bridge.error();
    return bridge ? std::move(*bridge) : nullptr;
  }

  std::string base() const { return "https://localhost:" + port_; }

  // Starts one command; the answer arrives while the main context runs.
  std::shared_ptr<RecordingResponder> start(HttpBridge& bridge, const std::string& command, json args,
                                            std::string origin = "") {
    auto r = std::make_shared<RecordingResponder>();
    Invoke invoke{"http", command, std::move(args), json::object(),
                  CommandScope{{{(origin.empty() ? base() : origin) + "/*"}}, {}}, "lunaro://localhost", "main", r, nullptr};
    EXPECT_TRUE(bridge.handle(invoke));
    return r;
  }
  // Sleeps in the main context until something is ready, and sets no time limit. Use it only for a
  // command that is bound to answer; a test that may see none needs its own deadline.
  static void wait(RecordingResponder& r) {
    while (!r.answered()) g_main_context_iteration(nullptr, TRUE);
  }
  std::shared_ptr<RecordingResponder> call(HttpBridge& bridge, const std::string& command, json args,
                                           std::string origin = "") {
    auto r = start(bridge, command, std::move(args), origin);
    wait(*r);
    return r;
  }

  // Wraps the request in the clientConfig object that fetch expects. Null data stands for a
  // request without a body.
  json fetch_config(const std::string& path, json headers = json::array(), json data = nullptr,
                    const std::string& method = "GET") {
    return {{"clientConfig", {{"method", method}, {"url", base() + path}, {"headers", headers}, {"data", data}}}};
  }

  // fetch + fetch_send; the response head.
  json send(HttpBridge& bridge, json config) {
    // fetch checks the request and gives back an id, and fetch_send trades that id for the
    // response head. The head carries a rid of its own, which the body commands take.
    auto rid = call(bridge, "fetch", std::move(config));
    EXPECT_TRUE(rid->json()) << rid->error().value_or("");
    auto head = call(bridge, "fetch_send", {{"rid", *rid->json()}});
    EXPECT_TRUE(head->json()) << head->error().value_or("");
    return head->json().value_or(json::object());
  }

  // The second half of send, for tests that do something between the fetch and its send.
  json send_rid(HttpBridge& bridge, const json& rid) {
    auto head = call(bridge, "fetch_send", {{"rid", rid}});
    EXPECT_TRUE(head->json()) << head->error().value_or("");
    return head->json().value_or(json::object());
  }

  // Reads a body to its end; the chunks as the page would get them, without their flags.
  std::vector<std::string> read_chunks(HttpBridge& bridge, json rid) {
    // The last byte of an answer is a flag: 0 after data, 1 at the end. The bytes "ab" followed by
    // 0 thus become the chunk "ab", and an empty body gives an empty list. An answer without
    // bytes, such as an error, is recorded as a failure and ends the loop, which would otherwise
    // go on asking.
    std::vector<std::string> chunks;
    for (;;) {
      auto r = call(bridge, "fetch_read_body", {{"rid", rid}});
      auto bytes = r->bytes();
      EXPECT_TRUE(bytes && !bytes->empty()) << r->error().value_or("");
      if (!bytes || bytes->empty()) return chunks;
      unsigned char flag = bytes->back();
      if (flag == 1) return chunks;
      EXPECT_EQ(flag, 0);
      chunks.emplace_back(bytes->begin(), bytes->end() - 1);
    }
  }
  // value needs an object and throws on other types, which is why send falls back to an empty
  // object and not to null.
  std::string body(HttpBridge& bridge, const json& head) {
    std::string all;
    for (auto& c : read_chunks(bridge, head.value("rid", json()))) all += c;
    return all;
  }

  // The server echoes headers as a list of pairs. Names are compared without regard to case and
  // the first match wins; nullopt means the header was not sent.
  static std::optional<std::string> header(const json& echo, std::string name) {
    for (const auto& pair : echo["headers"]) {
      if (g_ascii_strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
    }
    return std::nullopt;
  }

  // Static because the suite set-up and tear-down are static and the tests share one server.
  static inline GSubprocess* server_ = nullptr;
  static inline std::string port_;
  std::string dir_;
  std::shared_ptr<HttpBridge> bridge_;
};

TEST_F(HttpBridgeTest, SendsTheRequestWithTheBridgesHeaderRules) {
  // json::array keeps this a list. Plain braces around pairs that start with a string would be
  // turned into an object, and the bridge expects a list of [name, value] pairs.
  json headers = json::array({{"X-Custom", "one"}, {"Content-Type", "text/plain"}, {"Cookie", "stolen=1"},
                              {"Host", "evil.example"}, {"Origin", "https://evil.example"}, {"Referer", "x"},
                              {"DNT", "1"}, {"Sec-Fetch-Mode", "cors"}, {"proxy-authorization", "Basic x"},
                              {"Accept-Encoding", "gzip"}, {"Content-Length", "99"}, {"Connection", "close"},
                              {"TE", "trailers"}, {"Via", "1.1 x"}, {"Date", "yesterday"}});
  json head = send(*bridge_, fetch_config("/echo", headers, "aGkA/w==", "POST"));  // h i \0 \xff
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], base() + "/echo");
  json echo = json::parse(body(*bridge_, head));

  EXPECT_EQ(echo["method"], "POST");
  // The server decodes the body as Latin-1, so the byte ff becomes U+00FF, which is c3 bf in
  // UTF-8: four bytes sent, five compared. The explicit length is needed because the text contains
  // a zero byte.
  EXPECT_EQ(echo["body"].get<std::string>(), std::string("hi\0\xc3\xbf", 5));  // bytes as Latin-1
  EXPECT_EQ(header(echo, "X-Custom"), "one");
  EXPECT_EQ(header(echo, "Content-Type"), "text/plain");
  // The length of the decoded body, not the 99 the page asked for. Host, Origin and User-Agent are
  // likewise filled in by the bridge.
  EXPECT_EQ(header(echo, "Content-Length"), "4");
  EXPECT_EQ(header(echo, "Host"), "localhost:" + port_);
  EXPECT_EQ(header(echo, "Origin"), "lunaro://localhost");
  EXPECT_EQ(header(echo, "User-Agent"), "lunaro-test/1");
  // Headers the page may not set are dropped without failing the request. proxy-authorization was
  // given in lower case, so the match cannot depend on case.
  for (const char* gone : {"Cookie", "Referer", "DNT", "Sec-Fetch-Mode", "Proxy-Authorization", "TE", "Via", "Date"}) {
    EXPECT_FALSE(header(echo, gone)) << gone;
  }
  EXPECT_NE(header(echo, "Accept-Encoding"), "gzip");
  // Reading the body to its end is enough to release both the request and the body; no closing
  // command is sent.
  EXPECT_EQ(bridge_->open_requests(), 0u);
  EXPECT_EQ(bridge_->open_bodies(), 0u);
}

// A User-Agent from the page replaces the bridge's default, even when its name is in lower case.
// With a Range the bridge asks for the identity encoding, so that the offsets count bytes of the
// plain content and not of a compressed form.
TEST_F(HttpBridgeTest, KeepsThePagesUserAgentAndAsksForARawRange) {
  json echo = json::parse(
      body(*bridge_, send(*bridge_, fetch_config("/echo", json::array({json::array({"user-agent", "page/2"}), json::array({"Range", "bytes=0-9"})})))));
  EXPECT_EQ(header(echo, "User-Agent"), "page/2");
  EXPECT_EQ(header(echo, "Range"), "bytes=0-9");
  EXPECT_EQ(header(echo, "Accept-Encoding"), "identity");
}

TEST_F(HttpBridgeTest, FollowsRedirectsAndReportsTheFinalUrl) {
  json head = send(*bridge_, fetch_config("/redirect"));
  EXPECT_EQ(head["status"], 200);
  // The page asked for /redirect, but the head names the address that finally answered.
  EXPECT_EQ(head["url"], base() + "/echo");
  body(*bridge_, head);
}

// An HTTP error status is still an answer: the head resolves and the body can be read as usual.
// With 204 the first read already brings the end flag, so the body comes out empty.
TEST_F(HttpBridgeTest, PassesErrorStatusesThroughAsAnswers) {
  struct Case {
    int code;
    const char* text;
    const char* body;
  };
  for (const Case& c : {Case{401, "Unauthorized", R"({"error":"x"})"}, Case{404, "Not Found", R"({"error":"x"})"},
                        Case{500, "Internal Server Error", R"({"error":"x"})"}, Case{204, "No Content", ""}}) {
    json head = send(*bridge_, fetch_config("/status?code=" + std::to_string(c.code)));
    EXPECT_EQ(head["status"], c.code);
    EXPECT_EQ(head["statusText"], c.text);
    EXPECT_EQ(body(*bridge_, head), c.body) << c.code;
  }
}

TEST_F(HttpBridgeTest, ReadsALargeBodyInChunks) {
  const int n = 300000;
  json head = send(*bridge_, fetch_config("/bytes?n=" + std::to_string(n)));
  auto chunks = read_chunks(*bridge_, head.value("rid", json()));
  // 300000 bytes are one full chunk of 262144 and a rest of 37856. The answer that only carries
  // the end flag is not counted.
  ASSERT_EQ(chunks.size(), 2u);
  // Full chunks, however the stream below splits the body: each one is a round trip to the page.
  EXPECT_EQ(chunks[0].size(), 256u * 1024);
  std::string all;
  for (auto& c : chunks) all += c;
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  // 251 is prime and does not divide the chunk size, so the second chunk starts in mid-pattern,
  // with the value 100. A lost, repeated or swapped chunk would therefore break the sequence.
  for (int i = 0; i < n; ++i) ASSERT_EQ(static_cast<unsigned char>(all[i]), i % 251) << i;
  EXPECT_EQ(bridge_->open_bodies(), 0u);
}

TEST_F(HttpBridgeTest, KeepsCookiesAcrossRequestsAndRestarts) {
  body(*bridge_, send(*bridge_, fetch_config("/set-cookie")));
  json echo = json::parse(body(*bridge_, send(*bridge_, fetch_config("/echo"))));
  EXPECT_EQ(header(echo, "Cookie"), "lunaro_test=kept");

  // The first bridge must be gone before the next opens the same file. The cookie can then have
  // come only from disk, not from memory.
  bridge_.reset();
  auto restarted = make_bridge(read_file(std::string(LUNARO_TEST_TLS_DIR) + "/ca.pem"));
  echo = json::parse(body(*restarted, send(*restarted, fetch_config("/echo"))));
  EXPECT_EQ(header(echo, "Cookie"), "lunaro_test=kept");
}

TEST_F(HttpBridgeTest, CancellingAPendingRequestRejectsItsSend) {
  auto rid = call(*bridge_, "fetch", fetch_config("/slow"));
  auto head = start(*bridge_, "fetch_send", {{"rid", *rid->json()}});
  // One pass without blocking lets the send get under way. A blocking pass could sleep until the
  // slow answer comes.
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(head->answered());
  auto cancelled = call(*bridge_, "fetch_cancel", {{"rid", *rid->json()}});
  EXPECT_TRUE(cancelled->json());
  // The cancel command and the send it interrupts have separate answers, so the send is waited for
  // on its own.
  wait(*head);
  EXPECT_EQ(head->error(), "Request cancelled");
  EXPECT_EQ(bridge_->open_requests(), 0u);
  // Other requests go on.
  EXPECT_EQ(send(*bridge_, fetch_config("/echo"))["status"], 200);
}

// The body reaches the server byte for byte, whichever form the page gives it in.
TEST_F(HttpBridgeTest, SendsABodyGivenInEveryForm) {
  auto digest = [](const std::string& bytes) {
    return take_text(g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  };
  // i * 7 alone repeats every 256 bytes, and a moved block could go unnoticed. Adding i / 251
  // shifts the pattern: byte 0 is 0, while byte 256 is (1792 + 1) % 256 = 1.
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
  };
  auto list = [](const std::string& bytes) {
    json out = json::array();
    // Iterating as unsigned char keeps bytes above 127 from becoming negative numbers, which are
    // not byte values.
    for (unsigned char b : bytes) out.push_back(b);
    return out;
  };
  auto base64 = [](const std::string& bytes) {
    return take_text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  };
  struct Case {
    const char* form;
    std::string bytes;
    json data;
  };
  std::vector<Case> cases;
  // Covers the empty body, a single byte, the size of one read chunk and a body four times as
  // large. Each size is sent in three forms, which with the two cases below makes 14 bodies for
  // each method.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{256 * 1024}, std::size_t{1024 * 1024}}) {
    std::string bytes = pattern(n);
    cases.push_back({"list of byte values", bytes, list(bytes)});
    cases.push_back({"base64", bytes, base64(bytes)});
    cases.push_back({"binary", bytes, json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))});
  }
  cases.push_back({"text", "夜 ok", {{"text", "夜 ok"}}});
  cases.push_back({"none", "", nullptr});
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    for (const Case& c : cases) {
      json answer = json::parse(body(*bridge_, send(*bridge_, fetch_config("/digest", json::array(), c.data, method))));
      // Compares the whole answer, so method, length and digest must all agree. A body of null has
      // to look like an empty one: length 0 and the digest of no bytes.
      EXPECT_EQ(answer, json({{"method", method}, {"length", c.bytes.size()}, {"sha256", digest(c.bytes)}}))
          << method << " " << c.form << " of " << c.bytes.size();
    }
  }
  EXPECT_EQ(bridge_->open_requests(), 0u);
  EXPECT_EQ(bridge_->open_bodies(), 0u);
}

// A cut body must never read as a complete one, whenever the cancel comes.
TEST_F(HttpBridgeTest, CancellingABodyRejectsAPendingReadAndEveryLaterOne) {
  for (const char* path : {"/stall", "/stall?chunked=1", "/stall?gzip=1"}) {
    // With 0 the cancel comes before the main context has run for the read, with 1 after a single
    // pass, and with 20 after about 100 ms, when the read has settled into waiting.
    for (int waits : {0, 1, 20}) {
      json head = send(*bridge_, fetch_config(path));
      ASSERT_EQ(head["status"], 200);
      auto pending = start(*bridge_, "fetch_read_body", {{"rid", head["rid"]}});
      for (int i = 0; i < waits; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5'000);
      }
      // The body is incomplete at this point, so any answer now would have passed off a part as a
      // result.
      ASSERT_FALSE(pending->answered());
      EXPECT_TRUE(call(*bridge_, "fetch_cancel_body", {{"rid", head["rid"]}})->json());
      wait(*pending);
      EXPECT_EQ(pending->error(), "Request cancelled") << path << " after " << waits;
      EXPECT_FALSE(pending->bytes()) << path << " after " << waits;
      // Asked twice, because the id must go on giving the error. An end flag on a later read would
      // make the cut body look complete.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(*bridge_, "fetch_read_body", {{"rid", head["rid"]}})->error(), "Request cancelled");
      }
      EXPECT_EQ(bridge_->open_bodies(), 0u);
    }
  }
}

// The same rule when no read is pending: the cancel frees the body at once, and a read after it is
// rejected instead of reporting the end.
TEST_F(HttpBridgeTest, CancellingABodyReleasesIt) {
  json head = send(*bridge_, fetch_config("/bytes?n=100000"));
  EXPECT_TRUE(call(*bridge_, "fetch_cancel_body", {{"rid", head["rid"]}})->json());
  EXPECT_EQ(bridge_->open_bodies(), 0u);
  EXPECT_EQ(call(*bridge_, "fetch_read_body", {{"rid", head["rid"]}})->error(), "Request cancelled");
}

// All eight sends of a round are started before the first is waited for, so they overlap. The
// sizes run from 1000 to 1007, so an answer delivered to the wrong request shows in its length.
// The 25 rounds make 200 requests, after which nothing may be left open.
TEST_F(HttpBridgeTest, RunsSeveralRequestsAtOnceAndReleasesThemAll) {
  for (int round = 0; round < 25; ++round) {
    std::vector<std::shared_ptr<RecordingResponder>> heads;
    for (int i = 0; i < 8; ++i) {
      auto rid = call(*bridge_, "fetch", fetch_config("/bytes?n=" + std::to_string(1000 + i)));
      heads.push_back(start(*bridge_, "fetch_send", {{"rid", *rid->json()}}));
    }
    for (int i = 0; i < 8; ++i) {
      wait(*heads[i]);
      ASSERT_TRUE(heads[i]->json()) << heads[i]->error().value_or("");
      EXPECT_EQ(body(*bridge_, *heads[i]->json()).size(), static_cast<size_t>(1000 + i));
    }
  }
  EXPECT_EQ(bridge_->open_requests(), 0u);
  EXPECT_EQ(bridge_->open_bodies(), 0u);
}

TEST_F(HttpBridgeTest, RefusesUrlsOutsideTheScopeBeforeSending) {
  // In turn: another scheme on the same host and port, the same server by its address instead of
  // its name, a url whose part before the @ is only user information so that the real host is
  // evil.example, and a plainly different host. The refusal comes from fetch itself, so no request
  // id is created.
  for (std::string url : {"http://localhost:" + port_ + "/echo", "https://127.0.0.1:" + port_ + "/echo",
                          "https://localhost:" + port_ + "@evil.example/", std::string("https://evil.example/")}) {
    auto r = call(*bridge_, "fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}, {"headers", json::array()}}}});
    EXPECT_EQ(r->error(), "url not allowed on the configured scope: " + url);
  }
  EXPECT_EQ(bridge_->open_requests(), 0u);
}

TEST_F(HttpBridgeTest, RejectsMalformedArguments) {
  // The opening backtick is left unclosed on purpose: each case closes it, either directly or
  // after a field such as .url.
  const std::string config = "invalid args `clientConfig";
  // The data cases mark the edges of the accepted forms. 256 is one past the largest byte, "aGk"
  // lacks its padding and "a*k=" has a character outside the base64 alphabet. The header value
  // with a line break would otherwise add a second header to the request.
  const std::pair<json, std::string> cases[] = {
      {json::object(), config + "` for command `fetch`: command fetch missing required key clientConfig"},
      {{{"clientConfig", {{"url", 5}}}}, config + ".url` for command `fetch`: invalid type: number, expected a string"},
      {fetch_config("/echo", json::array(), nullptr, "GE T"), config + ".method` for command `fetch`: not an HTTP method"},
      {fetch_config("/echo", json::array({json::array({"Bad Name", "x"})})),
       config + ".headers` for command `fetch`: invalid header Bad Name"},
      {fetch_config("/echo", json::array({json::array({"X-Split", "a\r\nInjected: 1"})})),
       config + ".headers` for command `fetch`: invalid header X-Split"},
      {fetch_config("/echo", json::array({json::array({"X-Only-Name"})})),
       config + ".headers` for command `fetch`: expected a list of [name, value] pairs"},
      {fetch_config("/echo", json::array(), 5),
       config + ".data` for command `fetch`: invalid type: number, expected a list of byte values"},
      {fetch_config("/echo", json::array(), json::array({104, 256})),
       config + ".data` for command `fetch`: invalid value: 256, expected a byte value"},
      {fetch_config("/echo", json::array(), json::array({104, "i"})),
       config + ".data` for command `fetch`: invalid type: string, expected a byte value"},
      {fetch_config("/echo", json::array(), {{"text", 1}}),
       config + ".data` for command `fetch`: expected a list of byte values, base64 text or {text}"},
      {fetch_config("/echo", json::array(), "aGk"), config + ".data` for command `fetch`: expected base64 text"},
      {fetch_config("/echo", json::array(), "a*k="), config + ".data` for command `fetch`: expected base64 text"},
  };
  for (const auto& [args, message] : cases) {
    // A configuration that was wrongly accepted appears as "(accepted)" in the mismatch.
    EXPECT_EQ(call(*bridge_, "fetch", args)->error().value_or("(accepted)"), message) << args.dump();
  }
  EXPECT_EQ(call(*bridge_, "fetch_send", json::object())->error(),
            "invalid args `rid` for command `fetch_send`: command fetch_send missing required key rid");
  EXPECT_EQ(call(*bridge_, "fetch_send", {{"rid", "1"}})->error(),
            "invalid args `rid` for command `fetch_send`: invalid type: string, expected a resource id");
  // A well-formed id that is not known is no argument error. It gets the same answer as a request
  // that was cancelled.
  EXPECT_EQ(call(*bridge_, "fetch_send", {{"rid", 999}})->error(), "Request cancelled");
  EXPECT_EQ(bridge_->open_requests(), 0u);
}

TEST_F(HttpBridgeTest, BeginsAGetAtFetchAndHoldsItsAnswerForTheSend) {
  // An answer held for its send counts as an open body, which is how the test sees it arrive
  // without sending. The number of passes is bounded, so the loop ends even if other events keep
  // waking the context.
  auto answered_early = [&] {
    for (int i = 0; i < 500 && bridge_->open_bodies() == 0; ++i) g_main_context_iteration(nullptr, TRUE);
    return bridge_->open_bodies() == 1;
  };
  // The answer arrives before the page sends; the send collects it, once.
  auto rid = *call(*bridge_, "fetch", fetch_config("/bytes?n=300"))->json();
  ASSERT_TRUE(answered_early());
  json head = send_rid(*bridge_, rid);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(body(*bridge_, head).size(), 300u);
  // The first send used up the id, so a second one finds nothing.
  EXPECT_EQ(call(*bridge_, "fetch_send", {{"rid", rid}})->error(), "Request cancelled");

  // Cancelled before its send, the answer's body goes with it.
  rid = *call(*bridge_, "fetch", fetch_config("/bytes?n=300"))->json();
  ASSERT_TRUE(answered_early());
  EXPECT_TRUE(call(*bridge_, "fetch_cancel", {{"rid", rid}})->json());
  EXPECT_EQ(bridge_->open_bodies(), 0u);
  EXPECT_EQ(call(*bridge_, "fetch_send", {{"rid", rid}})->error(), "Request cancelled");

  // A request that may change something waits for the page's send.
  rid = *call(*bridge_, "fetch", fetch_config("/echo", json::array(), {{"text", "x"}}, "POST"))->json();
  // About 100 ms of passes, time for a request begun too early to show up as an open body.
  for (int i = 0; i < 20; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5'000);
  }
  EXPECT_EQ(bridge_->open_bodies(), 0u);
  // The id is still valid after the pause, and the send now does the whole exchange.
  EXPECT_EQ(json::parse(body(*bridge_, send_rid(*bridge_, rid)))["method"], "POST");
  EXPECT_EQ(bridge_->open_requests(), 0u);
  EXPECT_EQ(bridge_->open_bodies(), 0u);
}

// Early GETs hold a connection each until their send: never so many that the page's own
// requests wait for one.
TEST_F(HttpBridgeTest, UnsentFetchesNeverStarveTheRequestsThePageSends) {
  std::vector<json> unsent;
  // None of these is ever sent by the page, and /slow keeps them from finishing, so whatever they
  // occupy stays occupied during the test.
  for (int i = 0; i < 12; ++i) unsent.push_back(*call(*bridge_, "fetch", fetch_config("/slow"))->json());
  auto rid = call(*bridge_, "fetch", fetch_config("/echo"));
  auto head = start(*bridge_, "fetch_send", {{"rid", *rid->json()}});
  // Bounded only so a starved request fails the test instead of hanging it: /slow answers after 120 s.
  const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // Passes without blocking, with a short sleep between them, so that the deadline is checked even
  // when no event arrives.
  while (!head->answered() && g_get_monotonic_time() < give_up) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  ASSERT_TRUE(head->json()) << head->error().value_or("no answer");
  EXPECT_EQ((*head->json())["status"], 200);
  body(*bridge_, *head->json());
  // The held requests have to be cancelled one by one before the count can drop to zero.
  for (const json& r : unsent) EXPECT_TRUE(call(*bridge_, "fetch_cancel", {{"rid", r}})->json());
  EXPECT_EQ(bridge_->open_requests(), 0u);
}

// What a document started dies with it: pending answers reject, held ones go, ids are unknown.
TEST_F(HttpBridgeTest, ReleasingAllRejectsWhatIsPendingAndFreesEverything) {
  // Sets up three states side by side: an answer held for a send that never comes, a send waiting
  // for its head, and a read waiting on a stalled body. The held answer is awaited first, while it
  // is the only thing that can raise the body count.
  auto early = *call(*bridge_, "fetch", fetch_config("/bytes?n=10"))->json();
  for (int i = 0; i < 500 && bridge_->open_bodies() == 0; ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_EQ(bridge_->open_bodies(), 1u);
  auto slow = *call(*bridge_, "fetch", fetch_config("/slow"))->json();
  auto sending = start(*bridge_, "fetch_send", {{"rid", slow}});
  json stalled = send(*bridge_, fetch_config("/stall"));
  auto reading = start(*bridge_, "fetch_read_body", {{"rid", stalled["rid"]}});
  g_main_context_iteration(nullptr, FALSE);

  bridge_->release_all();
  // The rejections may be delivered through the main context, so both are waited for before they
  // are checked.
  wait(*sending);
  wait(*reading);
  EXPECT_EQ(sending->error(), "Request cancelled");
  EXPECT_EQ(reading->error(), "Request cancelled");
  EXPECT_EQ(bridge_->open_requests(), 0u);
  EXPECT_EQ(bridge_->open_bodies(), 0u);
  EXPECT_EQ(call(*bridge_, "fetch_send", {{"rid", early}})->error(), "Request cancelled");
  EXPECT_EQ(call(*bridge_, "fetch_read_body", {{"rid", stalled["rid"]}})->error(), "Request cancelled");
  // The bridge goes on for the next document.
  EXPECT_EQ(send(*bridge_, fetch_config("/echo"))["status"], 200);
}

TEST_F(HttpBridgeTest, ADeferredSessionIsMadeByTheFirstRequestSent) {
  std::string ca = read_file(std::string(LUNARO_TEST_TLS_DIR) + "/ca.pem");
  auto late = HttpBridge::deferred({dir_ + "/late-cookies.sqlite", ca, "lunaro-test/1", ""});
  auto rid = call(*late, "fetch", fetch_config("/echo"));
  // On a bridge with a session a GET begins at fetch, but here fetch only stores the request. The
  // session is made when the send comes.
  EXPECT_FALSE(late->prepared());
  json head = send_rid(*late, *rid->json());
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(json::parse(body(*late, head))["method"], "GET");
  EXPECT_TRUE(late->prepared());
  // Preparing again once the session exists succeeds as well.
  EXPECT_TRUE(late->prepare());
  // TearDown removes only cookies.sqlite, and the folder must be empty for it to be deleted.
  g_unlink((dir_ + "/late-cookies.sqlite").c_str());

  // A set-up that cannot be made fails the request, and the next one alike.
  auto broken = HttpBridge::deferred({"", "not a certificate", "lunaro-test/1", ""});
  // fetch still hands out an id, because the CA is not loaded before the send. The second round
  // shows that a failed set-up is not remembered as done.
  for (int i = 0; i < 2; ++i) {
    auto refused = call(*broken, "fetch_send", {{"rid", *call(*broken, "fetch", fetch_config("/echo"))->json()}});
    ASSERT_TRUE(refused->error());
    EXPECT_TRUE(refused->error()->starts_with("http: cannot load the extra CA")) << *refused->error();
  }
  EXPECT_FALSE(broken->prepared());
}

TEST_F(HttpBridgeTest, TheWarmOriginsConnectionsServeTheFirstRequests) {
  // Asks the server, through the fixture's bridge, how many connections it has accepted so far.
  auto accepted = [&] { return std::stoi(body(*bridge_, send(*bridge_, fetch_config("/connections")))); };
  int before = accepted();  // the fixture's bridge keeps its connection for the next look
  auto warm = HttpBridge::deferred({"", read_file(std::string(LUNARO_TEST_TLS_DIR) + "/ca.pem"), "lunaro-test/1", base()});
  ASSERT_TRUE(warm->prepare());
  // The warm connections are made in the background, so the count is polled, with at most 5
  // seconds of sleep in total. Two new connections are expected.
  for (int i = 0; i < 500 && accepted() < before + 2; ++i) g_usleep(10'000);
  ASSERT_EQ(accepted(), before + 2);
  // Two requests at once, as the first screen makes them: neither opens a connection.
  auto a = start(*warm, "fetch_send", {{"rid", *call(*warm, "fetch", fetch_config("/echo"))->json()}});
  auto b = start(*warm, "fetch_send", {{"rid", *call(*warm, "fetch", fetch_config("/echo"))->json()}});
  wait(*a);
  wait(*b);
  ASSERT_TRUE(a->json() && b->json());
  EXPECT_EQ((*a->json())["status"], 200);
  EXPECT_EQ((*b->json())["status"], 200);
  // The count has not moved, so both requests used the connections made in advance. A new one
  // would have raised it to before + 3.
  EXPECT_EQ(accepted(), before + 2);
}

TEST_F(HttpBridgeTest, TrustsOnlyTheSystemStoreWithoutTheExtraCa) {
  auto plain = make_bridge("");
  // By IP: no earlier test has a TLS session with this identity that could be resumed.
  std::string origin = "https://127.0.0.1:" + port_;
  // The address is passed as the scope too, so the request is not refused for its url and gets as
  // far as the TLS handshake.
  auto rid = call(*plain, "fetch", {{"clientConfig", {{"method", "GET"}, {"url", origin + "/echo"}}}}, origin);
  auto head = call(*plain, "fetch_send", {{"rid", *rid->json()}});
  // The server's certificate comes from the local CA, which this bridge was not given, so the send
  // must end in an error and not in a response head.
  EXPECT_FALSE(head->json());
  EXPECT_TRUE(head->error());
}

}  // namespace
}  // namespace lunaro::shell
