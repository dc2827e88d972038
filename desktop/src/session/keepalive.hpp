// The keep-alive thread: probes the main connection of every open session at a fixed interval.
#pragma once

#include <chrono>

#include "command/sessions.hpp"

namespace varnel_app::keepalive {

inline constexpr std::chrono::seconds INTERVAL{30};

// One round: a snapshot of the table, then each session's keepalive in turn under its transport
// lock, failures ignored.
void round(const Sessions& sessions);

// Starts the detached thread: sleep `interval` (counted from the end of the previous round), a round,
// and again, until the process ends. `sessions` must live as long as the process.
void start(const Sessions& sessions, std::chrono::milliseconds interval = INTERVAL);

}  // namespace varnel_app::keepalive
