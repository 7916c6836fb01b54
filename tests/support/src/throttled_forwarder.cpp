#include "harborvale/test_support/throttled_forwarder.hpp"

#include "harborvale/test_support/loopback_sockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace harborvale::test_support {
namespace {

using Clock = std::chrono::steady_clock;

void set_small_buffers(int fd) {
  const int bytes = kThrottledSocketBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Waits until `fd` is ready for `events` or the forwarder ends; false when it
// ends.
bool wait_ready(int fd, short events, int wake) {
  for (;;) {
    std::array<pollfd, 2> waiting{{{fd, events, 0}, {wake, POLLIN, 0}}};
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waiting[1].revents != 0) return false;
    if (waiting[0].revents != 0) return true;
  }
}

}  // namespace

ThrottledForwarder::ThrottledForwarder(std::string upstream_address, std::uint16_t upstream_port,
                                       std::size_t bytes_per_second)
    : upstream_address_(std::move(upstream_address)),
      upstream_port_(upstream_port),
      bytes_per_second_(bytes_per_second) {
  // Accepted sockets inherit the listener's buffers.
  listener_ = listen_on_loopback(port_, set_small_buffers);
  if (listener_ < 0 || ::pipe(wake_) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("throttled forwarder: cannot listen on 127.0.0.1");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledForwarder::~ThrottledForwarder() {
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& pump : pumps_) pump.join();
  for (int fd : sockets_) ::close(fd);
  for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
}

void ThrottledForwarder::accept_loop() {
  for (;;) {
    if (!wait_ready(listener_, POLLIN, wake_[0])) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    set_small_buffers(client);
    // Buffers set before connecting, so that the window the peers agree on is small too.
    const int upstream = connect_to(upstream_address_, upstream_port_, set_small_buffers);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    const std::size_t index = accepted_++;
    sockets_.push_back(client);
    sockets_.push_back(upstream);
    pumps_.emplace_back([this, client, upstream, index] { pump(client, upstream, index, to_upstream_); });
    pumps_.emplace_back([this, client, upstream, index] { pump(upstream, client, index, to_clients_); });
  }
}

// One direction of one connection. It reads no more than its bucket holds, so
// what the path cannot take yet stays in the sender's socket.
void ThrottledForwarder::pump(int from, int to, std::size_t index, std::atomic<std::uint64_t>& passed) {
  const double rate = static_cast<double>(bytes_per_second_);
  // A twentieth of a second's worth, at least 1 KiB.
  const double burst = std::max(1024.0, rate / 20);
  double tokens = burst;
  auto filled_at = Clock::now();
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    if (!wait_ready(from, POLLIN, wake_[0])) return;
    if (index < stalled_below_) {
      // A dead path: what arrives stays unread, and nobody hears of it.
      pollfd wake{wake_[0], POLLIN, 0};
      while (::poll(&wake, 1, -1) < 0) {
      }
      return;
    }
    std::size_t take = buffer.size();
    if (bytes_per_second_ != 0) {
      for (;;) {
        const auto now = Clock::now();
        tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - filled_at).count());
        filled_at = now;
        if (tokens >= 1) break;
        pollfd wake{wake_[0], POLLIN, 0};
        const int wait_ms = static_cast<int>((1 - tokens) * 1000 / rate) + 1;
        if (::poll(&wake, 1, wait_ms) > 0) return;
      }
      take = std::min(take, static_cast<std::size_t>(tokens));
    }
    const ssize_t got = ::recv(from, buffer.data(), take, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    if (bytes_per_second_ != 0) tokens -= static_cast<double>(got);
    for (std::size_t sent = 0; sent < static_cast<std::size_t>(got);) {
      if (!wait_ready(to, POLLOUT, wake_[0])) return;
      const ssize_t wrote =
          ::send(to, buffer.data() + sent, static_cast<std::size_t>(got) - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (wrote <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      sent += static_cast<std::size_t>(wrote);
    }
    passed += static_cast<std::uint64_t>(got);
  }
  // The sender finished or failed: the other side hears of it, and the other
  // direction's pump ends on its own read.
  ::shutdown(to, SHUT_WR);
}

}  // namespace harborvale::test_support
