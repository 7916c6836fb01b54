// The client program's command line, run as a process.

#include "client_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace harborvale::client_tests {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// Splits on line feeds and keeps no empty last piece, so "a\nb\n" gives {"a","b"}. Text without a
// final line feed records a failure and drops its partial last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

// Checks the failure path: one line on standard error, the help on standard
// output, exit code 1.
void expect_failure(const Finished& run, const std::string& error) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "client failed: " + error + "\n");
  EXPECT_EQ(run.out, help_text());
}

using CommandLineTest = ClientTest;

TEST_F(CommandLineTest, HelpWordsPrintTheHelp) {
  // Each help word comes with an extra argument and an unreachable server URL, showing help
  // ignores both.
  for (const char* word : {"help", "--help", "-h"}) {
    const auto run = client({word, "extra"}, {{"HARBORVALE_SERVER_URL", "http://elsewhere:1"}});
    EXPECT_EQ(run.exit_code, 0) << word;
    EXPECT_EQ(run.out, help_text()) << word;
    EXPECT_EQ(run.err, "") << word;
  }
}

TEST_F(CommandLineTest, ArgumentErrorsFailBeforeAnyStep) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string not_u64 = "invalid target_remote_id: expected u64";
  const std::vector<Case> cases{
      {{"APP"}, "unknown command: APP"},
      {{""}, "unknown command: "},
      {{"status-id"}, "missing <target_remote_id>"},
      {{"status-id", "-5"}, not_u64},
      {{"status-id", "5x"}, not_u64},
      {{"status-id", " 5"}, not_u64},
      {{"status-id", "+"}, not_u64},
      {{"status-id", ""}, not_u64},
      {{"status-id", "18446744073709551616"}, not_u64},
      {{"connect-id", "x"}, not_u64},
      {{"set-password"}, "missing <password>"},
      {{"set-password", "  \t "}, "password cannot be empty"},
      {{"set-display-name"}, "missing <display_name>"},
      {{"set-display-name", "\u3000"}, "display_name cannot be empty"},
      {{"register-user"}, "missing <email>"},
      {{"register-user", "a@b.c"}, "missing <password>"},
      {{"login", "a@b.c"}, "missing <password>"},
      {{"register-device"}, "missing <owner_user_id>"},
      {{"register-device", "one"}, "invalid owner_user_id: expected u64"},
      {{"register-device", "1"}, "missing <device_name>"},
      {{"register-device", "1", "pc"}, "missing <hostname>"},
      {{"register-device", "1", "   ", "host"}, "fingerprint error: invalid payload: device name"},
      {{"open-session", "1"}, "missing <device_id>"},
      {{"open-session", "1", " "}, "invalid device_id format"},
      {{"close-session", "1"}, "missing <session_id>"},
      {{"close-session", "1", ""}, "invalid session_id format"},
      {{"heartbeat", "1", " "}, "invalid device_id format"},
      {{"send-input", "-1"}, "invalid owner_user_id: expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " | ")));
    expect_failure(client(c.args), c.error);
  }
  // None of them reached the profile.
  EXPECT_FALSE(std::filesystem::exists(profile_file()));
}

TEST_F(CommandLineTest, ABadPingIntervalFailsEveryCommandButHelp) {
  // Zero lies outside the allowed range of 1 to 3600.
  const Environment bad{{"HARBORVALE_RELAY_PING_SECONDS", "0"}};
  const std::string error =
      "invalid HARBORVALE_RELAY_PING_SECONDS: \"0\" is not a whole number of seconds from 1 to 3600";
  expect_failure(client({"id"}, bad), error);
  expect_failure(client({"daemon"}, bad), error);
  EXPECT_EQ(client({"help"}, bad).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(profile_file()));
}

TEST_F(CommandLineTest, ProfileCommandsEditTheProfile) {
  const auto id = client({"id"});
  ASSERT_EQ(id.exit_code, 0) << id.err;
  const auto lines = lines_of(id.out);
  ASSERT_EQ(lines.size(), 3U) << id.out;
  EXPECT_THAT(lines[0], MatchesRegex("Seu ID remoto: [1-9][0-9]{8}"));
  EXPECT_EQ(lines[1], "Nome: test-node");
  EXPECT_EQ(lines[2], "Senha obrigatoria: nao");
  // The remote ID is the text after the last space of the first line.
  const std::string remote_id = lines[0].substr(lines[0].rfind(' ') + 1);

  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Step& step : {
           // The extra "ignored" argument is accepted. The display name is stored with its spaces,
           // which shows as "Nome:  Sala 2 " in the later id output.
           Step{{"set-password", " s3nha ", "ignored"}, "Senha definida para o ID " + remote_id + "\n"},
           Step{{"id"}, "Seu ID remoto: " + remote_id + "\nNome: test-node\nSenha obrigatoria: sim\n"},
           Step{{"set-display-name", " Sala 2 "}, "Nome atualizado para ID " + remote_id + "\n"},
           Step{{"disable-password"}, "Senha desativada para o ID " + remote_id + "\n"},
           Step{{"id"}, "Seu ID remoto: " + remote_id + "\nNome:  Sala 2 \nSenha obrigatoria: nao\n"},
       }) {
    const auto run = client(step.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CommandLineTest, ProfileFailureGoesThroughTheFailurePath) {
  // A folder at the profile's path makes reading fail with "Is a directory".
  std::filesystem::create_directories(profile_file());
  expect_failure(client({"id"}), fmt::format("failed to read local profile {}: Is a directory", profile_file().string()));
}

TEST_F(CommandLineTest, AppFailsWithoutAWindow) {
  const auto run = client({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, StartsWith("client failed: failed to start GUI: "));
  EXPECT_EQ(run.out, help_text());
  // The profile is written before the GUI start fails.
  EXPECT_TRUE(std::filesystem::exists(profile_file()));
}

TEST_F(CommandLineTest, EmptyServerUrlFailsEveryHttpCommandInTransport) {
  // "+5" parses here, so each command gets past argument checks and fails in transport on the
  // empty URL.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status-id", "+5"},
           {"connect-id", "5"},
           {"register-user", "a@b.c", "pw"},
           {"login", "a@b.c", "pw"},
           {"register-device", "1", "pc", "host"},
           {"open-session", "1", "7"},
           {"close-session", "1", "7"},
           {"heartbeat", "1", "7"},
           {"send-input", "1"},
       }) {
    SCOPED_TRACE(args[0]);
    const auto run = client(args, {{"HARBORVALE_SERVER_URL", ""}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, StartsWith("client failed: transport error: "));
    EXPECT_EQ(run.out, help_text());
  }
}

// The text after the first `open` up to the next `close`.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  // Returns empty when either marker is missing; between("UserId(\"42\")", "UserId(\"", "\")")
  // gives "42".
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// Runs a command that must succeed and returns its output lines.
std::vector<std::string> succeed(const Finished& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return lines_of(run.out);
}

TEST_F(CommandLineTest, AccountAndControlCommandsAgainstTheServer) {
  start_server();
  // start_server may skip or fail the test, and neither stops this body, so it returns here.
  if (IsSkipped() || HasFailure()) return;

  EXPECT_THAT(succeed(client({"register-user", "ana@example.com", "pw-12345678"})),
              testing::ElementsAre(MatchesRegex("user registered: id=[0-9]+, email=ana@example\\.com")));
  // Registering the same email twice is refused with 409.
  expect_failure(client({"register-user", "ana@example.com", "pw-12345678"}),
                 "http 409: user already exists");

  const auto login = succeed(client({"login", "ana@example.com", "pw-12345678"}));
  ASSERT_EQ(login.size(), 1U);
  EXPECT_THAT(login[0], StartsWith("login response: Authenticated { user_id: UserId(\""));
  // The owner and token are pulled from the printed response, so these markers must match its
  // format.
  const std::string owner = between(login[0], "UserId(\"", "\")");
  const std::string token = between(login[0], "access_token: \"", "\"");
  ASSERT_FALSE(owner.empty() || token.empty()) << login[0];
  const Environment signed_in{{"HARBORVALE_ACCESS_TOKEN", token}};

  const auto device = succeed(client({"register-device", owner, "Notebook", "nb-01", "extra"}, signed_in));
  ASSERT_EQ(device.size(), 1U);
  EXPECT_THAT(device[0], MatchesRegex(R"re(register-device response: DeviceRegistered \{ device_id: DeviceId\("[^"]+"\) \})re"));
  // Takes the first ("…") pair, which in this line is the device ID.
  const std::string device_id = between(device[0], "(\"", "\")");

  const auto session = succeed(client({"open-session", owner, device_id}, signed_in));
  ASSERT_EQ(session.size(), 1U);
  EXPECT_THAT(session[0], MatchesRegex(R"re(open-session response: SessionOpened \{ session_id: SessionId\("[^"]+"\) \})re"));
  const std::string session_id = between(session[0], "(\"", "\")");

  EXPECT_THAT(succeed(client({"heartbeat", owner, device_id}, signed_in)),
              testing::ElementsAre("heartbeat response: Ok"));
  EXPECT_THAT(succeed(client({"close-session", owner, session_id}, signed_in)),
              testing::ElementsAre("close-session response: Ok"));
  // send-input runs without the token and still succeeds.
  EXPECT_THAT(succeed(client({"send-input", owner})), testing::ElementsAre(StartsWith("input response: ")));

  // Without the token the server refuses the signed-in requests.
  const auto refused = client({"register-device", owner, "Notebook", "nb-01"});
  // The same request that succeeded above fails with 401 once the token is left out.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, StartsWith("client failed: http 401: "));
}

TEST_F(CommandLineTest, NodeCommandsAgainstTheServer) {
  start_server();
  if (IsSkipped() || HasFailure()) return;

  // An unknown node.
  expect_failure(client({"status-id", "123456789"}), "http 404");
  const auto unknown = client({"connect-id", "123456789"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, StartsWith("client failed: http 404: "));
}

}  // namespace
}  // namespace harborvale::client_tests
