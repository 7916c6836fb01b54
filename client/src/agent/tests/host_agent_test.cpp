// The agent loop against the real relay and transport, with a scripted screen,
// a recording input sink and an in-memory clipboard.
#include "harborvale/agent/host_agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include "harborvale/platform/testing/fakes.hpp"
#include "harborvale/protocol/wire.hpp"
#include "harborvale/relay/testing/relay_harness.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::agent {
namespace {

using namespace std::chrono_literals;
using platform::KeyRecord;
using platform::MouseRecord;

// Screen sizes by capture attempt; an attempt without an entry repeats the last
// size, and one listed in `failures` fails like a refused block copy.
// `attempts` counts the captures for the test to read.
class ScriptedScreen final : public host::FrameSource {
 public:
  ScriptedScreen(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes, std::set<int> failures,
                 std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0))
      : sizes_(std::move(sizes)), failures_(std::move(failures)), attempts_(std::move(attempts)) {}

  std::expected<void, host::HostError> capture_screen_frame(capture::RawFrame& frame) override {
    const int attempt = ++*attempts_;
    if (failures_.contains(attempt)) {
      return std::unexpected(host::HostError{host::HostError::Kind::Capture, "encode failed: BitBlt failed"});
    }
    const auto [w, h] = sizes_[std::min<std::size_t>(static_cast<std::size_t>(attempt) - 1, sizes_.size() - 1)];
    frame.width = w;
    frame.height = h;
    frame.rgba.assign(std::size_t{w} * h * 4, 0x80);
    return {};
  }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
  std::set<int> failures_;
  std::shared_ptr<std::atomic<int>> attempts_;
};

// Input sink and clipboard shared between the agent thread and the test.
struct Desktop {
  std::mutex mutex;
  platform::testing::RecordingInputSink input{{1000, 3000}};
  platform::testing::FakeClipboard clipboard;
  int clipboards_made = 0;

  std::vector<platform::InputRecord> records() {
    std::lock_guard l(mutex);
    return input.records;
  }
};

class SharedSink final : public platform::InputSink {
 public:
  explicit SharedSink(Desktop& d) : d_(d) {}
  platform::ScreenSize primary_screen_size() override {
    std::lock_guard l(d_.mutex);
    return d_.input.primary_screen_size();
  }
  bool send(const platform::InputRecord& r) override {
    std::lock_guard l(d_.mutex);
    return d_.input.send(r);
  }

 private:
  Desktop& d_;
};

class SharedClipboard final : public platform::ClipboardFacility {
 public:
  explicit SharedClipboard(Desktop& d) : d_(d) {}
  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard l(d_.mutex);
    return d_.clipboard.read_text();
  }
  std::expected<void, std::string> write_text(std::string text) override {
    std::lock_guard l(d_.mutex);
    return d_.clipboard.write_text(std::move(text));
  }

 private:
  Desktop& d_;
};

class ConsoleLines {
 public:
  AgentConsole console() {
    return {[this](std::string_view l) { add("out: ", l); }, [this](std::string_view l) { add("err: ", l); }};
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }
  std::size_t count_starting(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  void add(std::string_view stream, std::string_view line) {
    std::lock_guard l(mutex_);
    lines_.push_back(std::string(stream) + std::string(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

HostStatus snapshot(const SharedHostStatus& status) { return *status->lock_ignoring_poison(); }

// The viewer side: a real transport in the client role that speaks first, as
// the desktop app's viewer does, or stays silent, as viewers did before.
class Viewer {
 public:
  enum class Opening { SpeaksFirst, Silent };

  Viewer(relay::testing::RelayUnderTest& relay, std::uint64_t id, Opening opening = Opening::SpeaksFirst) {
    const std::string url = fmt::format("ws://127.0.0.1:{}{}", relay.port(), relay.client_target(id));
    // The ticket travels in the URL here, as older viewers sent it.
    auto connected =
        opening == Opening::SpeaksFirst ? viewer::connect_viewer(transport_, url, id, "") : transport_.connect(url);
    if (!connected) throw std::runtime_error(connected.error().to_string());
  }

  void request(std::string id, protocol::ControlRequest payload) {
    ASSERT_TRUE(transport_.send(protocol::ControlMessage{protocol::RequestEnvelope{
        protocol::MessageId::unchecked(std::move(id)), protocol::ProtocolKind::InputEvent, std::move(payload)}}));
  }
  void send(protocol::ControlMessage message) { ASSERT_TRUE(transport_.send(std::move(message))); }

  // The next message of the wanted variant; others are dropped on the way.
  template <typename Wanted>
  std::optional<Wanted> next(std::chrono::milliseconds timeout = 5s) {
    std::optional<Wanted> found;
    eventually(
        [&] {
          while (auto event = transport_.try_recv()) {
            if (!*event) return false;
            if (auto* m = std::get_if<transport::event::Message>(&**event)) {
              if (auto* w = std::get_if<Wanted>(&m->message)) {
                found = std::move(*w);
                return true;
              }
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  void disconnect() { (void)transport_.disconnect(); }

 private:
  transport::WebSocketTransport transport_;
};

struct AgentUnderTest {
  AgentUnderTest(std::string url, HostAgentParts parts, transport::ConnectOptions options = {})
      : status(new_host_status()),
        thread([this, url = std::move(url), parts = std::move(parts),
                options = std::move(options)](std::stop_token stop) mutable {
          run_host_agent_until(RelayEndpoint{url, std::move(options)}, status, std::move(parts), console_sink, stop);
        }) {}

  ConsoleLines lines;
  AgentConsole console_sink = lines.console();
  SharedHostStatus status;
  std::jthread thread;
};

HostAgentParts parts_for(Desktop& desktop, std::unique_ptr<host::FrameSource> screen) {
  HostAgentParts parts;
  parts.frames = std::move(screen);
  parts.input = std::make_unique<SharedSink>(desktop);
  parts.make_clipboard = [&desktop] {
    {
      std::lock_guard l(desktop.mutex);
      ++desktop.clipboards_made;
    }
    return std::make_unique<host::HostClipboard>(std::make_unique<SharedClipboard>(desktop));
  };
  return parts;
}

TEST(HostAgent, StreamsFramesAppliesRequestsAndReconnectsAfterTheViewerLeaves) {
  relay::testing::RelayUnderTest relay;
  Desktop desktop;
  desktop.clipboard.content = " \n\t ";
  const std::string url = fmt::format("ws://127.0.0.1:{}{}", relay.port(), relay.host_target(123456789));
  AgentUnderTest agent(url, parts_for(desktop, std::make_unique<ScriptedScreen>(
                                                   std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                                       {2560, 1440}, {2560, 1440}, {1000, 3000}},
                                                   std::set<int>{2})));
  ASSERT_TRUE(eventually([&] { return snapshot(agent.status).status_text == "Aguardando conexao"; }));
  EXPECT_EQ(agent.lines.lines(),
            (std::vector<std::string>{
                fmt::format("out: host agent: connected to relay (ws://127.0.0.1:{}/v1/relay?role=host"
                            "&remote_id=123456789&node_secret=…)",
                            relay.port()),
                "out: host agent: waiting for a viewer"}));

  auto viewer = std::make_unique<Viewer>(relay, 123456789);
  ASSERT_TRUE(eventually([&] { return snapshot(agent.status).status_text == "Conectado"; }));
  // The frames arrive in order from the first.
  auto first = viewer->next<protocol::VideoFrameEnvelope>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_id.as_str(), "frame-1");
  EXPECT_EQ(first->kind, protocol::ProtocolKind::VideoFrame);
  EXPECT_EQ(first->payload.sequence, 1u);
  EXPECT_EQ(std::pair(first->payload.width, first->payload.height), std::pair(1366u, 768u));
  EXPECT_EQ(first->payload.jpeg.at(0), 0xFF);
  // Attempt 2 failed: the next frame is number 3, portrait.
  auto third = viewer->next<protocol::VideoFrameEnvelope>();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->message_id.as_str(), "frame-3");
  EXPECT_EQ(std::pair(third->payload.width, third->payload.height), std::pair(455u, 1366u));
  {
    const HostStatus s = snapshot(agent.status);
    EXPECT_EQ(s.capture_failures, 1u);
    EXPECT_EQ(s.last_capture_error, "capture failed: capture failed: encode failed: BitBlt failed");
    EXPECT_GE(s.frames_sent, 2u);
  }

  // Input: positions are pixels of the 455 x 1366 picture on a 1000 x 3000 screen.
  using protocol::InputMessage;
  viewer->request("input-1", InputMessage{InputMessage::MoveMouse{455, 683}});
  viewer->request("input-2", InputMessage{InputMessage::MouseDown{5}});
  viewer->request("input-3", InputMessage{InputMessage::KeyDown{65601}});
  viewer->request("input-4", InputMessage{InputMessage::Scroll{0, -2}});
  // Ignored: a heartbeat, a response and a frame from the viewer.
  viewer->request("beat", protocol::HeartbeatMessage{protocol::DeviceId::unchecked("d"), 1});
  viewer->send(protocol::ControlMessage{protocol::ResponseEnvelope{
      protocol::MessageId::unchecked("r"), protocol::ProtocolKind::VideoFrame, protocol::ControlResponse{}}});
  viewer->send(protocol::ControlMessage{protocol::VideoFrameEnvelope{
      protocol::MessageId::unchecked("v"), protocol::ProtocolKind::VideoFrame, protocol::VideoFrameMessage{}}});
  // A blank clipboard is answered as no text, with the request's own id.
  viewer->request("pull-7", protocol::request::ClipboardPull{});
  auto blank = viewer->next<protocol::ResponseEnvelope>();
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->message_id.as_str(), "pull-7");
  EXPECT_EQ(blank->kind, protocol::ProtocolKind::ClipboardPull);
  EXPECT_EQ(blank->payload, protocol::ControlResponse{protocol::response::ClipboardText{std::nullopt}});

  viewer->request("push", protocol::ClipboardText{"  copiado "});
  viewer->request("pull-8", protocol::request::ClipboardPull{});
  auto pulled = viewer->next<protocol::ResponseEnvelope>();
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->message_id.as_str(), "pull-8");
  EXPECT_EQ(pulled->payload, protocol::ControlResponse{protocol::response::ClipboardText{"  copiado "}});

  EXPECT_EQ(desktop.records(),
            (std::vector<platform::InputRecord>{MouseRecord{65535, 32767, 0, 0x8001}, KeyRecord{0x41, 0, 0},
                                                MouseRecord{0, 0, -240, 0x0800}}));
  {
    const HostStatus s = snapshot(agent.status);
    EXPECT_EQ(s.inputs_applied, 3u);
    EXPECT_EQ(s.input_failures, 1u);
    EXPECT_EQ(s.last_input_error, "input failed: unsupported mouse button: 5");
    EXPECT_EQ(agent.lines.count_starting("err: host agent: input apply failed: input failed: unsupported mouse button: 5"),
              1u);
  }

  // The viewer leaves: the session ends, and after the pause the host is
  // connectable again, numbering its frames from 1 with a fresh clipboard.
  viewer->disconnect();
  viewer.reset();
  ASSERT_TRUE(eventually([&] { return snapshot(agent.status).status_text.starts_with("Desconectado: "); }));
  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_EQ(snapshot(agent.status).status_text, "Desconectado: peer disconnected (tentando de novo...)");
  EXPECT_EQ(agent.lines.count_starting("err: host agent: session ended: "), 1u);

  // A session that ended normally is not a failure: no 5 s pause before the next.
  ASSERT_TRUE(eventually([&] { return agent.lines.count_starting("out: host agent: connected") == 2; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 3s);
  Viewer again(relay, 123456789);
  auto renewed = again.next<protocol::VideoFrameEnvelope>();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->message_id.as_str(), "frame-1");
  std::lock_guard l(desktop.mutex);
  EXPECT_EQ(desktop.clipboards_made, 2);
}

TEST(HostAgent, AParkedHostCapturesNothingUntilItsViewerSpeaks) {
  relay::testing::RelayUnderTest relay;
  Desktop desktop;
  auto captures = std::make_shared<std::atomic<int>>(0);
  AgentUnderTest agent(fmt::format("ws://127.0.0.1:{}{}", relay.port(), relay.host_target(555000111)),
                       parts_for(desktop, std::make_unique<ScriptedScreen>(
                                              std::vector<std::pair<std::uint32_t, std::uint32_t>>{{64, 48}},
                                              std::set<int>{}, captures)));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 555000111 waiting for a peer"));
  ASSERT_TRUE(eventually([&] { return snapshot(agent.status).status_text == "Aguardando conexao"; }));
  // Several capture periods parked, then paired with a viewer that never
  // speaks: still nothing is captured or sent.
  std::this_thread::sleep_for(5 * kCaptureInterval);
  Viewer silent(relay, 555000111, Viewer::Opening::Silent);
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 555000111"));
  EXPECT_FALSE(silent.next<protocol::VideoFrameEnvelope>(5 * kCaptureInterval));
  EXPECT_EQ(captures->load(), 0);
  EXPECT_EQ(snapshot(agent.status).frames_sent, 0u);
  EXPECT_EQ(snapshot(agent.status).status_text, "Aguardando conexao");

  // Its first input is applied and starts the pictures, numbered from the
  // first capture after it.
  silent.request("input-1", protocol::InputMessage{protocol::InputMessage::Click{0}});
  auto first = silent.next<protocol::VideoFrameEnvelope>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.sequence, 1u);
  EXPECT_EQ(first->message_id.as_str(), "frame-1");
  EXPECT_EQ(snapshot(agent.status).status_text, "Conectado");
  EXPECT_EQ(snapshot(agent.status).inputs_applied, 1u);
  EXPECT_EQ(agent.lines.count_starting("out: host agent: viewer connected"), 1u);
}

TEST(HostAgent, FailedConnectIsReportedAndRetried) {
  // Bound but not listening: the port refuses connections and no other test can take it.
  const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{refusing};
  Desktop desktop;
  AgentUnderTest agent(fmt::format("ws://127.0.0.1:{}/v1/relay?role=host&remote_id=1", port),
                       parts_for(desktop, std::make_unique<ScriptedScreen>(
                                              std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 8}},
                                              std::set<int>{})));
  // The line is printed before the status is written: wait for both.
  ASSERT_TRUE(eventually([&] {
    return agent.lines.count_starting("err: host agent: session ended: ") >= 1 &&
           snapshot(agent.status).status_text.starts_with("Desconectado: ");
  }));
  EXPECT_EQ(agent.lines.count_starting("err: host agent: session ended: "), 1u);
  const HostStatus s = snapshot(agent.status);
  EXPECT_TRUE(s.status_text.starts_with("Desconectado: connection failed: ")) << s.status_text;
  EXPECT_TRUE(s.status_text.ends_with(" (tentando de novo...)"));
  EXPECT_EQ(s.frames_sent + s.capture_failures + s.inputs_applied + s.input_failures, 0u);
  EXPECT_EQ(desktop.clipboards_made, 0);
}

// A screen whose pictures do not compress, so that one frame fills what the
// path holds.
class NoisyScreen final : public host::FrameSource {
 public:
  std::expected<void, host::HostError> capture_screen_frame(capture::RawFrame& frame) override {
    frame.width = 1366;
    frame.height = 768;
    frame.rgba.resize(std::size_t{frame.width} * frame.height * 4);
    for (auto& byte : frame.rgba) byte = static_cast<std::uint8_t>(bits_());
    return {};
  }

 private:
  std::minstd_rand bits_{11};
};

// A relay on 127.0.0.1 that accepts every host and treats its first
// connection as the test says, holding each one open and answering nothing
// (it never reads); the test waits on the moments it accepted them.
class ScriptedRelay {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  explicit ScriptedRelay(std::function<void(Stream&)> first)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        endpoint_(acceptor_.local_endpoint()),
        first_(std::move(first)) {
    thread_ = std::jthread([this] {
      for (;;) {
        auto ws = std::make_unique<Stream>(io_);
        boost::system::error_code ec;
        acceptor_.accept(ws->next_layer(), ec);
        if (ec || stopping_) return;
        ws->accept(ec);
        if (ec) continue;
        if (held_.empty()) first_(*ws);
        std::lock_guard l(mutex_);
        held_.push_back(std::move(ws));
        accepted_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
      }
    });
  }
  ~ScriptedRelay() {
    // One more connection wakes the blocked accept to see the stop.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket nudge(io_);
    nudge.connect(endpoint_, ignored);
    thread_.join();
  }

  std::string url() const {
    return fmt::format("ws://127.0.0.1:{}/v1/relay?role=host&remote_id=1", endpoint_.port());
  }

  // Whether the relay has accepted `count` connections by `deadline`.
  bool accepted_by(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mutex_);
    return changed_.wait_until(l, deadline, [&] { return accepted_.size() >= count; });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::function<void(Stream&)> first_;
  std::atomic<bool> stopping_ = false;
  std::vector<std::unique_ptr<Stream>> held_;  // touched by the relay's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::jthread thread_;
};

// A connection that ends by the host's own deadline is the relay connection
// failing, not the viewer leaving, and so is a parked connection the relay
// lets go: both are followed by the full pause before the host parks again.
TEST(HostAgent, OwnDeadlineOrALostParkedConnectionEndsAsAFailureAndWaitsTheFullPause) {
  const transport::ConnectOptions options{{}, 400ms};
  struct Case {
    std::string name;
    std::function<void(ScriptedRelay::Stream&)> first;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a viewer's message, then nothing read or answered",
       [](ScriptedRelay::Stream& ws) {
         const auto opening = protocol::encode_control_message(protocol::ControlMessage{protocol::RequestEnvelope{
             protocol::MessageId::unchecked("input-1"), protocol::ProtocolKind::InputEvent,
             protocol::ControlRequest{protocol::InputMessage{protocol::input::MoveMouse{1, 1}}}}});
         ws.binary(true);
         ws.write(boost::asio::buffer(opening.value()));
       },
       {"err: host agent: IO error: nothing received from the relay for 1 s",
        "err: host agent: session ended: relay connection closed"}},
      {"a parked host closed by the relay",
       [](ScriptedRelay::Stream& ws) { ws.close(boost::beast::websocket::close_code::going_away); },
       {"err: host agent: session ended: peer disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.first);
    Desktop desktop;
    AgentUnderTest agent(relay.url(), parts_for(desktop, std::make_unique<NoisyScreen>()), options);
    ASSERT_TRUE(eventually([&] { return agent.lines.count_starting("err: host agent: session ended: ") >= 1; }, 20s));
    const auto ended_at = std::chrono::steady_clock::now();
    std::vector<std::string> errors;
    for (const auto& line : agent.lines.lines()) {
      if (line.starts_with("err: ")) errors.push_back(line);
    }
    EXPECT_EQ(errors, c.lines);
    // The full pause (a loaded machine may stretch it, never shorten it).
    EXPECT_FALSE(relay.accepted_by(2, ended_at + kReconnectWait - 1s));
    EXPECT_TRUE(relay.accepted_by(2, ended_at + kReconnectWait + 20s));
  }
}

}  // namespace
}  // namespace harborvale::agent
