/*
 * Checks the control route bodies, whose members are nested protocol values. It covers both read
 * forms, failures inside the nested request and the key order of each direction.
 */
#include <gtest/gtest.h>

#include "harborvale/api/control_bodies.hpp"

namespace harborvale::api {
namespace {

using protocol::ControlRequest;
using protocol::ControlResponse;

TEST(ControlBodyJsonTest, RequestReadsInBothFormsAndFailsOnTheNestedRequest) {
  // A unit variant such as ClipboardPull is written as its bare name.
  auto object = read_body<ControlHttpRequest>(R"({"request":"ClipboardPull","owner_user_id":3})");
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(object->owner_user_id, 3u);
  EXPECT_TRUE(std::holds_alternative<ControlRequest::ClipboardPull>(object->request));

  // In the array form the nested request is an object keyed by the variant name, holding that
  // variant's fields by position.
  auto array = read_body<ControlHttpRequest>(R"([7,{"Login":["a@b","pw"]}])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->request, ControlRequest(ControlRequest::Login{"a@b", "pw"}));

  // message() gives the failure text without the line and column that to_string adds.
  EXPECT_EQ(read_body<ControlHttpRequest>(R"({"owner_user_id":1})").error().message(), "missing field `request`");
  EXPECT_EQ(read_body<ControlHttpRequest>(R"([1])").error().message(),
            "invalid length 1, expected struct ControlHttpRequest with 2 elements");
  // Variant names are case-sensitive: "login" does not match Login.
  EXPECT_TRUE(read_body<ControlHttpRequest>(R"({"owner_user_id":1,"request":"login"})")
                  .error()
                  .message()
                  .starts_with("unknown variant `login`"));
}

TEST(ControlBodyJsonTest, ResponsesAndRequestsGoOutInTheirOrders) {
  EXPECT_EQ(to_json(ControlHttpResponse{ControlResponse::Ok{}}), R"({"response":"Ok"})");
  EXPECT_EQ(to_json(ControlHttpResponse{ControlResponse::Error{"unsupported_request", "m"}}),
            R"({"response":{"Error":{"code":"unsupported_request","message":"m"}}})");
  // Request keys are sorted at the nested level too, so email comes before password.
  EXPECT_EQ(to_json(ControlHttpRequest{12, ControlRequest::Login{"a@b", "pw"}}),
            R"({"owner_user_id":12,"request":{"Login":{"email":"a@b","password":"pw"}}})");

  const ControlHttpResponse opened{ControlResponse::SessionOpened{protocol::SessionId::unchecked("4")}};
  // The SessionOpened answer survives a round trip through its own output.
  EXPECT_EQ(read_body<ControlHttpResponse>(to_json(opened)).value(), opened);
}

}  // namespace
}  // namespace harborvale::api
