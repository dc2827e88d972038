/*
 * Writes the log file line by line and routes failures from any thread through one replaceable
 * hook. guarded turns an escaping exception into a Failure and passes it to report, which runs the
 * current hook; spawn wraps each thread's work in guarded. init publishes the log path first,
 * because log drops lines until then, and afterwards chains its own hook in front of the previous
 * one. Log writes and hook swaps have separate locks, so a hook can log.
 */
#include "diag/diag.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "config/product.hpp"
#include "lib/private_files.hpp"
#include "lib/text.hpp"

namespace varnel_app::diag {

namespace {

// Set once by init and never changed; read without a lock afterwards.
std::atomic<const std::filesystem::path*> LOG_PATH{nullptr};
// Serialises every write to the log file; guards no data.
std::mutex WRITE;

std::mutex hook_mutex;
// A function-local static is built on first use, so a failure during static initialisation
// elsewhere still finds a hook.
FailureHook& current_hook() {
  static FailureHook hook = [](const Failure& f) {
    std::fprintf(stderr, "thread '%s' failed at %s:%u:\n%s\n", f.thread.c_str(), f.file.c_str(), f.line,
                 f.message.c_str());
  };
  return hook;
}

thread_local std::string t_name;

// On Linux the first thread's id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::string escape_line_feeds(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n')
      out += " \u23CE ";
    else
      out += c;
  }
  return out;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it doesn't
  // shift the months before it.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 of the epoch reaches this line with y 1969 and doy 306,
  // giving mp 10, d 1 and m 1; the last step then moves the year to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

Failure failure_at(std::string message, const std::source_location& where) {
  return Failure{std::move(message), where.file_name(), where.line(), thread_name()};
}

}  // namespace

// 90061 seconds is one day and 3661 seconds, so it gives 1970-01-02 01:01:01Z.
std::string timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t rest = unix_seconds % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

std::string format_line(std::string_view level, std::string_view message, std::int64_t unix_seconds) {
  std::string line = timestamp(unix_seconds);
  line += ' ';
  line += level;
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line += ' ';
  // The log stays text: a name that is not UTF-8 is written repaired.
  line += escape_line_feeds(varnel_core::lossy_utf8(message));
  line += '\n';
  return line;
}

std::string start_line() {
  return "started " + std::string(config::VERSION) + " on " + std::string(config::OS_NAME) + " (" +
         std::string(config::ARCH) + ")";
}

std::optional<std::filesystem::path> log_path() {
  const auto* p = LOG_PATH.load();
  if (!p) return std::nullopt;
  return *p;
}

void log(std::string_view level, std::string_view message) {
  const auto* path = LOG_PATH.load();
  if (!path) return;
  try {
    // Held from the size check to the write. Otherwise two threads could both see a full file, and
    // the second would rename the fresh one over the older log.
    std::lock_guard lock(WRITE);
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > ROTATE_AT) {
      auto older = *path;
      // varnel.log becomes varnel.log.1. The rename replaces an earlier varnel.log.1, so one older
      // log is kept.
      older.replace_extension("log.1");
      ::rename(path->c_str(), older.c_str());
    }
    const varnel_core::UniqueFd fd = varnel_core::open_private(*path, O_WRONLY | O_APPEND);
    if (!fd.valid()) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string line = format_line(level, message, now);
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    (void)n;
  } catch (...) {
    // The log never fails its caller.
  }
}

void init(const std::optional<std::filesystem::path>& log_dir, std::function<void(const std::string&)> announce) {
  if (const auto& dir = log_dir) {
    (void)varnel_core::make_private_dirs(*dir);
    auto* path = new std::filesystem::path(*dir / "varnel.log");
    const std::filesystem::path* expected = nullptr;
    // The first path set wins. It is not freed later, since log and log_path use the raw pointer
    // without a lock.
    if (!LOG_PATH.compare_exchange_strong(expected, path)) delete path;
  }
  log("info", start_line());

  // The new hook needs the old one, which is known only after the swap, so both share this holder.
  auto previous = std::make_shared<FailureHook>();
  *previous = replace_failure_hook([announce = std::move(announce), previous](const Failure& f) {
    const std::string text = failure_text(f);
    log("panic", text);
    // An exception from announce is swallowed so that the previous hook still runs.
    try {
      if (announce) announce(text);
    } catch (...) {
    }
    if (*previous) (*previous)(f);
  });

  // A failure on a thread that no boundary guards still reaches the hook before the process ends.
  static std::terminate_handler standard = std::set_terminate([] {
    std::string message = "unknown panic";
    // Empty when terminate was called with no exception in flight; the default message then stays.
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
    }
    report(Failure{message, "unknown", 0, thread_name()});
    // The static above is initialised once, so a second init can't make this handler its own
    // predecessor and recurse.
    if (standard) standard();
    std::abort();
  });
}

std::string failure_text(const Failure& f) {
  return f.message + " (at " + f.file + ":" + std::to_string(f.line) + ", thread " + f.thread + ")";
}

FailureHook replace_failure_hook(FailureHook hook) {
  std::lock_guard lock(hook_mutex);
  return std::exchange(current_hook(), std::move(hook));
}

void report(const Failure& f) {
  FailureHook hook;
  {
    std::lock_guard lock(hook_mutex);
    // Copied so that the hook runs unlocked and may itself call report or replace_failure_hook
    // without a deadlock.
    hook = current_hook();
  }
  try {
    if (hook) hook(f);
  } catch (...) {
  }
}

void fail(std::string message, std::source_location where) { throw InternalFailure(std::move(message), where); }

void set_thread_name(const std::string& name) {
  // The full name is kept for reports: "varnel-keyring-probe" shows there whole, while the system
  // sees "varnel-keyring-".
  t_name = name;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::string thread_name() {
  if (!t_name.empty()) return t_name;
  return is_main_thread() ? "main" : "unnamed";
}

std::optional<Failure> guarded(const std::function<void()>& fn, std::source_location where) {
  std::optional<Failure> failure;
  try {
    fn();
    return std::nullopt;
  } catch (const InternalFailure& e) {
    // InternalFailure is also a std::exception, so it must be caught first to keep the place where
    // it was thrown.
    failure = failure_at(e.what(), e.where());
  } catch (const std::exception& e) {
    failure = failure_at(e.what(), where);
  } catch (...) {
    failure = failure_at("unknown panic", where);
  }
  report(*failure);
  return failure;
}

std::thread spawn(std::string name, std::function<void()> fn, std::function<void(const Failure&)> on_failure) {
  return std::thread([name = std::move(name), fn = std::move(fn), on_failure = std::move(on_failure)] {
    if (!name.empty()) set_thread_name(name);
    // The default location is this line, so an ordinary exception is reported as from here, not
    // from inside fn.
    const auto failure = guarded(fn);
    // Guarded as well, because an exception leaving the thread function would end the process.
    if (failure && on_failure) guarded([&] { on_failure(*failure); });
  });
}

// Nobody joins this thread, so whatever fn refers to must outlive it.
void spawn_detached(std::string name, std::function<void()> fn, std::function<void(const Failure&)> on_failure) {
  spawn(std::move(name), std::move(fn), std::move(on_failure)).detach();
}

}  // namespace varnel_app::diag
