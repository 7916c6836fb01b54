/*
 * Checks the debug text of control responses, protocol errors and identifiers, and the display
 * text of one error, by comparing `debug_string` or `fmt` output with exact literals.
 */
#include "harborvale/protocol/error.hpp"
#include "harborvale/protocol/ids.hpp"
#include "harborvale/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harborvale::protocol {
namespace {

TEST(DebugForm, ControlResponses) {
  struct Case {
    ControlResponse response;
    std::string debug;
  };
  // Records with no fields print just their name, and optionals print None or Some(...). Strings
  // keep leading spaces and show quotes and newlines escaped.
  const Case cases[] = {
      {response::Ok{}, "Ok"},
      {response::Authenticated{UserId::unchecked("1"), "a.b", "r"},
       R"(Authenticated { user_id: UserId("1"), access_token: "a.b", refresh_token: "r" })"},
      {response::DeviceRegistered{DeviceId::unchecked("2")}, R"(DeviceRegistered { device_id: DeviceId("2") })"},
      {response::SessionOpened{SessionId::unchecked(" 3")}, R"(SessionOpened { session_id: SessionId(" 3") })"},
      {response::ClipboardText{}, "ClipboardText { text: None }"},
      {response::ClipboardText{"say \"hi\""}, R"(ClipboardText { text: Some("say \"hi\"") })"},
      {response::Error{"bad", "line one\nline two"}, R"(Error { code: "bad", message: "line one\nline two" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.response), c.debug);
}

TEST(DebugForm, ErrorsAndIdentifiers) {
  EXPECT_EQ(debug_string(ProtocolError::invalid_payload("app version")), R"(InvalidPayload("app version"))");
  EXPECT_EQ(debug_string(ProtocolError::invalid_identifier("MessageId")), R"(InvalidIdentifier("MessageId"))");
  EXPECT_EQ(debug_string(DeviceId::unchecked("a\u0301'")), R"(DeviceId("a\u{301}'"))");
  // The `fmt` form is a readable sentence, unlike the debug form above.
  EXPECT_EQ(fmt::format("{}", ProtocolError::invalid_payload("cpu model")), "invalid payload: cpu model");
}

}  // namespace
}  // namespace harborvale::protocol
