#include <harborvale/base/fault.hpp>
#include <harborvale/cli/cli.hpp>
#include <harborvale/config/app_config.hpp>
#include <harborvale/platform/command_line.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

namespace harborvale::cli {

int client_main(int argc, char** argv) {
  return base::run_main([&] {
    // Nothing reads the record afterwards; a default that breaks its own rules
    // is still a build fault worth stopping for.
    if (auto valid = config::AppConfig::defaults().validate(); !valid) {
      fmt::print(stderr, "invalid default client config: {}\n", valid.error());
      return 1;
    }
    const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    if (auto result = run_command(args); !result) {
      std::fflush(stdout);
      fmt::print(stderr, "client failed: {}\n", result.error());
      print_help();
      return 1;
    }
    std::fflush(stdout);
    return 0;
  });
}

}  // namespace harborvale::cli
