#pragma once

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers each request with the
// next canned answer and records what it received. Every answer closes its
// connection, so each request arrives on a fresh one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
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

// A listening socket on the loopback `address`, at a port the system picks.
inline int listen_on_loopback(const char* address, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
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
    const std::string response =
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", answer.status,
                    answer.declared_length.value_or(answer.body.size()), answer.body);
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
