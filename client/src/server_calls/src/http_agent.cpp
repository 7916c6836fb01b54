#include "http_agent.hpp"

#include <harborvale/base/fault.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace harborvale::server_calls {
namespace {

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, CurlSlistFree>;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlFree>;

// A connection that goes silent (a peer gone without a reset, a dropped NAT
// entry) fails after a minute even within a long deadline.
constexpr long kStallSeconds = 60;

// Tells whether the head of the answer in progress has been read in full, so
// that a later failure belongs to its body. Each status line (an interim 1xx
// answer) starts a new head.
struct HeadProgress {
  bool complete = false;
};

std::string too_large_text(std::uint64_t limit) { return fmt::format("answer body larger than {} bytes", limit); }

// Where the body of one answer goes: memory, or the request's file for a
// success answer, never more than the request allows.
struct BodyTarget {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  std::string* memory = nullptr;
  std::optional<std::ofstream> file;
  bool created = false;
  std::uint64_t received = 0;
  std::optional<BodyFailure> failure;

  bool success_status() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }

  bool open_file() {
    file.emplace(*request->save_to, std::ios::binary | std::ios::trunc);
    created = static_cast<bool>(*file);
    if (created) return true;
    failure = BodyFailure{BodyFailure::Kind::Unwritable, std::strerror(errno)};
    file.reset();
    return false;
  }

  bool take(std::string_view data) {
    if (received + data.size() > request->max_body_bytes) {
      failure = BodyFailure{BodyFailure::Kind::TooLarge, too_large_text(request->max_body_bytes)};
      return false;
    }
    received += data.size();
    if (!request->save_to) {
      memory->append(data);
      return true;
    }
    // Only the body of the answer asked for is kept; a redirect's or an
    // error's is read and dropped.
    if (!success_status()) return true;
    if (!file && !open_file()) return false;
    if (!file->write(data.data(), static_cast<std::streamsize>(data.size()))) {
      failure = BodyFailure{BodyFailure::Kind::Unwritable, std::strerror(errno)};
      return false;
    }
    return true;
  }

  // Completes the file of a success answer; false when that fails.
  bool finish_file() {
    if (!request->save_to) return true;
    if (!file && success_status() && !open_file()) return false;
    if (!file) return true;
    file->close();
    const bool written = !file->fail();
    file.reset();
    if (!written) failure = BodyFailure{BodyFailure::Kind::Unwritable, std::strerror(errno)};
    return written;
  }

  // A body that failed halfway leaves no file behind.
  void discard_file() {
    if (!created) return;
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(*request->save_to, ignored);
  }
};

// One request and its answer, without following a redirect.
struct Hop {
  HttpAnswer answer;
  std::optional<std::string> redirect_to;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  const ParsedUrl parsed(curl_url());
  if (!parsed) base::internal_fault("out of memory for a URL");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* value = nullptr;
  if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string text(value);
  curl_free(value);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class Agent {
 public:
  Agent() {
    handle_ = curl_easy_init();
    if (handle_ == nullptr) base::internal_fault("cannot create the HTTP client");
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::expected<HttpAnswer, std::string> perform(const HttpRequest& request) {
    const auto deadline = std::chrono::steady_clock::now() + request.deadline;
    std::string url(request.url);
    for (int redirects = 0;; ++redirects) {
      auto hop = perform_once(url, request, deadline);
      if (!hop) return std::unexpected(std::move(hop.error()));
      if (!hop->redirect_to) return std::move(hop->answer);
      if (auto refused = redirect_refusal(url, *hop->redirect_to, request.json_body.has_value())) {
        return std::unexpected(std::move(*refused));
      }
      if (redirects == kMaxRedirects) {
        return std::unexpected(fmt::format("redirect refused: more than {} redirects", kMaxRedirects));
      }
      url = std::move(*hop->redirect_to);
    }
  }

 private:
  std::expected<Hop, std::string> perform_once(const std::string& url, const HttpRequest& request,
                                               std::chrono::steady_clock::time_point deadline) {
    // Reset drops the previous call's options but keeps live connections.
    curl_easy_reset(handle_);

    Hop hop;
    HttpAnswer& answer = hop.answer;
    char detail[CURL_ERROR_SIZE] = {};
    curl_slist* list = nullptr;
    auto add_header = [&list](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) {
        curl_slist_free_all(list);
        base::internal_fault("out of memory for HTTP headers");
      }
      list = grown;
    };
    if (request.json_body) add_header("Content-Type: application/json");
    if (request.bearer_token) add_header(fmt::format("Authorization: Bearer {}", *request.bearer_token));
    const Headers headers(list);

    // Read strictly: left to itself the library guesses http for a URL
    // without a scheme.
    if (const auto refused = check_url(url)) return std::unexpected(*refused);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    BodyTarget body{handle_, &request, &answer.body, std::nullopt, false, 0, std::nullopt};
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are judged here, one at a time (redirect_refusal).
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &take_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
    HeadProgress head;
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &track_head);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    // A declared length past the limit is refused before any of the body is read.
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    if (headers) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
    if (request.json_body) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request.json_body->data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    }

    const CURLcode code = curl_easy_perform(handle_);
    // The options point at locals; forget them before they go.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status);
    if (code == CURLE_FILESIZE_EXCEEDED && !body.failure) {
      body.failure = BodyFailure{BodyFailure::Kind::TooLarge, too_large_text(request.max_body_bytes)};
    }
    if (code == CURLE_OK) body.finish_file();
    if (body.failure) {
      body.discard_file();
      answer.body_failure = std::move(body.failure);
      return hop;
    }
    if (code != CURLE_OK) {
      body.discard_file();
      // The detail names the host and the cause; the code's text is generic.
      std::string text(detail[0] != '\0' ? detail : curl_easy_strerror(code));
      // A final answer's head arrived: what failed was reading its body.
      if (head.complete && answer.status >= 200) {
        const auto kind = code == CURLE_OPERATION_TIMEDOUT ? BodyFailure::Kind::TimedOut : BodyFailure::Kind::Cut;
        answer.body_failure = BodyFailure{kind, std::move(text)};
        return hop;
      }
      return std::unexpected(std::move(text));
    }
    char* location = nullptr;
    if (is_redirect(answer.status) && curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      hop.redirect_to = location;
    }
    return hop;
  }

  static std::optional<std::string> check_url(const std::string& url) {
    const ParsedUrl parsed(curl_url());
    if (!parsed) base::internal_fault("out of memory for a URL");
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (code == CURLUE_OK) return std::nullopt;
    return std::string(curl_url_strerror(code));
  }

  static std::size_t track_head(char* data, std::size_t size, std::size_t count, void* target) {
    const std::string_view line(data, size * count);
    auto& head = *static_cast<HeadProgress*>(target);
    if (line.starts_with("HTTP/")) head.complete = false;
    if (line == "\r\n" || line == "\n") head.complete = true;
    return size * count;
  }

  static std::size_t take_body(char* data, std::size_t size, std::size_t count, void* target) {
    // Any other count than the one given makes the library end the transfer.
    return static_cast<BodyTarget*>(target)->take({data, size * count}) ? size * count : 0;
  }

  CURL* handle_ = nullptr;
};

// One agent per call under way, so a call that hangs on a silent server holds
// only its own and the window's other calls go on beside it; an idle agent
// keeps its connections for the next call. An agent serves one call at a
// time, so it needs no lock of its own.
class AgentPool {
 public:
  // Once, before any agent: the library's global setup is not safe to run
  // from several threads at once.
  AgentPool() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::internal_fault("cannot initialise libcurl");
  }

  Agent* take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Agent* agent = idle_.back();
        idle_.pop_back();
        return agent;
      }
    }
    return new Agent();
  }
  void give_back(Agent* agent) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(agent);
  }

 private:
  std::mutex mutex_;
  std::vector<Agent*> idle_;
};

}  // namespace

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool has_body) {
  // The body may hold a password; it goes where the caller sent it, nowhere else.
  if (has_body) return std::string("redirect refused: a request with a body is never sent again");
  const auto from_scheme = url_part(std::string(from), CURLUPART_SCHEME);
  const auto to_scheme = url_part(std::string(to), CURLUPART_SCHEME);
  const auto from_host = url_part(std::string(from), CURLUPART_HOST);
  const auto to_host = url_part(std::string(to), CURLUPART_HOST);
  if (!to_scheme || !to_host || (to_scheme != "http" && to_scheme != "https")) {
    return fmt::format("redirect refused: {} is not an http or https URL", to);
  }
  if (from_scheme == "https" && to_scheme == "http") return std::string("redirect refused: it leaves https for http");
  if (from_host != to_host) return fmt::format("redirect refused: {} is another host", *to_host);
  return std::nullopt;
}

std::expected<HttpAnswer, std::string> perform(const HttpRequest& request) {
  // Never destroyed: other threads may still be calling while the process exits.
  static AgentPool* const pool = new AgentPool();
  Agent* agent = pool->take();
  auto answer = agent->perform(request);
  pool->give_back(agent);
  return answer;
}

}  // namespace harborvale::server_calls
