// The remote files that the jobs of this process are writing. Two jobs writing one file at once
// would share its temporary name and splice or delete each other's data, so the second waits
// until the first lets go. The application owns one registry and hands it to every job that
// writes to a server; it also keeps, for the life of the process, which accounts were seen to let
// only one connection at a time write a file.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "types.hpp"

namespace varnel_core::ops {

class WriteClaims {
 public:
  // Held while a job writes one file; lets go when dropped. The registry outlives its claims.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class WriteClaims;
    Claim(WriteClaims* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    WriteClaims* owner_;
    std::string key_;
  };

  // `remote` on `server` (connect::server_key) for this caller alone. Waits while another job
  // writes it, looking at `stop` now and then: Cancelled once it answers true.
  Result<Claim> claim(const std::string& server, const std::string& remote, const std::function<bool()>& stop);

  // Whether uploads of `account` were seen to take turns in one file, and noting that they were.
  bool one_writer_at_a_time(const std::string& account);
  void note_one_writer_at_a_time(const std::string& account);

 private:
  void release(const std::string& key);

  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::set<std::string> one_writer_;
};

// Where a job claims the files it writes: the registry, the server, and when a wait gives up (the
// job was cancelled or stopped). Without a registry nothing is claimed or remembered.
struct Writes {
  std::shared_ptr<WriteClaims> claims;
  std::string server;
  std::function<bool()> stop;
  std::string user;  // who the job logs in as on `server`

  // The claim of one target, none without a registry.
  Result<std::optional<WriteClaims::Claim>> claim(const std::string& remote) const;
  // WriteClaims::one_writer_at_a_time for this job's account.
  bool one_writer_at_a_time() const;
  void note_one_writer_at_a_time() const;
};

}  // namespace varnel_core::ops
