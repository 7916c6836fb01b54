// The server as an attacker meets it: misbehaving peers on real sockets, a
// second client timing GET /health meanwhile, memory and descriptors read
// from /proc. Bounds are generous; they separate "bounded" from "grows with
// the attack", not fast from slow.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/test_support/files.hpp"
#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The node secret every host of these tests registers with.
const std::string kNodeSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class Socket {
 public:
  // A blocking TCP connection; `receive_buffer` bytes of kernel buffer when
  // not 0; from the loopback address `source` when given.
  Socket(const char* address, std::uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer != 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != nullptr) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      inet_pton(AF_INET, source, &own.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, address, &peer.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  Socket& operator=(Socket&&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // True once the peer has closed or reset the connection.
  [[maybe_unused]] bool closed_by_peer() {
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Sends what the kernel takes without waiting.
  void send_what_fits(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Reads until `count` bytes came, the peer closed, or `timeout` passed.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd watched{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&watched, 1, static_cast<int>(left)) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  // True once the peer has answered or closed: these tests send nothing that
  // is answered otherwise.
  bool heard_from_peer() {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
  }

  // Reads one answer: its head, then as many bytes as its Content-Length says.
  std::string receive_answer(std::chrono::milliseconds timeout) {
    std::string answer = receive_head(timeout);
    const auto at = answer.find("Content-Length: ");
    const auto head_end = answer.find("\r\n\r\n");
    if (at == std::string::npos || head_end == std::string::npos) return answer;
    const std::size_t length = std::stoul(answer.substr(at + 16));
    const std::size_t have = answer.size() - head_end - 4;
    return length > have ? answer + receive(length - have, timeout) : answer;
  }

  // Reads up to the end of an HTTP head.
  std::string receive_head(std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      auto more = receive(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (more.empty()) break;
      got += more;
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string opening_request(std::string_view query, std::string_view extra_headers = "") {
  return "GET /v1/relay?" + std::string(query) +
         " HTTP/1.1\r\nHost: relay\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra_headers) + "\r\n";
}

// A masked frame from a client, with the all-zero mask so the payload stays readable.
std::string client_frame(unsigned char opcode, std::string_view payload) {
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  return frame + std::string(payload);
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class ServerAbuseTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}, ServerLaunch launch = {}) {
    env.try_emplace("HARBORVALE_DB_PATH", "nodes.db");
    env.try_emplace("HARBORVALE_JWT_SECRET", "abuse-test-secret");
    server_.emplace(dir_.path(), std::move(env), launch);
    port_ = server_->wait_until_serving();
    relay_port_ = server_->relay_port();
    ASSERT_NE(port_, 0);
    ASSERT_NE(relay_port_, 0);
  }

  // GET /health on a fresh connection must answer 200 within a second.
  void expect_prompt_health(const char* while_what) {
    const auto started = Clock::now();
    const auto reply = http_request(port_, "GET", "/health", "", {}, 10s);
    const auto took = Clock::now() - started;
    EXPECT_EQ(reply.status, 200u) << while_what;
    EXPECT_LT(took, 1s) << while_what << ": /health took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }

  // Registers the node with the test's secret, so the relay admits its host.
  // From one of 200 loopback networks: the test adds more new remote IDs
  // than one address, or one /24, may in a minute.
  void register_node(std::uint64_t remote_id) {
    const std::string from = "127.1." + std::to_string(remote_id % 200 + 1) + ".1";
    const auto reply = test_support::http_request_from(from, port_, "POST", "/v1/nodes/register",
                                    R"({"remote_id":)" + std::to_string(remote_id) +
                                        R"(,"require_password":false,"password":null,"node_secret":")" + kNodeSecret +
                                        R"("})");
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }

  // A single-use relay ticket for a viewer of `remote_id`.
  std::string ticket(std::uint64_t remote_id) {
    const auto reply = http_request(port_, "POST", "/v1/nodes/connect",
                                    R"({"source_remote_id":1,"target_remote_id":)" + std::to_string(remote_id) +
                                        R"(,"password":null})");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const std::string key = R"("session_code":")";
    const auto start = reply.body.find(key) + key.size();
    return reply.body.substr(start, reply.body.find('"', start) - start);
  }

  std::string viewer_query(std::uint64_t remote_id) {
    return "role=client&remote_id=" + std::to_string(remote_id) + "&session=" + ticket(remote_id);
  }

  // Registers the node, completes its host's handshake from `source` and
  // waits until the relay has answered; a parked host's answer is 101.
  Socket park_host(std::uint64_t remote_id, const char* source = "127.0.0.1",
                   std::string_view answer = "HTTP/1.1 101") {
    register_node(remote_id);
    Socket host("127.0.0.2", relay_port_, 0, source);
    host.send_all(opening_request("role=host&remote_id=" + std::to_string(remote_id) + "&node_secret=" + kNodeSecret));
    EXPECT_TRUE(host.receive_head(5s).starts_with(answer)) << remote_id;
    return host;
  }

  // Polls until the server holds at most `limit` descriptors.
  bool wait_for_descriptors_at_most(std::size_t limit, std::chrono::seconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (open_descriptors(server_->pid()) <= limit) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::uint16_t relay_port_ = 0;
};

TEST_F(ServerAbuseTest, AConsoleWithoutAReaderLeavesBothHalvesServing) {
  start({}, ServerLaunch{.output_to_pipe = true, .descriptor_limit = std::nullopt});
  server_->close_output_reader();
  // Each parked host prints a line to the dead pipe.
  auto first = park_host(11);
  auto second = park_host(12);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(server_->running()) << server_->standard_error();
  expect_prompt_health("after console writes failed");
  Socket viewer("127.0.0.2", relay_port_);
  viewer.send_all(opening_request(viewer_query(12)));
  EXPECT_TRUE(viewer.receive_head(5s).starts_with("HTTP/1.1 101"));
  EXPECT_TRUE(server_->running());
}

TEST_F(ServerAbuseTest, SlowReadersMissingBodiesAndCraftedTokensDoNotHoldUpOthers) {
  // 100 manifest answers of 120 KB each, far more than socket buffers hold, read by nobody.
  start({{"HARBORVALE_UPDATE_NOTES", std::string(120 * 1024, 'n')}});
  Socket slow_reader("127.0.0.1", port_, 4096);
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += "GET /v1/update/manifest/windows-x64 HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(slow_reader.send_all(pipelined));
  std::this_thread::sleep_for(500ms);
  expect_prompt_health("a slow reader holds 100 answers");

  std::vector<Socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back("127.0.0.1", port_);
    ASSERT_TRUE(silent.back().send_all(
        "POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  expect_prompt_health("three requests wait for their bodies");

  // A header of 40,000 empty objects, unsigned.
  std::string header = "[";
  for (int i = 0; i < 40000; ++i) header += i == 0 ? "{}" : ",{}";
  header += "]";
  std::string token;
  {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint32_t bits = 0;
    int held = 0;
    for (const unsigned char c : header) {
      bits = (bits << 8) | c;
      held += 8;
      while (held >= 6) token += kAlphabet[(bits >> (held -= 6)) & 63];
    }
    if (held > 0) token += kAlphabet[(bits << (6 - held)) & 63];
  }
  token += ".eyJzdWIiOiIxIn0.c2ln";
  auto refused = std::async(std::launch::async, [&] {
    return http_request(port_, "POST", "/v1/control",
                        R"({"owner_user_id":1,"request":{"RefreshToken":{"refresh_token":")" + token + R"("}}})", {},
                        30s);
  });
  expect_prompt_health("a crafted token is being refused");
  const auto answer = refused.get();
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");
}

TEST_F(ServerAbuseTest, FloodsLeaveMemoryAndDescriptorsBounded) {
  // With 900 descriptors the HTTP half keeps 209 connections' worth from the
  // relay, which may hold 627.
  // The test itself holds up to 700 sockets at once.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  start({}, ServerLaunch{.output_to_pipe = false, .descriptor_limit = 900});
  const pid_t pid = server_->pid();
  const std::size_t base_descriptors = open_descriptors(pid);
  const std::size_t base_kib = resident_kib(pid);
  // What the floods may add. The relay's 16 MiB of piece buffers are made just
  // after start-up, beside its workers, so they may land after `base_kib`.
  const std::size_t budget_kib = 100 * 1024 + 16 * 1024;
  const std::string mebibyte(1024 * 1024 - 1, 'x');

  {
    // 200 connections from 8 addresses posting 1 MiB bodies.
    std::vector<Socket> posters;
    for (int i = 0; i < 200; ++i) {
      const std::string source = "127.0.0." + std::to_string(10 + i % 8);
      posters.emplace_back("127.0.0.1", port_, 0, source.c_str());
      posters.back().send_all("POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n");
      posters.back().send_what_fits(mebibyte);
    }
    std::this_thread::sleep_for(500ms);
    expect_prompt_health("200 bodies are arriving");
    EXPECT_LT(resident_kib(pid), base_kib + budget_kib) << "HTTP body flood";
  }

  {
    // Opening requests that announce a body of 1 MiB and send all but its last byte.
    std::vector<Socket> announcers;
    for (int i = 0; i < 150; ++i) {
      announcers.emplace_back("127.0.0.2", relay_port_, 0, "127.0.0.3");
      announcers.back().send_all(opening_request("role=host&remote_id=" + std::to_string(1000 + i),
                                                 "Content-Length: 1048576\r\n"));
      announcers.back().send_what_fits(mebibyte);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(resident_kib(pid), base_kib + budget_kib) << "relay opening requests with bodies";
    expect_prompt_health("150 hosts announced bodies");
  }

  // Park and leave, 600 times: the descriptors come back within seconds.
  for (int i = 0; i < 600; ++i) park_host(5000 + i);
  EXPECT_TRUE(wait_for_descriptors_at_most(base_descriptors + 16, 30s))
      << "descriptors: " << open_descriptors(pid) << " at first: " << base_descriptors << "\n"
      << std::ifstream("/proc/" + std::to_string(pid) + "/net/tcp").rdbuf();

  {
    // More unfinished opening requests than the relay may hold.
    std::vector<Socket> unfinished;
    for (int i = 0; i < 700; ++i) {
      unfinished.emplace_back("127.0.0.2", relay_port_);
      unfinished.back().send_all("GET /v1/relay?role=host&remote_id=1 HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(open_descriptors(pid), 900u);
    expect_prompt_health("the relay holds all the connections it may");
  }
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(server_->standard_error().find("Too many open files"), std::string::npos) << server_->standard_error();
}

TEST_F(ServerAbuseTest, ACloseReachesTheOtherSideWhileTheCloserKeepsItsConnection) {
  start();
  auto host = park_host(77);
  ASSERT_TRUE(server_->child().wait_for_line("relay: host 77 waiting for a peer"));
  Socket viewer("127.0.0.2", relay_port_);
  viewer.send_all(opening_request(viewer_query(77)));
  ASSERT_TRUE(viewer.receive_head(5s).starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(server_->child().wait_for_line("relay: pairing client with host 77"));

  host.send_all(client_frame(0x2, "hi") + client_frame(0x8, ""));
  // The message, then a Close without status code, while the host's TCP connection stays open.
  EXPECT_EQ(viewer.receive(6, 5s), std::string("\x82\x02hi\x88\x00", 6));
}

TEST_F(ServerAbuseTest, SlowBodiesFromOneAddressDoNotHoldUpAHeartbeat) {
  start();
  // 40 connections from one address announce 1 MiB bodies (40 MiB, more
  // than all the room for bodies) and send one byte a second.
  std::vector<Socket> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back("127.0.0.1", port_, 0, "127.0.0.3");
    ASSERT_TRUE(slow.back().send_all("POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n{"));
  }
  std::atomic<bool> stop = false;
  std::jthread trickle([&] {
    while (!stop) {
      for (auto& socket : slow) socket.send_what_fits(" ");
      std::this_thread::sleep_for(1s);
    }
  });

  for (int heartbeat = 0; heartbeat < 2; ++heartbeat) {
    const auto started = Clock::now();
    register_node(700 + heartbeat);
    EXPECT_LT(Clock::now() - started, 3s) << "heartbeat " << heartbeat;
  }
  expect_prompt_health("40 bodies trickle in");

  // The one whose body is being read (the address's share is one such body)
  // is dropped for its rate while the others wait for its room, well before
  // the request time-out, and the next one from that address gets the room.
  std::size_t dropped = 0;
  EXPECT_TRUE(test_support::poll_until(
      [&] {
        dropped = 0;
        for (auto& socket : slow) dropped += socket.heard_from_peer() ? 1 : 0;
        return dropped >= 2;
      },
      15s))
      << dropped << " dropped";
  stop = true;
}

TEST_F(ServerAbuseTest, SilentRelayConnectionsFromOneAddressDoNotDelayAPark) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  // A common descriptor limit: the relay may hold 720 connections, fewer than come.
  start({}, ServerLaunch{.output_to_pipe = false, .descriptor_limit = 1024});
  std::vector<Socket> silent;
  for (int i = 0; i < 1100; ++i) silent.emplace_back("127.0.0.2", relay_port_, 0, "127.0.0.3");
  const auto started = Clock::now();
  auto host = park_host(88);
  EXPECT_LT(Clock::now() - started, 3s);
  ASSERT_TRUE(server_->child().wait_for_line("relay: host 88 waiting for a peer"));
  expect_prompt_health("1,100 silent relay connections");
  // Refusals of so many connections are summed up, not each written out.
  ASSERT_TRUE(server_->child().wait_for_line("more refusals not shown",
                                             test_support::LineWait{.stream = test_support::Stream::Err}));
  std::size_t refusal_lines = 0;
  const auto errors = server_->standard_error();
  for (std::size_t at = 0; (at = errors.find("relay: rejected connection: too many", at)) != std::string::npos; ++at) {
    ++refusal_lines;
  }
  EXPECT_LT(refusal_lines, 200u) << errors.substr(0, 2000);
}

TEST_F(ServerAbuseTest, HostsParkedFromOneAddressLeaveTheRelayToOthers) {
  // How many hosts one address may have parked (the relay's
  // kMaxHostConnectionsPerAddress).
  constexpr std::uint64_t kParkedPerAddress = 256;
  start();
  std::vector<Socket> parked;
  for (std::uint64_t id = 1; id <= kParkedPerAddress; ++id) parked.push_back(park_host(id, "127.0.0.3"));
  park_host(kParkedPerAddress + 1, "127.0.0.3", "HTTP/1.1 503");
  EXPECT_TRUE(server_->child().wait_for_line("relay: rejected connection: too many parked hosts from 127.0.0.3",
                                             test_support::LineWait{.stream = test_support::Stream::Err}));
  // A host from elsewhere parks, and one of that address that comes back
  // takes its own place.
  auto other = park_host(kParkedPerAddress + 1, "127.0.0.4");
  parked.push_back(park_host(1, "127.0.0.3"));
  EXPECT_TRUE(test_support::poll_until(
      [&] { return server_->child().count_lines("relay: host 1 waiting for a peer") == 2; }, 5s));
}

std::string large_body_head() {
  return "POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n";
}

TEST_F(ServerAbuseTest, BodiesTricklingJustAboveTheFloorFromAFewAddressesDoNotHoldUpAHeartbeat) {
  start();
  // 8 addresses × 4 connections announce 1 MiB each, as much as all the room
  // for bodies, and send 5 KiB a second, just above the minimum rate.
  std::vector<Socket> trickling;
  for (int address = 0; address < 8; ++address) {
    const std::string source = "127.0.0." + std::to_string(20 + address);
    for (int i = 0; i < 4; ++i) {
      trickling.emplace_back("127.0.0.1", port_, 0, source.c_str());
      ASSERT_TRUE(trickling.back().send_all(large_body_head()));
    }
  }
  std::atomic<bool> stop = false;
  std::jthread trickle([&] {
    while (!stop) {
      for (auto& socket : trickling) socket.send_what_fits(std::string(1280, ' '));
      std::this_thread::sleep_for(250ms);
    }
  });
  // Past the grace after their heads: the room would be theirs by now.
  std::this_thread::sleep_for(3s);
  for (int heartbeat = 0; heartbeat < 3; ++heartbeat) {
    const auto started = Clock::now();
    register_node(800 + heartbeat);
    EXPECT_LT(Clock::now() - started, 3s) << "heartbeat " << heartbeat;
    std::this_thread::sleep_for(1s);
  }
  expect_prompt_health("32 bodies trickle in just above the minimum rate");
  stop = true;
}

TEST_F(ServerAbuseTest, ALateBodyIsServedOnAQuietServerAndASlowOneIsAnsweredWhenOthersWait) {
  start();
  // A heartbeat whose body follows its head 3 s late, as a resent packet on a
  // poor link does.
  const std::string body = R"({"remote_id":901,"require_password":false,"password":null,"node_secret":")" +
                           kNodeSecret + R"("})";
  Socket late("127.0.0.1", port_, 0, "127.0.0.8");
  ASSERT_TRUE(late.send_all("POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(late.send_all(body));
  const std::string served = late.receive_answer(10s);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;

  // Two large bodies from one address: the second waits for the first's room,
  // so the first must keep up. It sends one byte and stops.
  Socket stalled("127.0.0.1", port_, 0, "127.0.0.9");
  ASSERT_TRUE(stalled.send_all(large_body_head() + "{"));
  std::this_thread::sleep_for(100ms);
  Socket waiting("127.0.0.1", port_, 0, "127.0.0.9");
  ASSERT_TRUE(waiting.send_all(large_body_head()));
  const std::string dropped = stalled.receive_answer(15s);
  EXPECT_TRUE(dropped.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << dropped;
  EXPECT_TRUE(dropped.ends_with(R"({"error":"request body too slow"})")) << dropped;
}

TEST_F(ServerAbuseTest, SlowHeadsFromOneAddressDoNotHoldEveryConnectionSlot) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  start();
  // More connections than the server's slots, from one address, each sending
  // its head a byte at a time, every 3 s.
  const std::string head = "POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<Socket> slow;
  for (int i = 0; i < 2100; ++i) {
    slow.emplace_back("127.0.0.1", port_, 0, "127.0.0.4");
    slow.back().send_what_fits(head.substr(0, 1));
  }
  // Those beyond the address's share are told so and closed.
  std::size_t told = 0;
  for (std::size_t i = slow.size() - 100; i < slow.size(); ++i) {
    const std::string answer = slow[i].receive_answer(50ms);
    if (answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
        answer.ends_with(R"({"error":"too many connections from this address"})")) {
      ++told;
    }
  }
  EXPECT_GT(told, 0u);

  std::atomic<bool> stop = false;
  std::jthread trickle([&] {
    for (std::size_t sent = 1; !stop && sent < head.size(); ++sent) {
      for (auto& socket : slow) socket.send_what_fits(head.substr(sent, 1));
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int probe = 0; probe < 4; ++probe) {
    expect_prompt_health("one address holds its share of the connections with slow heads");
    std::this_thread::sleep_for(1s);
  }
  stop = true;
}

// Many addresses each hold every HTTP place they may (their share once the
// server is crowded) with waiting bodies or slow heads, reconnecting whenever
// the server lets them go, while another client times GET /health and a
// node's heartbeat. A newcomer takes a waiting place of whoever holds the
// most, so neither waits for the attackers' deadlines.
TEST_F(ServerAbuseTest, AddressesHoldingEveryPlaceLeaveHealthAndHeartbeatsPrompt) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  // 1,024 descriptors leave the HTTP half 240 places: 32 addresses at their
  // crowded share of 16 want twice as many.
  constexpr int kAddresses = 32;
  constexpr int kShare = 16;
  const std::string slow_head = "POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  for (const bool bodies : {true, false}) {
    SCOPED_TRACE(bodies ? "1 MiB bodies at 5 KiB/s" : "heads a byte a second");
    server_.reset();
    start({}, ServerLaunch{.descriptor_limit = 1024});
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> let_go = 0;
    std::jthread attack([&] {
      std::vector<std::optional<Socket>> held(kAddresses * kShare);
      std::vector<std::size_t> sent(held.size(), 0);
      while (!stop) {
        const auto round = Clock::now();
        for (std::size_t i = 0; i < held.size() && !stop; ++i) {
          if (held[i] && (held[i]->heard_from_peer() || sent[i] == slow_head.size())) {
            held[i].reset();
            ++let_go;
          }
          if (!held[i]) {
            const std::string source = "127.0.3." + std::to_string(1 + i / kShare);
            held[i].emplace("127.0.0.1", port_, 0, source.c_str());
            sent[i] = 0;
            if (bodies) held[i]->send_what_fits(large_body_head());
          }
          if (bodies) {
            held[i]->send_what_fits(std::string(1280, ' '));
          } else {
            held[i]->send_what_fits(slow_head.substr(sent[i]++, 1));
          }
        }
        std::this_thread::sleep_until(round + (bodies ? 250ms : 1000ms));
      }
    });
    // Every place is taken before the probes start.
    ASSERT_TRUE(test_support::poll_until([&] { return open_descriptors(server_->pid()) >= 240; }, 20s));
    std::vector<double> health_ms;
    for (int probe = 0; probe < 20; ++probe) {
      const auto started = Clock::now();
      const auto reply = test_support::http_request_from("127.0.4." + std::to_string(1 + probe), port_, "GET",
                                                         "/health", "", {}, 30s);
      EXPECT_EQ(reply.status, 200u) << "probe " << probe;
      health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (probe % 5 == 0) {
        const auto beat = Clock::now();
        register_node(700 + static_cast<std::uint64_t>(probe));
        EXPECT_LT(Clock::now() - beat, 5s) << "heartbeat " << probe;
      }
      std::this_thread::sleep_for(250ms);
    }
    stop = true;
    attack.join();
    std::sort(health_ms.begin(), health_ms.end());
    // Before, a probe waited for an attacker's deadline: 10 s for a head, 30 s for a body.
    EXPECT_LT(health_ms[health_ms.size() / 2], 1000.0);
    EXPECT_LT(health_ms.back(), 5000.0);
    EXPECT_GT(let_go.load(), 0u);
  }
}

// A client that resets its connections before the answer, and a host that
// parks again and again, each write a few lines and then a count now and
// then, while another address's or host's first line still shows.
TEST_F(ServerAbuseTest, ResetsAndReParksWriteBoundedConsoleLines) {
  start();
  const auto reset_before_the_answer = [&](const char* source) {
    Socket client("127.0.0.1", port_, 0, source);
    client.send_all("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
    const linger abort{1, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  };
  const std::string failed = "failed to send response: ";
  const auto failures = [&] {
    std::istringstream errors(server_->standard_error());
    std::size_t count = 0;
    for (std::string line; std::getline(errors, line);) count += line.starts_with(failed) ? 1 : 0;
    return count;
  };
  // A few lines per source per window, and a count at its end, however long a loaded machine takes.
  const auto allowed = [](Clock::duration took) { return 6 * static_cast<std::size_t>(took / 10s + 1); };
  // Enough resets that a good share of the answers find the peer gone.
  auto started = Clock::now();
  // Paced, so that the server has taken each connection before its reset.
  for (int i = 0; i < 600; ++i) {
    reset_before_the_answer("127.0.6.1");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(test_support::poll_until([&] { return failures() > 0; }, 10s));
  std::this_thread::sleep_for(500ms);
  const std::size_t flood_lines = failures();
  EXPECT_LE(flood_lines, allowed(Clock::now() - started)) << server_->standard_error().substr(0, 2000);
  // Another address's first failure still shows, and the flood's count
  // comes with a line after its window.
  EXPECT_TRUE(test_support::poll_until(
      [&] {
        reset_before_the_answer("127.0.6.2");
        return failures() > flood_lines;
      },
      20s));
  EXPECT_TRUE(test_support::poll_until(
      [&] {
        reset_before_the_answer("127.0.6.3");
        std::this_thread::sleep_for(100ms);
        return server_->standard_error().find("more from 127.0.6.1 not shown") != std::string::npos;
      },
      40s));

  // One bound node's host parks again and again; another host parks once.
  register_node(61);
  started = Clock::now();
  for (int i = 0; i < 200; ++i) {
    Socket host("127.0.0.2", relay_port_);
    host.send_all(opening_request("role=host&remote_id=61&node_secret=" + kNodeSecret));
    ASSERT_TRUE(host.receive_head(5s).starts_with("HTTP/1.1 101")) << i;
  }
  const auto took = Clock::now() - started;
  auto other = park_host(62);
  EXPECT_TRUE(server_->child().wait_for_line("relay: host 62 waiting for a peer"));
  EXPECT_LE(server_->child().count_lines("relay: host 61 waiting for a peer"), allowed(took));
  EXPECT_TRUE(server_->child().wait_for_line("relay: host 61 waiting for a peer", {.limit = 30s}));
  EXPECT_TRUE(server_->child().wait_for_line("more times, not shown", {.limit = 30s}));
}

}  // namespace
}  // namespace harborvale::server_tests
