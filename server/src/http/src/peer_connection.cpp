#include "peer_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "harborvale/addresses/client_address.hpp"

namespace harborvale::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// After the last answer of a connection, unread input is drained for at most
// this long before closing, so the peer sees the answer instead of a reset.
constexpr std::chrono::seconds kLingerTime{2};
// How often a connection whose body does not fit yet looks again.
constexpr std::chrono::milliseconds kRoomPollInterval{20};
// How often the arrival of a body is measured against the minimum rate.
constexpr std::chrono::milliseconds kBodyRateCheckInterval{250};
// The stream's own time-out during a body only backs up the request deadline,
// which the connection keeps itself so that it can still answer.
constexpr std::chrono::seconds kDeadlineBackstop{2};

bool expects_continue(const bhttp::request<bhttp::string_body>& request) {
  return beast::iequals(request[bhttp::field::expect], "100-continue");
}

std::unexpected<BodyError> too_large() {
  return std::unexpected(BodyError{BodyError::Kind::TooLarge, "request body too large"});
}

}  // namespace

PeerConnection::PeerConnection(tcp::socket socket, std::string peer_address, std::optional<std::string> counted_as,
                               Places::Id place, std::shared_ptr<SharedLimits> limits, base::Sender<Request> queue)
    : peer_address_(std::move(peer_address)),
      client_address_(counted_as ? *counted_as : addresses::client_address_key(peer_address_)),
      counted_as_(std::move(counted_as)),
      place_(place),
      stream_(std::move(socket)),
      limits_(std::move(limits)),
      options_(limits_->options),
      queue_(std::move(queue)),
      room_timer_(stream_.get_executor()) {}

PeerConnection::~PeerConnection() {
  release_body();
  stop_waiting_for_room();
  uncount();
}

void PeerConnection::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
}

void PeerConnection::displace() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

bool PeerConnection::keeps_place() {
  if (limits_->stop_waiting(place_)) return true;
  close();
  return false;
}

void PeerConnection::answer_slow_body() {
  if (keeps_place()) respond(options_.slow_body_answer, false);
}

// A body that found no room in a few seconds is told to come back later
// rather than held unread, with its connection, until the request deadline.
void PeerConnection::answer_no_room() {
  stop_waiting_for_room();
  if (keeps_place()) respond(options_.body_room_answer, false);
}

template <typename Response>
void PeerConnection::write_answer(std::shared_ptr<Response> response, bool keep_alive, bool report) {
  held_socket_ = -1;
  net::post(stream_.get_executor(), [self = shared_from_this(), response, keep_alive, report] {
    self->body_.reset();
    self->release_body();
    self->stream_.expires_after(self->options_.io_timeout);
    bhttp::async_write(self->stream_, *response,
                       [self, response, keep_alive, report](beast::error_code ec, std::size_t) {
                         if (ec) {
                           if (report && self->options_.on_send_failure) {
                             self->options_.on_send_failure(self->client_address_, ec.message());
                           }
                           self->close();
                         } else if (keep_alive) {
                           self->read_header();
                         } else {
                           self->linger();
                         }
                       });
  });
}

void PeerConnection::respond(Answer answer, bool report) {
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

void PeerConnection::read_header() {
  parser_.emplace();
  parser_->header_limit(kMaxHttpHeadBytes);
  // The body limit is applied once the header is known, so that an
  // announced oversized body is refused with an answer, not a dropped line.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_.reset();
  limits_->start_waiting(place_, weak_from_this());
  if (buffer_.size() != 0) {
    read_header_now();
    return;
  }
  // A connection between requests holds a slot and sends nothing: it may
  // wait for its next request only briefly, more briefly still when many
  // connections are open, so idle keep-alive peers cannot fill the cap.
  idle_wait_ = true;
  room_timer_.expires_after(limits_->crowded() ? options_.crowded_idle_timeout : options_.idle_timeout);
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

void PeerConnection::read_header_now() {
  header_time_ = std::chrono::steady_clock::now();
  stream_.expires_after(std::min(options_.head_timeout, options_.io_timeout));
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void PeerConnection::on_header(beast::error_code ec) {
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
      room_wait_started_ = std::chrono::steady_clock::now();
      wait_for_room();
    }
  }
}

void PeerConnection::start_body() {
  if (expects_continue(parser_->get())) {
    send_continue();
  } else {
    read_body_then_enqueue();
  }
}

// Reading a larger body starts only once it fits among those already held;
// the overall deadline of the request keeps running meanwhile.
void PeerConnection::wait_for_room() {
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
  const auto now = std::chrono::steady_clock::now();
  if (now >= request_deadline()) {
    give_up_slow_body();
    return;
  }
  if (now - room_wait_started_ >= options_.body_room_wait) {
    answer_no_room();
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

void PeerConnection::stop_waiting_for_room() {
  if (waiting_for_room_) {
    waiting_for_room_ = false;
    --limits_->bodies_waiting_for_room;
  }
}

// A peer that gave up while its body waited unread has left a FIN or a
// reset behind that data; its descriptor goes now, not at the deadline.
bool PeerConnection::peer_has_left() {
  if (!stream_.socket().is_open()) return true;
  pollfd watched{stream_.socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void PeerConnection::send_continue() {
  auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
  bhttp::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
    if (ec) {
      self->close();
    } else {
      self->read_body_then_enqueue();
    }
  });
}

void PeerConnection::read_body_then_enqueue() {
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
void PeerConnection::watch_body_rate() {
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

bool PeerConnection::body_too_slow() const {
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
void PeerConnection::give_up_slow_body() {
  stop_waiting_for_room();
  release_body();
  if (reading_body_) {
    too_slow_ = true;
    stream_.cancel();
  } else {
    answer_slow_body();
  }
}

void PeerConnection::enqueue() {
  if (!keeps_place()) return;
  stream_.expires_never();
  HeaderList headers;
  for (const auto& field : parser_->get()) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // A large body leaves the read buffer large; it is not kept for the next request.
  if (buffer_.capacity() > kMaxHttpHeadBytes) buffer_.shrink_to_fit();
  held_socket_ = stream_.socket().native_handle();
  if (!queue_.send(Request(shared_from_this(), method_, target_, std::move(headers), client_address_))) close();
}

void PeerConnection::release_body() {
  if (reserved_body_bytes_ != 0) limits_->release_body(reserved_for_, std::exchange(reserved_body_bytes_, 0));
}

void PeerConnection::refuse_malformed() {
  if (!keeps_place()) return;
  auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::bad_request, 11);
  response->keep_alive(false);
  response->prepare_payload();
  write_answer(std::move(response), false, false);
}

void PeerConnection::linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  drain();
}

void PeerConnection::drain() {
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->close();
    } else {
      self->drain();
    }
  });
}

// The strand does nothing with the socket while the program holds the
// request, so polling it from the program's thread reads a settled state; a
// peer that has gone has left a FIN or a reset behind its request.
bool PeerConnection::client_gone() const {
  if (closed_) return true;
  const int socket = held_socket_;
  if (socket < 0) return false;
  pollfd watched{socket, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void PeerConnection::close() {
  closed_ = true;
  held_socket_ = -1;
  beast::error_code ignored;
  room_timer_.cancel();
  stop_waiting_for_room();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  release_body();
  // A request still held by the program keeps this object, not the socket.
  uncount();
}

void PeerConnection::uncount() {
  if (!counted_) return;
  counted_ = false;
  limits_->release_connection(place_);
}

}  // namespace harborvale::http::detail
