// The sync previews of one session, kept so that a run carries out the plan the user saw.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "ops/sync.hpp"

namespace varnel_app::sync {

// What a plan was made for: a run of it must be asked for the same.
struct PlanKey {
  std::string local;
  std::string remote;
  bool download = false;
  bool mirror = false;
  std::string exclude;

  bool operator==(const PlanKey&) const = default;
};

class PlanShelf {
 public:
  // A few previews per session: one per open dialog.
  static constexpr std::size_t KEPT = 4;

  // Keeps the plan and answers its id.
  std::uint32_t keep(PlanKey key, varnel_core::ops::SyncPlan plan);
  // Takes the plan out; none when it is not kept (any more).
  std::optional<std::pair<PlanKey, varnel_core::ops::SyncPlan>> take(std::uint32_t id);

 private:
  struct Kept {
    std::uint32_t id;
    PlanKey key;
    varnel_core::ops::SyncPlan plan;
  };
  std::mutex mutex_;
  std::uint32_t next_id_ = 0;
  std::deque<Kept> kept_;
};

}  // namespace varnel_app::sync
