/*
 * A loopback TCP proxy for tests that pairs each accepted client with a new upstream connection,
 * copies bytes both ways and counts what passes. The constructor opens the listener and a wake
 * pipe, then starts the accept thread. Each accepted pair gets its own thread running forward,
 * which adds client bytes to to_upstream_, counts first answers in answered_, and sends
 * after_answer_ right after the upstream's first header block. Connections whose index is below
 * stalled_below_ are held silent. The pipe is never read, so one byte in it ends every loop; the
 * destructor relies on that before joining threads and closing descriptors.
 */
#include "harborvale/test_support/counting_proxy.hpp"

#include "harborvale/test_support/loopback_sockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace harborvale::test_support {
namespace {

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

CountingProxy::CountingProxy(std::string upstream_address, std::uint16_t upstream_port, std::string after_answer)
    : upstream_address_(std::move(upstream_address)),
      upstream_port_(upstream_port),
      after_answer_(std::move(after_answer)) {
  listener_ = listen_on_loopback(port_);
  if (listener_ < 0 || ::pipe(wake_) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("counting proxy: cannot listen on 127.0.0.1");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

CountingProxy::~CountingProxy() {
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& forwarder : forwarders_) forwarder.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
}

void CountingProxy::accept_loop() {
  for (;;) {
    std::array<pollfd, 2> waiting{{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    if (::poll(waiting.data(), waiting.size(), -1) < 0 || waiting[1].revents != 0) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int upstream = connect_to(upstream_address_, upstream_port_);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    // accepted_ numbers connections in accept order from 0, and forward compares that index with
    // stalled_below_. forwarders_ is appended under mutex_.
    forwarders_.emplace_back([this, client, upstream, index = accepted_++] { forward(client, upstream, index); });
  }
}

void CountingProxy::forward(int client, int upstream, std::size_t index) {
  std::string answer_head;  // the upstream's first answer until its blank line
  bool answered = false;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    std::array<pollfd, 3> waiting{{{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    // A poll error or a byte in the wake pipe ends this connection, and both sockets are closed
    // below.
    if (::poll(waiting.data(), waiting.size(), -1) < 0 || waiting[2].revents != 0) break;
    if (index < stalled_below_) {
      // A dead path: what arrives stays unread, and nobody hears of it.
      pollfd wake{wake_[0], POLLIN, 0};
      while (::poll(&wake, 1, -1) < 0) {
      }
      break;
    }
    if (waiting[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !write_all(upstream, {buffer.data(), static_cast<std::size_t>(got)})) break;
      to_upstream_ += static_cast<std::uint64_t>(got);
    }
    if (waiting[1].revents != 0) {
      const ssize_t got = ::recv(upstream, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
      if (!answered) {
        // The head may arrive in pieces; what follows it in the same read
        // passes after the extra bytes.
        const std::size_t before = answer_head.size();
        answer_head.append(bytes);
        const auto end = answer_head.find("\r\n\r\n");
        if (end != std::string::npos) {
          // Example: 10 head bytes are held from earlier reads and the blank line is found at end
          // 12 of the joined text. Then head_part = 12 + 4 - 10 = 6, so this read's first 6 bytes
          // finish the head and its remaining bytes follow after_answer_.
          const std::size_t head_part = end + 4 - before;
          answered = true;
          ++answered_;
          if (!write_all(client, bytes.substr(0, head_part)) || !write_all(client, after_answer_)) break;
          bytes.remove_prefix(head_part);
        }
      }
      if (!write_all(client, bytes)) break;
    }
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace harborvale::test_support
