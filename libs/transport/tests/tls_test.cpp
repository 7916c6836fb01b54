#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <thread>

#include "connection_thread.hpp"
#include "tls.hpp"

namespace harborvale::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS server on 127.0.0.1 for "localhost" whose certificate signs itself, so it chains
// to no root the program knows.
class SelfSignedServer {
 public:
  SelfSignedServer() : context_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    SSL_CTX_use_certificate(context_.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), key.get());

    // Serves one handshake, and gives up after a while if the client never
    // comes, so a failed connection fails the test instead of hanging it.
    server_ = std::jthread([this] {
      asio::ssl::stream<tcp::socket> stream(io_, context_);
      acceptor_.async_accept(stream.next_layer(), [&stream](const boost::system::error_code& ec) {
        if (!ec) stream.async_handshake(asio::ssl::stream_base::server, [](const boost::system::error_code&) {});
      });
      io_.run_for(std::chrono::seconds(20));
    });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::jthread server_;
};

TEST(Tls, SelfSignedServerIsRefusedWithTlsError) {
  SelfSignedServer server;
  // The connection thread is run here rather than through a handle, which
  // would leave it detached: it must be gone before the process ends, together
  // with the TLS library's per-thread state.
  auto [result_tx, result_rx] = base::make_channel<ConnectResult>();
  auto [command_tx, command_rx] = base::make_channel<OutboundCommand>();
  auto [event_tx, event_rx] = make_event_queue();
  // An address, not a name: resolving "localhost" needs a hosts file.
  std::jthread(run_transport_thread, "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/relay",
               ConnectOptions{}, std::move(result_tx), std::move(command_rx), std::move(event_tx),
               std::make_shared<VideoFrameSlot::element_type>())
      .join();
  const auto result = result_rx.try_recv();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().starts_with("TLS error: ")) << result->error();
  EXPECT_FALSE(event_rx.try_recv().has_value());
}

TEST(Tls, BuiltInRootsAreLoaded) {
  EXPECT_NE(builtin_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  X509_STORE* store = SSL_CTX_get_cert_store(tls_client_context().native_handle());
  ASSERT_NE(store, nullptr);
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 50);
}

TEST(Tls, ServerNamesAreDnsNamesOrAddresses) {
  for (const char* good : {"relay.example.com", "localhost", "127.0.0.1", "::1", "a-b.c_d.example."}) {
    EXPECT_TRUE(is_valid_server_name(good)) << good;
  }
  for (const char* bad : {"", "bad host", "-lead.example", "double..dot", "*.example"}) {
    EXPECT_FALSE(is_valid_server_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace harborvale::transport
