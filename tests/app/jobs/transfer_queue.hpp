// The transfer queue's test fixture: a session whose workers reach a real sshd through a proxy that
// counts, slows, cuts and refuses connections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/recording_shell.hpp"
#include "command/sessions.hpp"
#include "jobs/transfers.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace varnel_test {

using namespace varnel_app;
namespace fs = std::filesystem;
using nlohmann::json;

// The enqueue command's arguments as the page sends them.
inline Answer enqueue_args(Sessions& sessions, platform::Shell& shell, const json& a) {
  transfers::Job job;
  job.upload = a["upload"].get<bool>();
  job.is_dir = a["isDir"].get<bool>();
  job.name = a["name"].get<std::string>();
  job.local = a["local"].get<std::string>();
  job.remote = a["remote"].get<std::string>();
  job.overwrite = a.value("overwrite", 0);
  job.resume = a.value("resume", false);
  job.move = a.value("move", false);
  return transfers::enqueue(sessions, shell, a["sessionId"].get<std::uint32_t>(), std::move(job));
}

class TransferQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<TcpProxy>(server_.port());
    remote_ = server_.make_user_dir("remote");
  }
  void TearDown() override {
    const auto inner = session_ ? session_->transfer_manager->inner() : nullptr;
    if (session_) sessions_.remove(session_->id);
    session_.reset();
    // Closing the queue ends its workers; they must be gone before the shell.
    for (int i = 0; inner && inner->active.load() > 0 && i < 600; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (inner) {
      EXPECT_EQ(inner->active.load(), 0u);
    }
  }

  void open_session() {
    session_ = std::make_shared<SessionState>(sessions_.take_id());
    session_->transfer_manager =
        std::make_shared<transfers::TransferManager>(session_->id, sessions_.max_parallel.load(), sessions_.writes);
    sessions_.insert(session_);
    auto creds = server_.credentials();
    creds.port = proxy_->port();
    session_->transfer_manager->store_creds(creds);
  }

  std::uint64_t enqueue(bool upload, const fs::path& local, const fs::path& remote, bool is_dir = false,
                        json extra = json::object()) {
    json args = {{"sessionId", session_->id},         {"upload", upload},        {"isDir", is_dir},
                 {"name", local.filename().string()}, {"local", local.string()}, {"remote", remote.string()}};
    args.update(extra);
    Answer a = enqueue_args(sessions_, shell_, args);
    EXPECT_TRUE(a.is_ok()) << a.failure().value_or("");
    return a.value().get<std::uint64_t>();
  }

  std::vector<json> events_of(std::uint64_t id) {
    std::vector<json> out;
    for (auto& e : shell_.events())
      if (e.name == "xfer" && e.payload["id"] == id) out.push_back(e.payload);
    return out;
  }

  // Waits (bounded) for the job's last event.
  std::string outcome(std::uint64_t id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& e : events_of(id)) {
        const std::string kind = e["event"];
        if (kind == "done" || kind == "failed" || kind == "cancelled") return kind;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "timeout";
  }

  bool wait_for(std::uint64_t id, const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& e : events_of(id))
        if (e["event"] == kind) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Records the speed limiter's sleeps instead of sleeping; `on_sleep` runs on the worker first.
  void record_sleeps(std::function<void(std::size_t call)> on_sleep = {}) {
    session_->transfer_manager->inner()->limit_sleep = [this, on_sleep](std::uint64_t us) {
      std::size_t call;
      {
        std::lock_guard lock(sleeps_mutex_);
        sleeps_.push_back(us);
        call = sleeps_.size();
      }
      if (on_sleep) on_sleep(call);
    };
  }
  // Every job that enqueue_cancelled starts is cancelled at the speed limiter's first sleep, as
  // by a user pressing Cancel midway; the limit is set low enough for sleeps to come.
  void cancel_at_first_sleep() {
    record_sleeps([this](std::size_t) {
      if (!cancel_armed_.exchange(false)) return;
      for (int i = 0; i < 1000 && cancel_id_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      transfers::cancel_transfer(sessions_, session_->id, cancel_id_);
    });
    transfers::set_speed_limit(sessions_, 100);
  }
  // A job cancelled midway (cancel_at_first_sleep); answers its outcome.
  std::string enqueue_cancelled(bool upload, const fs::path& local, const fs::path& remote) {
    cancel_id_ = 0;
    cancel_armed_ = true;
    const auto id = enqueue(upload, local, remote);
    cancel_id_ = id;
    return outcome(id);
  }

  std::vector<std::uint64_t> sleeps() {
    std::lock_guard lock(sleeps_mutex_);
    return sleeps_;
  }

  // A file on the server side, owned (with its folders) by the test user.
  void remote_file(const fs::path& p, const std::string& content) {
    write_file(p, content);
    for (fs::path q = p; q != remote_; q = q.parent_path()) SshServer::give_to_user(q);
  }

  std::atomic<std::uint64_t> cancel_id_{0};
  std::atomic<bool> cancel_armed_{false};
  std::mutex sleeps_mutex_;
  std::vector<std::uint64_t> sleeps_;
  SshServer server_;
  std::unique_ptr<TcpProxy> proxy_;
  fs::path remote_;
  TempDir local_{"varnel-xfer-"};
  RecordingShell shell_;
  Sessions sessions_;
  SessionRef session_;
};

}  // namespace varnel_test
