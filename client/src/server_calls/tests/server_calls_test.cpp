/*
 * Runs the server_calls functions against a FakeHttpServer and checks both sides of each exchange.
 * The tests rely on the fake serving its canned answers one per request, in the order listed, and
 * on it recording each request's method, target, headers and body. Each failure carries a stage
 * prefix. "transport error: " means no answer arrived, "http N" is a non-2xx status, and "invalid
 * response json: " or "invalid success response: " means a 2xx body could not be read. Request
 * bodies come out as compact JSON with sorted keys.
 */
#include <harborvale/server_calls/server_calls.hpp>

#include "fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harborvale::server_calls {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::CannedAnswer;
using testing_support::FakeHttpServer;

TEST(GetJsonTest, ReadsTheAnswerAndKeepsTheUrlAsGiven) {
  // Unknown fields, including nested arrays and nulls, do not stop a known field from being read.
  FakeHttpServer server({{200, R"({"extra": [1, {"a": null}], "status": "ok"})"}});
  // The double slash reaches the server unchanged, so URLs are not normalized.
  const auto health = get_json<api::HealthResponse>(server.url() + "//health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, "ok");
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "//health");
  EXPECT_THAT(received[0].headers, Not(HasSubstr("authorization")));
}

TEST(GetJsonTest, FailureStages) {
  // These three answers serve the three calls in order.
  FakeHttpServer server({{404, R"({"error": "node not found"})"}, {200, R"({"state": "ok"})"}, {200, "{} {}"}});
  // Unlike the POST calls, get_json reports only the status, even when the 404 carries an error
  // body.
  EXPECT_EQ(get_json<api::NodeStatusHttpResponse>(server.url() + "/v1/nodes/status/5").error(), "http 404");
  EXPECT_THAT(get_json<api::HealthResponse>(server.url() + "/health").error(),
              StartsWith("invalid response json: Failed to read JSON: missing field `status`"));
  // "{} {}" fails on the content after the first value, not on a missing field.
  EXPECT_THAT(get_json<api::HealthResponse>(server.url() + "/health").error(),
              StartsWith("invalid response json: Failed to read JSON: "));
}

// The head arrived, so a body cut short is the answer's fault, not the transport's.
TEST(ServerCallsTest, BodyCutShortFailsAtTheBodyStage) {
  FakeHttpServer server({{200, R"({"status")", 40}, {200, R"({"online")", 40}, {500, R"({"error")", 40}});
  EXPECT_THAT(get_json<api::HealthResponse>(server.url() + "/health").error(),
              StartsWith("invalid response json: Failed to read JSON: "));
  const api::NodeRegisterHttpRequest body{1, "n", false, std::nullopt};
  // The same cut-short body is reported with the POST calls' prefix.
  EXPECT_THAT(post_node_register(server.url() + "/v1/nodes/register", body).error(),
              StartsWith("invalid success response: Failed to read JSON: "));
  // When a 500's error body cannot be read, the generic text is used.
  EXPECT_EQ(post_node_register(server.url() + "/v1/nodes/register", body).error(),
            "http 500: server returned an error");
}

TEST(GetJsonTest, NoAnswerIsATransportError) {
  // An empty base URL gives a path without scheme or host.
  EXPECT_THAT(get_json<api::HealthResponse>("/health").error(), StartsWith("transport error: "));
  // Without a scheme nothing is guessed, even with a server listening there.
  FakeHttpServer listening({});
  const std::string without_scheme = listening.url().substr(listening.url().find("://") + 3);
  EXPECT_THAT(get_json<api::HealthResponse>(without_scheme + "/health").error(), StartsWith("transport error: "));
  EXPECT_THAT(get_json<api::HealthResponse>("relay.example/health").error(), StartsWith("transport error: "));
  // A port nobody listens on: take one from a server that is already gone.
  std::string url;
  { url = FakeHttpServer({}).url(); }
  EXPECT_THAT(get_json<api::HealthResponse>(url + "/health").error(), StartsWith("transport error: "));
}

TEST(PostTest, SendsSortedCompactBodyAndReadsTheAnswer) {
  FakeHttpServer server({{200, R"({"online": true, "remote_id": 123456789, "more": "x"})"}});
  api::NodeRegisterHttpRequest body;
  body.remote_id = 123456789;
  body.display_name = "Sala";
  const auto answer = post_node_register(server.url() + "/v1/nodes/register", body);
  ASSERT_TRUE(answer) << answer.error();
  // The answer's unknown "more" field is ignored; the result holds remote_id and online.
  EXPECT_EQ(*answer, (api::NodeRegisterHttpResponse{123456789, true}));
  const auto received = server.received().at(0);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/v1/nodes/register");
  EXPECT_THAT(received.headers, HasSubstr("content-type: application/json"));
  // Keys are sorted with no spaces. An unset password is written as null, and require_password
  // keeps its default of false.
  EXPECT_EQ(received.body, R"({"display_name":"Sala","password":null,"remote_id":123456789,"require_password":false})");
}

TEST(PostTest, BearerTokenGoesOutOnlyWhenGiven) {
  const std::string ok = R"({"response": "Ok"})";
  FakeHttpServer server({{200, ok}, {200, ok}});
  api::ControlHttpRequest body{7, protocol::ControlRequest::OpenSession{protocol::DeviceId::unchecked("1")}};
  ASSERT_TRUE(post_control(server.url() + "/v1/control", body, "tok.en")) << "with token";
  ASSERT_TRUE(post_control(server.url() + "/v1/control", body)) << "without token";
  const auto received = server.received();
  EXPECT_THAT(received.at(0).headers, HasSubstr("authorization: bearer tok.en"));
  EXPECT_THAT(received.at(1).headers, Not(HasSubstr("authorization")));
  // The body begins with owner_user_id because keys are sorted.
  EXPECT_THAT(received.at(0).body, StartsWith(R"({"owner_user_id":7,"request":)"));
}

TEST(PostTest, ConnectAnswerSessionCodeIsOptional) {
  const std::string base = R"("connected": false, "source_remote_id": 1, "target_remote_id": 2, "requires_password": true)";
  // The session_code is absent, then null, then a string; the last answer lacks "message".
  FakeHttpServer server({{200, "{" + base + R"(, "message": "m"})"},
                         {200, "{" + base + R"(, "session_code": null, "message": "m"})"},
                         {200, "{" + base + R"(, "session_code": "1-2-3", "message": "m"})"},
                         {200, "{" + base + "}"}});
  const api::NodeConnectHttpRequest body{1, 2, std::nullopt};
  const std::string url = server.url() + "/v1/nodes/connect";
  EXPECT_EQ(post_node_connect(url, body).value().session_code, std::nullopt);
  EXPECT_EQ(post_node_connect(url, body).value().session_code, std::nullopt);
  const auto coded = post_node_connect(url, body);
  // Field order in the struct: connected, source, target, requires_password, session_code,
  // message.
  EXPECT_EQ(coded.value(), (api::NodeConnectHttpResponse{false, 1, 2, true, "1-2-3", "m"}));
  EXPECT_THAT(post_node_connect(url, body).error(),
              StartsWith("invalid success response: Failed to read JSON: missing field `message`"));
  EXPECT_EQ(server.received().at(0).body, R"({"password":null,"source_remote_id":1,"target_remote_id":2})");
}

TEST(PostTest, FailureStatusesUseTheErrorBodyWhenThereIsOne) {
  // A JSON error body with an "error" field supplies the text. HTML, or JSON without that field,
  // falls back to the generic text.
  FakeHttpServer server({{404, R"({"error": "node not found"})"}, {502, "<html>bad gateway</html>"}, {401, "{}"}});
  const std::string url = server.url() + "/v1/users/register";
  const api::RegisterUserHttpRequest body{"a@b.c", "pw"};
  EXPECT_EQ(post_register_user(url, body).error(), "http 404: node not found");
  EXPECT_EQ(post_register_user(url, body).error(), "http 502: server returned an error");
  EXPECT_EQ(post_register_user(url, body).error(), "http 401: server returned an error");
  EXPECT_EQ(server.received().at(0).body, R"({"email":"a@b.c","password":"pw"})");
  // An empty URL fails before any server is reached.
  EXPECT_THAT(post_register_user("", body).error(), StartsWith("transport error: "));
}

}  // namespace
}  // namespace harborvale::server_calls
