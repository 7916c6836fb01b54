#pragma once

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers each request with the
// next canned answer and records what it received. Every answer closes its
// connection, so each request arrives on a fresh one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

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

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::vector<CannedAnswer> answers) : answers_(answers.begin(), answers.end()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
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
    std::string data;
    char chunk[4096];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    std::string head = data.substr(0, header_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string original_line = data.substr(0, data.find("\r\n"));
    request.method = original_line.substr(0, original_line.find(' '));
    request.target = original_line.substr(request.method.size() + 1, original_line.rfind(' ') - request.method.size() - 1);
    request.headers = head;
    std::size_t content_length = 0;
    if (const auto at = head.find("content-length: "); at != std::string::npos) {
      content_length = std::stoul(head.substr(at + 16));
    }
    request.body = data.substr(header_end + 4);
    while (request.body.size() < content_length) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.body.append(chunk, static_cast<std::size_t>(n));
    }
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
