#include "jobs/rate.hpp"

namespace varnel_app::transfers {

void RateMeter::restart(std::uint64_t count, Clock::time_point now) {
  samples_.clear();
  samples_.emplace_back(now, count);
}

std::uint64_t RateMeter::on_count(std::uint64_t count, Clock::time_point now) {
  if (!samples_.empty() && count < samples_.back().second) samples_.clear();
  samples_.emplace_back(now, count);
  // The oldest count kept is the last one at or before the window's start.
  while (samples_.size() > 2 && samples_[1].first <= now - WINDOW) samples_.pop_front();
  const auto& [since, base] = samples_.front();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
  if (samples_.size() < 2 || span <= 0) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(count - base) * 1e6 / static_cast<double>(span));
}

}  // namespace varnel_app::transfers
