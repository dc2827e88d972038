/*
 * Runs queued functions on detached threads, from two pools that differ in how they get threads:
 * one starts a fixed set up front, the other starts empty and adds a thread when a push finds none
 * idle. A push queues under the mutex and wakes one thread; each thread loops, taking the oldest
 * function and running it.
 */
#include "command/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "diag/diag.hpp"

namespace varnel_app::runtime {

namespace {

class Pool {
 public:
  Pool(std::string name, unsigned threads) : name_(std::move(name)) {
    for (unsigned i = 0; i < threads; ++i) start_thread();
  }

  void push(std::function<void()> fn, bool grow) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      // A new thread blocks on mutex_ in work() until this lock is released, so it looks at the
      // queue only after the push above.
      if (grow && idle_ == 0) start_thread_locked();
    }
    ready_.notify_one();
  }

 private:
  void start_thread() {
    std::lock_guard lock(mutex_);
    start_thread_locked();
  }
  void start_thread_locked() {
    diag::spawn_detached(name_, [this] { work(); });
  }

  void work() {
    diag::set_thread_name(name_);
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so a function may itself push work and other threads can
      // take theirs meanwhile.
      diag::guarded(fn);
    }
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  unsigned idle_ = 0;
};

Pool& workers() {
  // Leaked on purpose: worker threads are never joined, and tasks may still run at exit.
  static Pool* pool = new Pool("varnel-worker", std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

Pool& blocking() {
  static Pool* pool = new Pool("varnel-blocking", 0);
  return *pool;
}

}  // namespace

void spawn(std::function<void()> fn) { workers().push(std::move(fn), false); }
void spawn_blocking(std::function<void()> fn) { blocking().push(std::move(fn), true); }

}  // namespace varnel_app::runtime
