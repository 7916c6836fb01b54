#pragma once

// The host agent thread: keeps one relay connection open as host and, once the
// paired viewer has sent its first message, streams the primary screen as
// numbered JPEG frames and applies the viewer's input and clipboard requests,
// reconnecting for ever. While parked it captures and sends nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "harborvale/agent/host_status.hpp"
#include "harborvale/host/clipboard.hpp"
#include "harborvale/host/screen_capture.hpp"
#include "harborvale/platform/input.hpp"
#include "harborvale/transport/websocket_transport.hpp"

namespace harborvale::agent {

using namespace std::chrono_literals;

inline constexpr auto kCaptureInterval = 200ms;
// Between two looks for viewer events while connected.
inline constexpr auto kEventPollPause = 15ms;
// Viewer events handled per look, at most.
inline constexpr int kMaxEventsPerTurn = 8;
// After a failed attempt, a broken connection (our own deadline included) or
// a parked connection the relay ended.
inline constexpr auto kReconnectWait = 5s;
// After a session the peer closed: the node is back at the relay at once.
inline constexpr auto kReconnectAfterSession = 250ms;
inline constexpr std::uint8_t kJpegQuality = 45;

// What the agent acts on: the primary screen, the input sink and a clipboard
// made afresh for every connection.
struct HostAgentParts {
  std::unique_ptr<host::FrameSource> frames;
  std::unique_ptr<platform::InputSink> input;
  // nullptr runs that connection without a clipboard.
  std::function<std::unique_ptr<host::HostClipboard>()> make_clipboard;

  // The platform's screen, input and clipboard.
  static HostAgentParts platform_defaults();
};

// Where the agent's lines go, one whole line per call without its line break.
struct AgentConsole {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // Standard output and standard error, one write per line.
  static AgentConsole standard();
};

// Where the host parks: the complete host URL, which holds nothing secret and
// may be printed, and the options of every connection to it (the header that
// carries the node secret, the ping interval). Both are used unchanged for
// every connection attempt.
struct RelayEndpoint {
  std::string url;
  transport::ConnectOptions options;
};

// The agent thread's body. Never returns.
[[noreturn]] void run_host_agent(const RelayEndpoint& relay, const SharedHostStatus& status);

// The same loop on the given parts and console, until `stop` is requested
// (checked at every turn and during every pause).
void run_host_agent_until(const RelayEndpoint& relay, const SharedHostStatus& status,
                          HostAgentParts parts, const AgentConsole& console,
                          std::stop_token stop);

}  // namespace harborvale::agent
