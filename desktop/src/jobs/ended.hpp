// The record of transfers: one file per run of the app, a line for every job queued and for every
// job that finished, failed or was cancelled, each written before the page hears of it. The page
// stores its queue in batches; after the app was ended between two writes it asks here which of
// the rows it stored as running had in fact ended, and which queued jobs it had not stored yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/handles.hpp"

namespace varnel_app::transfers {

struct Ended {
  std::uint32_t session = 0;
  std::uint64_t id = 0;
  std::string state;    // "queued", "done", "failed" or "cancelled"
  std::string message;  // a failure's, else empty
  // A queued job's fields, as the page's rows hold them.
  std::optional<nlohmann::ordered_json> job = std::nullopt;
};

// The runs kept besides the current one.
inline constexpr std::size_t KEPT_RUNS = 8;

class EndedLog {
 public:
  // Starts this run's file in `dir` (made owner-only), dropping all but the newest KEPT_RUNS earlier
  // ones; none when the file cannot be made, and then nothing is recorded.
  static std::shared_ptr<EndedLog> start(const std::filesystem::path& dir, std::string run);
  // A name for this run: milliseconds since the epoch and the process id, ordered by time.
  static std::string new_run_name();

  const std::string& run() const { return run_; }
  const std::filesystem::path& dir() const { return dir_; }
  // One line in one write, so that a kill leaves whole lines and at most one torn last line.
  void record(const Ended& e);
  // Many lines in one write: a batch of queued jobs costs one system call, not one per job.
  void record_all(const std::vector<Ended>& list);

 private:
  EndedLog(std::filesystem::path dir, std::string run, varnel_core::UniqueFd fd)
      : dir_(std::move(dir)), run_(std::move(run)), fd_(std::move(fd)) {}
  std::filesystem::path dir_;
  std::string run_;
  std::mutex mutex_;
  varnel_core::UniqueFd fd_;
};

// Whether `run` can name a run's file: digits and "-" only.
bool valid_run_name(std::string_view run);
// The ended transfers `run` recorded in `dir`, in order; a torn line is left out. None for a run
// with no file or an invalid name.
std::optional<std::vector<Ended>> read_ended(const std::filesystem::path& dir, std::string_view run);

}  // namespace varnel_app::transfers
