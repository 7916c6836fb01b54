#pragma once

// A host between parking and pairing, and the hand-over to its viewer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "harborvale/relay/relay_server.hpp"
#include "relay_context.hpp"
#include "relay_pump.hpp"

namespace harborvale::relay {

// Everything but construction happens on the host connection's strand.
class ParkedHost {
 public:
  // `parked_place` is held while the host waits, `place` while its connection is open.
  ParkedHost(std::unique_ptr<RelayStream> stream, std::shared_ptr<void> place, std::string address,
             std::shared_ptr<void> parked_place);

  // The client address the host came from.
  const std::string& address() const noexcept { return address_; }

  // The host's task from parking on: reads and discards what the host sends,
  // a whole message at a time, until its peer goes, a later host replaces it,
  // or a viewer arrives; then it runs the session on this strand.
  static boost::asio::awaitable<void> wait_for_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                                                      std::shared_ptr<RelayContext> relay);

  // Hands a viewer, whose handshake is done, to a host just taken out of the
  // map. The session starts at the end of the message the host is sending,
  // if any; a host that has gone meanwhile, or does not finish that message
  // within the handshake time-out, leaves the viewer a Close frame.
  static void take_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                          std::unique_ptr<RelayStream> viewer, std::shared_ptr<void> viewer_place,
                          std::shared_ptr<RelayContext> relay);

  // A later host took this one's place: its connection closes, without a Close frame.
  static void replace(std::shared_ptr<ParkedHost> host);

 private:
  std::unique_ptr<RelayStream> stream_;
  std::shared_ptr<void> place_;
  const std::string address_;
  std::shared_ptr<void> parked_place_;
  boost::asio::steady_timer handover_deadline_;
  std::unique_ptr<RelayStream> viewer_;
  std::shared_ptr<void> viewer_place_;
  bool ended_ = false;             // the task no longer reads the host
  bool replaced_ = false;
  bool handover_expired_ = false;  // the viewer waited too long
};

// A Close frame without status code, written by hand: the WebSocket layer's
// own close would wait for the peer's reply.
boost::asio::awaitable<void> send_bare_close(RelayStream& stream);

}  // namespace harborvale::relay
