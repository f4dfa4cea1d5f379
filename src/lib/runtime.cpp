#include "lib/runtime.h"

#include <algorithm>

namespace manager {

Runtime::~Runtime() {
  stop();
  // A task that is still running may start another (a blocking step, a report), so join until no
  // thread is left.
  for (;;) {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

void Runtime::reap_finished() {
  // Called with mutex_ held: joins threads whose task has ended so the list stays short.
  for (const auto id : finished_) {
    const auto it =
        std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_finished();
  ++running_;
  threads_.emplace_back([this, task = std::move(task)] {
    task();
    std::lock_guard done(mutex_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    changed_.notify_all();
  });
}

bool Runtime::sleep_for(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

void Runtime::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

bool Runtime::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Runtime::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace manager
