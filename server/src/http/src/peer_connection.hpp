#pragma once

// One peer's accepted connection: reads its requests, one at a time, and
// writes their answers. Everything that touches the socket runs on the
// connection's strand. The request's fields are set there before it is
// queued; after that the program thread only reads them and hands the answer
// back with a post.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "harborvale/base/channel.hpp"
#include "harborvale/http/http_server.hpp"
#include "shared_limits.hpp"

namespace harborvale::http::detail {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // The connection was counted under `counted_as` (SharedLimits::admit_connection),
  // or, from a trusted proxy, in all only; `place` is the place it holds.
  PeerConnection(boost::asio::ip::tcp::socket socket, std::string peer_address,
                 std::optional<std::string> counted_as, Places::Id place, std::shared_ptr<SharedLimits> limits,
                 base::Sender<Request> queue);
  ~PeerConnection();

  const std::string& peer_address() const noexcept { return peer_address_; }

  void start();
  // A newcomer took this waiting connection's place: it ends, unanswered.
  void displace();

  std::expected<std::string, BodyError> read_body() const { return *body_; }

  // Called by the program's thread while it holds the connection's request:
  // whether the peer has closed or reset the connection meanwhile.
  bool client_gone() const;

  // `report`: a failure to write goes to `on_send_failure`.
  void respond(Answer answer, bool report);

 private:
  void read_header();
  void read_header_now();
  void on_header(boost::beast::error_code ec);
  void start_body();
  void wait_for_room();
  void stop_waiting_for_room();
  bool peer_has_left();
  std::chrono::steady_clock::time_point request_deadline() const { return header_time_ + options_.io_timeout; }
  void send_continue();
  void read_body_then_enqueue();
  void watch_body_rate();
  bool body_too_slow() const;
  void give_up_slow_body();
  void answer_slow_body();
  void answer_no_room();
  // The connection stops waiting, to go on with its request; false (and the
  // connection closed) when a newcomer has taken its place.
  bool keeps_place();
  void enqueue();
  template <typename Response>
  void write_answer(std::shared_ptr<Response> response, bool keep_alive, bool report);
  void release_body();
  void refuse_malformed();
  void linger();
  void drain();
  void close();
  void uncount();

  const std::string peer_address_;
  // The key of the current request's client; a trusted proxy's requests
  // each name their own.
  std::string client_address_;
  const std::optional<std::string> counted_as_;
  const Places::Id place_;
  // The address the body's room was counted under.
  std::string reserved_for_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<SharedLimits> limits_;
  const HttpServerOptions& options_;
  base::Sender<Request> queue_;
  boost::asio::steady_timer room_timer_;
  std::array<char, 4096> discard_{};
  std::chrono::steady_clock::time_point header_time_;
  std::chrono::steady_clock::time_point body_started_;
  std::chrono::steady_clock::time_point room_wait_started_;
  bool reading_body_ = false;
  bool too_slow_ = false;
  bool waiting_for_room_ = false;
  std::size_t wanted_body_bytes_ = 0;
  std::size_t reserved_body_bytes_ = 0;
  bool counted_ = true;
  bool idle_wait_ = false;
  // The socket while the program holds its request (-1 otherwise), and
  // whether it has been closed: read by the program's thread.
  std::atomic<int> held_socket_{-1};
  std::atomic<bool> closed_{false};

  // The current request. Set on the strand before it is queued; the program
  // thread reads them only after taking the request from the queue.
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  std::optional<std::expected<std::string, BodyError>> body_;
};

}  // namespace harborvale::http::detail
