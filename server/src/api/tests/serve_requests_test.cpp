#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <future>
#include <random>

#include "harborvale/server_api/serve_requests.hpp"
#include "harborvale/test_support/files.hpp"

namespace harborvale::server_api {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;

TEST(ServeRequestsTest, APoisonedRegistryStopsServingAndTheRequestGetsAnEmpty500) {
  const test_support::TempDir temp;
  const fs::path& dir = temp.path();
  auto db = nodes::NodeDatabase::open((dir / "nodes.db").string());
  ASSERT_TRUE(db) << db.error();
  nodes::NodeRegistry node_registry(std::move(*db));
  node_registry.poison();
  auto state = accounts::AppState::new_state();
  auto server = http::HttpServer::bind("127.0.0.1:0");
  ASSERT_TRUE(server);

  auto reply = std::async(std::launch::async, [port = (*server)->port()] {
    net::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::empty_body> request(bhttp::verb::get, "/v1/nodes/status/5", 11);
    bhttp::write(stream, request);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    return response;
  });
  admission::Admission admission;
  nodes::NodeRouteTools nodes;
  passwords::GuessLimits guesses;
  CreationLimits creations;
  const auto tokens = crypto::JwtKeys::from_secret("test secret");
  const UpdateSettings update;
  const auto passwords = passwords::argon2_hasher();
  Services services{state, node_registry, nodes, admission, guesses, creations, tokens, update, passwords};
  EXPECT_EQ(serve_requests(**server, services), std::unexpected(std::string("node registry lock failed")));
  const auto response = reply.get();
  EXPECT_EQ(response.result_int(), 500u);
  EXPECT_EQ(response.body(), "");
}

}  // namespace
}  // namespace harborvale::server_api
