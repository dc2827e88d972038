// Plain HTTP GETs for the updater: the feed into memory and the package into a file, through the
// desktop's proxy, with a connect time-out and a stall limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "text/outcome.hpp"
#include "update/updates.hpp"

namespace varnel_app::updates {

struct Response {
  long status = 0;
  // The reason phrase of the final status line, when the server sent one.
  std::string reason;
};

// Where a body goes: appended to `body`, else written to `fd`; never more than `limit` bytes.
struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t received = 0;
  bool failed = false;
  bool too_big = false;
  // Stall detection, from the moment the connection stands: when the byte count last moved.
  std::chrono::seconds stall_limit{30};
  bool connected = false;
  std::int64_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_move;
  bool stalled = false;
};

// One GET; `https_only` refuses plain HTTP, also on redirects. Network failures answer curl's
// description of them; a body beyond the sink's limit answers `too_big_text` and marks the sink.
Outcome<Response> get(const std::string& url, const Settings& settings, bool https_only, Sink& sink,
                      const std::string& too_big_text);

inline bool success(long status) { return status >= 200 && status < 300; }
// "{status} {reason}": the standard phrase, else the server's own.
std::string status_text(const Response& response);

}  // namespace varnel_app::updates
