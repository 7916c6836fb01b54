#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <future>
#include <thread>

#include "relay_pump.hpp"

namespace harborvale::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

using PeerStream = websocket::stream<tcp::socket>;

// One WebSocket connection over 127.0.0.1: the relay's end and the peer's end,
// the peer's receive buffer fixed so that the test knows what it can hold.
void open_link(tcp::acceptor& acceptor, RelayStream& relay_end, PeerStream& peer_end, int peer_receive_buffer) {
  peer_end.next_layer().open(tcp::v4());
  peer_end.next_layer().set_option(asio::socket_base::receive_buffer_size(peer_receive_buffer));
  peer_end.next_layer().connect(acceptor.local_endpoint());
  acceptor.accept(relay_end.next_layer());
  auto accepted = std::async(std::launch::async, [&] { relay_end.accept(); });
  peer_end.handshake("127.0.0.1", "/");
  accepted.get();
}

TEST(RelayPump, PingsTowardsAPeerThatDoesNotReadDoNotPileUp) {
  asio::io_context relay_io;
  asio::io_context peer_io;
  tcp::acceptor acceptor(relay_io, {asio::ip::make_address("127.0.0.1"), 0});
  RelayStream from(relay_io);
  RelayStream to(relay_io);
  PeerStream client(peer_io);
  PeerStream host(peer_io);
  open_link(acceptor, from, client, 1 << 20);  // room for every Pong the relay answers with
  open_link(acceptor, to, host, 4096);
  to.next_layer().set_option(asio::socket_base::send_buffer_size(4096));

  std::atomic<bool> pumped = false;
  asio::co_spawn(relay_io, relay_pump(from, to), [&](std::exception_ptr) { pumped = true; });
  std::jthread relay_thread([&] { relay_io.run(); });

  constexpr std::size_t kPings = 2000;
  const std::string payload(125, 'p');
  for (std::size_t i = 0; i < kPings; ++i) client.ping(websocket::ping_data(payload.c_str()));
  client.binary(true);
  client.write(asio::buffer(std::string("end")));

  // The relay answers every Ping it reads with a Pong of the same size: once
  // all are here, it has read every Ping while the host read nothing.
  const std::size_t pong_bytes = kPings * (2 + payload.size());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client.next_layer().available() < pong_bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(client.next_layer().available(), pong_bytes);

  std::size_t pings = 0;
  host.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  beast::flat_buffer buffer;
  std::optional<boost::system::error_code> read;
  host.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { read = ec; });
  peer_io.run_for(10s);
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(*read) << read->message();
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "end");
  // What the two small socket buffers held, plus a bounded queue: far fewer than were sent.
  EXPECT_GT(pings, 0u);
  EXPECT_LT(pings, kPings / 2);

  client.next_layer().close();
  host.next_layer().close();
  for (auto until = std::chrono::steady_clock::now() + 5s; !pumped && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(pumped);
  relay_io.stop();
}

}  // namespace
}  // namespace harborvale::relay
