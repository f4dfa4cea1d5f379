// Where everything that does not answer at once runs: task commands, long-lived loops and
// blocking work (files, unpacking, dialogs). Each task gets a thread of its own, so a task that
// waits (for a lock, a download, the main thread) never starves another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

#include "json/result.h"

namespace manager {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops sleepers and waits for every thread.
  ~Runtime();

  // Runs `task` on a thread of its own; nobody waits for it.
  void spawn(std::function<void()> task);

  // Runs `fn` on a thread of its own; the caller may wait for its answer.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto answer = job->get_future();
    spawn([job] { (*job)(); });
    return answer;
  }

  // Runs `fn` on the blocking pool and waits for it. A task that fails to complete (it threw)
  // answers the runtime's text for that failure.
  template <class F>
  auto run_blocking(F fn) -> Result<std::invoke_result_t<F>> {
    auto answer = spawn_blocking(std::move(fn));
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        answer.get();
        return {};
      } else {
        return answer.get();
      }
    } catch (const std::exception& e) {
      return fail(std::string("task failed: ") + e.what());
    }
  }

  // Sleeps for `delay` or until the runtime stops; false when it stopped.
  bool sleep_for(std::chrono::milliseconds delay);

  // Wakes every sleeper; later sleeps answer false at once.
  void stop();
  bool stopping() const;

  // Waits until no spawned task runs.
  void wait_idle();

 private:
  void reap_finished();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t running_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace manager
