// The server calls against HTTP servers on 127.0.0.1 that misbehave on purpose:
// endless bodies, a trickle of bytes, redirects elsewhere. Every call ends
// with a clear error, bounded in memory and time, and sends nothing on.

#include <harborvale/server_calls/server_calls.hpp>

#include "fake_http_server.hpp"
#include "http_agent.hpp"

#include <harborvale/test_support/child_process.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harborvale::server_calls {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedServer;
using testing_support::send_all;
using testing::HasSubstr;
using testing::StartsWith;

// Resident memory of this test process, read before and after a call so that the growth can be
// bounded.
std::size_t resident_bytes() { return test_support::resident_bytes(::getpid()); }

// Writes `head` and then zeros until `total` bytes or the client gives up.
ScriptedServer::Answer endless_body(std::string head, std::uint64_t total) {
  // The handler gets the connected socket and the request text; it ignores the request and always
  // sends the same answer.
  return [head, total](int fd, const std::string&) {
    if (!send_all(fd, head)) return;
    const std::string chunk(64 * 1024, '0');
    // Zeros go out in 64 KiB chunks, so 2 GiB is 32768 chunks. A failed send means the client
    // closed the connection, and the handler stops there.
    for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
      if (!send_all(fd, chunk)) return;
    }
  };
}

// 2147483648 bytes, far beyond every limit used below, so only a client-side limit can end these
// answers.
constexpr std::uint64_t kTwoGiB = 2ull * 1024 * 1024 * 1024;

TEST(HostileServer, EndlessBodiesStopAtTheirLimitWithoutBeingKept) {
  struct Case {
    const char* name;
    std::string head;
  };
  // One head announces the 2 GiB length, and the other gives no length and reads until close. Both
  // must end with the same limit text.
  const Case cases[] = {
      {"declared", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTwoGiB)},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server("127.0.0.1", endless_body(c.head, kTwoGiB));
    const std::size_t before = resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    // JSON calls cap a body at 1048576 bytes (1 MiB). get_json and post_node_register report it
    // under different stage prefixes.
    EXPECT_EQ(get_json<api::HealthResponse>(server.url() + "/health").error(),
              "invalid response json: answer body larger than 1048576 bytes");
    const api::NodeRegisterHttpRequest body{1, "n", false, std::nullopt};
    EXPECT_EQ(post_node_register(server.url() + "/v1/nodes/register", body).error(),
              "invalid success response: answer body larger than 1048576 bytes");
    // Reading 2 GiB would take far longer, so this checks that the read was cut off at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The growth must stay under 64 MiB while 2 GiB is offered, so the oversized body is not kept
    // in memory.
    EXPECT_LT(resident_bytes() - before, 64u * 1024 * 1024);
  }
}

TEST(HostileServer, DownloadsStreamToTheirFileUnderTheirOwnLimit) {
  // The folder name includes the process id, so concurrent runs do not share a target file.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("hv-download-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto target = folder / "setup.exe";
  constexpr std::uint64_t kLimit = 8 * 1024 * 1024;
  {
    ScriptedServer server("127.0.0.1", endless_body("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kTwoGiB));
    const std::size_t before = resident_bytes();
    const auto saved = download_to_file(server.url() + "/setup.exe", target, kLimit);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().stage, DownloadError::Stage::Body);
    EXPECT_EQ(saved.error().text, "answer body larger than 8388608 bytes");
    // A download that fails at the body stage leaves no file at the target path.
    EXPECT_FALSE(std::filesystem::exists(target));
    // With an 8 MiB limit, growth under 32 MiB shows the body goes to the file rather than piling
    // up in memory.
    EXPECT_LT(resident_bytes() - before, 32u * 1024 * 1024);
  }
  {
    // Past the limit by a byte, and just at it; a same-host redirect is followed.
    const std::string exact(kLimit, 'x');
    ScriptedServer server("127.0.0.1", [&](int fd, const std::string& request) {
      // The 302 points to a relative "/exact" on the same host with a bodiless GET, so it is
      // followed. Its 3-byte body "old" is not saved.
      if (request.starts_with("GET /old ")) {
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /exact\r\nContent-Length: 3\r\n\r\nold");
      } else if (request.starts_with("GET /exact ")) {
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", exact.size(), exact));
      } else {
        // Any other path, here "/over", gets 8388609 bytes: kLimit plus one "x".
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}x", exact.size() + 1, exact));
      }
    });
    EXPECT_EQ(download_to_file(server.url() + "/over", target, kLimit).error().text,
              "answer body larger than 8388608 bytes");
    ASSERT_TRUE(download_to_file(server.url() + "/old", target, kLimit).has_value());
    // A body of exactly 8388608 bytes is accepted in full, so the limit is inclusive.
    EXPECT_EQ(std::filesystem::file_size(target), kLimit);
  }
  std::filesystem::remove_all(folder);
}

TEST(HostileServer, ATrickleEndsAtTheCallsDeadline) {
  // The head, then two bytes a second of a body that would never end.
  ScriptedServer server("127.0.0.1", [&](int fd, const std::string&) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    while (!server.stopping() && send_all(fd, "  ")) std::this_thread::sleep_for(1s);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto answer = get_json<api::HealthResponse>(server.url() + "/health");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), StartsWith("invalid response json: Operation timed out after "));
  // The wait is bounded on both sides: it must reach the call deadline but not run far past it.
  EXPECT_GE(waited, kJsonCallDeadline - 1s);
  EXPECT_LT(waited, kJsonCallDeadline + 10s);
}

TEST(HostileServer, RedirectsElsewhereAreRefusedAndNothingIsSentOn) {
  ScriptedServer elsewhere("127.0.0.2", [](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}");
  });
  ScriptedServer server("127.0.0.1", [&](int fd, const std::string& request) {
    // Takes the request target from the request line: "GET /same HTTP/1.1" gives "/same".
    const auto path = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    send_all(fd, fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: {}{}\r\nContent-Length: 0\r\n\r\n",
                             path == "/same" ? server.url() : elsewhere.url(), path));
  });
  const api::NodeConnectHttpRequest connect{1, 2, std::string("node password")};
  // The POST carries a body, so its redirect is refused even though it points to the same server.
  EXPECT_EQ(post_node_connect(server.url() + "/v1/nodes/connect", connect).error(),
            "transport error: redirect refused: a request with a body is never sent again");
  EXPECT_EQ(get_json<api::HealthResponse>(server.url() + "/health").error(),
            "transport error: redirect refused: 127.0.0.2 is another host");
  // No redirect reached 127.0.0.2.
  EXPECT_TRUE(elsewhere.requests().empty());
  // Exactly two requests reached the server, the POST and the GET, and neither was re-sent.
  ASSERT_EQ(server.requests().size(), 2u);
  // The password did reach the first server in the original POST; the test only checks that it
  // went no further.
  EXPECT_THAT(server.requests()[0], HasSubstr("node password"));

  // To the same host a GET is followed, up to the limit.
  EXPECT_EQ(get_json<api::HealthResponse>(server.url() + "/same").error(),
            fmt::format("transport error: redirect refused: more than {} redirects", kMaxRedirects));
  // The request count is 2 earlier requests, plus the first "/same", plus kMaxRedirects followed
  // hops. The next hop is refused.
  EXPECT_EQ(server.requests().size(), 2u + 1u + static_cast<std::size_t>(kMaxRedirects));
}

TEST(RedirectRefusal, OnlyBodilessRequestsToTheSameHostWithoutLeavingTls) {
  struct Case {
    const char* from;
    const char* to;
    bool has_body;
    std::optional<std::string> refusal;
  };
  // Per these cases, host comparison ignores case ("h" and "H"), and a changed port, a query or a
  // move from http to https is allowed. Leaving https, changing host, resending a body or using a
  // non-http scheme are refused.
  const Case cases[] = {
      {"http://h:1/a", "http://h:1/b", false, std::nullopt},
      {"http://h/a", "https://H:8443/b", false, std::nullopt},
      {"https://h/a", "https://h/b?x", false, std::nullopt},
      {"http://h/a", "http://h/b", true, "redirect refused: a request with a body is never sent again"},
      {"https://h/a", "http://h/b", false, "redirect refused: it leaves https for http"},
      {"http://h/a", "http://other/b", false, "redirect refused: other is another host"},
      {"http://127.0.0.1:1/a", "http://127.0.0.2:1/a", false, "redirect refused: 127.0.0.2 is another host"},
      {"http://h/a", "ftp://h/b", false, "redirect refused: ftp://h/b is not an http or https URL"},
  };
  // nullopt means the redirect may be followed. The full calls put "transport error: " in front of
  // the text, as seen above.
  for (const auto& c : cases) EXPECT_EQ(redirect_refusal(c.from, c.to, c.has_body), c.refusal) << c.from << " " << c.to;
}

}  // namespace
}  // namespace harborvale::server_calls
