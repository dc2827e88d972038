// A job's speed, measured once where its bytes move, so that every window shows the same figure.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace varnel_app::transfers {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // The speed is the bytes of this much time: long enough that one late report does not swing
  // it, short enough that a changed limit shows within a few seconds.
  static constexpr Clock::duration WINDOW = std::chrono::seconds(3);

  // A count from which the next reports are measured (the job's start, the end of a pause).
  void restart(std::uint64_t count, Clock::time_point now);
  // Forgets every count: the next report only sets where measuring starts.
  void clear() { samples_.clear(); }
  // Takes the job's count at `now` and answers the bytes per second over the window; 0 until a
  // second count arrives. A count that goes back (the transfer started again) measures afresh.
  std::uint64_t on_count(std::uint64_t count, Clock::time_point now);

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace varnel_app::transfers
