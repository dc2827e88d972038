/*
 * Blocks a caller until nobody else holds the same server and path, with one set of keys under one
 * mutex. The Claim it returns brings its key back to release() when destroyed, and that wakes the
 * waiters. Writes adds a job's own server, stop and account to these calls.
 */
#include "ops/write_claims.hpp"

#include <chrono>

namespace varnel_core::ops {

namespace {
// How often a waiting job looks whether it was stopped, as a paused transfer does.
constexpr std::chrono::milliseconds STOP_POLL{120};
}  // namespace

WriteClaims::Claim::~Claim() {
  // A moved-from claim has a null owner, so each key is released once.
  if (owner_) owner_->release(key_);
}

Result<WriteClaims::Claim> WriteClaims::claim(const std::string& server, const std::string& remote,
                                              const std::function<bool()>& stop) {
  // The newline keeps "a" + "bc" apart from "ab" + "c".
  std::string key = server + '\n' + remote;
  std::unique_lock lk(mutex_);
  while (held_.count(key) > 0) {
    if (stop && stop()) return Error::cancelled();
    released_.wait_for(lk, STOP_POLL);
  }
  held_.insert(key);
  return Claim(this, std::move(key));
}

void WriteClaims::release(const std::string& key) {
  {
    std::lock_guard lk(mutex_);
    held_.erase(key);
  }
  // Waiters may want different files; waking just one could wake the wrong one.
  released_.notify_all();
}

bool WriteClaims::one_writer_at_a_time(const std::string& account) {
  std::lock_guard lk(mutex_);
  return one_writer_.count(account) > 0;
}

void WriteClaims::note_one_writer_at_a_time(const std::string& account) {
  std::lock_guard lk(mutex_);
  one_writer_.insert(account);
}

Result<std::optional<WriteClaims::Claim>> Writes::claim(const std::string& remote) const {
  if (!claims) return std::optional<WriteClaims::Claim>();
  auto c = claims->claim(server, remote, stop);
  if (!c) return std::move(c).error();
  return std::optional<WriteClaims::Claim>(std::move(*c));
}

bool Writes::one_writer_at_a_time() const { return claims && claims->one_writer_at_a_time(user + '@' + server); }

void Writes::note_one_writer_at_a_time() const {
  if (claims) claims->note_one_writer_at_a_time(user + '@' + server);
}

}  // namespace varnel_core::ops
