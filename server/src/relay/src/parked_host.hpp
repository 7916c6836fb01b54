#pragma once

// A host connection from parking to its end: parked, then handed over to its
// viewer, then one side of their session.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/relay/relay_server.hpp"
#include "receive_deadline.hpp"
#include "relay_context.hpp"
#include "relay_pump.hpp"

namespace harborvale::relay {

// Everything but construction and `park` happens on the host connection's strand.
class ParkedHost : public std::enable_shared_from_this<ParkedHost> {
 public:
  // `host_place` is held while the host's connection is open, counted among
  // its address's host connections; `place` as one of its connections.
  ParkedHost(std::unique_ptr<RelayStream> stream, std::shared_ptr<void> place, std::string address,
             std::shared_ptr<void> host_place, const RelayLimits& limits);

  // The client address the host came from.
  const std::string& address() const noexcept { return address_; }

  // Makes `host` the parked host of `remote_id`. Ended, each without a Close
  // frame: a host parked there before; the ID's oldest connections beyond
  // `max_host_connections_per_id`; and with `over_address_bound` (its
  // address had no room left, but the ID held a connection from there) the
  // oldest of the ID's connections from that address. False when the map's
  // lock is poisoned. Any thread.
  static bool park(std::uint64_t remote_id, std::shared_ptr<ParkedHost> host, bool over_address_bound,
                   RelayContext& relay);

  // Whether `remote_id` has a live host connection from `address`. Any thread.
  static bool holds_connection_from(WaitingHosts& hosts, std::uint64_t remote_id, const std::string& address);

  // The host's task from parking on: reads what the host sends, answers its
  // Pings and drops the rest, a whole message at a time, pings it and keeps
  // its receive deadline, until its peer goes or misses the deadline, the
  // relay ends it, or a viewer arrives; then it runs the session on this
  // strand. On return the host is no longer among its ID's connections.
  static boost::asio::awaitable<void> wait_for_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                                                      std::shared_ptr<RelayContext> relay);

  // Hands a viewer, whose handshake is done, to a host just taken out of the
  // map. The session starts at the end of the message the host is sending,
  // if any; a host that has gone meanwhile, or does not finish that message
  // within the handshake time-out, leaves the viewer a Close frame.
  static void take_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                          std::unique_ptr<RelayStream> viewer, std::shared_ptr<void> viewer_place,
                          std::shared_ptr<RelayContext> relay);

  // The relay ends this connection, parked or paired: its TCP connection
  // closes without a Close frame (a session then ends as when its host goes).
  static void end(std::shared_ptr<ParkedHost> host);

 private:
  // The relay's Pings and the Pongs that answer the host's, written straight
  // to the socket while the WebSocket layer is not in use, one at a time.
  void watch();
  void send_control(unsigned char opcode, std::string_view payload);
  void control_written(const boost::system::error_code& ec);
  // Stops the task's wait for the host's next bytes, and nothing else: a Ping
  // or Pong being written by hand goes on.
  void wake();

  std::unique_ptr<RelayStream> stream_;
  std::shared_ptr<void> place_;
  const std::string address_;
  std::shared_ptr<void> host_place_;
  const std::chrono::milliseconds ping_interval_;
  const std::chrono::milliseconds receive_deadline_;
  ReceiveDeadline deadline_;
  boost::asio::steady_timer keepalive_;
  boost::asio::steady_timer handover_deadline_;
  boost::asio::steady_timer write_done_;
  boost::asio::cancellation_signal stop_reading_;  // bound to the wait for the host's bytes
  std::unique_ptr<RelayStream> viewer_;
  std::shared_ptr<void> viewer_place_;
  std::array<unsigned char, 2 + 125> control_out_{};
  std::optional<std::string> pong_waiting_;  // the latest Ping's payload, still to answer
  bool ping_waiting_ = false;
  bool writing_ = false;
  bool write_failed_ = false;
  bool ended_ = false;             // the task no longer reads the host
  bool ended_by_relay_ = false;
  bool missed_deadline_ = false;
  bool handover_expired_ = false;  // the viewer waited too long
  bool paired_ = false;
};

// A Close frame without status code, written by hand: the WebSocket layer's
// own close would wait for the peer's reply.
boost::asio::awaitable<void> send_bare_close(RelayStream& stream);

}  // namespace harborvale::relay
