#pragma once

// A TCP forwarder on 127.0.0.1 that plays a slow path: each way it passes at
// most a set number of bytes per second (a token bucket with small bursts),
// and it keeps its own socket buffers small and reads only as fast as it
// passes, so the sender feels the path's speed as backpressure rather than
// filling the forwarder. On command it plays a path that has died without a
// word, as CountingProxy does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harborvale::test_support {

// SO_RCVBUF and SO_SNDBUF of both of the forwarder's sockets on every
// connection (the kernel doubles what it is asked for).
inline constexpr int kThrottledSocketBufferBytes = 16 * 1024;

class ThrottledForwarder {
 public:
  // Listens on 127.0.0.1 at a port of its own choosing and forwards every
  // connection to `upstream_address`:`upstream_port`, at most
  // `bytes_per_second` each way; 0 passes bytes as fast as they come (still
  // through small buffers). Throws when it cannot listen.
  ThrottledForwarder(std::string upstream_address, std::uint16_t upstream_port, std::size_t bytes_per_second);
  // Closes every connection and waits for its threads.
  ~ThrottledForwarder();
  ThrottledForwarder(const ThrottledForwarder&) = delete;
  ThrottledForwarder& operator=(const ThrottledForwarder&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted_connections() const { return accepted_; }
  // Bytes passed towards the upstream and towards the clients, over every
  // connection so far.
  std::uint64_t bytes_to_upstream() const { return to_upstream_; }
  std::uint64_t bytes_to_clients() const { return to_clients_; }
  // Every connection accepted so far stops passing bytes from now on, either
  // way; its sockets stay open, unread, until the forwarder ends. Later
  // connections pass as usual.
  void stall_open_connections() { stalled_below_ = accepted_.load(); }

 private:
  void accept_loop();
  void pump(int from, int to, std::size_t index, std::atomic<std::uint64_t>& passed);

  std::string upstream_address_;
  std::uint16_t upstream_port_;
  std::size_t bytes_per_second_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once to end every thread
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> to_upstream_ = 0;
  std::atomic<std::uint64_t> to_clients_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  std::atomic<std::size_t> stalled_below_ = 0;  // connections with a lower index pass nothing
  std::mutex mutex_;
  std::vector<int> sockets_;  // closed when the forwarder ends
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace harborvale::test_support
