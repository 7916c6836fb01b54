#pragma once

// One-thread HTTP/1.1 servers on loopback for tests: one that answers each
// request with the next canned answer, one whose answers the test writes
// itself. Both record what they received and close every connection after
// its answer, so each request arrives on a fresh one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harborvale::server_calls::testing_support {

struct CannedAnswer {
  int status = 200;
  std::string body;
  // A Content-Length above the body's size makes the answer end early.
  std::optional<std::size_t> declared_length = std::nullopt;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string headers;  // raw header block, lower-cased
  std::string body;
};

// The whole answer as it goes on the wire, closing its connection.
inline std::string response_bytes(const CannedAnswer& answer) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", answer.status,
                     answer.declared_length.value_or(answer.body.size()), answer.body);
}

// A listening socket on the loopback `address`, at `port`, or at a port the
// system picks (written back) when `port` is 0.
inline int listen_on_loopback(const char* address, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // A fixed port is taken again at once after an earlier run's connections.
  const int reuse = 1;
  if (port != 0) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  socklen_t length = sizeof bound;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(listener);
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(bound.sin_port);
  return listener;
}

// One request as it arrived, head and body (as long as its Content-Length
// says), or nullopt when the connection ended before all of it came.
inline std::optional<std::string> read_request(int connection) {
  std::string data;
  char chunk[4096];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t content_length = 0;
  if (const auto at = head.find("content-length: "); at != std::string::npos) {
    content_length = std::stoul(head.substr(at + 16));
  }
  while (data.size() < header_end + 4 + content_length) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A server on one loopback address that reads each request's head and body,
// records them, and hands the connection to `answer`, which writes whatever
// the test wants. One connection at a time; each is closed after its answer.
class ScriptedServer {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  // On `port` of `address`, or on a port the system picks when it is 0.
  ScriptedServer(const char* address, Answer answer, std::uint16_t port = 0) : answer_(std::move(answer)) {
    listener_ = listen_on_loopback(address, port);
    url_ = fmt::format("http://{}:{}", address, port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& url() const { return url_; }
  bool stopping() const { return stopping_; }

  std::vector<std::string> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      if (auto request = read_request(connection)) {
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        answer_(connection, *request);
      }
      ::close(connection);
    }
  }

  Answer answer_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::vector<CannedAnswer> answers) : answers_(answers.begin(), answers.end()) {
    listener_ = listen_on_loopback("127.0.0.1", port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  std::vector<ReceivedRequest> received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    const auto data = read_request(connection);
    if (!data) return;
    const std::size_t header_end = data->find("\r\n\r\n");
    ReceivedRequest request;
    std::string head = data->substr(0, header_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string original_line = data->substr(0, data->find("\r\n"));
    request.method = original_line.substr(0, original_line.find(' '));
    request.target = original_line.substr(request.method.size() + 1, original_line.rfind(' ') - request.method.size() - 1);
    request.headers = head;
    request.body = data->substr(header_end + 4);
    CannedAnswer answer{500, "no answer left"};
    {
      const std::lock_guard lock(mutex_);
      received_.push_back(request);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    const std::string response = response_bytes(answer);
    ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::deque<CannedAnswer> answers_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

}  // namespace harborvale::server_calls::testing_support
