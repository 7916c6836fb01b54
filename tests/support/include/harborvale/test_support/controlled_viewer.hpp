#pragma once

// A viewer on the relay whose pinging and reading the test controls, on
// Beast directly: an older viewer that never pings (Beast still answers the
// relay's Pings while it reads), or a stuck one that stops reading while its
// Pings go on.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "harborvale/protocol/messages.hpp"
#include "harborvale/test_support/files.hpp"
#include "harborvale/test_support/viewer.hpp"

namespace harborvale::test_support {

class ControlledViewer {
 public:
  // Connects as `attempt` says, asks for `remote_id` as the desktop app does,
  // and reads from then on; pings every `ping_every` when given. Throws when
  // the connection or its handshake fails.
  ControlledViewer(const ViewerAttempt& attempt, std::uint64_t remote_id,
                   std::optional<std::chrono::milliseconds> ping_every);
  // Drops the connection and waits for its thread.
  ~ControlledViewer();
  ControlledViewer(const ControlledViewer&) = delete;
  ControlledViewer& operator=(const ControlledViewer&) = delete;

  // Connects again and again, each time as `next_attempt` says, until a first
  // frame comes (the relay pairs a viewer only with a host already waiting);
  // nullptr when `limit` passes first or an attempt comes without a URL.
  static std::unique_ptr<ControlledViewer> connect_for_frame(
      const std::function<std::optional<ViewerAttempt>()>& next_attempt, std::uint64_t remote_id,
      std::optional<std::chrono::milliseconds> ping_every, std::chrono::milliseconds limit = 2 * kPatience);

  // The first frame newer than `sequence`, or the newest one when several
  // came; nullopt when the connection ends or none comes within `limit`.
  std::optional<protocol::VideoFrameMessage> frame_after(std::uint64_t sequence,
                                                         std::chrono::milliseconds limit = kPatience);
  // Whether the connection has ended (a read or a Ping failed, or the relay
  // closed it), waiting up to `limit` for it.
  bool wait_ended(std::chrono::milliseconds limit);
  // Pings from the relay read so far (each answered).
  std::size_t relay_pings() const;
  // From now on nothing more is read; the Pings go on.
  void stop_reading();

 private:
  void read_next();
  void ping_next();
  void end();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::asio::steady_timer ping_timer_{io_};
  boost::beast::flat_buffer buffer_;
  std::optional<std::chrono::milliseconds> ping_every_;
  bool reading_ = true;  // io thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<protocol::VideoFrameMessage> newest_;
  std::size_t relay_pings_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace harborvale::test_support
