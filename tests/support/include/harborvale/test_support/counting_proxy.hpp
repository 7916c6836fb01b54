#pragma once

// A TCP forwarder on 127.0.0.1 that counts what its clients send upstream:
// what a node sends to its relay, measured from outside the node. On command
// it plays a path that has died without a word (a NAT that forgot the flow):
// the connections open by then pass nothing more, either way, and close
// nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harborvale::test_support {

class CountingProxy {
 public:
  // Listens on 127.0.0.1 at a port of its own choosing and forwards every
  // connection to `upstream_address`:`upstream_port`. When `after_answer` is
  // not empty, each client is handed those bytes as soon as the upstream's
  // first answer has passed in full (its head, up to the blank line).
  // Throws when it cannot listen.
  CountingProxy(std::string upstream_address, std::uint16_t upstream_port, std::string after_answer = {});
  // Closes every connection and waits for its threads.
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes the clients have sent upstream, over every connection so far.
  std::uint64_t bytes_to_upstream() const { return to_upstream_; }
  // Connections whose upstream answer has passed in full.
  std::size_t answered_connections() const { return answered_; }
  // Every connection accepted so far stops passing bytes from now on; its
  // sockets stay open, unread, until the forwarder ends. Later connections
  // pass as usual.
  void stall_open_connections() { stalled_below_ = accepted_.load(); }

 private:
  void accept_loop();
  void forward(int client, int upstream, std::size_t index);

  std::string upstream_address_;
  std::uint16_t upstream_port_;
  std::string after_answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once to end every thread
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> to_upstream_ = 0;
  std::atomic<std::size_t> answered_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  std::atomic<std::size_t> stalled_below_ = 0;  // connections with a lower index pass nothing
  std::mutex mutex_;
  std::vector<std::thread> forwarders_;
  std::thread acceptor_;
};

}  // namespace harborvale::test_support
