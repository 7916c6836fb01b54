/*
 * Tests the connect form and session start. The cases cover remote-id parsing, the recent-peers
 * list and favorites, and how a connect request is sent and refused. They also cover what each
 * relay failure shows and the open and close of a real session through a relay harness. Requests
 * go to a FakeHttpServer, which answers with canned status and body pairs in order and records
 * what it received. finish_work from the fixture waits for background jobs to be applied.
 */
#include "harborvale/window_state/connect_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "fake_http_server.hpp"
#include "harborvale/profile/profile.hpp"
#include "harborvale/protocol/wire.hpp"
#include "harborvale/relay/testing/relay_harness.hpp"
#include "harborvale/window_state/session_control.hpp"
#include "window_state_fixture.hpp"

namespace harborvale::window_state {
namespace {

using server_calls::testing_support::FakeHttpServer;
using testing::AppTest;

// session_code_json is spliced in raw, so callers pass a quoted JSON string such as "\"a-b-c\"".
std::string connect_answer(std::string_view session_code_json) {
  return R"({"connected":true,"source_remote_id":111222333,"target_remote_id":444555666,"requires_password":false,)"
         R"("session_code":)" + std::string(session_code_json) + R"(,"message":"connection authorized"})";
}

// Surrounding white space, including Unicode spaces, is trimmed and a single leading "+" is
// allowed. Signs, inner spaces, letters and values above the 64-bit maximum are rejected.
TEST(RemoteIdInputTest, AcceptsTrimmedDecimalIds) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"123456789", 123456789},
      {"  123456789 \t", 123456789},
      {"\u00a0123456789\u3000", 123456789},  // Unicode white space, not only ASCII
      {"+123456789", 123456789},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_id_input(c.text), c.id) << c.text;
}

// Connecting to a peer already listed moves it to the front with the new time. With twelve
// entries, a thirteenth pushes out the oldest, so id 1 goes and id 2 is last.
TEST(RecentPeersTest, ConnectMovesToTheFrontAndKeepsTwelve) {
  profile::LocalNodeProfile p;
  record_recent_peer(p, 1, 100);
  record_recent_peer(p, 2, 200);
  record_recent_peer(p, 1, 300);
  EXPECT_EQ(p.recent_peers, (std::vector<profile::RecentPeer>{{1, 300}, {2, 200}}));

  p.recent_peers.clear();
  for (std::uint64_t id = 1; id <= 12; ++id) record_recent_peer(p, id, id);
  record_recent_peer(p, 99, 1000);
  ASSERT_EQ(p.recent_peers.size(), 12u);
  EXPECT_EQ(p.recent_peers.front(), (profile::RecentPeer{99, 1000}));
  EXPECT_EQ(p.recent_peers.back(), (profile::RecentPeer{2, 2}));  // the oldest, 1, is gone
}

// Adding appends even when duplicates exist, and removing drops every copy: {7, 8, 7, 9} minus 7
// gives {8, 9}.
TEST_F(AppTest, ToggleFavoriteAddsAtTheEndAndRemovesEveryOccurrence) {
  app.profile.favorite_remote_ids = {7, 8, 7};
  toggle_favorite(app, 9);
  EXPECT_EQ(app.status_text, "ID 9 adicionado aos favoritos");
  EXPECT_EQ(app.profile.favorite_remote_ids, (std::vector<std::uint64_t>{7, 8, 7, 9}));
  toggle_favorite(app, 7);
  EXPECT_EQ(app.status_text, "ID 7 removido dos favoritos");
  EXPECT_EQ(app.profile.favorite_remote_ids, (std::vector<std::uint64_t>{8, 9}));
  EXPECT_EQ(profile::load_or_create_profile()->favorite_remote_ids, (std::vector<std::uint64_t>{8, 9}));

  // When the save fails, the in-memory list still changes and only the status reports the failure.
  break_profile_folder();
  toggle_favorite(app, 10);
  EXPECT_TRUE(app.status_text.starts_with("Falha ao salvar favoritos: ")) << app.status_text;
  EXPECT_EQ(app.profile.favorite_remote_ids, (std::vector<std::uint64_t>{8, 9, 10}));
}

// The button follows the parsed ID box: padded "42" finds the favorite, and an unparsable box
// gives no button.
TEST_F(AppTest, FavoriteButtonFollowsTheIdBox) {
  app.profile.favorite_remote_ids = {42};
  app.connect_id_input = " 42 ";
  ASSERT_TRUE(favorite_button(app));
  EXPECT_EQ(favorite_button(app)->remote_id, 42u);
  EXPECT_EQ(favorite_button(app)->label, "Remover dos favoritos");
  app.connect_id_input = "43";
  EXPECT_EQ(favorite_button(app)->label, "Adicionar aos favoritos");
  app.connect_id_input = "4x";
  EXPECT_FALSE(favorite_button(app));
  use_remote_id(app, 123456789);
  EXPECT_EQ(app.connect_id_input, "123456789");
}

// Each invalid ID is caught before any request, so the server records nothing.
TEST_F(AppTest, InvalidIdSendsNothing) {
  FakeHttpServer server({});
  app.api_server_url = server.url();
  for (const char* text : {"-1", "12a", "+", "", "18446744073709551616"}) {
    app.connect_id_input = text;
    connect_to_remote(app);
    EXPECT_EQ(app.status_text, "ID remoto invalido") << text;
  }
  EXPECT_TRUE(server.received().empty());
}

// The password is sent exactly as typed, spaces included, and a refusal neither records the peer
// nor opens a session.
TEST_F(AppTest, RefusedConnectLeavesNoRecentEntry) {
  FakeHttpServer server({{401, R"({"error":"invalid password"})"}});
  app.api_server_url = server.url();
  app.connect_id_input = "444555666";
  app.connect_password_input = " wrong ";
  connect_to_remote(app);
  EXPECT_EQ(app.status_text, "Conectando...");
  finish_work();
  EXPECT_EQ(app.status_text, "Falha ao conectar: http 401: invalid password");
  EXPECT_TRUE(app.profile.recent_peers.empty());
  EXPECT_FALSE(app.session);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].target, "/v1/nodes/connect");
  EXPECT_EQ(server.received()[0].body,
            R"({"password":" wrong ","source_remote_id":111222333,"target_remote_id":444555666})");
}

// A port that refuses connections makes the relay step fail after the server authorised the
// connect.
TEST_F(AppTest, AuthorisedConnectWithTheRelayDownOpensNothingAndRecordsNothing) {
  FakeHttpServer server({{200, connect_answer(R"("a-b-c")")}});
  app.api_server_url = server.url();
  app.configured_relay_url = "ws://127.0.0.1:" + std::to_string(refusing_port()) + "/v1/relay";
  app.connect_id_input = "444555666";
  app.connect_password_input = "   ";
  connect_to_remote(app);
  finish_work();
  EXPECT_TRUE(app.status_text.starts_with("Sessao remota: relay indisponivel (connection failed: "))
      << app.status_text;
  EXPECT_FALSE(app.session);
  EXPECT_TRUE(app.profile.recent_peers.empty());
  // A password box of spaces sends no password.
  EXPECT_EQ(server.received()[0].body, R"({"password":null,"source_remote_id":111222333,"target_remote_id":444555666})");
}

// A relay answering 404 means the target host is not there, which gets its own message instead of
// the relay-unavailable one.
TEST_F(AppTest, TargetNotAtTheRelaySaysSo) {
  FakeHttpServer server({{200, connect_answer(R"("a-b-c")")}});
  FakeHttpServer relay({{404, R"({"error":"not found"})"}});
  app.api_server_url = server.url();
  // substr(4) drops "http" from the fake server's URL, so the same address is reached as a ws URL.
  app.configured_relay_url = "ws" + relay.url().substr(4) + "/v1/relay";
  app.connect_id_input = "444555666";
  connect_to_remote(app);
  finish_work();
  EXPECT_EQ(app.status_text, "Falha ao conectar: o dispositivo remoto nao esta disponivel agora");
  EXPECT_FALSE(app.session);
  EXPECT_TRUE(app.profile.recent_peers.empty());
  // The ticket travels in its header; the request line, which proxies log,
  // holds none.
  ASSERT_EQ(relay.received().size(), 1u);
  EXPECT_EQ(relay.received()[0].target, "/v1/relay?role=client&remote_id=444555666");
  EXPECT_NE((relay.received()[0].headers + "\r\n").find("\r\nharborvale-ticket: a-b-c\r\n"), std::string::npos)
      << relay.received()[0].headers;
}

// Only an HTTP 404 status marks a missing target. 403, a longer code such as 4040, a refused
// connection and a timeout all read as the relay being unavailable.
TEST(RelayFailureTextTest, ATargetNotAtTheRelayIsToldApart) {
  using transport::TransportError;
  struct Case {
    TransportError error;
    std::string text;
  };
  const Case cases[] = {
      {TransportError::connection_failed("HTTP error: 404 Not Found"),
       "Falha ao conectar: o dispositivo remoto nao esta disponivel agora"},
      {TransportError::connection_failed("HTTP error: 403 Forbidden"),
       "Sessao remota: relay indisponivel (connection failed: HTTP error: 403 Forbidden)"},
      {TransportError::connection_failed("HTTP error: 4040 Odd"),
       "Sessao remota: relay indisponivel (connection failed: HTTP error: 4040 Odd)"},
      {TransportError::connection_failed("Connection refused"),
       "Sessao remota: relay indisponivel (connection failed: Connection refused)"},
      {TransportError::timeout(), "Sessao remota: relay indisponivel (timeout)"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_failure_text(c.error), c.text);
}

// A missing reason and "Peer desconectado" give the plain end text; any other reason is appended
// after a colon.
TEST(SessionEndTextTest, NamesTheReasonUnlessTheOtherSideLeft) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Sessao remota encerrada"},
      {"Peer desconectado", "Sessao remota encerrada"},
      {"Erro: WebSocket protocol error: The WebSocket frame payload was not valid utf8",
       "Sessao remota encerrada: Erro: WebSocket protocol error: The WebSocket frame payload was not valid utf8"},
      {"Erro de transporte: transport lock poisoned", "Sessao remota encerrada: Erro de transporte: transport lock poisoned"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(session_end_text(reason), text);
}

// While a connect is running, a second call is ignored entirely, even with an invalid ID, and only
// one request reaches the server.
TEST_F(AppTest, OneConnectAtATime) {
  FakeHttpServer server({{401, R"({"error":"invalid password"})"}, {401, R"({"error":"invalid password"})"}});
  app.api_server_url = server.url();
  app.connect_id_input = "444555666";
  connect_to_remote(app);
  EXPECT_TRUE(connect_in_progress(app));
  app.connect_id_input = "x";
  connect_to_remote(app);  // ignored: no "ID remoto invalido" either
  EXPECT_EQ(app.status_text, "Conectando...");
  finish_work();
  EXPECT_FALSE(connect_in_progress(app));
  EXPECT_EQ(server.received().size(), 1u);
}

class ConnectOverRelayTest : public AppTest {
 protected:
  // Each test starts with a host peer for 444555666 already waiting at a relay under test, and the
  // app is pointed at that relay.
  void SetUp() override {
    host_ = std::make_unique<relay::testing::Peer>(relay_.port(), relay_.host_target(444555666));
    ASSERT_TRUE(relay_.log().wait_for("out: relay: host 444555666 waiting for a peer"));
    app.configured_relay_url = "ws://127.0.0.1:" + std::to_string(relay_.port()) + "/v1/relay";
  }

  relay::testing::RelayUnderTest relay_;
  std::unique_ptr<relay::testing::Peer> host_;
};

TEST_F(ConnectOverRelayTest, AuthorisedConnectOpensTheSessionAndEncerrarClosesIt) {
  const std::string ticket = relay_.ticket(444555666);
  // The server's answer carries a ticket the relay issued for the host, so the relay pairs the
  // client with it.
  FakeHttpServer server({{200, connect_answer("\"" + ticket + "\"")}});
  app.api_server_url = server.url();
  // A leading "+" is accepted, and the ID box keeps the text as typed after connecting.
  app.connect_id_input = "+444555666";
  connect_to_remote(app);
  finish_work();
  // The ticket admits whoever holds it: never shown.
  EXPECT_EQ(app.status_text, "Conexao autorizada");
  ASSERT_TRUE(app.session);
  ASSERT_EQ(app.profile.recent_peers.size(), 1u);
  EXPECT_EQ(app.profile.recent_peers[0].remote_id, 444555666u);
  EXPECT_GT(app.profile.recent_peers[0].last_connected_unix_ms, 0u);
  EXPECT_EQ(profile::load_or_create_profile()->recent_peers, app.profile.recent_peers);
  EXPECT_EQ(app.session->remote_id, 444555666u);
  EXPECT_EQ(app.session->status_text, "Conectado ao relay - aguardando video");
  EXPECT_EQ(app.connect_id_input, "+444555666");
  // An open session switches the redraw interval to 30 ms; ending it below returns to 200 ms.
  EXPECT_EQ(redraw_interval(app), std::chrono::milliseconds(30));
  ASSERT_TRUE(relay_.log().wait_for("out: relay: pairing client with host 444555666"));

  poll_remote_session(app);
  EXPECT_TRUE(app.session);
  end_session_by_user(app);
  EXPECT_FALSE(app.session);
  EXPECT_EQ(app.status_text, "Sessao remota encerrada pelo usuario");
  EXPECT_EQ(redraw_interval(app), std::chrono::milliseconds(200));
  // The viewer spoke first, which is what starts a parked host's pictures.
  auto opening = host_->read();
  ASSERT_TRUE(opening);
  const std::vector<std::uint8_t> bytes(opening->data.begin(), opening->data.end());
  const auto decoded = protocol::decode_control_message(bytes);
  ASSERT_TRUE(decoded);
  const auto* request = std::get_if<protocol::RequestEnvelope>(&*decoded);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->message_id.as_str().starts_with("open-")) << request->message_id.as_str();
  EXPECT_EQ(request->kind, protocol::ProtocolKind::SessionOpen);
  EXPECT_EQ(request->payload,
            protocol::ControlRequest(protocol::request::OpenSession{protocol::DeviceId::unchecked("444555666")}));
  // The relay passes the viewer's leaving on: the host's connection closes.
  EXPECT_FALSE(host_->read());
  EXPECT_TRUE(relay_.log().wait_for("out: relay: session ended"));
}

// Failing to save the recent-peers history is reported, but the session still opens.
TEST_F(ConnectOverRelayTest, FailedHistorySaveStillOpensTheSessionAndALostHostEndsIt) {
  FakeHttpServer server({{200, connect_answer("\"" + relay_.ticket(444555666) + "\"")}});
  app.api_server_url = server.url();
  break_profile_folder();
  app.connect_id_input = "444555666";
  connect_to_remote(app);
  finish_work();
  EXPECT_TRUE(app.status_text.starts_with("Conexao ok, mas falhou ao salvar historico: ")) << app.status_text;
  ASSERT_TRUE(app.session);
  ASSERT_TRUE(relay_.log().wait_for("out: relay: pairing client with host 444555666"));

  // Dropping the host ends the session on the viewer's side; the loop polls for up to five seconds
  // until it does.
  host_.reset();  // the host drops its connection
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (app.session && std::chrono::steady_clock::now() < deadline) {
    poll_remote_session(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(app.session);
  EXPECT_EQ(app.status_text, "Sessao remota encerrada");

}

}  // namespace
}  // namespace harborvale::window_state
