/*
 * Watches one local path at a time and emits an event when something there changes, merging bursts
 * into one. The watcher's callback only raises a count in a shared Signals, while a detached
 * thread waits on it, lets the burst settle and emits. Dropping a watch drops its callback, which
 * closes the channel and so ends that thread.
 */
#include "jobs/localwatch.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <variant>

#include "diag/diag.hpp"
#include "jobs/channel.hpp"
#include "types.hpp"

namespace varnel_app::localwatch {
namespace {

// The watched path and its watcher; empty at start.
struct Current {
  std::mutex mutex;
  std::optional<std::pair<std::string, platform::fswatch::WatchPtr>> slot;
};
// Never destroyed, so no watch is torn down while the process exits.
Current& CURRENT = *new Current;

}  // namespace

void Signals::send() {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  // Notified after unlocking, so the woken thread need not wait for the mutex.
  cv_.notify_one();
}

void Signals::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signals::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || pending_ > 0; });
  // Tested before the count, so signals still pending at the close are dropped.
  if (closed_) return false;
  --pending_;
  return true;
}

bool Signals::drain_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Signals arriving before the deadline are swallowed without moving it, so steady changes
    // cannot put off the event forever.
    pending_ = 0;
    if (closed_) return false;
    if (cv_.wait_until(lock, deadline, [&] { return closed_ || pending_ > 0; })) continue;
    return true;
  }
}

void pace(Source& source, const std::function<void()>& emit) {
  // Set back by MIN_INTERVAL so that the first burst waits only for SETTLE.
  Clock::time_point last = source.now() - MIN_INTERVAL;
  while (source.wait()) {
    const Clock::time_point deadline = std::max(source.now() + SETTLE, last + MIN_INTERVAL);
    // With three signals queued, wait takes one and the drain clears two, so emit runs once. A
    // close during the drain ends the loop without emitting.
    if (!source.drain_until(deadline)) return;
    last = source.now();
    emit();
  }
}

Outcome<platform::fswatch::WatchPtr> spawn_watch(const std::string& path, std::function<void()> emit) {
  auto signals = std::make_shared<Signals>();
  // Held by the watcher's callback: when the watcher drops the callback, the channel closes.
  auto sender = std::make_shared<Sender<Signals>>(signals);
  auto started = platform::fswatch::watch(path, false, [sender](platform::fswatch::Notification n) {
    const auto* change = std::get_if<platform::fswatch::Change>(&n);
    if (change && change->kind != platform::fswatch::Kind::Access) sender->channel->send();
  });
  sender.reset();  // the callback holds the only sending end now
  if (!started.is_ok()) return std::move(started).error();
  try {
    diag::spawn_detached("varnel-local-watch", [signals, emit = std::move(emit)] { pace(*signals, emit); });
  } catch (const std::system_error& e) {
    // No watcher may stay without its thread.
    return Failure{"can't start the watch: " + varnel_core::os_error_text(e.code().value())};
  }
  return std::move(started).value();
}

Answer watch_local(platform::Shell& shell, const std::string& path) {
  std::lock_guard lock(CURRENT.mutex);
  if (CURRENT.slot && CURRENT.slot->first == path) return Answer::ok();
  // The old watch goes before the new one starts, so a failed start leaves the slot empty and a
  // later call with the same path tries again.
  CURRENT.slot.reset();
  // The detached thread uses this pointer, so the shell must outlive it.
  platform::Shell* s = &shell;
  auto spawned = spawn_watch(path, [s, path] { s->emit("local-changed", nlohmann::json{{"path", path}}); });
  if (!spawned.is_ok()) return std::move(spawned).error();
  CURRENT.slot.emplace(path, std::move(spawned).value());
  return Answer::ok();
}

}  // namespace varnel_app::localwatch
