// HTTP bodies as a stranger sends them. The first byte picks the body type
// (every request the server reads and every answer the client reads); the
// rest is the body text. A body that reads must write and read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/control_bodies.hpp"

namespace {

using namespace harborvale::api;

template <class T>
void read_and_round_trip(std::string_view text) {
  const auto body = read_body<T>(text);
  if (!body) {
    (void)body.error().message();
    return;
  }
  const auto again = read_body<T>(to_json(*body));
  if (!again || *again != *body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 12) {
    case 0: read_and_round_trip<RegisterUserHttpRequest>(text); break;
    case 1: read_and_round_trip<NodeRegisterHttpRequest>(text); break;
    case 2: read_and_round_trip<NodeConnectHttpRequest>(text); break;
    case 3: read_and_round_trip<ControlHttpRequest>(text); break;
    case 4: read_and_round_trip<HealthResponse>(text); break;
    case 5: read_and_round_trip<UpdateManifestResponse>(text); break;
    case 6: read_and_round_trip<RegisterUserHttpResponse>(text); break;
    case 7: read_and_round_trip<NodeRegisterHttpResponse>(text); break;
    case 8: read_and_round_trip<NodeConnectHttpResponse>(text); break;
    case 9: read_and_round_trip<NodeStatusHttpResponse>(text); break;
    case 10: read_and_round_trip<ErrorResponse>(text); break;
    default: read_and_round_trip<ControlHttpResponse>(text); break;
  }
  return 0;
}
