/*
 * Keeps the open sessions by id; the lock covers the map, and a caller's reference keeps its
 * session alive after remove.
 */
#include "command/sessions.hpp"

namespace varnel_app {

SessionState::~SessionState() {
  // Without these resets the members would be destroyed in reverse declaration order, the
  // credentials before the connection.
  transport.reset();
  transfer_manager.reset();
  creds.reset();
}

SessionRef Sessions::get(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void Sessions::insert(SessionRef session) {
  SessionRef replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = map_[session->id];
    replaced = std::exchange(slot, std::move(session));
  }
}

void Sessions::remove(std::uint32_t id) {
  // Outlives the lock below: if this is the last reference, ~SessionState runs with the table
  // unlocked.
  SessionRef removed;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    removed = std::move(it->second);
    map_.erase(it);
  }
}

std::vector<SessionRef> Sessions::all() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionRef> out;
  out.reserve(map_.size());
  for (const auto& [id, s] : map_) out.push_back(s);
  return out;
}

}  // namespace varnel_app
