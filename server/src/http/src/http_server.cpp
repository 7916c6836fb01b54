#include "harborvale/http/http_server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/base/bind_address.hpp"
#include "harborvale/base/channel.hpp"
#include "harborvale/base/fault.hpp"

namespace harborvale::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kHeaderLimit = 16 * 1024;
// After the last answer of a connection, unread input is drained for at most
// this long before closing, so the peer sees the answer instead of a reset.
constexpr std::chrono::seconds kLingerTime{2};

// How often a connection whose body does not fit yet looks again.
constexpr std::chrono::milliseconds kRoomPollInterval{20};
// How often a listener at its connection cap looks again.
constexpr std::chrono::milliseconds kFullPollInterval{20};
// How often the arrival of a body is measured against the minimum rate.
constexpr std::chrono::milliseconds kBodyRateCheckInterval{250};

// The stream's own time-out during a body only backs up the request deadline,
// which the connection keeps itself so that it can still answer.
constexpr std::chrono::seconds kDeadlineBackstop{2};

bool expects_continue(const bhttp::request<bhttp::string_body>& request) {
  return beast::iequals(request[bhttp::field::expect], "100-continue");
}

std::string address_of(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

// The bytes of an answer written straight to a socket, outside any connection.
std::string serialized(const Answer& answer) {
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status), 11, answer.body);
  if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.keep_alive(false);
  response.prepare_payload();
  std::ostringstream bytes;
  bytes << response;
  return bytes.str();
}

// Amounts (connections, body bytes) that clients hold, by client address key
// and by the customer it belongs to (addresses::customer_key), each tier
// within its allowance: one IPv6 customer's hundreds of /64s together get a
// few addresses' worth, not hundreds.
class ClientShares {
 public:
  // Adds `amount` under `address` unless that takes the address past
  // `per_address` or its customer past addresses::customer_allowance of it.
  bool take(const std::string& address, std::size_t amount, std::size_t per_address) {
    const std::string customer = addresses::customer_key(address);
    const std::size_t held = held_in(by_address_, address);
    if (held + amount > per_address) return false;
    // IPv4 is its own customer: the address tier already holds it.
    if (customer != address) {
      const std::size_t customer_held = held_in(by_customer_, customer);
      if (customer_held + amount > addresses::customer_allowance(per_address)) return false;
      by_customer_[customer] = customer_held + amount;
    }
    by_address_[address] = held + amount;
    return true;
  }
  void give_back(const std::string& address, std::size_t amount) {
    const std::string customer = addresses::customer_key(address);
    subtract(by_address_, address, amount);
    if (customer != address) subtract(by_customer_, customer, amount);
  }

 private:
  using Held = std::unordered_map<std::string, std::size_t>;
  static std::size_t held_in(const Held& held, const std::string& key) {
    const auto found = held.find(key);
    return found == held.end() ? 0 : found->second;
  }
  // A key holding nothing is forgotten, so the tables grow only with what is held.
  static void subtract(Held& held, const std::string& key, std::size_t amount) {
    const auto found = held.find(key);
    if (found != held.end() && (found->second -= amount) == 0) held.erase(found);
  }

  Held by_address_;
  Held by_customer_;
};

// What all connections share: how many are open, in all and per client
// (address and customer), and how many body bytes they hold, in all and per
// client. Outlives the server's own state, since the last connections go when
// the I/O context is destroyed.
struct SharedLimits {
  explicit SharedLimits(const HttpServerOptions& options)
      : options(options),
        too_many_connections(serialized(options.too_many_connections_answer)) {}

  // Counts a new connection from `address`, unless that client already has
  // its share (the smaller one while more than half the connections are
  // open); one without an address (a trusted proxy's) counts in all only.
  bool admit_connection(const std::optional<std::string>& address) {
    std::lock_guard lock(mutex);
    if (address) {
      const bool crowded = open_connections.load() > options.max_connections / 2;
      const std::size_t share = crowded ? std::min(options.max_connections_per_address,
                                                   options.max_connections_per_address_crowded)
                                        : options.max_connections_per_address;
      if (!connections.take(*address, 1, share)) return false;
    }
    ++open_connections;
    return true;
  }
  void release_connection(const std::optional<std::string>& address) {
    std::lock_guard lock(mutex);
    --open_connections;
    if (address) connections.give_back(*address, 1);
  }

  bool reserve_body(const std::string& address, std::size_t bytes) {
    // One body of the largest size always fits an address's share.
    const std::size_t share = std::max(options.max_buffered_body_bytes_per_address, options.max_body_bytes);
    std::lock_guard lock(mutex);
    if (body_bytes + bytes > options.max_buffered_body_bytes || !body_bytes_held.take(address, bytes, share)) {
      return false;
    }
    body_bytes += bytes;
    return true;
  }
  void release_body(const std::string& address, std::size_t bytes) {
    std::lock_guard lock(mutex);
    body_bytes -= bytes;
    body_bytes_held.give_back(address, bytes);
  }

  // Room is wanted, or slots are: a body that holds either must keep up.
  bool contended() const {
    return bodies_waiting_for_room.load() > 0 || open_connections.load() > options.max_connections / 2;
  }

  const HttpServerOptions options;
  const std::string too_many_connections;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> bodies_waiting_for_room{0};
  std::mutex mutex;
  ClientShares connections;
  std::size_t body_bytes = 0;
  ClientShares body_bytes_held;
};

}  // namespace

namespace detail {

// One peer's accepted connection: reads its requests, one at a time, and
// writes their answers. Everything that touches the socket runs on the
// connection's strand. The request's fields are set there before it is
// queued; after that the program thread only reads them and hands the answer
// back with a post.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // The connection was counted under `counted_as` (SharedLimits::admit_connection),
  // or, from a trusted proxy, in all only.
  PeerConnection(tcp::socket socket, std::string peer_address, std::optional<std::string> counted_as,
                 std::shared_ptr<SharedLimits> limits, base::Sender<Request> queue)
      : peer_address_(std::move(peer_address)),
        client_address_(counted_as ? *counted_as : addresses::client_address_key(peer_address_)),
        counted_as_(std::move(counted_as)),
        stream_(std::move(socket)),
        limits_(std::move(limits)),
        options_(limits_->options),
        queue_(std::move(queue)),
        room_timer_(stream_.get_executor()) {}

  ~PeerConnection() {
    release_body();
    stop_waiting_for_room();
    uncount();
  }

  const std::string& peer_address() const noexcept { return peer_address_; }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  std::expected<std::string, BodyError> read_body() const { return *body_; }

  // `report`: a failure to write goes to `on_send_failure`.
  void respond(Answer answer, bool report) {
    // Input left unread on the wire (a refused body) would be taken for the
    // next request, so such a connection ends with this answer.
    const bool keep_alive = keep_alive_ && body_ && body_->has_value();
    if (head_) {
      auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(
          static_cast<bhttp::status>(answer.status), version_);
      if (!answer.content_type.empty()) response->set(bhttp::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) response->set(name, value);
      response->content_length(answer.body.size());
      response->keep_alive(keep_alive);
      write_answer(std::move(response), keep_alive, report);
    } else {
      auto response = std::make_shared<bhttp::response<bhttp::string_body>>(
          static_cast<bhttp::status>(answer.status), version_, std::move(answer.body));
      if (!answer.content_type.empty()) response->set(bhttp::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) response->set(name, value);
      response->keep_alive(keep_alive);
      response->prepare_payload();
      write_answer(std::move(response), keep_alive, report);
    }
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit is applied once the header is known, so that an
    // announced oversized body is refused with an answer, not a dropped line.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.reset();
    if (buffer_.size() != 0) {
      read_header_now();
      return;
    }
    // A connection between requests holds a slot and sends nothing: it may
    // wait for its next request only briefly, more briefly still when many
    // connections are open, so idle keep-alive peers cannot fill the cap.
    const bool crowded = limits_->open_connections.load() > options_.max_connections / 2;
    idle_wait_ = true;
    room_timer_.expires_after(crowded ? options_.crowded_idle_timeout : options_.idle_timeout);
    room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->idle_wait_) self->close();
    });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->idle_wait_ = false;
      self->room_timer_.cancel();
      if (ec) {
        self->close();
      } else {
        self->read_header_now();
      }
    });
  }

  void read_header_now() {
    header_time_ = std::chrono::steady_clock::now();
    stream_.expires_after(std::min(options_.head_timeout, options_.io_timeout));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        refuse_malformed();
      } else {
        close();
      }
      return;
    }
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    head_ = request.method() == bhttp::verb::head;
    // A proxy's connection carries many clients' requests: each counts, from
    // its body's room on, under the client its head names.
    if (!counted_as_) client_address_ = options_.trusted_proxies.client_key_of(peer_address_, request);

    if (parser_->is_done()) {
      body_ = std::string();
      enqueue();
    } else if (auto length = parser_->content_length(); length && *length > options_.max_body_bytes) {
      body_ = too_large();
      enqueue();
    } else {
      parser_->body_limit(options_.max_body_bytes);
      wanted_body_bytes_ = length ? static_cast<std::size_t>(*length) : options_.max_body_bytes;
      stream_.expires_at(request_deadline() + kDeadlineBackstop);
      if (wanted_body_bytes_ <= options_.small_body_bytes) {
        start_body();
      } else {
        wait_for_room();
      }
    }
  }

  void start_body() {
    if (expects_continue(parser_->get())) {
      send_continue();
    } else {
      read_body_then_enqueue();
    }
  }

  // Reading a larger body starts only once it fits among those already held;
  // the overall deadline of the request keeps running meanwhile.
  void wait_for_room() {
    if (limits_->reserve_body(client_address_, wanted_body_bytes_)) {
      reserved_body_bytes_ = wanted_body_bytes_;
      reserved_for_ = client_address_;
      stop_waiting_for_room();
      start_body();
      return;
    }
    if (peer_has_left()) {
      close();
      return;
    }
    if (std::chrono::steady_clock::now() >= request_deadline()) {
      give_up_slow_body();
      return;
    }
    if (!waiting_for_room_) {
      waiting_for_room_ = true;
      ++limits_->bodies_waiting_for_room;
    }
    room_timer_.expires_after(kRoomPollInterval);
    room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->wait_for_room();
    });
  }

  void stop_waiting_for_room() {
    if (waiting_for_room_) {
      waiting_for_room_ = false;
      --limits_->bodies_waiting_for_room;
    }
  }

  // A peer that gave up while its body waited unread has left a FIN or a
  // reset behind that data; its descriptor goes now, not at the deadline.
  bool peer_has_left() {
    if (!stream_.socket().is_open()) return true;
    pollfd watched{stream_.socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  std::chrono::steady_clock::time_point request_deadline() const { return header_time_ + options_.io_timeout; }

  void send_continue() {
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
    bhttp::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
      } else {
        self->read_body_then_enqueue();
      }
    });
  }

  void read_body_then_enqueue() {
    body_started_ = std::chrono::steady_clock::now();
    reading_body_ = true;
    watch_body_rate();
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_body_ = false;
      self->room_timer_.cancel();
      if (self->too_slow_) {
        self->answer_slow_body();
        return;
      }
      if (ec == bhttp::error::body_limit) {
        self->body_ = too_large();
      } else if (ec) {
        // A client that vanished or stalled in the middle of its body is not worth an answer.
        self->close();
        return;
      } else {
        self->body_ = std::move(self->parser_->get().body());
      }
      self->enqueue();
    });
  }

  // A body trickling in holds its room, and its connection, for as long as it
  // takes. That costs others nothing until the server is contended; from then
  // on one that falls behind the minimum rate after its grace is dropped, and
  // its room goes to others. A body late on a poor link is served meanwhile.
  void watch_body_rate() {
    room_timer_.expires_after(kBodyRateCheckInterval);
    room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->reading_body_) return;
      if (self->body_too_slow()) {
        self->give_up_slow_body();
      } else {
        self->watch_body_rate();
      }
    });
  }

  bool body_too_slow() const {
    const auto now = std::chrono::steady_clock::now();
    if (now >= request_deadline()) return true;
    if (!limits_->contended()) return false;
    const auto late =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - body_started_ - options_.body_rate_grace);
    if (late.count() <= 0) return false;
    const auto owed = static_cast<std::size_t>(late.count()) * options_.min_body_bytes_per_second / 1000;
    return parser_->get().body().size() < std::min(owed, wanted_body_bytes_);
  }

  // Frees the body's room at once and answers where the socket still takes
  // it; a read in progress is cancelled first and its handler answers.
  void give_up_slow_body() {
    stop_waiting_for_room();
    release_body();
    if (reading_body_) {
      too_slow_ = true;
      stream_.cancel();
    } else {
      answer_slow_body();
    }
  }

  void answer_slow_body() { respond(options_.slow_body_answer, false); }

  static std::unexpected<BodyError> too_large() {
    return std::unexpected(BodyError{BodyError::Kind::TooLarge, "request body too large"});
  }

  void enqueue() {
    stream_.expires_never();
    HeaderList headers;
    for (const auto& field : parser_->get()) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // A large body leaves the read buffer large; it is not kept for the next request.
    if (buffer_.capacity() > kHeaderLimit) buffer_.shrink_to_fit();
    if (!queue_.send(Request(shared_from_this(), method_, target_, std::move(headers), client_address_))) close();
  }

  template <typename Response>
  void write_answer(std::shared_ptr<Response> response, bool keep_alive, bool report) {
    net::post(stream_.get_executor(), [self = shared_from_this(), response, keep_alive, report] {
      self->body_.reset();
      self->release_body();
      self->stream_.expires_after(self->options_.io_timeout);
      bhttp::async_write(self->stream_, *response,
                         [self, response, keep_alive, report](beast::error_code ec, std::size_t) {
                           if (ec) {
                             if (report && self->options_.on_send_failure) self->options_.on_send_failure(ec.message());
                             self->close();
                           } else if (keep_alive) {
                             self->read_header();
                           } else {
                             self->linger();
                           }
                         });
    });
  }

  void release_body() {
    if (reserved_body_bytes_ != 0) limits_->release_body(reserved_for_, std::exchange(reserved_body_bytes_, 0));
  }

  void refuse_malformed() {
    auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::bad_request, 11);
    response->keep_alive(false);
    response->prepare_payload();
    write_answer(std::move(response), false, false);
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
      } else {
        self->drain();
      }
    });
  }

  void close() {
    beast::error_code ignored;
    room_timer_.cancel();
    stop_waiting_for_room();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // A request still held by the program keeps this object, not the socket.
    uncount();
  }

  void uncount() {
    if (!counted_) return;
    counted_ = false;
    limits_->release_connection(counted_as_);
  }

  const std::string peer_address_;
  // The key of the current request's client; a trusted proxy's requests
  // each name their own.
  std::string client_address_;
  const std::optional<std::string> counted_as_;
  // The address the body's room was counted under.
  std::string reserved_for_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<SharedLimits> limits_;
  const HttpServerOptions& options_;
  base::Sender<Request> queue_;
  net::steady_timer room_timer_;
  std::array<char, 4096> discard_{};
  std::chrono::steady_clock::time_point header_time_;
  std::chrono::steady_clock::time_point body_started_;
  bool reading_body_ = false;
  bool too_slow_ = false;
  bool waiting_for_room_ = false;
  std::size_t wanted_body_bytes_ = 0;
  std::size_t reserved_body_bytes_ = 0;
  bool counted_ = true;
  bool idle_wait_ = false;

  // The current request. Set on the strand before it is queued; the program
  // thread reads them only after taking the request from the queue.
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  std::optional<std::expected<std::string, BodyError>> body_;
};

}  // namespace detail

Request::Request(std::shared_ptr<detail::PeerConnection> connection, std::string method, std::string target,
                 HeaderList headers, std::string client_address)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      client_address_(std::move(client_address)) {}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& Request::peer_address() const {
  static const std::string unknown;
  return connection_ ? connection_->peer_address() : unknown;
}

Request::Request(Request&& other) noexcept
    : connection_(std::move(other.connection_)),
      method_(std::move(other.method_)),
      target_(std::move(other.target_)),
      headers_(std::move(other.headers_)),
      client_address_(std::move(other.client_address_)),
      answered_(std::exchange(other.answered_, true)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    drop();
    connection_ = std::move(other.connection_);
    method_ = std::move(other.method_);
    target_ = std::move(other.target_);
    headers_ = std::move(other.headers_);
    client_address_ = std::move(other.client_address_);
    answered_ = std::exchange(other.answered_, true);
  }
  return *this;
}

Request::~Request() { drop(); }

void Request::drop() noexcept {
  if (connection_ && !answered_) {
    answered_ = true;
    try {
      connection_->respond(Answer{500, {}, {}}, false);
    } catch (...) {
      // Out of memory while giving up on a request: the connection just ends.
    }
  }
}

std::expected<std::string, BodyError> Request::read_body() {
  // Once answered, the connection may already be reading its next request.
  if (answered_) return std::unexpected(BodyError{BodyError::Kind::ReadFailed, "request already answered"});
  return connection_->read_body();
}

std::expected<void, std::string> Request::respond(Answer answer) {
  if (answered_) return std::unexpected(std::string("request already answered"));
  answered_ = true;
  connection_->respond(std::move(answer), true);
  return {};
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts)
      : limits(std::make_shared<SharedLimits>(opts)), channel(base::make_channel<Request>()) {}

  // At the connection cap nothing is accepted: further peers wait in the
  // listen backlog until a connection ends.
  void accept_next() {
    if (limits->open_connections.load() >= limits->options.max_connections) {
      retry_after(kFullPollInterval);
      return;
    }
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        std::string peer = address_of(socket);
        // A trusted proxy's connection carries many clients' requests, each
        // counted as its own; the proxy itself is no one client.
        std::optional<std::string> counted_as;
        if (!limits->options.trusted_proxies.trusts(peer)) counted_as = addresses::client_address_key(peer);
        if (limits->admit_connection(counted_as)) {
          std::make_shared<detail::PeerConnection>(std::move(socket), std::move(peer), std::move(counted_as),
                                                   limits, channel.first)
              ->start();
        } else {
          refuse(socket);
        }
        accept_next();
        return;
      }
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry_after(std::chrono::milliseconds(100));
    });
  }

  // A connection beyond its address's share is answered at once and closed.
  // What the peer sent already is read away first, so that the close sends
  // the answer's end rather than a reset.
  void refuse(tcp::socket& socket) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 4096> sink{};
    for (int i = 0; i < 16 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
    socket.write_some(net::buffer(limits->too_many_connections), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void retry_after(std::chrono::milliseconds pause) {
    retry.expires_after(pause);
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept_next();
    });
  }

  std::shared_ptr<SharedLimits> limits;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::pair<base::Sender<Request>, base::Receiver<Request>> channel;
  std::vector<std::thread> threads;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
  });
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string_view address,
                                                                         HttpServerOptions options) {
  const auto bind_address = base::parse_bind_address(address);
  if (!bind_address) return std::unexpected(bind_address.error());

  auto impl = std::make_unique<Impl>(options);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto endpoints =
      resolver.resolve(bind_address->host, std::to_string(bind_address->port), tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec.message());

  if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));
  for (const auto& entry : endpoints) {
    ec = {};
    auto& acceptor = impl->acceptor;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (ec) return std::unexpected(ec.message());

  impl->accept_next();
  for (int i = 0; i < std::max(1, options.worker_threads); ++i) {
    impl->threads.emplace_back([io = &impl->io] {
      base::set_current_thread_name("hv-http-io");
      // A fault escaping a handler ends that connection, not the worker.
      while (!io->stopped()) base::run_thread_body("hv-http-io", [io] { io->run(); });
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<Request> HttpServer::next_request() {
  auto request = impl_->channel.second.recv();
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::expected<Request, base::RecvError> HttpServer::next_request_for(std::chrono::milliseconds timeout) {
  return impl_->channel.second.recv_for(timeout);
}

std::uint16_t HttpServer::port() const noexcept {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace harborvale::http
