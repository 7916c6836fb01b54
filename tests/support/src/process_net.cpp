/*
 * Inspects a process's sockets through /proc and sends single HTTP requests to local ports.
 * socket_inodes collects the socket inodes among the process's descriptors, and for_each_tcp_row
 * walks the system-wide TCP tables. Matching rows by inode narrows them to that process.
 * listening_port uses this to find a bound port, and queued_socket_bytes uses it to sum the send
 * and receive queues. http_request_from connects from a chosen source address with Boost.Beast and
 * returns status, content type, body and Retry-After.
 */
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

namespace {

// The inodes of the sockets process `pid` holds, as /proc/net/tcp names them.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // The error_code overload turns an unreadable fd directory, such as one for an exited process,
  // into an empty set instead of an exception.
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // A link reads like socket:[12345]. substr(8, size - 9) drops the 8-character prefix and the
    // closing bracket, which leaves 12345.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// One line of /proc/net/tcp or /proc/net/tcp6, the fields these helpers read.
struct TcpRow {
  std::string local, state, queues, inode;
};

template <class Visit>
void for_each_tcp_row(const char* table_path, Visit&& visit) {
  std::ifstream table(table_path);
  std::string line;
  // Skips the column header line.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, remote, timer, retransmits, uid, timeout;
    TcpRow row;
    // Fields are read by position, so inode is the tenth column, after timer, retransmits, uid and
    // timeout.
    fields >> slot >> row.local >> remote >> row.state >> row.queues >> timer >> retransmits >> uid >> timeout >>
        row.inode;
    // A true return from visit stops the walk early.
    if (visit(row)) return;
  }
}

}  // namespace

std::optional<std::uint16_t> listening_port(pid_t pid, std::string_view address) {
  const std::set<std::string> inodes = socket_inodes(pid);
  std::optional<std::uint16_t> port;
  // A 32-character address is the table's hex form of an IPv6 address, so tcp6 is read; any other
  // length reads tcp.
  for_each_tcp_row(address.size() == 32 ? "/proc/net/tcp6" : "/proc/net/tcp", [&](const TcpRow& row) {
    // 0A is LISTEN.
    if (row.state == "0A" && row.local.size() > address.size() && row.local.starts_with(address) &&
        row.local[address.size()] == ':' && inodes.contains(row.inode)) {
      // The port follows the colon in hex, so a local field ending in :1F90 gives 8080.
      port = static_cast<std::uint16_t>(std::stoul(row.local.substr(address.size() + 1), nullptr, 16));
    }
    return port.has_value();
  });
  return port;
}

std::uint64_t queued_socket_bytes(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes(pid);
  std::uint64_t queued = 0;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for_each_tcp_row(name, [&](const TcpRow& row) {
      const auto colon = row.queues.find(':');
      // Listening sockets are skipped so that only connections count. Returning false keeps the
      // walk going over every row.
      if (row.state == "0A" || colon == std::string::npos || !inodes.contains(row.inode)) return false;
      // Both queue fields are hex, so 00000010:00000020 adds 16 and 32 for 48.
      queued += std::stoull(row.queues.substr(0, colon), nullptr, 16) +
                std::stoull(row.queues.substr(colon + 1), nullptr, 16);
      return false;
    });
  }
  return queued;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  // Counts entries in the fd directory and stops at the first error, so a process whose directory
  // can't be opened gives 0.
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

std::uint16_t free_port() {
  net::io_context io;
  // Binds port 0 and reads back the chosen port. The port is released when probe goes out of
  // scope, before the caller uses it.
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
  // Binding to port 0 on the source address sets where the request comes from. The destination is
  // the loopback address of the same family.
  stream.socket().bind({own, 0});
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address(own.is_v6() ? "::1" : "127.0.0.1"), port));
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  // A method name Beast does not know is sent verbatim.
  if (request.method() == bhttp::verb::unknown) request.method_string(method);
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  // POST always gets a Content-Length, even with an empty body; other methods get one only when a
  // body is given.
  if (!body.empty() || method == "POST") {
    request.body() = body;
    request.prepare_payload();
  }
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A HEAD response carries no body, so the parser is told not to expect one.
  parser.skip(method == "HEAD");
  bhttp::read(stream, buffer, parser);
  const auto& response = parser.get();
  // A header that is absent comes back as an empty string.
  return HttpReply{response.result_int(), std::string(response[bhttp::field::content_type]), response.body(),
                   std::string(response[bhttp::field::retry_after])};
}

}  // namespace harborvale::test_support
