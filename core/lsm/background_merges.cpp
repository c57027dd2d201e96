#include "core/lsm/background_merges.h"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace quivel_core {

BackgroundMerges::BackgroundMerges(std::function<Result<bool>(const std::atomic<bool>& stop)> merge_once)
    : merge_once_(std::move(merge_once)) {}

BackgroundMerges::~BackgroundMerges() { stop(); }

void BackgroundMerges::wake() {
  std::lock_guard lock(mu_);
  if (stopping_.load()) return;
  pending_ = true;
  if (!started_) {
    owner_ = ::getpid();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No room for a thread now: the tables stay as they are until a
      // later wake, or a close, merges them.
      return;
    }
    started_ = true;
    return;
  }
  cv_.notify_one();
}

void BackgroundMerges::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_.store(true);
    cv_.notify_one();
  }
  if (!thread_.joinable()) return;
  // A child of fork() has none of its parent's threads to wait for.
  if (owner_ != ::getpid()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

std::exception_ptr BackgroundMerges::take_fault() {
  std::lock_guard lock(mu_);
  return std::exchange(fault_, nullptr);
}

void BackgroundMerges::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ || stopping_.load(); });
      if (stopping_.load()) return;
      pending_ = false;
    }
    try {
      while (!stopping_.load()) {
        auto more = merge_once_(stopping_);
        if (!more || !*more) break;
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      fault_ = std::current_exception();
    }
  }
}

}  // namespace quivel_core
