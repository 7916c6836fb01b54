#include "harborvale/test_support/process_net.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace harborvale::test_support {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

std::optional<std::uint16_t> listening_port(pid_t pid, std::string_view address) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table(address.size() == 32 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // 0A is LISTEN.
    if (state == "0A" && local.size() > address.size() && local.starts_with(address) &&
        local[address.size()] == ':' && inodes.contains(inode)) {
      return static_cast<std::uint16_t>(std::stoul(local.substr(address.size() + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

std::uint16_t free_port() {
  net::io_context io;
  net::ip::tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::map<std::string, std::string>& headers,
                       std::chrono::seconds timeout) {
  return http_request_from("127.0.0.1", port, method, target, body, headers, timeout);
}

HttpReply http_request_from(const std::string& source, std::uint16_t port, const std::string& method,
                            const std::string& target, const std::string& body,
                            const std::map<std::string, std::string>& headers, std::chrono::seconds timeout) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  const auto own = net::ip::make_address(source);
  stream.socket().open(own.is_v6() ? net::ip::tcp::v6() : net::ip::tcp::v4());
  stream.socket().bind({own, 0});
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address(own.is_v6() ? "::1" : "127.0.0.1"), port));
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  if (request.method() == bhttp::verb::unknown) request.method_string(method);
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty() || method == "POST") {
    request.body() = body;
    request.prepare_payload();
  }
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(method == "HEAD");
  bhttp::read(stream, buffer, parser);
  const auto& response = parser.get();
  return HttpReply{response.result_int(), std::string(response[bhttp::field::content_type]), response.body(),
                   std::string(response[bhttp::field::retry_after])};
}

}  // namespace harborvale::test_support
