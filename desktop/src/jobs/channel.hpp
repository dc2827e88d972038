// An unbounded first-in first-out channel between threads, closed by its sending side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace varnel_app {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // False once closed: the item is dropped.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Every item at once: a receiver sees none of them or the first with the rest behind it.
  bool send_all(std::vector<T>& items) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (T& item : items) queue_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The next item; none when closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return take();
  }

  // The next item if one is waiting or arrives before `deadline`; none on time-out or close.
  std::optional<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
    return take();
  }

  // The next item if one is waiting and `wanted` accepts it; never waits.
  template <class Pred>
  std::optional<T> try_receive_if(const Pred& wanted) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || !wanted(queue_.front())) return std::nullopt;
    return take();
  }

  // Whether the next item is waiting and `wanted` accepts it.
  template <class Pred>
  bool waiting_if(const Pred& wanted) {
    std::lock_guard lock(mutex_);
    return !queue_.empty() && wanted(queue_.front());
  }

  // Closed, and nothing is left to take.
  bool finished() {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

 private:
  std::optional<T> take() {
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// The sending side of a channel (or of anything with close()): dropping it closes the channel, so
// the receiver's loop ends once the last sender is gone.
template <class C>
struct Sender {
  explicit Sender(std::shared_ptr<C> c) : channel(std::move(c)) {}
  ~Sender() {
    if (channel) channel->close();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<C> channel;
};

}  // namespace varnel_app
