#pragma once

// Starting another program.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace harborvale::platform {

// Starts `program` with `arguments` (not including the program itself) as a
// separate process and returns without waiting for it; no handle is kept.
// The error is the system's reason why it could not be started.
std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments);

}  // namespace harborvale::platform
