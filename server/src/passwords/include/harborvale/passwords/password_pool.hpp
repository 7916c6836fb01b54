#pragma once

// A few threads that run password tasks (Argon2) for the HTTP thread. They
// get only a task's password and PHC text and hand back its outcome with the
// job's number; everything the HTTP thread owns stays there.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "harborvale/passwords/password_work.hpp"

namespace harborvale::passwords {

class PasswordPool {
 public:
  // Called on a worker thread with each outcome.
  using Done = std::function<void(std::uint64_t job, PasswordOutcome outcome)>;
  // Called on a worker thread with a fault (an exception from the hasher or
  // from `done`); that worker then ends, and the job it had is never done, so
  // the owner must end its serving.
  using Fault = std::function<void(std::exception_ptr fault)>;

  PasswordPool(PasswordHasher hasher, Done done, Fault fault, std::size_t workers);
  // Lets running tasks finish and drops those not started.
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // The caller bounds how many are queued.
  void submit(std::uint64_t job, PasswordTask task);

 private:
  void work();

  const PasswordHasher hasher_;
  const Done done_;
  const Fault fault_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::uint64_t, PasswordTask>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace harborvale::passwords
