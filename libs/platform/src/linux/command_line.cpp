#include <harborvale/platform/command_line.hpp>

namespace harborvale::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace harborvale::platform
