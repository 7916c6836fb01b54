/*
 * Checks the route bodies' JSON forms. Requests read both as objects by key and as arrays by
 * position, and failures carry a message with a line and a column. Answers go out compact in
 * declaration order, requests go out with sorted keys, and answers read back from their own
 * output.
 */
#include <gtest/gtest.h>

#include <string>

#include "harborvale/api/body_json.hpp"

namespace harborvale::api {
namespace {

// Reads `text` as T and gives the failure text, or "" on success.
template <class T>
std::string failure_of(std::string_view text) {
  auto read = read_body<T>(text);
  return read ? "" : read.error().to_string();
}

TEST(BodyJsonTest, RequestsReadInObjectAndArrayForm) {
  // Unknown keys, nested ones included, are skipped, and the order of keys in the object does not
  // matter.
  EXPECT_EQ(read_body<RegisterUserHttpRequest>(R"( {"password":"pw","x":[1,{"y":null}],"email":"a@b"} )").value(),
            (RegisterUserHttpRequest{"a@b", "pw"}));
  // The array form fills fields by position, here [email, password].
  EXPECT_EQ(read_body<RegisterUserHttpRequest>(R"(["a@b","pw"])").value(), (RegisterUserHttpRequest{"a@b", "pw"}));

  // Absent optional fields become nullopt; require_password has no default, as the failure cases
  // show.
  EXPECT_EQ(read_body<NodeRegisterHttpRequest>(R"({"remote_id":7,"require_password":false})").value(),
            (NodeRegisterHttpRequest{7, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(read_body<NodeRegisterHttpRequest>(R"({"remote_id":7,"display_name":null,"require_password":true,)"
                                               R"("password":" p "})")
                .value(),
            (NodeRegisterHttpRequest{7, std::nullopt, true, " p "}));
  // The largest u64, 2^64 - 1, is accepted.
  EXPECT_EQ(read_body<NodeRegisterHttpRequest>(R"([18446744073709551615,"pc",true,null])").value(),
            (NodeRegisterHttpRequest{18446744073709551615ULL, "pc", true, std::nullopt}));
  // The node secret comes by key only; the array form keeps its four values.
  EXPECT_EQ(read_body<NodeRegisterHttpRequest>(R"({"remote_id":7,"require_password":false,"node_secret":"s"})").value(),
            (NodeRegisterHttpRequest{7, std::nullopt, false, std::nullopt, "s"}));
  // Column 19 is the comma after the fourth value, where the array should have closed.
  EXPECT_EQ(failure_of<NodeRegisterHttpRequest>(R"([7,null,false,null,"s"])"), "trailing elements in array at line 1 column 19");

  // The optional password may be left out in the object form.
  EXPECT_EQ(read_body<NodeConnectHttpRequest>(R"({"target_remote_id":2,"source_remote_id":1})").value(),
            (NodeConnectHttpRequest{1, 2, std::nullopt}));
  // The array form needs all three values, and the empty string is a present password, not
  // nullopt.
  EXPECT_EQ(read_body<NodeConnectHttpRequest>(R"([1,2,""])").value(), (NodeConnectHttpRequest{1, 2, ""}));
}

TEST(BodyJsonTest, RequestFailuresNameTheFault) {
  // Each case pairs a text with the reader for its type and the whole expected failure text. A
  // missing field is reported at the closing brace (column 16 for {"password":"p"}), and 2^64 is
  // too large for u64, so it is read as a floating point number.
  const struct {
    std::string text;
    std::string (*read)(std::string_view);
    std::string failure;
  } cases[] = {
      {R"({"email":"a","email":"b","password":"p"})", failure_of<RegisterUserHttpRequest>,
       "duplicate field `email` at line 1 column 21"},
      {R"({"password":"p"})", failure_of<RegisterUserHttpRequest>, "missing field `email` at line 1 column 16"},
      {R"(["a@b"])", failure_of<RegisterUserHttpRequest>,
       "invalid length 1, expected struct RegisterUserHttpRequest with 2 elements at line 1 column 7"},
      {R"({"remote_id":7})", failure_of<NodeRegisterHttpRequest>,
       "missing field `require_password` at line 1 column 15"},
      {R"({"remote_id":5.0,"require_password":false})", failure_of<NodeRegisterHttpRequest>,
       "invalid type: floating point `5.0`, expected u64 at line 1 column 16"},
      {R"({"remote_id":-1,"require_password":false})", failure_of<NodeRegisterHttpRequest>,
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"remote_id":18446744073709551616,"require_password":false})", failure_of<NodeRegisterHttpRequest>,
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 33"},
      {R"([1,2])", failure_of<NodeConnectHttpRequest>,
       "invalid length 2, expected struct NodeConnectHttpRequest with 3 elements at line 1 column 5"},
      {R"({"source_remote_id":1,"target_remote_id":2} x)", failure_of<NodeConnectHttpRequest>,
       "trailing characters at line 1 column 45"},
      {"", failure_of<NodeConnectHttpRequest>, "EOF while parsing a value at line 1 column 0"},
  };
  // The input is streamed on failure so that a broken case names its text.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.failure) << c.text;
}

TEST(BodyJsonTest, AnswersGoOutCompactInDeclarationOrder) {
  // Answers carry no spaces, and their keys follow the fields overloads.
  EXPECT_EQ(to_json(HealthResponse{}), R"({"status":"ok"})");
  // An absent optional note goes out as null rather than being left out.
  EXPECT_EQ(to_json(UpdateManifestResponse{"0.1.0", "http://x/Harborvale-Setup.exe", std::nullopt}),
            R"({"version":"0.1.0","installer_url":"http://x/Harborvale-Setup.exe","notes":null})");
  EXPECT_EQ(to_json(RegisterUserHttpResponse{1, "a@b"}), R"({"user_id":1,"email":"a@b"})");
  EXPECT_EQ(to_json(NodeRegisterHttpResponse{18446744073709551615ULL, true}),
            R"({"remote_id":18446744073709551615,"online":true})");
  EXPECT_EQ(to_json(NodeConnectHttpResponse{true, 1, 2, false, "1-2-3", "connection authorized"}),
            R"({"connected":true,"source_remote_id":1,"target_remote_id":2,"requires_password":false,)"
            R"("session_code":"1-2-3","message":"connection authorized"})");
  // Quotes and the line feed are escaped; the slash is not.
  EXPECT_EQ(to_json(NodeStatusHttpResponse{9, false, "PC \"1\"/\n", true, 5}),
            R"({"remote_id":9,"online":false,"display_name":"PC \"1\"/\n","require_password":true,)"
            R"("last_seen_unix_ms":5})");
  EXPECT_EQ(to_json(ErrorResponse{"route not found"}), R"({"error":"route not found"})");
}

TEST(BodyJsonTest, RequestsGoOutWithSortedKeysAndAnswersReadBack) {
  // Keys are sorted, so display_name leads; the unset node_secret is left out while the null
  // password stays.
  EXPECT_EQ(to_json(NodeRegisterHttpRequest{5, std::nullopt, false, std::nullopt}),
            R"({"display_name":null,"password":null,"remote_id":5,"require_password":false})");
  // A set node_secret takes its sorted place between display_name and password.
  EXPECT_EQ(to_json(NodeRegisterHttpRequest{5, "pc", false, std::nullopt, "c2VjcmV0"}),
            R"({"display_name":"pc","node_secret":"c2VjcmV0","password":null,"remote_id":5,"require_password":false})");
  EXPECT_EQ(to_json(NodeConnectHttpRequest{1, 2, ""}), R"({"password":"","source_remote_id":1,"target_remote_id":2})");
  EXPECT_EQ(to_json(RegisterUserHttpRequest{"a@b", "pw"}), R"({"email":"a@b","password":"pw"})");

  const NodeConnectHttpResponse connect{true, 1, 2, true, std::nullopt, "connection authorized"};
  // A round trip through to_json gives back an equal answer, the nullopt session_code included.
  EXPECT_EQ(read_body<NodeConnectHttpResponse>(to_json(connect)).value(), connect);
  // Answers read by key in any order, skip the unknown "extra" key and default the absent
  // session_code to nullopt.
  EXPECT_EQ(read_body<NodeConnectHttpResponse>(
                R"({"message":"m","requires_password":true,"target_remote_id":2,"source_remote_id":1,)"
                R"("connected":true,"extra":{}})")
                .value(),
            (NodeConnectHttpResponse{true, 1, 2, true, std::nullopt, "m"}));
  // A millisecond timestamp of realistic size survives the round trip.
  const NodeStatusHttpResponse status{9, true, "pc", false, 1700000000000};
  EXPECT_EQ(read_body<NodeStatusHttpResponse>(to_json(status)).value(), status);
  EXPECT_EQ(read_body<UpdateManifestResponse>(R"({"version":"1","installer_url":"u"})").value(),
            (UpdateManifestResponse{"1", "u", std::nullopt}));
  EXPECT_EQ(read_body<ErrorResponse>(R"({"error":"x"})").value().error, "x");
  // Text that is not JSON gives an error, not a default body.
  EXPECT_FALSE(read_body<ErrorResponse>("<html>"));
}

}  // namespace
}  // namespace harborvale::api
