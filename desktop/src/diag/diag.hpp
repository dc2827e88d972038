// The application's one log file and the hook that catches internal failures on every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace varnel_app::diag {

inline constexpr std::uint64_t ROTATE_AT = 1'048'576;

// Fixes the log file in `log_dir`, writes the start line and installs the failure hook, which hands
// each failure's text to `announce` before the previous hook. Called once, from the setup step.
void init(const std::optional<std::filesystem::path>& log_dir, std::function<void(const std::string&)> announce);
// The same for a shell: its log folder, and "backend-error" {"message": text} to every window.
template <class Shell>
void init(Shell& shell) {
  init(shell.log_dir(), [&shell](const std::string& text) {
    shell.emit("backend-error", nlohmann::json{{"message", text}});
  });
}

// Appends one line. Never fails and never reports an error; does nothing while no log path is set.
void log(std::string_view level, std::string_view message);

// The log file, when it could be set.
std::optional<std::filesystem::path> log_path();

// "{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z" for seconds since the epoch (before it counts as the epoch).
std::string timestamp(std::int64_t unix_seconds);
// One whole line: "{} {:5} {}\n", line feeds in the message written as " ⏎ ".
std::string format_line(std::string_view level, std::string_view message, std::int64_t unix_seconds);
// "started {} on {} ({})".
std::string start_line();

// ---- internal failures ----

struct Failure {
  std::string message;  // "unknown panic" when the failure carried no text
  std::string file;
  std::uint32_t line = 0;
  std::string thread;  // "main", the thread's name, or "unnamed"
};

// "{} (at {}:{}, thread {})".
std::string failure_text(const Failure& f);

using FailureHook = std::function<void(const Failure&)>;
// The process's failure hook: swap in a new one, answering the one it replaces. The first hook of
// the process writes the standard report to standard error.
FailureHook replace_failure_hook(FailureHook hook);
// Runs the current hook for a failure on the calling thread.
void report(const Failure& f);

// A broken invariant. Thrown by VARNEL_CHECK and fail(); carries where it happened.
class InternalFailure : public std::runtime_error {
 public:
  InternalFailure(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

// Names the calling thread for failure reports (and for the system, cut to 15 bytes).
void set_thread_name(const std::string& name);
std::string thread_name();

// Runs fn, and reports an exception escaping it as an internal failure of this thread. Answers the
// failure, or none when fn completed.
std::optional<Failure> guarded(const std::function<void()>& fn,
                               std::source_location where = std::source_location::current());

// Every background thread starts here: named, and an exception escaping it is reported through the
// failure hook, then handed to `on_failure` (to end the work with the reason), instead of ending the
// program. Throws std::system_error when no thread can be started.
std::thread spawn(std::string name, std::function<void()> fn, std::function<void(const Failure&)> on_failure = nullptr);
void spawn_detached(std::string name, std::function<void()> fn,
                    std::function<void(const Failure&)> on_failure = nullptr);

}  // namespace varnel_app::diag

#define VARNEL_CHECK(cond, message)                   \
  do {                                                \
    if (!(cond)) ::varnel_app::diag::fail((message)); \
  } while (0)
