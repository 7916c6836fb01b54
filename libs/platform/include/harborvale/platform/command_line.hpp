#pragma once

// The program's arguments as UTF-8 text, program name first. On Windows they
// are read from the process's wide command line (main's argv arrives in the
// ANSI code page there and loses what it cannot hold); elsewhere argv is taken
// as it is.

#include <string>
#include <vector>

namespace harborvale::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace harborvale::platform
