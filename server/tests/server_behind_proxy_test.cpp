// The server behind Debian's nginx with the configuration the README shows:
// HTTPS reaches the API and wss the relay, with a throwaway certificate that
// only this test's own client trusts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;
using test_support::read_file;

const std::string kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Replaces every occurrence of `from` in `text`; fails the test without one.
void replace(std::string& text, const std::string& from, const std::string& to) {
  ASSERT_NE(text.find(from), std::string::npos) << from;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// nginx in the foreground, in one process, with everything it writes in `dir`,
// logging requests as Debian's nginx.conf does.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::string& site)
      : dir_(dir), child_(kNginx, arguments(dir, site), {}, dir, "nginx") {}

  // True once nginx listens on `port` of 127.0.0.1; false when it ended or
  // did not come up in time.
  bool wait_until_listening(std::uint16_t port) {
    return test_support::poll_until(
               [&]() -> std::optional<bool> {
                 if (!child_.running()) return false;
                 if (test_support::listening_port(child_.pid(), "0100007F") == port) return true;
                 return std::nullopt;
               },
               10s)
        .value_or(false);
  }
  std::string errors() const { return read_file(dir_ / "error.log"); }
  std::string accesses() const { return read_file(dir_ / "access.log"); }

  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  // Writes the configuration for `site`; nginx reads it as it starts.
  static std::vector<std::string> arguments(const fs::path& dir, const std::string& site) {
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string()
                                      << ";\nerror_log " << (dir / "error.log").string()
                                      << ";\nevents {}\nhttp {\n  access_log " << (dir / "access.log").string()
                                      << ";\n"
                                      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
                                      << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
                                      << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
                                      << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
                                      << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
                                      << site << "\n}\n";
    return {"-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()};
  }

  fs::path dir_;
  test_support::Child child_;
};

// A client that trusts only the throwaway certificate and checks the name,
// connecting from the loopback address `source`.
class TlsClient {
 public:
  TlsClient(const fs::path& certificate, std::uint16_t port, const char* source = "127.0.0.1")
      : context_(ssl::context::tls_client), port_(port), source_(source) {
    context_.load_verify_file(certificate.string());
    context_.set_verify_mode(ssl::verify_peer);
  }

  template <class Stream>
  void connect(Stream& stream) {
    auto& socket = stream.next_layer();
    const auto own = net::ip::make_address(source_);
    socket.open(own.is_v6() ? tcp::v6() : tcp::v4());
    socket.bind({own, 0});
    socket.connect({net::ip::make_address(own.is_v6() ? "::1" : "127.0.0.1"), port_});
    const timeval limit{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    stream.handshake(ssl::stream_base::client);
  }

  bhttp::response<bhttp::string_body> request(bhttp::verb method, const std::string& target,
                                              const std::string& body = "", const std::string& real_ip = "") {
    ssl::stream<tcp::socket> stream(io_, context_);
    connect(stream);
    bhttp::request<bhttp::string_body> request(method, target, 11);
    request.set(bhttp::field::host, "localhost");
    if (!real_ip.empty()) request.set("X-Real-IP", real_ip);
    if (method == bhttp::verb::post) request.set(bhttp::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    bhttp::write(stream, request);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    return response;
  }

  using Wss = websocket::stream<ssl::stream<tcp::socket>>;
  std::unique_ptr<Wss> open(const std::string& target) {
    auto ws = std::make_unique<Wss>(io_, context_);
    connect(ws->next_layer());
    ws->handshake("localhost", target);
    return ws;
  }

 private:
  net::io_context io_;
  ssl::context context_;
  std::uint16_t port_;
  const char* source_;
};

// The server set up as the README says, behind nginx with the README's site.
class ServerBehindProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Nginx::kNginx)) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
    const std::string site_file = read_file(fs::path(HARBORVALE_SOURCE_DIR) / "deploy" / "nginx-harborvale.conf");
    ASSERT_FALSE(site_file.empty());
    // The README shows exactly this file, and the setting that goes with it.
    const std::string readme = read_file(fs::path(HARBORVALE_SOURCE_DIR) / "README.md");
    EXPECT_NE(readme.find(site_file), std::string::npos);
    EXPECT_NE(readme.find("HARBORVALE_TRUSTED_PROXIES=127.0.0.1"), std::string::npos);

    const fs::path key = dir_.path() / "key.pem";
    ASSERT_TRUE(test_support::run_tool(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                    "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key.string(),
                    "-out", cert_.string()}));

    server_.emplace(dir_.path(),
                    test_support::Environment{{"HARBORVALE_DB_PATH", (dir_.path() / "nodes.sqlite3").string()},
                                              {"HARBORVALE_TRUSTED_PROXIES", "127.0.0.1"}});
    const std::uint16_t http_port = server_->wait_until_serving();
    ASSERT_NE(http_port, 0);
    const std::uint16_t relay_port = server_->relay_port();
    ASSERT_NE(relay_port, 0);

    // A port found free may be taken before nginx binds it; then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = test_support::free_port();
      std::string site = site_file;
      replace(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
      replace(site, "listen [::]:443 ssl;", "listen [::1]:" + std::to_string(port_) + " ssl;");
      replace(site, "/etc/ssl/certs/harborvale.pem", cert_.string());
      replace(site, "/etc/ssl/private/harborvale.key", key.string());
      replace(site, "http://127.0.0.1:7878", "http://127.0.0.1:" + std::to_string(http_port));
      replace(site, "http://127.0.0.1:7879", "http://127.0.0.2:" + std::to_string(relay_port));
      replace(site, "/var/log/nginx/", (dir_.path() / "nginx").string() + "/");
      fs::create_directories(dir_.path() / "nginx");
      // A lost race's "[emerg] bind() ... failed" is not this nginx's.
      fs::remove(dir_.path() / "nginx" / "error.log");
      nginx_.emplace(dir_.path() / "nginx", site);
      if (nginx_->wait_until_listening(port_)) break;
      nginx_.reset();
    }
    ASSERT_TRUE(nginx_) << read_file(dir_.path() / "nginx" / "error.log");
  }

  TlsClient client(const char* source = "127.0.0.1") { return TlsClient(cert_, port_, source); }

  // Waits until nginx's access log holds `line`: it writes a WebSocket's
  // line when the connection ends.
  bool wait_for_access_line(const std::string& line) {
    return test_support::poll_until(
               [&]() -> std::optional<bool> {
                 if (nginx_->accesses().find(line) != std::string::npos) return true;
                 return std::nullopt;
               },
               10s)
        .value_or(false);
  }

  TempDir dir_;
  fs::path cert_ = dir_.path() / "cert.pem";
  std::optional<ServerProcess> server_;
  std::optional<Nginx> nginx_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerBehindProxy, ReadmeNginxSiteCarriesHttpsToTheApiAndWssToTheRelay) {
  TlsClient client = this->client();
  const auto health = client.request(bhttp::verb::get, "/health");
  EXPECT_EQ(health.result_int(), 200u);
  EXPECT_EQ(health.body(), R"({"status":"ok"})");
  // The site listens on IPv6 too.
  EXPECT_EQ(TlsClient(cert_, port_, "::1").request(bhttp::verb::get, "/health").result_int(), 200u);
  const auto registered = client.request(
      bhttp::verb::post, "/v1/nodes/register",
      R"({"remote_id":123456789,"require_password":false,"node_secret":")" + kSecret + R"("})");
  ASSERT_EQ(registered.result_int(), 200u) << registered.body();

  auto host = client.open("/v1/relay?role=host&remote_id=123456789&node_secret=" + kSecret);
  const auto connect = client.request(bhttp::verb::post, "/v1/nodes/connect",
                                      R"({"source_remote_id":5,"target_remote_id":123456789})");
  ASSERT_EQ(connect.result_int(), 200u) << connect.body();
  const std::string key_text = R"("session_code":")";
  const auto start = connect.body().find(key_text) + key_text.size();
  const std::string ticket = connect.body().substr(start, connect.body().find('"', start) - start);

  // The host is parked before the viewer comes: wait for the relay's line.
  (void)server_->child().wait_for_line("relay: host 123456789 waiting");
  auto viewer = client.open("/v1/relay/?role=client&remote_id=123456789&session=" + ticket);
  // What a host sends before the relay has paired it is dropped, like any
  // parked host's: write once the pairing line is out.
  ASSERT_TRUE(server_->child().wait_for_line("relay: pairing client with host 123456789"));
  host->binary(true);
  host->write(net::buffer(std::string("through the proxy")));
  boost::beast::flat_buffer buffer;
  viewer->read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "through the proxy");

  // A host whose secret is wrong is refused, at any relay path, and the relay
  // ends; a query sent to the API is not kept either: neither the refusals,
  // the failed connections nor the API's lines put a secret or a ticket in a log.
  EXPECT_THROW(client.open("/v1/relay?role=host&remote_id=123456789&node_secret=WRONG" + kSecret.substr(5)),
               boost::system::system_error);
  EXPECT_THROW(client.open("/v1/relay/x?role=host&remote_id=123456789&node_secret=WRONG" + kSecret.substr(5)),
               boost::system::system_error);
  EXPECT_EQ(client.request(bhttp::verb::get, "/health?node_secret=" + kSecret).result_int(), 404u);
  host.reset();
  viewer.reset();
  server_->kill();
  EXPECT_THROW(client.open("/v1/relay/?role=host&remote_id=123456789&node_secret=" + kSecret),
               boost::system::system_error);
  ASSERT_TRUE(wait_for_access_line("\"GET /v1/relay HTTP/1.1\" 403")) << nginx_->accesses();
  ASSERT_TRUE(wait_for_access_line("\"GET /v1/relay/x HTTP/1.1\" 403")) << nginx_->accesses();
  ASSERT_TRUE(wait_for_access_line("\"GET /v1/relay/ HTTP/1.1\" 502")) << nginx_->accesses();
  const std::string logs = nginx_->accesses() + nginx_->errors();
  EXPECT_NE(logs.find("\"GET /health HTTP/1.1\" 200"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"GET /health HTTP/1.1\" 404"), std::string::npos) << logs;
  for (const auto& secret : {kSecret, kSecret.substr(5), ticket}) EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
  EXPECT_TRUE(nginx_->errors().find("[emerg]") == std::string::npos) << nginx_->errors();
}

TEST_F(ServerBehindProxy, LimitsHoldPerRealClientThroughTheProxy) {
  TlsClient setup = client();
  for (const auto& [id, password] : {std::pair{1001, "alpha"}, std::pair{1002, "beta"}}) {
    const auto registered = setup.request(bhttp::verb::post, "/v1/nodes/register",
                                          R"({"remote_id":)" + std::to_string(id) +
                                              R"(,"require_password":true,"password":")" + password + R"("})");
    ASSERT_EQ(registered.result_int(), 200u) << registered.body();
  }
  const auto connect = [](TlsClient& from, int target, const std::string& password, const std::string& real_ip = "") {
    return from
        .request(bhttp::verb::post, "/v1/nodes/connect",
                 R"({"source_remote_id":5,"target_remote_id":)" + std::to_string(target) + R"(,"password":")" +
                     password + R"("})",
                 real_ip)
        .result_int();
  };

  // One client mistypes until it has to wait, naming another address in a
  // header of its own, which nginx replaces ...
  TlsClient mistyping = client("127.0.0.2");
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(connect(mistyping, 1001, "alpah", "127.0.0.3"), 401u);
  EXPECT_EQ(connect(mistyping, 1001, "alpha", "127.0.0.3"), 429u);
  // ... while another is not held back.
  TlsClient other = client("127.0.0.3");
  EXPECT_EQ(connect(other, 1002, "beta"), 200u);
  EXPECT_EQ(connect(other, 1001, "alpha"), 200u);
}

}  // namespace
}  // namespace harborvale::server_tests
