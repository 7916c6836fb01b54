/*
 * Tests the node panel and the window's initial state. The cases cover registration sending and
 * labels, the registration timer, starting the host agent only after an accepted registration, and
 * queueing a registration requested mid-flight. They also cover the host status line and saving
 * the name and security settings, including profile-save failures. AppTest provides a profile with
 * remote id 111222333 and name "desk", and break_profile_folder makes later profile saves fail.
 */
#include "harborvale/window_state/node_panel.hpp"

#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "harborvale/presence/presence.hpp"
#include "harborvale/profile/profile.hpp"
#include "window_state_fixture.hpp"

namespace harborvale::window_state {
namespace {

using server_calls::testing_support::CannedAnswer;
using server_calls::testing_support::FakeHttpServer;
using testing::AppTest;

// The input fields start from the profile, and the status texts start at their initial values.
TEST(WindowStateTest, StartsFromTheProfile) {
  profile::LocalNodeProfile p;
  p.remote_id = 5;
  p.display_name = "office";
  p.require_password = true;
  p.password = "s3cret";
  const WindowState app("http://server", p, agent::new_host_status());
  EXPECT_EQ(app.password_input, "s3cret");
  EXPECT_EQ(app.display_name_input, "office");
  EXPECT_TRUE(app.require_password_input);
  EXPECT_EQ(app.status_text, "Pronto");
  EXPECT_EQ(app.online_label, "desconhecido");
  EXPECT_EQ(app.update_status, "Nenhuma verificacao executada");
  EXPECT_FALSE(app.session);
  EXPECT_FALSE(app.settings_open);
  EXPECT_TRUE(app.show_favorites);
  // Due at once: the first frame registers.
  EXPECT_GE(std::chrono::steady_clock::now() - app.last_registration, presence::kRegistrationInterval);
}

// Builds a HostStatus from counts and optional error texts; the status text defaults to
// "Conectado".
agent::HostStatus host(std::uint64_t frames, std::uint64_t capture_failures, std::optional<std::string> capture_error,
                       std::uint64_t inputs, std::uint64_t input_failures, std::optional<std::string> input_error,
                       std::string text = "Conectado") {
  agent::HostStatus status;
  status.status_text = std::move(text);
  status.frames_sent = frames;
  status.capture_failures = capture_failures;
  status.last_capture_error = std::move(capture_error);
  status.inputs_applied = inputs;
  status.input_failures = input_failures;
  status.last_input_error = std::move(input_error);
  return status;
}

// Each case shows which parts join the line: counts appear only when their side has activity or
// failures, and a missing error text becomes "motivo desconhecido".
TEST(HostLineTest, ShowsThePartsThatApply) {
  struct Case {
    agent::HostStatus status;
    std::string line;
  };
  const Case cases[] = {
      {host(0, 0, {}, 0, 0, {}), "Conectado"},
      {host(3, 1, "grab failed", 0, 0, {}),
       "Conectado \u00b7 3 frame(s) enviado(s) \u00b7 1 falha(s) de captura (grab failed)"},
      {host(0, 2, {}, 0, 0, {}),
       "Conectado \u00b7 0 frame(s) enviado(s) \u00b7 2 falha(s) de captura (motivo desconhecido)"},
      {host(0, 0, {}, 0, 1, {}),
       "Conectado \u00b7 0 input(s) aplicado(s) \u00b7 1 falha(s) de input (motivo desconhecido)"},
      {host(7, 0, {}, 4, 2, "no display"),
       "Conectado \u00b7 7 frame(s) enviado(s) \u00b7 4 input(s) aplicado(s) \u00b7 2 falha(s) de input (no display)"},
      // Parked until a viewer speaks: the totals of past sessions are not news.
      {host(7, 1, "grab failed", 4, 2, "no display", "Aguardando conexao"), "Aguardando conexao"},
      {host(7, 0, {}, 0, 0, {}, "Desconectado: peer disconnected (tentando de novo...)"),
       "Desconectado: peer disconnected (tentando de novo...) \u00b7 7 frame(s) enviado(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_status_line(c.status), c.line);
}

// Once the shared status is poisoned, the line falls back to the internal-error text instead of
// reading the record.
TEST(HostLineTest, PoisonedStatusGivesTheInternalErrorText) {
  auto shared = agent::new_host_status();
  agent::set_host_status_text(shared, "Conectado");
  EXPECT_EQ(host_status_line(shared), "Conectado");
  shared->poison();
  EXPECT_EQ(host_status_line(shared), "erro interno de status");
}

// Three answers in turn give "online", "offline" and an error label. The request sends the saved
// profile, not the unsaved text in the name box.
TEST_F(AppTest, RegistrationSendsTheSavedProfileAndSetsTheLabel) {
  FakeHttpServer server({{200, R"({"remote_id":111222333,"online":true})"},
                         {200, R"({"remote_id":111222333,"online":false})"},
                         {500, R"({"error":"database is locked"})"}});
  app.api_server_url = server.url();
  app.display_name_input = "typed but not saved";
  register_node_from_gui(app);
  // Nothing changes before the answer is applied.
  EXPECT_EQ(app.online_label, "desconhecido");
  finish_work();
  EXPECT_EQ(app.online_label, "online");
  EXPECT_TRUE(is_online(app));
  register_node_from_gui(app);
  finish_work();
  EXPECT_EQ(app.online_label, "offline");
  register_node_from_gui(app);
  finish_work();
  EXPECT_EQ(app.online_label, "erro: http 500: database is locked");
  EXPECT_FALSE(is_online(app));

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/nodes/register");
  EXPECT_EQ(requests[0].body,
            R"({"display_name":"desk","node_secret":"secret-of-the-node","password":null,"remote_id":111222333,)"
            R"("require_password":false})");
  EXPECT_EQ(app.status_text, "Pronto");
}

// A refusing port makes the registration fail fast, which is enough to exercise the timer.
TEST_F(AppTest, RegistrationTimerRunsOnlyWhenDue) {
  app.api_server_url = "http://127.0.0.1:" + std::to_string(refusing_port());
  EXPECT_TRUE(run_registration_timer(app));
  // One at a time: due or not, none starts while one is under way.
  EXPECT_FALSE(run_registration_timer(app));
  finish_work();
  EXPECT_TRUE(app.online_label.starts_with("erro: transport error: ")) << app.online_label;
  // The interval counts from the answer.
  app.online_label = "desconhecido";
  EXPECT_FALSE(run_registration_timer(app));
  EXPECT_EQ(app.online_label, "desconhecido");
  // Stepping back 9.9 s truncates to 9 whole seconds and is not due. Another 100 ms makes a full
  // 10 s, and a registration starts.
  app.last_registration -= std::chrono::milliseconds(9900);
  EXPECT_FALSE(run_registration_timer(app));
  app.last_registration -= std::chrono::milliseconds(100);
  EXPECT_TRUE(run_registration_timer(app));
}

// Successful answers count as accepted whether the node is online or offline; every error result,
// HTTP or transport, does not.
TEST(RegistrationOutcomeTest, LabelAndWhetherTheServerAccepted) {
  using Result = server_calls::Result<api::NodeRegisterHttpResponse>;
  struct Case {
    Result result;
    std::string label;
    bool accepted;
  };
  const Case cases[] = {
      {api::NodeRegisterHttpResponse{.remote_id = 1, .online = true}, "online", true},
      {api::NodeRegisterHttpResponse{.remote_id = 1, .online = false}, "offline", true},
      {std::unexpected("http 403: node secret does not match"), "erro: http 403: node secret does not match", false},
      {std::unexpected("http 429: too many requests"), "erro: http 429: too many requests", false},
      {std::unexpected("http 502: server returned an error"), "erro: http 502: server returned an error", false},
      {std::unexpected("invalid success response: Failed to read JSON: x"),
       "erro: invalid success response: Failed to read JSON: x", false},
      {std::unexpected("transport error: Couldn't connect to server"),
       "erro: transport error: Couldn't connect to server", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registration_label(c.result), c.label);
    EXPECT_EQ(presence::registration_accepted(c.result), c.accepted) << c.label;
  }
}

// 429 and 403 leave the agent unstarted. The first 200 starts it, and the second 200 does not
// start it again because the action was emptied.
TEST_F(AppTest, SharingStartsOnlyOnceTheServerHasAcceptedARegistration) {
  // Refusals first: the relay would refuse a host the server has not accepted.
  FakeHttpServer server({{429, R"({"error":"too many requests"})"},
                         {403, R"({"error":"node secret does not match"})"},
                         {200, R"({"remote_id":111222333,"online":true})"},
                         {200, R"({"remote_id":111222333,"online":true})"}});
  app.api_server_url = server.url();
  int started = 0;
  app.start_host_agent = [&started] { ++started; };
  const std::pair<std::string, int> turns[] = {
      {"erro: http 429: too many requests", 0},
      {"erro: http 403: node secret does not match", 0},
      {"online", 1},
      {"online", 1},
  };
  for (const auto& [label, starts] : turns) {
    register_node_from_gui(app);
    finish_work();
    EXPECT_EQ(app.online_label, label);
    EXPECT_EQ(started, starts) << label;
  }
  EXPECT_EQ(server.received().size(), 4u);
}

// The save lands while the timer's registration is running, so it is queued and sent after the
// first answer, giving exactly two requests.
TEST_F(AppTest, ASaveDuringARegistrationRegistersAgainAfterIt) {
  FakeHttpServer server({{200, R"({"remote_id":111222333,"online":true})"},
                         {200, R"({"remote_id":111222333,"online":true})"}});
  app.api_server_url = server.url();
  EXPECT_TRUE(run_registration_timer(app));
  app.display_name_input = "sala";
  save_display_name(app);
  EXPECT_EQ(app.status_text, "Nome do dispositivo salvo");
  finish_work();
  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  // The second carries the saved name.
  EXPECT_NE(requests[1].body.find(R"("display_name":"sala")"), std::string::npos) << requests[1].body;
}

TEST_F(AppTest, CopyGivesTheDecimalId) {
  EXPECT_EQ(copy_remote_id(app), "111222333");
  EXPECT_EQ(app.status_text, "ID copiado para a area de transferencia");
}

// A blank name changes nothing and sends nothing. A padded name is saved and registered untrimmed.
TEST_F(AppTest, BlankNameIsRefusedAndAPaddedNameIsKeptAsTyped) {
  FakeHttpServer server({{200, R"({"remote_id":111222333,"online":true})"}});
  app.api_server_url = server.url();
  app.display_name_input = " \t ";
  save_display_name(app);
  EXPECT_EQ(app.status_text, "Nome do dispositivo nao pode ser vazio");
  EXPECT_EQ(app.profile.display_name, "desk");
  EXPECT_TRUE(server.received().empty());

  app.display_name_input = "  sala  ";
  save_display_name(app);
  EXPECT_EQ(app.status_text, "Nome do dispositivo salvo");
  finish_work();
  EXPECT_EQ(app.online_label, "online");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_NE(server.received()[0].body.find(R"("display_name":"  sala  ")"), std::string::npos);
  EXPECT_EQ(profile::load_or_create_profile()->display_name, "  sala  ");
}

// The name stays in the profile in memory, but with the save failing no registration is sent, so
// the label is unchanged.
TEST_F(AppTest, FailedNameSaveKeepsTheNameInTheWindowAndDoesNotRegister) {
  break_profile_folder();
  app.display_name_input = "sala";
  save_display_name(app);
  EXPECT_TRUE(app.status_text.starts_with("Falha ao salvar nome: ")) << app.status_text;
  EXPECT_EQ(app.profile.display_name, "sala");
  EXPECT_EQ(app.online_label, "desconhecido");
}

// A required but blank password is refused before anything is saved. Later saves send the password
// as typed, and null once the requirement is off.
TEST_F(AppTest, SecuritySettingsSaveAndRegister) {
  FakeHttpServer server({{200, R"({"remote_id":111222333,"online":true})"},
                         {200, R"({"remote_id":111222333,"online":true})"}});
  app.api_server_url = server.url();

  app.require_password_input = true;
  app.password_input = "   ";
  save_security_settings(app);
  EXPECT_EQ(app.status_text, "Senha obrigatoria nao pode ficar vazia");
  EXPECT_FALSE(app.profile.require_password);
  EXPECT_TRUE(server.received().empty());

  app.password_input = " pw ";
  save_security_settings(app);
  finish_work();
  EXPECT_EQ(app.status_text, "Configuracao de seguranca salva");
  EXPECT_TRUE(app.profile.require_password);
  EXPECT_EQ(app.profile.password, " pw ");
  EXPECT_EQ(profile::load_or_create_profile()->password, " pw ");

  app.require_password_input = false;
  save_security_settings(app);
  finish_work();
  EXPECT_EQ(app.status_text, "Configuracao de seguranca salva");
  EXPECT_EQ(app.profile.password, std::nullopt);
  EXPECT_EQ(app.password_input, " pw ");
  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("password":" pw ","remote_id":111222333,"require_password":true)"),
            std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("password":null,"remote_id":111222333,"require_password":false)"),
            std::string::npos);
}

// With the profile save failing, no registration goes out, so the online label stays at its
// initial value.
TEST_F(AppTest, FailedSecuritySaveDoesNotRegister) {
  break_profile_folder();
  app.require_password_input = true;
  app.password_input = "pw";
  save_security_settings(app);
  EXPECT_TRUE(app.status_text.starts_with("Falha ao salvar seguranca: ")) << app.status_text;
  EXPECT_EQ(app.online_label, "desconhecido");
}

}  // namespace
}  // namespace harborvale::window_state
