#include "http_agent.hpp"

#include <harborvale/base/fault.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::api_client {
namespace {

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, CurlSlistFree>;

// A connection that goes silent (a peer gone without a reset, a dropped NAT
// entry) would otherwise block the daemon's loop forever.
constexpr long kStallSeconds = 60;

// Tells whether the head of the answer in progress has been read in full, so
// that a later failure belongs to its body. Each status line (an interim 1xx
// answer, a redirect being followed) starts a new head.
struct HeadProgress {
  bool complete = false;
};

class Agent {
 public:
  Agent() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::internal_fault("cannot initialise libcurl");
    handle_ = curl_easy_init();
    if (handle_ == nullptr) base::internal_fault("cannot create the HTTP client");
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::expected<HttpAnswer, std::string> perform(const HttpRequest& request) {
    const std::lock_guard lock(mutex_);
    // Reset drops the previous call's options but keeps live connections.
    curl_easy_reset(handle_);

    HttpAnswer answer;
    char detail[CURL_ERROR_SIZE] = {};
    const std::string url(request.url);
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
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer.body);
    HeadProgress head;
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &track_head);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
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
    if (code != CURLE_OK) {
      // The detail names the host and the cause; the code's text is generic.
      std::string text(detail[0] != '\0' ? detail : curl_easy_strerror(code));
      // A final answer's head arrived: what failed was reading its body.
      if (head.complete && answer.status >= 200 && (answer.status < 300 || answer.status >= 400)) {
        answer.body_failure = BodyFailure{code == CURLE_OPERATION_TIMEDOUT, std::move(text)};
        return answer;
      }
      return std::unexpected(std::move(text));
    }
    return answer;
  }

 private:
  static std::optional<std::string> check_url(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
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

  static std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }

  std::mutex mutex_;
  CURL* handle_ = nullptr;
};

// One agent per call under way, so a call that hangs on a silent server holds
// only its own and the window's other calls go on beside it; an idle agent
// keeps its connections for the next call.
class AgentPool {
 public:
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

std::expected<HttpAnswer, std::string> perform(const HttpRequest& request) {
  // Never destroyed: other threads may still be calling while the process exits.
  static AgentPool* const pool = new AgentPool();
  Agent* agent = pool->take();
  auto answer = agent->perform(request);
  pool->give_back(agent);
  return answer;
}

}  // namespace harborvale::api_client
