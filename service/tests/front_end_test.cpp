// The HTTPS front end against real listeners: idle and slow clients cost nobody an
// answer, a client that stops reading is cut off, the connection cap, a stop that lets
// requests in flight finish, writes beside many readers, the headers every answer
// carries, what TLS offers, and the list's ETag and gzip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/api_server.h"
#include "support/service_harness.h"
#include "support/test_tls.h"

namespace lunaro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// From `from`, another loopback address (127.0.0.0/8 is all loopback), when given.
int tcp_connect(int port, const char* from = nullptr) {
  // The caller owns the returned descriptor and must close it. Both failure paths close it
  // themselves and give -1, so a result below zero needs no cleanup.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    // The zeroed port makes bind() fix only the source address and leaves the kernel to pick a
    // free port, so many connections can share one `from`.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success here means only that the kernel finished the TCP handshake. A server that then turns
  // the client away is noticed in the TLS handshake, which is why the tests judge admission by
  // RawTls::ok.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One raw TLS connection, for clients no library would be: idle, slow, or picky.
struct RawTls {
  // Each connection has a context of its own, so the version and cipher limits set for one row or
  // client do not reach another.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  // True only after a complete handshake. send(), receive() and cipher() check it first, so on a
  // refused connection they fail or return nothing instead of using a null `ssl`.
  bool ok = false;

  // Passing the same version as minimum and maximum pins the handshake to it.
  RawTls(int port, int min_version = TLS1_2_VERSION, int max_version = TLS1_3_VERSION, const char* ciphers = nullptr,
         const char* from = nullptr) {
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    // This list governs TLS 1.2 and below. OpenSSL keeps the TLS 1.3 suites in a separate setting,
    // so a 1.3 client still offers its defaults.
    if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
    fd = tcp_connect(port, from);
    // Leaves `ssl` null and `ok` false. The object still counts as constructed, so the destructor
    // runs and frees the context.
    if (fd < 0) return;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
  }
  ~RawTls() {
    // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it and the close
    // below is needed. No TLS close message is sent: the server just sees the TCP connection end.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
  }
  // On a blocking socket SSL_write returns once everything is written or on failure. True means
  // the bytes were handed to the kernel, not that the server has read them.
  bool send(std::string_view bytes) { return ok && SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size()); }
  // Reads until `until` has arrived or the connection ends (10 s at most per read).
  std::string receive(std::string_view until = {}) {
    // The limit applies to each wait on the socket, not to the whole call. A timeout ends the loop
    // just as a close does, so a caller that must tell them apart has to measure the time.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    // Searching all of `got` finds a marker split across two reads. Nothing after the marker is
    // trimmed, so the result can run past it. With an empty `until`, only the end of the
    // connection or a timeout stops the loop.
    while (ok && (until.empty() || got.find(until) == std::string::npos)) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  std::string cipher() const { return ok ? SSL_get_cipher_name(ssl) : ""; }
};

std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib accept only a gzip wrapper, so a zlib or
  // raw deflate body fails here.
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[16384];
  // zlib's input pointer is not const by default, but inflate() only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  // Each pass yields at most 16384 bytes: 40,000 bytes of output come as 16384, 16384 and 7232.
  // Input that stops early makes the next inflate() return Z_BUF_ERROR, which ends the loop
  // instead of spinning.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Only Z_STREAM_END means that the gzip trailer was reached and its checksum matched. Empty or
  // truncated data therefore gives the marker text, which cannot pass for a JSON answer.
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(FrontEnd, IdleAndSlowClientsLeaveOthersAnswered) {
  ApiServer api(at("2025-03-08T15:00:00Z"));
  std::vector<int> idle_tcp;
  // These never send a byte, so they stay in the phase before the TLS handshake, while the two
  // groups below stop after it and inside a request header.
  for (int i = 0; i < 64; ++i) idle_tcp.push_back(tcp_connect(api.port()));
  std::vector<std::unique_ptr<RawTls>> idle_tls, slow;
  for (int i = 0; i < 16; ++i) {
    idle_tls.push_back(std::make_unique<RawTls>(api.port()));
    slow.push_back(std::make_unique<RawTls>(api.port()));
    // There is no closing blank line, so the header stays incomplete and the request never reaches
    // a handler.
    ASSERT_TRUE(slow.back()->send("GET /api/me HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  auto client = api.new_client();
  auto start = Clock::now();
  auto r = client->Get("/api/me", {{"X-Test-User", "alice"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // With 64 plain and 32 TLS connections still open, the answer must not have to wait for any of
  // them to time out.
  EXPECT_LT(Clock::now() - start, 5s);
  for (int fd : idle_tcp) ::close(fd);
}

TEST(FrontEnd, TheHeaderDeadlineCoversTheWholeHeaderNotEachRead) {
  http::Limits limits;
  limits.header = 500ms;
  ApiServer api(at("2025-03-08T15:00:00Z"), limits);
  RawTls slow(api.port());
  ASSERT_TRUE(slow.ok);
  // The request is 242 bytes, so at 50 ms a byte it would take about 12 s to send. The 500 ms
  // deadline falls after roughly ten bytes.
  std::string request = "GET /api/me HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  // One byte every 50 ms never leaves a read waiting long; only a whole-request deadline
  // ends it. Generous bound: well before the bytes run out.
  size_t sent = 0;
  // A write can still succeed just after the server has closed, because the failure shows only
  // once the reset has come back. `sent` may therefore pass ten a little, and the bound below
  // leaves room for that.
  while (sent < request.size() && slow.send(request.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(sent, 100u);
}

TEST(FrontEnd, ConnectionsPastTheCapAreRefused) {
  http::Limits limits;
  limits.connections_per_client = 4;
  ApiServer api(at("2025-03-08T15:00:00Z"), limits);
  api.call("GET", "/api/me");  // the server's own kept-alive client holds one
  std::vector<std::unique_ptr<RawTls>> held;
  // Together with the kept-alive client these three reach the cap of 4, so the next handshake must
  // fail.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawTls>(api.port()));
    ASSERT_TRUE(held.back()->ok) << i;
  }
  EXPECT_FALSE(RawTls(api.port()).ok);
  // Closing frees a place only when the server notices it, which takes an unknown moment, so the
  // loop below retries for up to 5 s instead of asking once.
  held.pop_back();
  bool admitted = false;
  for (auto deadline = Clock::now() + 5s; !admitted && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    admitted = RawTls(api.port()).ok;
  }
  EXPECT_TRUE(admitted);
}

// A bare server on a free port with the routes the test adds, serving on its own thread.
struct BareServer {
  // Members are destroyed in reverse order, so the server goes before the router and the TLS
  // context that listen() was given.
  TestCertificate cert = TestCertificate::make();
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  http::Router router;
  // Optional because the limits are known only in start(), after the test has added its routes.
  std::optional<http::Server> server;
  std::thread serving;
  int port = 0;

  BareServer() {
    std::signal(SIGPIPE, SIG_IGN);  // a refused client's handshake writes to a closed socket
    SSL_CTX_use_certificate(tls.native_handle(), cert.cert.get());
    SSL_CTX_use_PrivateKey(tls.native_handle(), cert.key.get());
  }
  void start(const http::Limits& limits) {
    // Port 0 lets the system choose a free one, and listen() returns the choice. It is stored
    // before the thread starts, so a test can read `port` as soon as start() returns.
    server.emplace(limits);
    port = server->listen("127.0.0.1", 0, router, tls);
    serving = std::thread([this] { server->run(); });
  }
  ~BareServer() {
    // Not joinable when start() was never called or the test has already joined. Otherwise the
    // join is required, since destroying a joinable std::thread ends the process.
    if (serving.joinable()) {
      server->stop();
      serving.join();
    }
  }
};

TEST(FrontEnd, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  BareServer bare;
  // Far more than the socket buffers on both ends hold, so the write has to wait.
  const std::string big(48 << 20, 'x');
  bare.router.Get("/big", [&](const http::Request&, http::Response& res) { res.set_content(big, "text/plain"); });
  http::Limits limits;
  limits.write = 300ms;
  // With a single place, the cut-off can be seen from outside: any other handshake fails until the
  // server drops the stuck connection.
  limits.connections_per_client = 1;
  bare.start(limits);
  int port = bare.port;

  // Stays in scope and never calls receive(), so only the server can end this connection while the
  // loop below probes.
  RawTls stuck(port);
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // It holds the only place until the deadline ends its answer.
  bool admitted = false;
  for (auto deadline = Clock::now() + 5s; !admitted && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    admitted = RawTls(port).ok;
  }
  EXPECT_TRUE(admitted);
}

TEST(FrontEnd, AGuardThatThrowsIsAnsweredLikeAHandlerAndTheServerGoesOn) {
  // Signing in reads the database before the body; when that read fails, the request gets
  // the fault handler's answer instead of ending the process.
  BareServer bare;
  bare.router.set_fault_handler(
      [](const http::Request&, std::exception_ptr) { return http::Refusal(http::Wording::busy); });
  http::Endpoint guarded;
  guarded.guard = [](http::Request&) { throw std::runtime_error("no database"); };
  // The 204 would give away a request that reached the handler in spite of the throwing guard.
  guarded.handler = [](const http::Request&, http::Response& res) { res.status = 204; };
  bare.router.Post("/guarded", guarded);
  bare.router.Get("/plain", [](const http::Request&, http::Response& res) { res.status = 204; });
  bare.start({});

  // More than the write lane has workers, with and without a body waiting behind the guard.
  for (const char* body : {"", "{}", "", "{}", "", "{}"}) {
    // A new connection each time, so every request stands alone whatever the server does with the
    // previous connection after a refusal.
    RawTls client(bare.port);
    ASSERT_TRUE(client.send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(strlen(body)) +
                            "\r\n\r\n" + body));
    std::string got = client.receive("\r\n\r\n");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 2"), std::string::npos) << got;
  }
  RawTls client(bare.port);
  ASSERT_TRUE(client.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.receive("\r\n\r\n").rfind("HTTP/1.1 204", 0), 0u);
}

TEST(FrontEnd, AFewBusyClientsLeaveTheLastPlacesToNewOnes) {
  BareServer bare;
  http::Limits limits;
  limits.connections = 12;
  limits.connections_per_client = 4;
  limits.reserved_connections = 4;
  limits.reserve_below = 2;
  bare.start(limits);
  // Keeps every admitted connection open to the end of the test. The rows build on each other, so
  // releasing one early would change the counts that follow.
  std::vector<std::unique_ptr<RawTls>> held;
  // Each row: a client address, how many it tries, how many get in.
  struct Row {
    const char* from;
    int tries, admitted;
  } rows[] = {
      {"127.0.0.2", 5, 4},  // its own cap
      {"127.0.0.3", 5, 4},  // now only the reserved four are left
      {"127.0.0.4", 3, 2},  // a new client gets its two
      {"127.0.0.2", 1, 0},  // a busy one none
      {"127.0.0.5", 2, 2},  // the last two
      {"127.0.0.6", 1, 0},  // all taken
  };
  for (const Row& row : rows) {
    int in = 0;
    for (int i = 0; i < row.tries; ++i) {
      held.push_back(std::make_unique<RawTls>(bare.port, TLS1_2_VERSION, TLS1_3_VERSION, nullptr, row.from));
      in += held.back()->ok;
    }
    EXPECT_EQ(in, row.admitted) << row.from;
  }
}

TEST(FrontEnd, ConnectionsCountPerAddressOrPerIpv6Slash64) {
  // An IPv4-mapped address must share the group of its plain IPv4 form, or one client could count
  // as two. For IPv6 the first four 16-bit groups decide: 1:2 with different endings is one group,
  // 1:3 is another.
  const std::pair<const char*, const char*> table[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (auto [address, group] : table)
    EXPECT_EQ(http::connection_group(boost::asio::ip::make_address(address)), group) << address;
}

TEST(FrontEnd, ASilentConnectionLivesShorterThanAnAnsweredOne) {
  BareServer bare;
  bare.router.Get("/quick", [](const http::Request&, http::Response& res) { res.set_content("ok", "text/plain"); });
  http::Limits limits;
  // The three limits lie far apart so the result shows which one applied: 20 s of idle time would
  // overrun both the 5 s bounds and the 10 s read timeout below.
  limits.handshake = 300ms;
  limits.first_request = 600ms;
  limits.idle = 20s;
  bare.start(limits);

  // No TLS handshake at all: closed at the handshake's deadline.
  int tcp = tcp_connect(bare.port);
  ASSERT_GE(tcp, 0);
  timeval limit{10, 0};
  ::setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  auto start = Clock::now();
  // recv() gives 0 for an orderly close and -1 for a timeout, so this accepts only a close by the
  // server.
  EXPECT_EQ(::recv(tcp, &byte, 1, 0), 0);
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(tcp);

  // A handshake and then silence: closed at the first request's deadline, not the keep-alive's.
  RawTls silent(bare.port);
  ASSERT_TRUE(silent.ok);
  start = Clock::now();
  // receive() would also return an empty string after its own 10 s timeout. The elapsed time
  // checked next is what proves that the server closed the connection.
  EXPECT_EQ(silent.receive(), "");
  EXPECT_LT(Clock::now() - start, 5s);

  // Once answered, a connection waits the keep-alive time.
  RawTls answered(bare.port);
  ASSERT_TRUE(answered.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(answered.receive("\r\n\r\nok").ends_with("ok"));
  // Longer than the handshake and first-request limits together (900 ms) and far below the 20 s
  // idle limit, so the second answer shows that the earlier deadlines no longer apply.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(answered.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(answered.receive("\r\n\r\nok").ends_with("ok"));
}

TEST(FrontEnd, LargeBodiesShareOneBudgetAndSmallOnesPassBeside) {
  BareServer bare;
  http::Endpoint upload;
  upload.body_limit = http::kMaxUploadBody;
  upload.handler = [](const http::Request& req, http::Response& res) {
    // Answering with the size lets the client check that the whole body arrived: 600 * 1024 comes
    // back as 614400.
    res.set_content(std::to_string(req.body.size()), "text/plain");
  };
  bare.router.Post("/upload", upload);
  http::Limits limits;
  // The budget is 1,048,576 bytes. One body of 614,400 fits, while two need 1,228,800 and do not.
  limits.large_bodies = 1 << 20;
  bare.start(limits);
  const size_t large = 600 * 1024;
  auto head = [](size_t length) {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  // The first holds its share while its body is still coming.
  RawTls first(bare.port);
  // Declares 614,400 bytes but sends 1000, so the request stays open and the share must be held
  // for the declared length, not for what has arrived.
  ASSERT_TRUE(first.send(head(large) + std::string(1000, 'a')));
  // Gives the server time to read the first head. Without the pause the second request could claim
  // the budget first.
  std::this_thread::sleep_for(200ms);
  RawTls second(bare.port);
  // Only the head is sent, so the refusal has to come without waiting for the body.
  ASSERT_TRUE(second.send(head(large)));
  std::string refused = second.receive("}");
  EXPECT_NE(refused.find("503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 2"), std::string::npos) << refused;
  RawTls small(bare.port);
  ASSERT_TRUE(small.send(head(1000) + std::string(1000, 'b')));
  EXPECT_TRUE(small.receive("\r\n\r\n1000").ends_with("\r\n\r\n1000"));

  // Its answer gives the share back.
  ASSERT_TRUE(first.send(std::string(large - 1000, 'a')));
  EXPECT_TRUE(first.receive("\r\n\r\n614400").ends_with("614400"));
  RawTls third(bare.port);
  ASSERT_TRUE(third.send(head(large) + std::string(large, 'c')));
  EXPECT_TRUE(third.receive("\r\n\r\n614400").ends_with("614400"));
}

TEST(FrontEnd, APathAsLongAsTheHeadersAllowIsAnswered) {
  ApiServer api(at("2025-03-08T15:00:00Z"));
  RawTls c(api.port());
  // 15,360 digits are far beyond any integer type, so an ordinary 400 is expected, and the call
  // afterwards shows that the server is still answering.
  ASSERT_TRUE(c.send("GET /api/sleep/" + std::string(15 * 1024, '7') + " HTTP/1.1\r\nHost: x\r\nX-Test-User: alice\r\n\r\n"));
  std::string answer = c.receive("}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
  EXPECT_EQ(api.call("GET", "/api/me").status, 200);
}

TEST(FrontEnd, HeadAnswersLikeGetWithoutTheBody) {
  ApiServer api(at("2025-03-08T15:00:00Z"));
  // Supplies the body length that the HEAD answer must announce.
  auto get = api.new_client()->Get("/api/me", {{"X-Test-User", "alice"}});
  ASSERT_TRUE(get);
  RawTls c(api.port());
  // Both requests go out in one write on one connection. The second asks for an unknown path so
  // that its 404 marks where the first answer ended.
  ASSERT_TRUE(c.send("HEAD /api/me HTTP/1.1\r\nHost: x\r\nX-Test-User: alice\r\n\r\n"
                     "GET /api/nothing HTTP/1.1\r\nHost: x\r\nX-Test-User: alice\r\n\r\n"));
  std::string answers = c.receive("404");
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
  EXPECT_NE(answers.find("Content-Length: " + std::to_string(get->body.size()) + "\r\n"), std::string::npos) << answers;
  // The next answer follows the head at once: the HEAD carried no body.
  EXPECT_NE(answers.find("\r\n\r\nHTTP/1.1 404"), std::string::npos) << answers;
}

TEST(FrontEnd, ALongAnswerArrivesWholeAndTheConnectionGoesOn) {
  BareServer bare;
  // Long enough for several batches of records and a short last one, and never repeating,
  // so a batch lost, sent twice or out of order shows.
  std::string body;
  for (int i = 0; body.size() < 1'100'000; ++i) body += std::to_string(i) + ',';
  // The loop writes only digits and commas, so this ending occurs once and receive("end.") cannot
  // stop early.
  body += "end.";
  bare.router.Get("/long", [&](const http::Request&, http::Response& res) { res.set_content(body, "text/plain"); });
  bare.router.Get("/short", [](const http::Request&, http::Response& res) { res.set_content("ok", "text/plain"); });
  bare.start({});
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    RawTls c(bare.port, version, version);
    ASSERT_TRUE(c.ok);
    // The second round on the same connection shows that the first long answer left it in step.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(c.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string answer = c.receive("end.");
      size_t head = answer.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos);
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two bodies of over
      // a megabyte.
      EXPECT_TRUE(answer.substr(head + 4) == body) << answer.size() - head - 4 << " bytes of " << body.size();
    }
    ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.receive("\r\n\r\nok").ends_with("\r\n\r\nok"));
  }
}

TEST(FrontEnd, StopAnswersTheRequestsInFlightAndClosesTheIdleOnes) {
  BareServer bare;
  // `entered` tells the test that the handler is running, and `release` holds it there until the
  // test lets go. set_value() throws if called twice, so /slow may be requested only once.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bare.router.Get("/slow", [&](const http::Request&, http::Response& res) {
    entered.set_value();
    released.wait();
    res.set_content("done", "text/plain");
  });
  bare.router.Get("/quick", [](const http::Request&, http::Response& res) { res.set_content("ok", "text/plain"); });
  http::Limits limits;
  limits.io_threads = 4;  // more threads than connections, whatever the machine
  bare.start(limits);

  // One full exchange first, so this connection is idle between requests and not still waiting for
  // its first.
  RawTls idle(bare.port);
  ASSERT_TRUE(idle.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(idle.receive("\r\n\r\nok").find("200 OK"), std::string::npos);
  // RawTls frees raw handles in its destructor, so it is built in place and must not be copied.
  // The optional lets the test close this connection before it joins the server thread.
  std::optional<RawTls> busy(std::in_place, bare.port);
  ASSERT_TRUE(busy->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait, stop() could run before the request had reached its handler.
  entered.get_future().wait();

  // stop() has to return while the handler is still blocked, since the handler is released only
  // further down.
  bare.server->stop();
  EXPECT_EQ(idle.receive(), "");  // closed at once, while the other request still runs
  EXPECT_FALSE(RawTls(bare.port).ok);
  release.set_value();
  // No marker is given, so this reads until the server closes, which also catches stray bytes
  // after the body.
  std::string answer = busy->receive();
  busy.reset();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
  // Leaves the thread not joinable, so ~BareServer neither stops nor joins a second time.
  bare.serving.join();  // run() returns once the answer is out
}

TEST(FrontEnd, AWriteIsAnsweredWhileManyReadersAreConnected) {
  ApiServer api(at("2025-03-08T15:00:00Z"));
  for (int i = 0; i < 50; ++i) api.call("POST", "/api/sleep", {{"medication_at", "2025-03-01T14:00:00Z"}});
  std::atomic<bool> done{false};
  std::atomic<int> read_errors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 32; ++i) {
    readers.emplace_back([&] {
      // Each reader has its own client and so its own connection, and it keeps asking for the list
      // until `done` is set.
      auto c = api.new_client();
      while (!done) {
        auto r = c->Get("/api/sleep", {{"X-Test-User", "alice"}});
        (r && r->status == 200 ? reads : read_errors)++;
      }
    });
  }
  while (reads < 64) std::this_thread::yield();
  // By now 64 reads have succeeded, two per reader on average, so the write competes with readers
  // already at work.
  auto writer = api.new_client();
  auto start = Clock::now();
  auto w = writer->Post("/api/sleep", {{"X-Test-User", "alice"}}, R"({"medication_at":"2025-03-08T14:00:00Z"})",
                        "application/json");
  // Taken before `done` is set, so the readers are still running for the whole of the measured
  // time.
  auto took = Clock::now() - start;
  done = true;
  // The join comes before ASSERT_TRUE, which returns from the test on failure: leaving with
  // joinable threads would end the process.
  for (auto& t : readers) t.join();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 201);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(read_errors, 0);
}

TEST(FrontEnd, TlsOffersOnlyModernVersionsAndAeadSuitesInItsOwnOrder) {
  ApiServer api(at("2025-03-08T15:00:00Z"));
  struct Row {
    const char* name;
    int min, max;
    const char* ciphers;
    bool accepted;
    const char* chosen;
  };
  // Each refused row differs from an acceptable offer in one respect: version, key exchange or
  // cipher mode. @SECLEVEL=0 lets the client itself offer TLS 1.1, so the refusal comes from the
  // server. In the accepted rows the client prefers another suite (ChaCha20 first, or OpenSSL's
  // default AES-256 first), so AES-128 can win only by the server's order.
  const Row rows[] = {
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false, ""},
      {"TLS 1.2 without ECDHE", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false, ""},
      {"TLS 1.2 with CBC", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", false, ""},
      {"TLS 1.2, the server's order wins", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256", true, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.3, the server's order wins", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true, "TLS_AES_128_GCM_SHA256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawTls c(api.port(), row.min, row.max, row.ciphers);
    EXPECT_EQ(c.ok, row.accepted);
    // An empty `chosen` marks a refused row, which has no negotiated suite to compare.
    if (*row.chosen) {
      EXPECT_EQ(c.cipher(), row.chosen);
    }
  }
}

TEST(FrontEnd, TheListAnswers304WhileUnchangedAndItsGzipIsThePlainAnswer) {
  ApiServer api(at("2025-03-08T15:00:00Z"));
  for (int i = 0; i < 20; ++i) {
    api.call("POST", "/api/sleep", {{"medication_at", "2025-03-01T14:00:00Z"}, {"notes", std::string(100, 'n')}});
  }
  auto c = api.new_client();
  // Keeps the client from unpacking the body, so the test sees the compressed bytes and can
  // compare their size and content itself.
  c->set_decompress(false);
  auto plain = c->Get("/api/sleep", {{"X-Test-User", "alice"}});
  ASSERT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  std::string etag = plain->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  auto zipped = c->Get("/api/sleep", {{"X-Test-User", "alice"}, {"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
  EXPECT_LT(zipped->body.size(), plain->body.size());
  EXPECT_EQ(gunzip(zipped->body), plain->body);
  // Both forms carry the same tag, so a client can revalidate with it whichever form it received.
  EXPECT_EQ(zipped->get_header_value("ETag"), etag);

  auto unchanged = c->Get("/api/sleep", {{"X-Test-User", "alice"}, {"If-None-Match", etag}});
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_TRUE(unchanged->body.empty());
  // Another user's tag is not this user's.
  EXPECT_EQ(c->Get("/api/sleep", {{"X-Test-User", "bob"}, {"If-None-Match", etag}})->status, 200);

  api.call("POST", "/api/sleep", {{"medication_at", "2025-03-02T14:00:00Z"}});
  auto changed = c->Get("/api/sleep", {{"X-Test-User", "alice"}, {"If-None-Match", etag}});
  EXPECT_EQ(changed->status, 200);
  EXPECT_NE(changed->get_header_value("ETag"), etag);
  // The 20 entries from the loop plus the one just added. The count also shows that api.call()
  // without a user header writes to alice's list.
  EXPECT_EQ(nlohmann::json::parse(changed->body).size(), 21u);
}

TEST(FrontEnd, EveryAnswerCarriesItsHardeningHeaders) {
  // Declared before the harness, so the directory is removed only after the service using it is
  // gone.
  TempDir outside;
  auto root = outside.path / "dist";
  std::filesystem::create_directories(root / "assets");
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // harness starts.
  std::ofstream(root / "index.html") << "<!doctype html><title>entry</title>";
  // The entry document's row expects its policy to admit the font host that this stylesheet
  // imports from.
  std::ofstream(root / "assets" / "index-abc.css") << "@import \"https://fonts.googleapis.com/css2?family=X\";";
  std::ofstream(root / "assets" / "index-abc.js") << "console.log(1)";
  ServiceHarness svc(root);
  const std::string discovery = "/application/o/lunaro-cli/.well-known/openid-configuration";
  struct Row {
    const char* name;
    bool idp;
    std::string path;
    const char* cache_control;  // "" when any
    std::vector<std::string> policy_parts;  // empty: no policy asked for
  };
  const Row rows[] = {
      {"an API answer", false, "/api/me", "no-store", {}},
      {"an API 404", false, "/api/nothing", "no-store", {}},
      {"the entry document", false, "/", "",
       {"frame-ancestors 'none'", "script-src 'self'",
        "font-src 'self' https://fonts.googleapis.com https://fonts.gstatic.com",
        "style-src 'self' https://fonts.googleapis.com", "connect-src 'self' " + svc.service->api_origin() + " " +
                                                             svc.service->idp_origin()}},
      {"an asset", false, "/assets/index-abc.js", "", {}},
      {"the login page", false, "/auth/login", "no-store", {"frame-ancestors 'none'"}},
      {"discovery", true, discovery, "", {}},
      {"the verification page", true, "/device", "no-store", {"frame-ancestors 'none'"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = (row.idp ? svc.idp() : svc.api())->Get(row.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Strict-Transport-Security"), "max-age=31536000");
    // An exact value can be expected only because the service takes the time from the harness's
    // clock and not from the system's.
    EXPECT_EQ(r->get_header_value("Date"), "Sat, 08 Mar 2025 15:00:00 GMT");
    if (*row.cache_control) {
      EXPECT_EQ(r->get_header_value("Cache-Control"), row.cache_control);
    }
    std::string policy = r->get_header_value("Content-Security-Policy");
    // Looks for each part as a substring, so the policy may hold more than is listed. With an
    // empty list the loop does not run and the header may be absent.
    for (const auto& part : row.policy_parts) EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
}

}  // namespace
}  // namespace lunaro::testing
