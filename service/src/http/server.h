#pragma once
// The HTTPS front end: an event-driven HTTP/1.1 server on a few I/O threads. Idle and
// slow connections cost a socket, never a worker; handlers run on small pools by lane, and
// every wait has a deadline. All values are listed in service/README.md.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/router.h"

namespace lunaro::http {

struct Limits {
  std::chrono::milliseconds handshake{5'000};       // TLS handshake, from accept
  std::chrono::milliseconds first_request{10'000};  // from accept to the first request's first byte
  std::chrono::milliseconds header{10'000};     // a request's headers, from its first byte
  std::chrono::milliseconds body{30'000};       // a request's whole body
  std::chrono::milliseconds idle{30'000};       // keep-alive wait for the next request
  std::chrono::milliseconds write{60'000};      // sending one answer
  std::chrono::milliseconds stop_grace{10'000}; // on stop, for in-flight requests to finish
  size_t header_bytes = 16 * 1024;
  int connections = 1024;          // open at once, in total
  int connections_per_client = 256;  // one IPv4 address, or one IPv6 /64 (connection_group)
  // Of `connections`, the last ones only for clients that hold fewer than `reserve_below`:
  // a few busy clients fill the rest, never these.
  int reserved_connections = 256;
  int reserve_below = 8;
  // Request bodies above kMaxJsonBody held at once, from their first byte until their
  // answer is made; a request that would pass it is answered 503 unread. Room for the
  // largest route's body (32 MiB) and an 8 MiB one beside it.
  size_t large_bodies = 48 * 1024 * 1024;
  int io_threads = 0;  // TLS and sockets; 0: one per core, at most 4
  int read_workers = 2;
  int write_workers = 2;
  int password_workers = 1;
  size_t compress_min_bytes = 1024;  // smaller answers go out plain
};

// Whose share a connection from `address` counts against: the address itself, or for
// IPv6 its /64, which one subscriber usually holds whole ("2001:db8:1:2::/64"). An
// IPv4-mapped IPv6 address counts as the IPv4 address.
std::string connection_group(const boost::asio::ip::address& address);

// TLS 1.2 and 1.3 only; TLS 1.2 limited to ECDHE key exchange with AEAD ciphers;
// the server's preference order; no compression, no renegotiation.
void harden_tls(boost::asio::ssl::context& tls);
// A hardened server context with the certificate chain and key of these PEM files.
// Throws std::runtime_error naming `what` when they cannot be loaded.
std::unique_ptr<boost::asio::ssl::context> tls_context_from_files(const std::string& cert_file,
                                                                  const std::string& key_file, const std::string& what);

// gzip (level 1) of `data`.
std::string gzip(std::string_view data);
// True when the Accept-Encoding header's value lets gzip through.
bool accepts_gzip(std::string_view accept_encoding);

class Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: a free one) and serves `router` there over `tls`; both must
  // outlive the server. Answers the bound port; throws std::runtime_error on failure.
  int listen(const std::string& host, int port, const Router& router, boost::asio::ssl::context& tls);

  // Serves until stop(). Returns once every request in flight has been answered (or the
  // stop grace ran out).
  void run();
  // From any thread, also before run(): stops accepting, closes idle connections, lets
  // requests in flight finish.
  void stop();
  // True while run() serves.
  bool running() const;

  const Limits& limits() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lunaro::http
