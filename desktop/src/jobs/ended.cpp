/*
 * Keeps one append-only file per run, holding one JSON object per line, and reads such a file back
 * by run name. Starting a log checks the name, makes the folder, prunes old runs and only then
 * opens the new file. Records are turned into text first and written under the log's mutex.
 * Reading needs no log object: it checks the name by the same rule and undoes the string encoding
 * applied on writing.
 */
#include "jobs/ended.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "diag/diag.hpp"
#include "lib/file_io.hpp"
#include "lib/private_files.hpp"
#include "text/wire_text.hpp"

namespace varnel_app::transfers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SUFFIX = ".ended";

fs::path run_file(const fs::path& dir, std::string_view run) { return dir / (std::string(run) + std::string(SUFFIX)); }

// Every earlier run's file but the newest `keep`; names sort by their time.
void drop_old_runs(const fs::path& dir, std::size_t keep) {
  std::error_code ec;
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    // Files whose names do not fit the run pattern are never counted or removed.
    if (p.extension() == SUFFIX && valid_run_name(p.stem().string())) runs.push_back(p);
  }
  if (runs.size() <= keep) return;
  std::sort(runs.begin(), runs.end());
  // With 10 runs and `keep` 8, indexes 0 and 1 go, the two oldest. A file that cannot be removed
  // is left without an error.
  for (std::size_t i = 0; i + keep < runs.size(); ++i) fs::remove(runs[i], ec);
}

}  // namespace

// The name becomes part of a path: with neither "/" nor "." allowed it cannot lead out of the
// folder.
bool valid_run_name(std::string_view run) {
  return !run.empty() && run.size() <= 64 &&
         std::all_of(run.begin(), run.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string EndedLog::new_run_name() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A 13-digit count gets two zeros: 1700000000000 becomes "001700000000000".
  std::string t = std::to_string(ms);
  // Fixed width, so that names sort as their times do.
  if (t.size() < 15) t.insert(0, 15 - t.size(), '0');
  return t + "-" + std::to_string(::getpid());
}

std::shared_ptr<EndedLog> EndedLog::start(const fs::path& dir, std::string run) {
  if (!valid_run_name(run)) return nullptr;
  if (auto made = varnel_core::make_private_dirs(dir); !made) {
    diag::log("warn", "no record of ended transfers: " + made.error().display());
    return nullptr;
  }
  // Done before this run's file exists, so that the new file does not use up one of the kept
  // places.
  drop_old_runs(dir, KEPT_RUNS);
  varnel_core::UniqueFd fd = varnel_core::open_private(run_file(dir, run), O_WRONLY | O_APPEND | O_TRUNC);
  if (!fd.valid()) {
    diag::log("warn", "no record of ended transfers: " + std::error_code(errno, std::generic_category()).message());
    return nullptr;
  }
  return std::shared_ptr<EndedLog>(new EndedLog(dir, std::move(run), std::move(fd)));
}

namespace {

std::string line_of(const Ended& e) {
  nlohmann::ordered_json line = {{"session", e.session}, {"id", e.id}, {"state", e.state}};
  if (!e.message.empty()) line["message"] = e.message;
  if (e.job) line["job"] = *e.job;
  // Names that are not UTF-8 keep their bytes, written as the page writes them.
  wire_text::encode_strings(line);
  // The compact dump escapes line breaks inside strings, so a record stays on one line; `replace`
  // keeps invalid UTF-8 from throwing.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

void EndedLog::record(const Ended& e) { record_all({e}); }

void EndedLog::record_all(const std::vector<Ended>& list) {
  std::string text;
  for (const Ended& e : list) text += line_of(e);
  if (text.empty()) return;
  // Taken only for the write, so lines of concurrent callers do not mix. A failed write is logged
  // and the caller is not told.
  std::lock_guard lock(mutex_);
  if (!varnel_core::write_all(fd_.get(), text.data(), text.size()))
    diag::log("warn", "could not record an ended transfer");
}

std::optional<std::vector<Ended>> read_ended(const fs::path& dir, std::string_view run) {
  if (!valid_run_name(run)) return std::nullopt;
  std::ifstream in(run_file(dir, run), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<Ended> out;
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a broken line gives a discarded value, which is not an object.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object()) continue;  // the line a kill cut short
    wire_text::decode_strings(v);
    Ended e;
    const auto s = v.find("session"), i = v.find("id"), st = v.find("state"), m = v.find("message");
    if (s == v.end() || !s->is_number_unsigned() || i == v.end() || !i->is_number_unsigned() || st == v.end() ||
        !st->is_string())
      continue;
    e.session = s->get<std::uint32_t>();
    e.id = i->get<std::uint64_t>();
    e.state = st->get<std::string>();
    if (m != v.end() && m->is_string()) e.message = m->get<std::string>();
    if (const auto j = v.find("job"); j != v.end() && j->is_object()) e.job = nlohmann::ordered_json(*j);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varnel_app::transfers
