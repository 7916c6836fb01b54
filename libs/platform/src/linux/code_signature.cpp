#include <harborvale/platform/code_signature.hpp>

namespace harborvale::platform {

std::expected<void, std::string> verify_code_signature(const std::filesystem::path&) {
  return std::unexpected("code signature verification is not available on this platform");
}

}  // namespace harborvale::platform
