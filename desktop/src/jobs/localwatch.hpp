// The watch on the local folder that the local pane shows: one non-recursive watch for the whole
// application, reported as "local-changed" at most once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "command/answer.hpp"
#include "platform/fswatch.hpp"
#include "platform/shell.hpp"

namespace varnel_app::localwatch {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds MIN_INTERVAL{1000};
inline constexpr std::chrono::milliseconds SETTLE{150};

// Where the local-watch thread gets its change signals and its time from.
class Source {
 public:
  virtual ~Source() = default;
  virtual Clock::time_point now() = 0;
  // Blocks until a change signal arrives (true) or the sending end is gone (false).
  virtual bool wait() = 0;
  // Takes and discards every signal until `deadline`; false as soon as the sending end is gone.
  virtual bool drain_until(Clock::time_point deadline) = 0;
};

// The change signals of one watch: any number of signals, one sender, one receiver.
class Signals final : public Source {
 public:
  void send();
  void close();  // the sending end is gone
  Clock::time_point now() override { return Clock::now(); }
  bool wait() override;
  bool drain_until(Clock::time_point deadline) override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// The local-watch thread's body: one event 150 ms after a first signal, never two within a second.
void pace(Source& source, const std::function<void()>& emit);

// Watches `path` (not its subfolders) and starts the thread that calls `emit`; on failure starts
// nothing.
Outcome<platform::fswatch::WatchPtr> spawn_watch(const std::string& path, std::function<void()> emit);

// Makes `path` the watched folder; answers null or the watcher's text.
Answer watch_local(platform::Shell& shell, const std::string& path);

}  // namespace varnel_app::localwatch
