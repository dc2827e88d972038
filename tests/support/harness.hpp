// Test harness basics: temporary folders, child processes, ports, files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnel_test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "varnel-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A child process, ended (TERM, then KILL) and reaped when dropped.
class Process {
 public:
  Process() = default;
  // Starts argv[0] (searched in PATH) with the current environment plus `env`.
  // stdout and stderr go to `log` when it is not empty.
  static Process spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                       const fs::path& log = {});
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();
  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  // Waits for the exit within the time limit; answers the exit status, or -1.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on now and no other test process is handed.
std::uint16_t free_port();
// Waits (bounded) until something accepts on 127.0.0.1:port.
// On 127.0.0.1, or with `ipv6` on ::1.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30), bool ipv6 = false);

// Runs a command line through /bin/sh; answers its exit status. Output goes to `out` when given.
int run_shell(const std::string& command, std::string* out = nullptr);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
// The temporary name the next upload to `target` will use, without using it up.
std::string next_upload_temp(const std::string& target);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint32_t seed = 1);
std::string sha256_hex(const std::string& data);
std::string sha256_file(const fs::path& p);

// The servers the harness starts load a library (support/change_at.c) that rewrites a file in place
// at a chosen byte of the server's own read of it, so that a copy made meanwhile would be the old
// head and the new tail. Only files whose name ends in MIDWAY_NAME are watched.
inline constexpr const char* MIDWAY_NAME = ".midway.bin";
// Adds what loads it to a server's environment.
void add_midway_preload(std::map<std::string, std::string>& env);
// Plans the rewrite of `disk` (the file's path on the server's disk) with `content`, of its size,
// once the server's read of it reaches byte `at`; its time moves on by two minutes.
void change_midway(const fs::path& disk, std::uint64_t at, const std::string& content);
// Whether the planned rewrite was made; the plan is forgotten either way.
bool changed_midway();

// The HOME that the test program was given (a temporary folder of its own).
fs::path test_home();

// While it lives, the calling thread (and every thread it starts meanwhile) lacks the capabilities
// that let root read and search any folder, so permissions hold for it as for a plain user. Threads
// keep what they had when they started.
class WithoutReadOverride {
 public:
  WithoutReadOverride();
  ~WithoutReadOverride();
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;
};

}  // namespace varnel_test
