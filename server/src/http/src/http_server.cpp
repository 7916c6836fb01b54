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

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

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

bool expects_continue(const bhttp::request<bhttp::string_body>& request) {
  return beast::iequals(request[bhttp::field::expect], "100-continue");
}

}  // namespace

namespace detail {

// One accepted connection. Everything that touches the socket runs on the
// connection's strand; the program thread hands work to it with a post and
// waits on a promise, so the two never use the per-request fields at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const HttpServerOptions& options, base::Sender<Request> queue)
      : peer_address_(address_of(socket)), stream_(std::move(socket)), options_(options), queue_(std::move(queue)) {}

  const std::string& peer_address() const noexcept { return peer_address_; }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  std::expected<std::string, BodyError> read_body() {
    if (!body_) {
      std::promise<void> done;
      net::post(stream_.get_executor(), [this, &done] {
        auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
        stream_.expires_after(options_.io_timeout);
        bhttp::async_write(stream_, *interim,
                           [this, &done, interim](beast::error_code ec, std::size_t) {
                             if (ec) {
                               body_ = std::unexpected(BodyError{BodyError::Kind::ReadFailed, ec.message()});
                               done.set_value();
                               return;
                             }
                             read_body_then([&done] { done.set_value(); });
                           });
      });
      done.get_future().wait();
    }
    return *body_;
  }

  std::expected<void, std::string> respond(Answer answer, bool wait) {
    // Input left unread on the wire (a refused or never-read body) would be
    // taken for the next request, so such a connection ends with this answer.
    const bool keep_alive = keep_alive_ && body_ && body_->has_value();
    auto result = std::make_shared<std::promise<beast::error_code>>();
    auto finished = result->get_future();
    if (head_) {
      auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(
          static_cast<bhttp::status>(answer.status), version_);
      if (!answer.content_type.empty()) response->set(bhttp::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) response->set(name, value);
      response->content_length(answer.body.size());
      response->keep_alive(keep_alive);
      write_answer(std::move(response), keep_alive, result);
    } else {
      auto response = std::make_shared<bhttp::response<bhttp::string_body>>(
          static_cast<bhttp::status>(answer.status), version_, std::move(answer.body));
      if (!answer.content_type.empty()) response->set(bhttp::field::content_type, answer.content_type);
      for (const auto& [name, value] : answer.headers) response->set(name, value);
      response->keep_alive(keep_alive);
      response->prepare_payload();
      write_answer(std::move(response), keep_alive, result);
    }
    if (!wait) return {};
    const beast::error_code ec = finished.get();
    if (ec) return std::unexpected(ec.message());
    return {};
  }

 private:
  static std::string address_of(const tcp::socket& socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit is applied once the header is known, so that an
    // announced oversized body is refused with an answer, not a dropped line.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.reset();
    stream_.expires_after(options_.io_timeout);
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

    if (parser_->is_done()) {
      body_ = std::string();
      enqueue();
    } else if (auto length = parser_->content_length(); length && *length > options_.max_body_bytes) {
      body_ = too_large();
      enqueue();
    } else {
      parser_->body_limit(options_.max_body_bytes);
      if (expects_continue(request)) {
        enqueue();
      } else {
        read_body_then([self = shared_from_this()] {
          // A client that vanished in the middle of its body is not worth an answer.
          if (!self->body_->has_value() && self->body_->error().kind == BodyError::Kind::ReadFailed) {
            self->close();
          } else {
            self->enqueue();
          }
        });
      }
    }
  }

  template <typename Then>
  void read_body_then(Then then) {
    stream_.expires_after(options_.io_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this(), then = std::move(then)](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit) {
                          self->body_ = too_large();
                        } else if (ec) {
                          self->body_ = std::unexpected(BodyError{BodyError::Kind::ReadFailed, ec.message()});
                        } else {
                          self->body_ = std::move(self->parser_->get().body());
                        }
                        then();
                      });
  }

  static std::unexpected<BodyError> too_large() {
    return std::unexpected(BodyError{BodyError::Kind::TooLarge, "request body too large"});
  }

  void enqueue() {
    stream_.expires_never();
    HeaderList headers;
    for (const auto& field : parser_->get()) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!queue_.send(Request(shared_from_this(), method_, target_, std::move(headers)))) close();
  }

  template <typename Response>
  void write_answer(std::shared_ptr<Response> response, bool keep_alive,
                    std::shared_ptr<std::promise<beast::error_code>> result) {
    net::post(stream_.get_executor(), [self = shared_from_this(), response, keep_alive, result] {
      self->stream_.expires_after(self->options_.io_timeout);
      bhttp::async_write(self->stream_, *response,
                         [self, response, keep_alive, result](beast::error_code ec, std::size_t) {
                           result->set_value(ec);
                           if (ec) {
                             self->close();
                           } else if (keep_alive) {
                             self->read_header();
                           } else {
                             self->linger();
                           }
                         });
    });
  }

  void refuse_malformed() {
    auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::bad_request, 11);
    response->keep_alive(false);
    response->prepare_payload();
    write_answer(std::move(response), false, std::make_shared<std::promise<beast::error_code>>());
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
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  const std::string peer_address_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpServerOptions options_;
  base::Sender<Request> queue_;
  std::array<char, 4096> discard_{};

  // The current request. Set on the strand before it is queued; afterwards
  // the program thread and the strand take turns through post and promise.
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  std::optional<std::expected<std::string, BodyError>> body_;
};

}  // namespace detail

Request::Request(std::shared_ptr<detail::Connection> connection, std::string method, std::string target,
                 HeaderList headers)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)) {}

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
      answered_(std::exchange(other.answered_, true)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    drop();
    connection_ = std::move(other.connection_);
    method_ = std::move(other.method_);
    target_ = std::move(other.target_);
    headers_ = std::move(other.headers_);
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
  return connection_->respond(std::move(answer), true);
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts) : options(opts), channel(base::make_channel<Request>()) {}

  void accept_next() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        std::make_shared<detail::Connection>(std::move(socket), options, channel.first)->start();
        accept_next();
        return;
      }
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept_next();
      });
    });
  }

  HttpServerOptions options;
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
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::unexpected(std::string("invalid socket address"));

  auto impl = std::make_unique<Impl>(options);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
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
      base::run_thread_body("hv-http-io", [io] {
        base::set_current_thread_name("hv-http-io");
        io->run();
      });
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<Request> HttpServer::next_request() {
  auto request = impl_->channel.second.recv();
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::uint16_t HttpServer::port() const noexcept {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace harborvale::http
