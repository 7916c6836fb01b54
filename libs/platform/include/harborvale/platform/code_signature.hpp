#pragma once

// The operating system's check of an executable file's code signature, asked
// before a downloaded program is started.

#include <expected>
#include <filesystem>
#include <string>

namespace harborvale::platform {

// Succeeds only when the file carries a valid signature that the system
// trusts. Where the platform has no such check (Linux) it always fails with
// "code signature verification is not available on this platform", so a
// downloaded program is never started there.
std::expected<void, std::string> verify_code_signature(const std::filesystem::path& file);

}  // namespace harborvale::platform
