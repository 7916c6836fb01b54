/*
 * Runs password tasks on a fixed set of worker threads. submit appends a job number and its task
 * to a queue under the mutex, and a worker takes the oldest, runs it through the hasher and passes
 * the number and outcome to done_ on that worker's thread. An exception escaping a worker goes to
 * fault_. Destruction drops queued jobs, wakes every worker and joins them.
 */
#include "harborvale/passwords/password_pool.hpp"

#include "harborvale/base/fault.hpp"

namespace harborvale::passwords {

PasswordPool::PasswordPool(PasswordHasher hasher, Done done, Fault fault, std::size_t workers)
    : hasher_(std::move(hasher)), done_(std::move(done)), fault_(std::move(fault)) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      base::run_thread_body("hv-passwords", [this] {
        base::set_current_thread_name("hv-passwords");
        try {
          work();
        } catch (...) {
          fault_(std::current_exception());
        }
      });
    });
  }
}

PasswordPool::~PasswordPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Jobs still queued are dropped here and never reach done_.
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

void PasswordPool::work() {
  for (;;) {
    std::pair<std::uint64_t, PasswordTask> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping is checked before the queue, so workers quit even when jobs remain.
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The hash runs outside the lock, so other workers keep taking jobs meanwhile.
    done_(next.first, hasher_.run(next.second));
  }
}

}  // namespace harborvale::passwords
