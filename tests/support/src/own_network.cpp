/*
 * Moves the calling thread into a fresh network namespace and brings its loopback device up, so
 * tests can add many IPv6 addresses to lo there. enter_own_network must come first.
 * add_loopback_addresses then hands all addresses to the ip tool in one batch file, and
 * random_unique_local_48 builds a random fd-prefixed 48-bit prefix.
 */
#include "harborvale/test_support/own_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/files.hpp"

namespace harborvale::test_support {
namespace {

// Must run right after the failing call, before anything else can change errno.
std::string failure(const std::string& step) { return step + ": " + std::strerror(errno); }

std::expected<void, std::string> bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failure("socket"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reading the current flags first means setting IFF_UP keeps the others; a new namespace's lo
  // starts down.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // The message is built before close, because close could overwrite errno.
  std::string why = up ? "" : failure("bringing lo up");
  ::close(fd);
  if (!up) return std::unexpected(why);
  return {};
}

}  // namespace

std::expected<void, std::string> enter_own_network() {
  // Per thread: the thread that entered stays there, and so do its children.
  thread_local bool entered = false;
  // A second call on the same thread returns success without unsharing again.
  if (entered) return {};
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::unexpected(failure("no network namespace of its own (needs root)"));
  }
  entered = true;
  return bring_loopback_up();
}

std::expected<void, std::string> add_loopback_addresses(const std::vector<std::string>& addresses) {
  // One `ip` run for all of them: thousands of runs would take minutes.
  const TempDir dir;
  const auto file = dir.path() / "addresses";
  {
    std::ofstream lines(file);
    // nodad skips duplicate address detection so each address is usable at once. The closing brace
    // flushes and closes the file before ip reads it.
    for (const auto& address : addresses) lines << "addr add " << address << "/128 dev lo nodad\n";
  }
  if (!run_tool("ip", {"-6", "-batch", file.string()})) return std::unexpected("ip could not add the addresses");
  return {};
}

std::string random_unique_local_48() {
  std::random_device random;
  const auto group = [&] {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(random() >> shift) & 15];
    return text;
  };
  // group() gives four hex digits, one per 4-bit shift, so a random value of 0x1234abcd gives
  // "abcd". Dropping the first two digits of the first group after "fd" yields a form like
  // "fdcd:xxxx:xxxx".
  return "fd" + group().substr(2) + ":" + group() + ":" + group();
}

}  // namespace harborvale::test_support
