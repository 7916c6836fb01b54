#pragma once

// One piece of network work run beside the window's frame loop. The window
// starts it, looks for its result once a frame and applies that result to its
// state itself, so the state is only ever touched on the window's thread.
//
// The work runs on a detached thread of its own and must hold only its own
// copies (URLs, bodies, parts of the system): a window closed meanwhile
// simply forgets the job, and the thread ends by itself whenever its call
// returns, dropping what it holds.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "harborvale/base/fault.hpp"

namespace harborvale::window_state {

template <typename Result>
class BackgroundJob {
 public:
  // Whether work has been started and its result not yet taken.
  bool busy() const { return shared_ != nullptr; }

  // Starts `work` on a thread of its own. Starting while busy is a programming
  // fault: each kind of work runs one piece at a time.
  void start(std::string_view name, std::function<Result()> work) {
    if (busy()) base::internal_fault("background work started twice");
    auto shared = std::make_shared<Shared>();
    std::thread([shared, name = std::string(name), work = std::move(work)] {
      base::set_current_thread_name(name);
      base::run_thread_body(name, [&] {
        auto result = work();
        const std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(result));
      });
      const std::lock_guard lock(shared->mutex);
      shared->finished = true;
    }).detach();
    shared_ = std::move(shared);
  }

  // The result, once the work has finished; the job is then idle again. A
  // work that ended by an internal fault (already reported) leaves the job
  // idle without a result.
  std::optional<Result> take() {
    if (!shared_) return std::nullopt;
    std::optional<Result> result;
    {
      const std::lock_guard lock(shared_->mutex);
      if (!shared_->finished) return std::nullopt;
      result = std::move(shared_->result);
    }
    shared_.reset();
    return result;
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool finished = false;
    std::optional<Result> result;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace harborvale::window_state
