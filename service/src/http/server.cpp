#include "http/server.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/refusal.h"

namespace lunaro::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

void harden_tls(ssl::context& tls) {
  SSL_CTX* c = tls.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // TLS 1.3's suites are all AEAD with ephemeral keys; AES-128-GCM first, as for TLS 1.2:
  // it encrypts a long answer about a sixth faster than AES-256 on both ends.
  SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_cipher_list(c,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384");
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
}

std::unique_ptr<ssl::context> tls_context_from_files(const std::string& cert_file, const std::string& key_file,
                                                     const std::string& what) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  tls->use_certificate_chain_file(cert_file, ec);
  if (!ec) tls->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    throw std::runtime_error("cannot load the TLS certificate or key for the " + what);
  }
  harden_tls(*tls);
  return tls;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip failed");
  return out;
}

std::string connection_group(const net::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

bool accepts_gzip(std::string_view value) {
  // "gzip", "gzip;q=0.5", "*"; a q of 0 refuses.
  size_t pos = 0;
  std::optional<bool> star;
  while (pos <= value.size()) {
    size_t end = value.find(',', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(pos, end - pos);
    pos = end + 1;
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view q = item.substr(semi + 1);
      while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
      if (q.rfind("q=", 0) == 0) {
        q.remove_prefix(2);
        refused = q.find_first_not_of("0. ") == std::string_view::npos;
      }
    }
    if (coding.size() == 4 && beast::iequals(beast::string_view(coding.data(), coding.size()), "gzip")) return !refused;
    if (coding == "*") star = !refused;
  }
  return star.value_or(false);
}

namespace {

bool compressible(std::string_view type) {
  return type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
         type.find("javascript") != std::string_view::npos || type.rfind("image/svg+xml", 0) == 0 ||
         type.rfind("application/manifest+json", 0) == 0;
}

// Chooses the answer's encoding and hands out its bytes: the kept plain or gzip form
// itself, shared rather than copied (a long history is megabytes), or the body made for
// this request, gzipped when the client takes gzip and the answer is worth it.
std::shared_ptr<const std::string> encode(const Request& req, Response& res, size_t min_bytes) {
  std::string type = res.get_header_value("Content-Type");
  bool worth = compressible(type) && res.status != 204 && res.status != 304;
  if (worth) res.replace_header("Vary", "Accept-Encoding");
  bool gzip_ok = worth && !res.has_header("Content-Encoding") && accepts_gzip(req.get_header_value("Accept-Encoding"));
  if (res.encoded) {
    auto kept = std::move(res.encoded);
    if (gzip_ok && !kept->gzip.empty()) {
      res.set_header("Content-Encoding", "gzip");
      return {kept, &kept->gzip};
    }
    return {kept, &kept->plain};
  }
  if (gzip_ok && res.body.size() >= min_bytes) {
    res.body = gzip(res.body);
    res.set_header("Content-Encoding", "gzip");
  }
  return std::make_shared<const std::string>(std::move(res.body));
}

// One answer on its way out. The body's first bytes travel with the head, so a small
// answer is one TLS record and a large one starts with a full record.
struct Outgoing {
  static constexpr size_t kRecord = 16 * 1024;  // TLS's largest record

  Outgoing(const bhttp::response_header<>& header, std::shared_ptr<const std::string> bytes)
      : body(std::move(bytes)) {
    std::ostringstream text;
    text << header;
    head = std::move(text).str();
    size_t first = head.size() < kRecord ? std::min(body->size(), kRecord - head.size()) : 0;
    head.append(*body, 0, first);
    rest = std::string_view(*body).substr(first);
  }
  std::array<net::const_buffer, 2> buffers() const { return {net::buffer(head), net::buffer(rest.data(), rest.size())}; }

  std::string head;
  std::shared_ptr<const std::string> body;  // empty when none is sent (HEAD, 204, 304)
  std::string_view rest;
};

// Seals a long answer's TLS records into a buffer of many records, written to the socket by
// one call. Through the stream, every 16 KB record is copied twice more and goes out on its
// own system call: on loopback that was about a fifth of the CPU a long list costs.
//
// For the time of one batch the connection's TLS writes into our buffer instead of the
// stream's: the stream has no operation running then (the session's strand holds no read
// while it answers), and it gets its own BIO back, empty, before the batch is sent.
class RecordBatch {
 public:
  static constexpr size_t kFrom = 64 * 1024;    // answers this long or longer
  static constexpr size_t kPlain = 256 * 1024;  // plaintext per batch

  explicit RecordBatch(SSL* ssl) : ssl_(ssl) {}
  ~RecordBatch() { BIO_free(sink_); }
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;

  // Starts a batch of records of `pieces`; false when TLS refuses.
  bool seal(std::initializer_list<std::string_view> pieces) {
    bytes_.clear();
    if (!sink_ && !(sink_ = BIO_new(method()))) return false;
    BIO_set_data(sink_, &bytes_);
    BIO* own = SSL_get_wbio(ssl_);
    BIO_up_ref(own);
    BIO_up_ref(sink_);
    SSL_set0_wbio(ssl_, sink_);
    bool ok = true;
    for (std::string_view piece : pieces) {
      while (ok && !piece.empty()) {
        size_t n = 0;
        ok = SSL_write_ex(ssl_, piece.data(), piece.size(), &n) == 1;
        piece.remove_prefix(n);
      }
    }
    SSL_set0_wbio(ssl_, own);
    return ok;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lunaro record batch");
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      BIO_meth_set_write(m, [](BIO* b, const char* data, int n) {
        try {
          static_cast<std::string*>(BIO_get_data(b))->append(data, size_t(n));
          return n;
        } catch (const std::bad_alloc&) {
          return -1;
        }
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return m;
  }

  SSL* ssl_;
  BIO* sink_ = nullptr;
  std::string bytes_;
};

constexpr std::chrono::seconds kLinger{5};
constexpr size_t kLingerBytes = 16 * 1024 * 1024;

int io_threads(const Limits& l) {
  if (l.io_threads > 0) return l.io_threads;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

}  // namespace

// Several threads run the I/O. Each connection's handlers run on its own strand, so one
// connection is never handled by two threads at once; the listeners, the stop and its grace
// timer share one more strand, `control`.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  class Session;
  struct Listener {
    tcp::acceptor acceptor;
    const Router& router;
    ssl::context& tls;
  };

  explicit Impl(Limits l)
      : limits(l),
        threads(io_threads(l)),
        io(threads),
        control(net::make_strand(io)),
        read_pool(std::max(1, l.read_workers)),
        write_pool(std::max(1, l.write_workers)),
        password_pool(std::max(1, l.password_workers)),
        grace(control) {}

  Limits limits;
  int threads;
  net::io_context io;
  net::strand<net::io_context::executor_type> control;
  net::thread_pool read_pool, write_pool, password_pool;
  std::vector<std::unique_ptr<Listener>> listeners;
  net::steady_timer grace;
  std::atomic<bool> serving{false}, stopping{false}, ran{false};

  std::mutex mutex;  // guards the counts and the session list
  int open = 0;
  std::map<std::string, int> per_client;
  std::map<Session*, std::weak_ptr<Session>> sessions;
  size_t large_bodies = 0;

  net::thread_pool& pool(Lane lane) {
    return lane == Lane::read ? read_pool : lane == Lane::write ? write_pool : password_pool;
  }

  void accept(Listener& l) {
    l.acceptor.async_accept(net::make_strand(io), [self = shared_from_this(), &l](error_code ec, tcp::socket socket) {
      if (self->stopping) return;
      if (ec) {
        // Out of descriptors, say: wait a little rather than spin.
        auto timer = std::make_shared<net::steady_timer>(self->control, std::chrono::milliseconds(100));
        timer->async_wait([self, &l, timer](error_code) { if (!self->stopping) self->accept(l); });
        return;
      }
      self->admit(l, std::move(socket));
      self->accept(l);
    });
  }

  void admit(Listener& l, tcp::socket socket);
  void released(Session* s, const std::string& group) {
    std::lock_guard lock(mutex);
    --open;
    if (--per_client[group] == 0) per_client.erase(group);
    sessions.erase(s);
    if (stopping && open == 0) net::post(control, [self = shared_from_this()] { self->grace.cancel(); });
  }
  void begin_stop();

  // A share of the large bodies' budget for one request; false when it is spent.
  bool hold_body(size_t bytes) {
    std::lock_guard lock(mutex);
    if (bytes > limits.large_bodies - large_bodies) return false;
    large_bodies += bytes;
    return true;
  }
  void drop_body(size_t bytes) {
    std::lock_guard lock(mutex);
    large_bodies -= bytes;
  }
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Impl> server, Listener& listener, tcp::socket socket, std::string address,
          std::string group)
      : server_(std::move(server)),
        listener_(listener),
        stream_(std::move(socket), listener.tls),
        write_deadline_(stream_.get_executor()),
        address_(std::move(address)),
        group_(std::move(group)),
        accepted_(std::chrono::steady_clock::now()) {}

  ~Session() {
    drop_body();
    server_->released(this, group_);
  }

  // Runs on the session's strand from here on.
  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
  }

  // On stop: a connection waiting between requests (or still shaking hands, or in the
  // middle of sending a request nobody has acknowledged) closes now; one with a handler
  // running answers first.
  void stop() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::working && self->state_ != State::writing) self->close();
    });
  }

 private:
  enum class State { handshake, idle, reading, working, writing, closed };
  using Lowest = beast::tcp_stream;

  void handshake() {
    state_ = State::handshake;
    beast::get_lowest_layer(stream_).expires_after(std::min(limits().handshake, limits().first_request));
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->wait_request();
    });
  }

  Lowest& lowest() { return beast::get_lowest_layer(stream_); }
  const Limits& limits() const { return server_->limits; }
  const Router& router() const { return listener_.router; }

  void wait_request() {
    if (server_->stopping) return shutdown();
    state_ = State::idle;
    if (buffer_.size() > 0) return read_header();  // a pipelined request already arrived
    // A connection that has sent nothing yet lives a short while; one that was answered
    // waits the keep-alive time.
    if (spoke_)
      lowest().expires_after(limits().idle);
    else
      lowest().expires_at(accepted_ + limits().first_request);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  // The header deadline runs from the request's first byte to its last header line,
  // however the bytes trickle in.
  void read_header() {
    state_ = State::reading;
    spoke_ = true;
    req_ = Request{};
    has_body_ = body_done_ = false;
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(limits().header);
    bhttp::async_read_header(stream_, buffer_, *header_parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(Refusal(Wording::headers_too_large));
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::ssl::error::stream_truncated || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuse(Refusal(Wording::bad_request));

    const auto& head = header_parser_->get();
    req_ = Request{};
    req_.method = std::string(head.method_string());
    req_.target = std::string(head.target());
    for (const auto& field : head) req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    req_.remote_addr = address_;
    std::string_view target = req_.target;
    size_t query = target.find('?');
    req_.path = url_decode(target.substr(0, query), false);
    if (query != std::string_view::npos) parse_fields(target.substr(query + 1), req_.params);
    keep_alive_ = head.keep_alive();
    has_body_ = header_parser_->chunked() || header_parser_->content_length().value_or(0) > 0;

    endpoint_ = router().find(req_);
    if (!endpoint_) {
      res_ = Response{};
      res_.status = 404;
      return answer_without_body();
    }
    if (header_parser_->content_length().value_or(0) > endpoint_->body_limit) {
      answer_refusal(res_, Refusal(Wording::body_too_large));
      return answer_without_body();
    }
    lane_ = endpoint_->lane.value_or(req_.method == "GET" || req_.method == "HEAD" ? Lane::read : Lane::write);
    if (!endpoint_->guard) return read_body();
    work([self = shared_from_this()] {
      Response res;
      if (self->router().admit(*self->endpoint_, self->req_, res)) {
        // Without a body there is nothing to read in between: the handler runs in this turn.
        if (!self->has_body_) return self->handle();
        return self->in_io([self] { self->read_body(); });
      }
      self->res_ = std::move(res);
      self->keep_alive_ = self->keep_alive_ && !self->has_body_;
      self->finish_and_send();
    });
  }

  void read_body() {
    if (!has_body_) {
      req_.body.clear();
      return run_handler();
    }
    // A large body counts against the server's budget until its answer is made, so many
    // at once cannot take the memory of all of them.
    size_t length = header_parser_->content_length().value_or(endpoint_->body_limit);
    if (length > kMaxJsonBody) {
      if (!server_->hold_body(length)) {
        answer_refusal(res_, Refusal(Wording::busy));
        keep_alive_ = false;
        return finish_and_send();
      }
      held_body_ = length;
    }
    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(endpoint_->body_limit);
    lowest().expires_after(limits().body);
    if (beast::iequals(body_parser_->get()[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      return bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body_bytes();
      });
    }
    read_body_bytes();
  }

  void read_body_bytes() {
    bhttp::async_read(stream_, buffer_, *body_parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse(Refusal(Wording::body_too_large));
      if (ec) return self->close();
      self->body_done_ = true;
      self->req_.body = std::move(self->body_parser_->get().body());
      self->body_parser_.reset();
      if (self->req_.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        parse_fields(self->req_.body, self->req_.params);
      }
      self->run_handler();
    });
  }

  void run_handler() {
    work([self = shared_from_this()] { self->handle(); });
  }
  // On a worker of the request's lane.
  void handle() {
    res_ = Response{};
    router().handle(*endpoint_, req_, res_);
    finish_and_send();
  }

  // The body was not read: answer res_, then close, since the connection holds unread bytes.
  void answer_without_body() {
    keep_alive_ = keep_alive_ && !has_body_;
    finish_and_send();
  }

  // A request that could not be read: answer and close.
  void refuse(const Refusal& refusal) {
    if (req_.method.empty()) req_.method = "-";
    keep_alive_ = false;
    answer_refusal(res_, refusal);
    finish_and_send();
  }

  // Runs on a worker of the request's lane; the connection's I/O waits for it.
  template <class F>
  void work(F f) {
    state_ = State::working;
    net::post(server_->pool(lane_), [guard = net::make_work_guard(server_->io), f = std::move(f)]() mutable {
      f();
    });
  }
  template <class F>
  void in_io(F f) {
    net::post(stream_.get_executor(), std::move(f));
  }

  // Encodes, logs and builds the answer (on whichever thread has it), then sends it
  // from the connection's strand.
  void finish_and_send() {
    auto body = encode(req_, res_, limits().compress_min_bytes);
    router().finish(req_, res_);
    req_.body = std::string();
    drop_body();
    bhttp::response<bhttp::empty_body> header;
    header.version(11);
    header.result(static_cast<unsigned>(res_.status));
    for (const auto& [name, value] : res_.headers) header.insert(name, value);
    bool bodiless = res_.status < 200 || res_.status == 204 || res_.status == 304;
    // Some clients read a 304 without a length until the connection closes.
    if (res_.status == 304) header.content_length(0);
    if (!bodiless) header.content_length(body->size());
    if (bodiless || req_.method == "HEAD") body = std::make_shared<const std::string>();
    bool close_after = !keep_alive_ || server_->stopping;
    header.keep_alive(!close_after);
    unread_body_ = has_body_ && !body_done_;
    auto out = std::make_shared<const Outgoing>(header.base(), std::move(body));
    in_io([self = shared_from_this(), out, close_after] { self->send(out, close_after); });
  }

  // The write deadline is the session's own timer, not the stream's: the stream would arm
  // and cancel its timer for every record of a long answer.
  void send(std::shared_ptr<const Outgoing> out, bool close_after) {
    state_ = State::writing;
    if (unread_body_) buffer_.consume(buffer_.size());
    header_parser_.reset();
    body_parser_.reset();
    lowest().expires_never();
    write_deadline_.expires_after(limits().write);
    write_deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->write_deadline_.expiry() <= net::steady_timer::clock_type::now()) self->close();
    });
    if (out->rest.size() >= RecordBatch::kFrom) return send_batch(std::move(out), 0, close_after);
    net::async_write(stream_, out->buffers(), [self = shared_from_this(), out, close_after](error_code ec, size_t) {
      self->sent(ec, close_after);
    });
  }

  // Sends what follows the first `done` bytes of the answer's body, a batch at a time.
  void send_batch(std::shared_ptr<const Outgoing> out, size_t done, bool close_after) {
    if (!batch_) batch_ = std::make_unique<RecordBatch>(stream_.native_handle());
    std::string_view next = out->rest.substr(done, RecordBatch::kPlain);
    bool sealed = done == 0 ? batch_->seal({out->head, next}) : batch_->seal({next});
    if (!sealed) return sent(net::error::connection_aborted, true);
    done += next.size();
    // Asio's own completion conditions hand the socket 64 KiB per call.
    auto whole = [size = batch_->bytes().size()](error_code ec, size_t sent) -> size_t { return ec ? 0 : size - sent; };
    net::async_write(lowest().socket(), net::buffer(batch_->bytes()), whole,
                     [self = shared_from_this(), out, done, close_after](error_code ec, size_t) {
                       if (ec || done == out->rest.size()) {
                         self->batch_.reset();  // not kept for an idle connection
                         return self->sent(ec, close_after);
                       }
                       self->send_batch(out, done, close_after);
                     });
  }

  void sent(error_code ec, bool close_after) {
    write_deadline_.expires_at(net::steady_timer::time_point::max());
    if (ec) return close();
    if (unread_body_) return linger();
    if (close_after) return shutdown();
    wait_request();
  }

  // A client still sending the body we refused would see its connection reset before it
  // reads our answer: take in and drop what it sends, for a bounded time and amount.
  void linger() {
    state_ = State::closed;
    lowest().expires_after(kLinger);
    drain_left_ = kLingerBytes;
    scratch_.resize(16 * 1024);
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec || n >= self->drain_left_) return self->close();
      self->drain_left_ -= n;
      self->drain();
    });
  }

  void shutdown() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    lowest().expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->lowest().close(); });
  }

  void drop_body() {
    if (held_body_ == 0) return;
    server_->drop_body(held_body_);
    held_body_ = 0;
  }

  void close() {
    state_ = State::closed;
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  std::shared_ptr<Impl> server_;
  Listener& listener_;
  ssl::stream<beast::tcp_stream> stream_;
  std::unique_ptr<RecordBatch> batch_;
  net::steady_timer write_deadline_;
  std::string address_;
  std::string group_;  // whose share of the connections this one is
  std::chrono::steady_clock::time_point accepted_;
  bool spoke_ = false;    // a request has begun on this connection
  size_t held_body_ = 0;  // of the large bodies' budget
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_parser_;
  Request req_;
  Response res_;
  const Endpoint* endpoint_ = nullptr;
  Lane lane_ = Lane::read;
  bool keep_alive_ = true;
  bool has_body_ = false;
  bool body_done_ = false;
  bool unread_body_ = false;
  size_t drain_left_ = 0;
  std::vector<char> scratch_;
  std::atomic<State> state_{State::handshake};
};

void Server::Impl::admit(Listener& l, tcp::socket socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = endpoint.address().to_string();
  std::string group = connection_group(endpoint.address());
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex);
    // Past a cap the connection is closed at once: the client sees a refusal, and no
    // queue of waiting connections can grow. The last places go only to clients that
    // hold few, so a handful of busy addresses never lock a new client out.
    auto held = per_client.find(group);
    int holds = held == per_client.end() ? 0 : held->second;
    if (open >= limits.connections || holds >= limits.connections_per_client ||
        (open >= limits.connections - limits.reserved_connections && holds >= limits.reserve_below)) {
      socket.close(ec);
      return;
    }
    ++open;
    ++per_client[group];
    socket.set_option(tcp::no_delay(true), ec);
    session = std::make_shared<Session>(shared_from_this(), l, std::move(socket), address, group);
    sessions[session.get()] = session;
  }
  session->start();
}

void Server::Impl::begin_stop() {
  for (auto& l : listeners) {
    error_code ec;
    l->acceptor.close(ec);
  }
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    for (auto& [_, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->stop();
  live.clear();
  {
    std::lock_guard lock(mutex);
    if (open == 0) return;
  }
  // Whatever has not finished within the grace period is cut off.
  grace.expires_after(limits.stop_grace);
  grace.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    self->io.stop();
  });
}

Server::Server(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

Server::~Server() {
  stop();
  // Never run: close the listeners and let their pending accepts go.
  if (!impl_->ran.exchange(true)) impl_->io.run();
  impl_->read_pool.join();
  impl_->write_pool.join();
  impl_->password_pool.join();
}

int Server::listen(const std::string& host, int port, const Router& router, ssl::context& tls) {
  error_code ec;
  auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) throw std::runtime_error("cannot resolve " + host);
    address = found.begin()->endpoint().address();
  }
  auto l = std::make_unique<Impl::Listener>(Impl::Listener{tcp::acceptor(impl_->control), router, tls});
  tcp::endpoint at(address, static_cast<unsigned short>(port));
  l->acceptor.open(at.protocol(), ec);
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second service bind the same port
  // unnoticed and take half the requests.
  if (!ec) l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(at, ec);
  if (!ec) l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  int bound = l->acceptor.local_endpoint().port();
  impl_->accept(*l);
  impl_->listeners.push_back(std::move(l));
  return bound;
}

void Server::run() {
  if (impl_->ran.exchange(true)) return;
  net::post(impl_->io, [impl = impl_] { impl->serving = !impl->stopping; });
  std::vector<std::thread> more;
  for (int i = 1; i < impl_->threads; ++i) more.emplace_back([impl = impl_] { impl->io.run(); });
  impl_->io.run();
  for (auto& t : more) t.join();
  impl_->serving = false;
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->control, [impl = impl_] { impl->begin_stop(); });
}

bool Server::running() const { return impl_->serving; }

const Limits& Server::limits() const { return impl_->limits; }

}  // namespace lunaro::http
