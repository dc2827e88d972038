// The table of open sessions, shared by every command and background job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command/answer.hpp"
#include "jobs/plan_shelf.hpp"
#include "ops/write_claims.hpp"
#include "transport/transport.hpp"
#include "types.hpp"

namespace varnel_app {

namespace transfers {
class TransferManager;  // the session's transfer queue, built with the transfer queue
class EndedLog;         // the record of ended transfers
}  // namespace transfers

inline constexpr std::string_view NOT_CONNECTED = "not connected";

// One open session, held by shared ownership; never copied.
struct SessionState {
  std::mutex transport_mutex;
  varnel_core::TransportPtr transport;  // empty only while connect_session fills it in
  std::shared_ptr<transfers::TransferManager> transfer_manager;
  std::mutex creds_mutex;
  std::optional<varnel_core::Credentials> creds;
  std::uint32_t id = 0;
  sync::PlanShelf sync_plans;

  explicit SessionState(std::uint32_t session_id) : id(session_id) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  // Released in declaration order: the connection first, then the queue, then the credentials.
  ~SessionState();
};

using SessionRef = std::shared_ptr<SessionState>;

class Sessions {
 public:
  // A new reference to the session, or none. Holds the table lock for the lookup only.
  SessionRef get(std::uint32_t id) const;
  // The next session id: 1, 2, ... never handed out twice.
  std::uint32_t take_id() { return ++next_id_; }
  // Puts the session under its id, replacing (and releasing) an entry already there.
  void insert(SessionRef session);
  // Takes the session out; its reference is released after the table lock.
  void remove(std::uint32_t id);
  // References to every session, copied under the lock.
  std::vector<SessionRef> all() const;
  // Runs fn(SessionState&) for every session while the table lock is held: only for storing plain values.
  template <class F>
  void for_each_locked(F&& fn) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, s] : map_) fn(*s);
  }

  // 0 until set_max_parallel sets a limit.
  std::atomic<std::uint32_t> max_parallel{0};
  // The remote files being written, by every session's jobs: two sessions may reach one server.
  const std::shared_ptr<varnel_core::ops::WriteClaims> writes = std::make_shared<varnel_core::ops::WriteClaims>();

  // The record of ended transfers every new session's queue writes to; set once at start.
  std::shared_ptr<transfers::EndedLog> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void set_ended(std::shared_ptr<transfers::EndedLog> log) {
    std::lock_guard lock(mutex_);
    ended_ = std::move(log);
  }

 private:
  std::shared_ptr<transfers::EndedLog> ended_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, SessionRef> map_;
  std::atomic<std::uint32_t> next_id_{0};
};

// The lookup rule of every command that works on a server: find the session, lock its transport and
// run `op(Transport&)` -> Answer under the lock; "not connected" when the session or its connection is
// missing. The lock is released before the session reference.
template <class F>
Answer session_transport(const Sessions& sessions, std::uint32_t id, F&& op) {
  SessionRef session = sessions.get(id);
  if (!session) return Answer::fail(std::string(NOT_CONNECTED));
  std::unique_lock lock(session->transport_mutex);
  if (!session->transport) return Answer::fail(std::string(NOT_CONNECTED));
  Answer answer = op(*session->transport);
  lock.unlock();
  session.reset();
  return answer;
}

}  // namespace varnel_app
