// The asynchronous runtime: a worker pool for task commands and a blocking pool for work that waits
// on the user (file dialogs). Created on first use; its threads live for the rest of the process.
#pragma once

#include <functional>

namespace varnel_app::runtime {

// Runs fn on a worker; a failure escaping it is reported by the failure hook and ends only that task.
void spawn(std::function<void()> fn);
// Runs fn on the blocking pool, which grows as needed.
void spawn_blocking(std::function<void()> fn);

}  // namespace varnel_app::runtime
