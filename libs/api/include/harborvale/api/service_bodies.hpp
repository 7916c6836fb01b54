#pragma once

// Bodies of the health, manifest and user-registration routes and the error
// answer every failing route sends.

#include <cstdint>
#include <optional>
#include <string>

namespace harborvale::api {

struct RegisterUserHttpRequest {
  std::string email;
  std::string password;
  bool operator==(const RegisterUserHttpRequest&) const = default;
};

struct HealthResponse {
  std::string status = "ok";
  bool operator==(const HealthResponse&) const = default;
};

struct UpdateManifestResponse {
  std::string version = "0.1.0";
  std::string installer_url;
  std::optional<std::string> notes;
  bool operator==(const UpdateManifestResponse&) const = default;
};

struct RegisterUserHttpResponse {
  std::uint64_t user_id = 0;
  std::string email;
  bool operator==(const RegisterUserHttpResponse&) const = default;
};

struct ErrorResponse {
  std::string error;
  bool operator==(const ErrorResponse&) const = default;
};

}  // namespace harborvale::api
