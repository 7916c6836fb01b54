/*
 * Tests the JSON form of control requests and responses. Requests are read in object and array
 * shapes, each rejected input is checked for its exact error message, every truncated prefix must
 * fail, and written requests must have keys sorted at every level. Responses are written in field
 * declaration order and read back. The helpers wrap `json::read_document` with the request or
 * response reader, and `failure` turns a result into its error message for comparison.
 */
#include "harborvale/json/writer.hpp"
#include "harborvale/protocol/json_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harborvale::protocol {
namespace {

// An accepted input yields a sentinel text, so a case that should have failed appears as a plain
// string mismatch.
template <class T>
std::string failure(const json::Result<T>& r) {
  return r.has_value() ? std::string("<no failure>") : r.error().message();
}

json::Result<ControlRequest> read_request(std::string_view text) {
  return json::read_document(text, control_request_from_json);
}
json::Result<ControlResponse> read_response(std::string_view text) {
  return json::read_document(text, control_response_from_json);
}

// Arguments are spliced in as raw JSON, so string values must carry their own quotes; the defaults
// give a fingerprint that reads successfully.
std::string fingerprint_json(std::string_view os = "\"Windows\"", std::string_view arch = "\"X86_64\"",
                             std::string_view screen = R"({"width":1,"height":2,"scale_factor_percent":100})") {
  return std::string(R"({"device_name":"pc","hostname":"h","operating_system":)") + std::string(os) +
         R"(,"architecture":)" + std::string(arch) + R"(,"memory_mb":8192,"cpu_model":"cpu","app_version":"0.1.0",)" +
         R"("screen":)" + std::string(screen) + "}";
}

TEST(RequestFromJson, ReadsEveryVariant) {
  struct Case {
    std::string text;
    ControlRequest expected;
  };
  // Readers ignore unknown fields such as "extra" and accept a struct as a positional array or
  // with its keys in any order. A unit variant may be a bare string or have a null body, and
  // enumerations may be written as {"Linux":null}. Integer fields accept their type's full range,
  // such as -2147483648 for i32 and 4294967295 for u32.
  const Case cases[] = {
      {R"({"Login":{"email":"a@b","password":"p","extra":[1,{"x":null}]}})", request::Login{"a@b", "p"}},
      {R"({"Login":["a@b","p"]})", request::Login{"a@b", "p"}},
      {R"({"RefreshToken":{"refresh_token":"t"}})", request::RefreshToken{"t"}},
      {R"({"RegisterDevice":{"fingerprint":)" + fingerprint_json(R"({"Linux":null})") + "}}",
       request::RegisterDevice{DeviceFingerprint{"pc", "h", OperatingSystem::Linux, PlatformArchitecture::X86_64,
                                                 8192, "cpu", "0.1.0", ScreenMetrics{1, 2, 100}}}},
      {R"({"OpenSession":{"device_id":""}})", request::OpenSession{DeviceId::unchecked("")}},
      {R"({"CloseSession":{"session_id":" 4 "}})", request::CloseSession{SessionId::unchecked(" 4 ")}},
      {R"({"Heartbeat":{"timestamp_unix_ms":5,"device_id":"3"}})", HeartbeatMessage{DeviceId::unchecked("3"), 5}},
      {R"({"ClipboardPush":{"text":"x"}})", ClipboardText{"x"}},
      {R"("ClipboardPull")", request::ClipboardPull{}},
      {R"({"ClipboardPull":null})", request::ClipboardPull{}},
      {R"({"Input":{"MoveMouse":{"x":-2147483648,"y":0}}})", InputMessage{input::MoveMouse{INT32_MIN, 0}}},
      {R"({"Input":{"DoubleClick":{"button":255}}})", InputMessage{input::DoubleClick{255}}},
      {R"({"Input":{"Scroll":[-1,-2]}})", InputMessage{input::Scroll{-1, -2}}},
      {R"({"Input":{"KeyUp":{"key_code":4294967295}}})", InputMessage{input::KeyUp{UINT32_MAX}}},
      {R"({"Input":{"TypeText":{"text":"ç"}}})", InputMessage{input::TypeText{"ç"}}},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(RequestFromJson, Failures) {
  // The variant list quoted in `unknown variant` messages, in declaration order.
  const std::string requests = "one of `Login`, `RefreshToken`, `RegisterDevice`, `OpenSession`, `CloseSession`, "
                               "`Heartbeat`, `ClipboardPush`, `ClipboardPull`, `Input`";
  struct Case {
    std::string text;
    std::string failure;
  };
  // Variant names are case sensitive, and a unit variant cannot stand in for one that carries
  // data. A unit body must be null, not {}. Integers beyond their width, or written as floats even
  // when whole, are refused. A second top-level key fails where `}` was expected.
  const Case cases[] = {
      {R"({"ClipboardPull":{}})", "invalid type: object, expected unit"},
      {R"("Login")", "invalid type: unit variant, expected struct variant"},
      {R"("Heartbeat")", "invalid type: unit variant, expected newtype variant"},
      {R"("ClipboardPush")", "invalid type: unit variant, expected newtype variant"},
      {R"("Input")", "invalid type: unit variant, expected newtype variant"},
      {R"("login")", "unknown variant `login`, expected " + requests},
      {R"({"Login":{"email":"a"}})", "missing field `password`"},
      {R"({"Login":{"email":"a","email":"b","password":"p"}})", "duplicate field `email`"},
      {R"({"Login":["a"]})", "invalid length 1, expected struct variant ControlRequest::Login with 2 elements"},
      {R"({"Input":{"MouseDown":{"button":256}}})", "invalid value: integer `256`, expected u8"},
      {R"({"Input":{"MoveMouse":{"x":2147483648,"y":0}}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"Input":{"KeyDown":{"key_code":1.0}}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"Input":"MoveMouse"})", "invalid type: unit variant, expected struct variant"},
      {R"({"Input":{"MouseDown":[]}})",
       "invalid length 0, expected struct variant InputMessage::MouseDown with 1 element"},
      {R"({"OpenSession":{"device_id":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"Heartbeat":{"device_id":"d"}})", "missing field `timestamp_unix_ms`"},
      {R"({"Heartbeat":5})", "invalid type: integer `5`, expected struct HeartbeatMessage"},
      {R"({"ClipboardPush":"x"})", "invalid type: string \"x\", expected struct ClipboardText"},
      {R"({"ClipboardPush":[]})", "invalid length 0, expected struct ClipboardText with 1 element"},
      {R"({"RegisterDevice":{"fingerprint":)" + fingerprint_json("\"windows\"") + "}}",
       "unknown variant `windows`, expected one of `Windows`, `Linux`, `MacOS`"},
      {R"({"RegisterDevice":{"fingerprint":)" + fingerprint_json("\"Windows\"", "\"x86_64\"") + "}}",
       "unknown variant `x86_64`, expected `X86_64` or `AArch64`"},
      {R"({"RegisterDevice":{"fingerprint":)" + fingerprint_json("0") + "}}",
       "expected a variant name or an object"},
      {R"({"RegisterDevice":{"fingerprint":{"device_name":"a","operating_system":"Linux"}}})",
       "missing field `hostname`"},
      {R"({"RegisterDevice":{"fingerprint":)" +
           fingerprint_json("\"Windows\"", "\"X86_64\"", R"({"width":1,"height":2,"scale_factor_percent":65536})") +
           "}}",
       "invalid value: integer `65536`, expected u16"},
      {R"({"RegisterDevice":{"fingerprint":[]}})",
       "invalid length 0, expected struct DeviceFingerprint with 8 elements"},
      {R"({"RegisterDevice":{"fingerprint":)" + fingerprint_json("\"Windows\"", "\"X86_64\"", "\"big\"") + "}}",
       "invalid type: string \"big\", expected struct ScreenMetrics"},
      {R"({"Login":{"email":"a","password":"p"},"Input":1})", "expected `}`"},
      {R"({"Login":{"email":"a","password":"p"})", "EOF while parsing an object"},
      {"7", "expected a variant name or an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_request(c.text)), c.failure) << c.text;
}

// Cutting the body at every length from 0 to one short of full must fail with an end-of-input
// message, never succeed or give another error.
TEST(RequestFromJson, EveryCutShortBodyFailsAsEndOfInput) {
  const std::string body = R"({"RegisterDevice":{"fingerprint":)" + fingerprint_json() + "}}";
  // The full body must read, so every failure in the loop comes from the cut alone.
  ASSERT_TRUE(read_request(body).has_value());
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    auto result = read_request(std::string_view(body).substr(0, cut));
    ASSERT_FALSE(result.has_value()) << cut;
    EXPECT_TRUE(result.error().message().starts_with("EOF while parsing")) << result.error().to_string();
  }
}

TEST(RequestToJson, WritesSortedKeysAtEveryLevel) {
  const DeviceFingerprint f{"pc", "h", OperatingSystem::MacOS, PlatformArchitecture::AArch64, 1, "cpu", "", {3, 4, 0}};
  struct Case {
    ControlRequest request;
    std::string text;
  };
  // Keys come out alphabetical at every level, for example `app_version` before `architecture` and
  // `height` before `width`. A unit variant is a bare string, and quotes and newlines are escaped.
  // Each text must read back to the same request.
  const Case cases[] = {
      {request::RegisterDevice{f},
       R"({"RegisterDevice":{"fingerprint":{"app_version":"","architecture":"AArch64","cpu_model":"cpu",)"
       R"("device_name":"pc","hostname":"h","memory_mb":1,"operating_system":"MacOS",)"
       R"("screen":{"height":4,"scale_factor_percent":0,"width":3}}}})"},
      {InputMessage{input::Scroll{-3, -120}}, R"({"Input":{"Scroll":{"delta_x":-3,"delta_y":-120}}})"},
      {InputMessage{input::MoveMouse{1, -1}}, R"({"Input":{"MoveMouse":{"x":1,"y":-1}}})"},
      {request::ClipboardPull{}, R"("ClipboardPull")"},
      {request::Login{"e", "p/\"w"}, R"({"Login":{"email":"e","password":"p/\"w"}})"},
      {HeartbeatMessage{DeviceId::unchecked(""), 0}, R"({"Heartbeat":{"device_id":"","timestamp_unix_ms":0}})"},
      {ClipboardText{"olá\n"}, "{\"ClipboardPush\":{\"text\":\"olá\\n\"}}"},
      {request::CloseSession{SessionId::unchecked("9")}, R"({"CloseSession":{"session_id":"9"}})"},
      {InputMessage{input::Click{2}}, R"({"Input":{"Click":{"button":2}}})"},
  };
  for (const auto& c : cases) {
    const std::string text = control_request_to_json(c.request);
    EXPECT_EQ(text, c.text);
    auto back = read_request(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.request);
  }
}

TEST(ResponseJson, ServerWritesDeclarationOrderAndClientReadsItBack) {
  struct Case {
    ControlResponse response;
    std::string text;
  };
  // Responses keep declaration order, writing `user_id`, `access_token`, `refresh_token` rather
  // than sorting, and absent clipboard text is written as null.
  const Case cases[] = {
      {response::Ok{}, R"("Ok")"},
      {response::Error{"unsupported_request", "no"}, R"({"Error":{"code":"unsupported_request","message":"no"}})"},
      {response::Authenticated{UserId::unchecked("1"), "a", "r"},
       R"({"Authenticated":{"user_id":"1","access_token":"a","refresh_token":"r"}})"},
      {response::DeviceRegistered{DeviceId::unchecked("2")}, R"({"DeviceRegistered":{"device_id":"2"}})"},
      {response::SessionOpened{SessionId::unchecked("3")}, R"({"SessionOpened":{"session_id":"3"}})"},
      {response::ClipboardText{}, R"({"ClipboardText":{"text":null}})"},
      {response::ClipboardText{"x"}, R"({"ClipboardText":{"text":"x"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_response_to_json(c.response), c.text);
    auto back = read_response(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.response);
  }

  // This overload appends the response as a value inside a document the caller is building,
  // instead of returning a new string.
  json::Writer body;
  body.begin_object().key("response");
  control_response_to_json(response::Ok{}, body);
  body.end_object();
  EXPECT_EQ(body.text(), R"({"response":"Ok"})");
}

TEST(ResponseFromJson, ClientReadingRules) {
  struct Case {
    std::string text;
    std::optional<ControlResponse> expected;  // nullopt: refused with `failure`
    std::string failure;
  };
  // A missing optional field, a null one and a one-element array holding null all read as absent
  // clipboard text. {"Ok":null} is accepted as the unit variant, and reordered fields are
  // accepted.
  const Case cases[] = {
      {R"({"Ok":null})", response::Ok{}, ""},
      {R"({"Authenticated":{"refresh_token":"r","user_id":"1","access_token":"a"}})",
       response::Authenticated{UserId::unchecked("1"), "a", "r"}, ""},
      {R"({"ClipboardText":{}})", response::ClipboardText{}, ""},
      {R"({"ClipboardText":{"text":null}})", response::ClipboardText{}, ""},
      {R"({"ClipboardText":[null]})", response::ClipboardText{}, ""},
      {R"("Authenticated")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"({"Authenticated":{"user_id":1,"access_token":"a","refresh_token":"r"}})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"Ok":null,"Error":{"code":"c","message":"m"}})", std::nullopt, "expected `}`"},
      {R"({"Error":["c"]})", std::nullopt,
       "invalid length 1, expected struct variant ControlResponse::Error with 2 elements"},
      {R"("Fine")", std::nullopt,
       "unknown variant `Fine`, expected one of `Ok`, `Authenticated`, `DeviceRegistered`, `SessionOpened`, "
       "`ClipboardText`, `Error`"},
      {R"({"ClipboardText":{"text":3}})", std::nullopt, "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_EQ(failure(r), c.failure) << c.text;
    }
  }
}

}  // namespace
}  // namespace harborvale::protocol
