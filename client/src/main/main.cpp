#include <harborvale/cli/cli.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int code = harborvale::cli::client_main(argc, argv);
  // The "app" and "daemon" commands leave the detached host agent running; it
  // ends with the process, so static destructors must not run beneath it.
  std::fflush(nullptr);
  std::_Exit(code);
}
