// Host agents parked at the relay with nobody watching: the bytes each sends
// while it waits, and how soon a viewer that pairs gets its first picture.
// Beside them, in the same run, the anchors: hosts that stream while parked,
// as hosts did before they waited for their viewer's first message, and hosts
// that never ping, as hosts did before they checked their path to the relay.
//
//   agent_idle RELAY_PORT FIRST_ID NODE_SECRET TICKET_FILE PARK_SECONDS HOSTS [PING_WINDOW_SECONDS]
//
// HOSTS agents of each of four kinds park at once on this process's display,
// each under its own remote ID from FIRST_ID on and behind a forwarder that
// counts what it sends. A streaming anchor's forwarder hands its host one
// viewer message right after the relay's answer, so it streams from the
// start. The bytes of the hosts that wait for a viewer and of the streaming
// anchors are counted over PARK_SECONDS once every host is parked; then a
// viewer pairs with each of them in turn, the two kinds alternating, and times
// from the start of its connect to the first picture. It speaks first to the
// waiting hosts and stays silent with the anchors, as viewers did. The other
// two kinds are never paired: hosts that ping every 30 s, as every host does,
// and hosts that never ping in the window, whose bytes are counted over
// PING_WINDOW_SECONDS (default 120) from the same start, long enough for a
// few pings of theirs and of the relay. One line of key=value results per
// kind goes to standard output.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/agent/host_agent.hpp"
#include "harborvale/base/clock.hpp"
#include "harborvale/protocol/wire.hpp"
#include "harborvale/relay_address/relay_credentials.hpp"
#include "harborvale/test_support/counting_proxy.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace harborvale;

// One WebSocket message as a server sends it (unmasked), for a payload under
// 126 bytes.
std::string server_message(const std::vector<std::uint8_t>& payload) {
  if (payload.size() >= 126) throw std::runtime_error("opening message too long for a one-byte length");
  std::string frame{'\x82', static_cast<char>(payload.size())};
  frame.append(payload.begin(), payload.end());
  return frame;
}

enum class Kind { WaitsForViewer, StreamsWhileParked, Pings, NeverPings };

constexpr const char* label(Kind kind) {
  switch (kind) {
    case Kind::WaitsForViewer: return "waits_for_viewer";
    case Kind::StreamsWhileParked: return "streams_while_parked";
    case Kind::Pings: return "parked_pinging";
    case Kind::NeverPings: return "parked_without_pings";
  }
  return "";
}

struct Host {
  Kind kind = Kind::WaitsForViewer;
  bool anchor = false;  // streams while parked
  std::uint64_t remote_id = 0;
  std::unique_ptr<test_support::CountingProxy> proxy;
  agent::SharedHostStatus status = agent::new_host_status();
  std::jthread thread;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_parked = 0;
  double first_picture_ms = -1;
  std::uint64_t first_sequence = 0;
};

// Times one pairing; false when no picture came.
bool pair_viewer(Host& host, std::uint16_t relay_port, const std::string& ticket) {
  const std::string url = fmt::format("ws://127.0.0.1:{}/v1/relay?role=client&remote_id={}", relay_port,
                                      host.remote_id);
  transport::WebSocketTransport link;
  const auto start = Clock::now();
  transport::ConnectOptions silent;
  silent.headers = {{std::string(relay_address::kTicketHeader), ticket}};
  const auto connected = host.anchor ? link.connect(url, silent)
                                     : viewer::connect_viewer(link, url, host.remote_id, ticket);
  if (!connected) {
    fmt::print(stderr, "agent_idle: viewer of {}: {}\n", host.remote_id, connected.error().to_string());
    return false;
  }
  const auto deadline = start + 10s;
  while (Clock::now() < deadline) {
    auto event = link.try_recv();
    if (!event) break;
    if (!*event) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    if (auto* message = std::get_if<transport::event::Message>(&**event)) {
      if (auto* frame = std::get_if<protocol::VideoFrameEnvelope>(&message->message)) {
        host.first_picture_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        host.first_sequence = frame->payload.sequence;
        (void)link.disconnect();
        return true;
      }
    }
  }
  (void)link.disconnect();
  return false;
}

// `opening_bytes`: what a host of this kind sent before it was parked.
void report(const std::vector<Host>& hosts, Kind kind, double park_seconds,
            std::optional<std::uint64_t> opening_bytes) {
  std::vector<double> ms;
  std::uint64_t bytes = 0, max_sequence = 0;
  std::size_t count = 0;
  for (const auto& host : hosts) {
    if (host.kind != kind) continue;
    ++count;
    bytes += host.bytes_parked;
    ms.push_back(host.first_picture_ms);
    max_sequence = std::max(max_sequence, host.first_sequence);
  }
  std::sort(ms.begin(), ms.end());
  const bool paired = kind == Kind::WaitsForViewer || kind == Kind::StreamsWhileParked;
  fmt::print("label={} hosts={} park_s={:.0f} bytes_per_min={:.0f}", label(kind), count, park_seconds,
             static_cast<double>(bytes) / static_cast<double>(count) * 60.0 / park_seconds);
  if (paired) {
    fmt::print(" first_picture_ms_p50={:.1f} first_picture_ms_max={:.1f} first_sequence_max={}", ms[ms.size() / 2],
               ms.back(), max_sequence);
  }
  if (opening_bytes) fmt::print(" opening_bytes={}", *opening_bytes);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    fmt::print(stderr,
               "usage: agent_idle RELAY_PORT FIRST_ID NODE_SECRET TICKET_FILE PARK_SECONDS HOSTS "
               "[PING_WINDOW_SECONDS]\n");
    return 2;
  }
  const auto relay_port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  const std::uint64_t first_id = std::stoull(argv[2]);
  const std::string secret = argv[3];
  std::map<std::uint64_t, std::string> tickets;
  {
    std::ifstream file(argv[4]);
    std::uint64_t id = 0;
    std::string ticket;
    while (file >> id >> ticket) tickets[id] = ticket;
  }
  const double park_seconds = std::stod(argv[5]);
  const int per_kind = std::max(1, std::stoi(argv[6]));
  const double ping_window_seconds = std::max(park_seconds, argc == 8 ? std::stod(argv[7]) : 120.0);
  constexpr Kind kKinds[] = {Kind::WaitsForViewer, Kind::StreamsWhileParked, Kind::Pings, Kind::NeverPings};

  agent::AgentConsole quiet{[](std::string_view) {}, [](std::string_view line) { fmt::print(stderr, "{}\n", line); }};
  std::vector<Host> hosts(std::size(kKinds) * static_cast<std::size_t>(per_kind));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    Host& host = hosts[i];
    host.kind = kKinds[i % std::size(kKinds)];
    host.anchor = host.kind == Kind::StreamsWhileParked;
    host.remote_id = first_id + i;
    const auto wake = protocol::encode_control_message(
        viewer::session_open_request(host.remote_id, base::unix_ms_now()));
    host.proxy = std::make_unique<test_support::CountingProxy>("127.0.0.1", relay_port,
                                                               host.anchor ? server_message(wake.value()) : "");
    agent::RelayEndpoint relay{
        fmt::format("ws://127.0.0.1:{}/v1/relay?role=host&remote_id={}", host.proxy->port(), host.remote_id),
        {{{std::string(relay_address::kNodeSecretHeader), secret}}, relay_address::kDefaultRelayPingInterval}};
    // An interval longer than the window: these hosts send no Ping in it.
    if (host.kind == Kind::NeverPings) relay.options.ping_interval = std::chrono::hours(1);
    host.thread = std::jthread([&host, relay, &quiet](std::stop_token stop) {
      agent::run_host_agent_until(relay, host.status, agent::HostAgentParts::platform_defaults(), quiet, stop);
    });
  }

  // Every host has had its answer from the relay, and the anchors stream.
  const auto deadline = Clock::now() + 20s;
  const auto parked = [&] {
    return std::all_of(hosts.begin(), hosts.end(), [](const Host& host) {
      if (host.proxy->answered_connections() == 0) return false;
      auto record = host.status->lock();
      return !host.anchor || (record && (**record).frames_sent >= 3);
    });
  };
  while (!parked() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!parked()) {
    fmt::print(stderr, "agent_idle: not every host parked\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::map<Kind, std::uint64_t> opening_bytes;
  for (auto& host : hosts) {
    host.bytes_before = host.proxy->bytes_to_upstream();
    if (!host.anchor) opening_bytes[host.kind] = std::max(opening_bytes[host.kind], host.bytes_before);
  }
  const auto parked_at = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(park_seconds));
  for (auto& host : hosts) {
    if (host.kind == Kind::WaitsForViewer || host.anchor) {
      host.bytes_parked = host.proxy->bytes_to_upstream() - host.bytes_before;
    }
  }

  for (auto& host : hosts) {
    if (host.kind != Kind::WaitsForViewer && !host.anchor) continue;
    if (!pair_viewer(host, relay_port, tickets[host.remote_id])) {
      fmt::print(stderr, "agent_idle: no picture from host {}\n", host.remote_id);
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  std::this_thread::sleep_until(parked_at + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(ping_window_seconds)));
  for (auto& host : hosts) {
    if (host.kind == Kind::Pings || host.kind == Kind::NeverPings) {
      // Still on its first connection: a reconnect would count a new opening request.
      if (host.proxy->answered_connections() != 1) {
        fmt::print(stderr, "agent_idle: host {} reconnected while parked\n", host.remote_id);
        std::fflush(nullptr);
        std::_Exit(1);
      }
      host.bytes_parked = host.proxy->bytes_to_upstream() - host.bytes_before;
    }
  }
  report(hosts, Kind::WaitsForViewer, park_seconds, opening_bytes[Kind::WaitsForViewer]);
  report(hosts, Kind::StreamsWhileParked, park_seconds, std::nullopt);
  report(hosts, Kind::Pings, ping_window_seconds, opening_bytes[Kind::Pings]);
  report(hosts, Kind::NeverPings, ping_window_seconds, opening_bytes[Kind::NeverPings]);
  std::fflush(nullptr);
  // The agents and their forwarders are not taken down one by one.
  std::_Exit(0);
}
