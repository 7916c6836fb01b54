// What the desktop window costs while nobody uses it: `client app` runs under
// Xvfb with Mesa's software OpenGL, registered with a real server and with no
// session open, and its CPU time is read from /proc over 10 seconds, for the
// window's own thread (the main thread) and the whole process. The anchor is
// the X server's CPU time over the same 10 seconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/system_under_test.hpp"
// Last: Xlib's macros (None, Bool) must not meet the test headers after them.
#include "harborvale/platform/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;

// utime + stime of /proc/<path>/stat, in seconds.
std::optional<double> cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 precede utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  if (!fields) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the window's threads: the main thread, which runs the
// window, and, with `renderer`, the threads on which Mesa's software renderer
// draws for it ("llvmpipe-N"). The host agent's threads are left out.
double window_cpu(pid_t pid, bool renderer) {
  double total = 0;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const bool main_thread = task.path().filename() == std::to_string(pid);
    if (main_thread || (renderer && name.starts_with("llvmpipe"))) {
      total += cpu_seconds((task.path() / "stat").string()).value_or(0.0);
    }
  }
  return total;
}

}  // namespace

int main() {
  using namespace harborvale;
  platform::testing::Xvfb screen(1280, 800);
  test_support::TempDir dir;
  test_support::ServerUnderTest server(HV_SERVER_BINARY, dir.path());
  if (!server.start()) {
    std::fprintf(stderr, "server did not start\n%s\n", server.child().describe().c_str());
    return 1;
  }
  std::filesystem::create_directories(dir.path() / "appdata");
  test_support::Child window(HV_CLIENT_BINARY, {"app"},
                             {{"APPDATA", (dir.path() / "appdata").string()},
                              {"DISPLAY", screen.name()},
                              {"LIBGL_ALWAYS_SOFTWARE", "1"},
                              {"HARBORVALE_SERVER_URL", server.url()},
                              {"HARBORVALE_RELAY_URL", server.relay_url()}},
                             dir.path(), "window");
  // Let the window open, register and settle before measuring.
  std::this_thread::sleep_for(3s);
  const std::string proc = "/proc/" + std::to_string(window.pid());
  const auto read_all = [&] {
    return std::tuple{window_cpu(window.pid(), false), window_cpu(window.pid(), true),
                      cpu_seconds(proc + "/stat"), cpu_seconds("/proc/" + std::to_string(screen.pid()) + "/stat")};
  };
  const auto [main0, drawing0, process0, x0] = read_all();
  constexpr double kSeconds = 10.0;
  std::this_thread::sleep_for(10s);
  const auto [main1, drawing1, process1, x1] = read_all();
  if (!window.running() || !process0 || !process1) {
    std::fprintf(stderr, "the window did not stay up\n%s\n", window.describe().c_str());
    return 1;
  }
  const auto line = [&](const char* what, double seconds, const char* note) {
    std::printf("  %-28s %7.1f ms CPU  (%.2f %% of one core)%s\n", what, seconds * 1000, seconds / kSeconds * 100,
                note);
  };
  std::printf("idle window over %.0f s (no session, a frame every 200 ms):\n", kSeconds);
  line("window thread", main1 - main0, "");
  line("window + software renderer", drawing1 - drawing0, "");
  line("whole process", *process1 - *process0, "  (with the host agent sharing the screen)");
  if (x0 && x1) line("anchor: the X server", *x1 - *x0, "");
  window.stop();
  server.child().stop();
  return 0;
}
