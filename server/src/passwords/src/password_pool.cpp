#include "harborvale/passwords/password_pool.hpp"

#include <exception>
#include <string>

#include "harborvale/base/fault.hpp"

namespace harborvale::passwords {

PasswordPool::PasswordPool(PasswordHasher hasher, Done done, std::size_t workers)
    : hasher_(std::move(hasher)), done_(std::move(done)) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      base::run_thread_body("hv-passwords", [this] {
        base::set_current_thread_name("hv-passwords");
        work();
      });
    });
  }
}

PasswordPool::~PasswordPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void PasswordPool::submit(std::uint64_t job, PasswordTask task) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(job, std::move(task));
  }
  ready_.notify_one();
}

PasswordOutcome PasswordPool::run(const PasswordTask& task) const {
  // A fault in one run is reported and fails that request alone: a worker
  // that ended would leave every later request waiting for good.
  try {
    return hasher_.run(task);
  } catch (const std::exception& fault) {
    base::report_fault("hv-passwords", fault.what());
  } catch (...) {
    base::report_fault("hv-passwords", "unknown exception");
  }
  const std::unexpected<std::string> failed("internal error");
  if (std::holds_alternative<HashTask>(task)) return HashOutcome(failed);
  return VerifyOutcome(failed);
}

void PasswordPool::work() {
  for (;;) {
    std::pair<std::uint64_t, PasswordTask> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    done_(next.first, run(next.second));
  }
}

}  // namespace harborvale::passwords
