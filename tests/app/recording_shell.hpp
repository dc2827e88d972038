// A shell without a display: records events and window requests, answers folders from a temp dir.
// Events are recorded as the page would receive them, names in channel text.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "text/wire_text.hpp"

namespace varnel_test {

struct Event {
  std::string label;  // empty: every window
  std::string name;
  nlohmann::json payload;
  std::string text;  // the payload as sent, for events whose keys keep their order
};

class RecordingShell : public varnel_app::platform::Shell {
 public:
  explicit RecordingShell(std::optional<std::filesystem::path> logs = std::nullopt) : logs_(std::move(logs)) {}

  void emit(const std::string& event, const nlohmann::json& payload) override {
    record({"", event, as_sent(payload), {}});
  }
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    nlohmann::ordered_json sent = payload;
    varnel_app::wire_text::encode_strings(sent);
    const std::string text = sent.dump();
    record({"", event, nlohmann::json::parse(text), text});
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    record({label, event, as_sent(payload), {}});
  }
  bool has_window(const std::string& label) override { return windows.count(label) > 0; }
  void show_window(const std::string& label) override { requests.push_back("show " + label); }
  void focus_window(const std::string& label) override { requests.push_back("focus " + label); }
  void unminimize_window(const std::string& label) override { requests.push_back("unminimize " + label); }
  varnel_app::Status open_window(const varnel_app::platform::WindowSpec& spec) override {
    requests.push_back("open " + spec.label + " " + spec.page);
    windows.insert(spec.label);
    return {};
  }
  bool request_exit(std::optional<int> code) override {
    exits.push_back(code);
    return true;
  }
  void notify(const std::string& title, const std::string& body) override {
    requests.push_back("notify " + title + "|" + body);
  }
  std::optional<std::filesystem::path> log_dir() override { return logs_; }
  std::optional<std::filesystem::path> config_dir() override { return logs_; }
  void post(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> pick_file(const varnel_app::platform::FileDialog&) override {
    return std::nullopt;
  }
  std::vector<std::string> startup_links() override { return {}; }
  void on_links(std::function<void(std::vector<std::string>)>) override {}

  // Waits (bounded) until an event of that name arrived.
  std::optional<Event> wait_event(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& e : events_)
        if (e.name == name) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::set<std::string> windows;
  std::vector<std::string> requests;
  std::vector<std::optional<int>> exits;

 private:
  static nlohmann::json as_sent(nlohmann::json payload) {
    varnel_app::wire_text::encode_strings(payload);
    return payload;
  }
  void record(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::optional<std::filesystem::path> logs_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// An answer handle that hands its answer to a future.
struct Answered {
  bool ok = false;
  nlohmann::ordered_json value;
  std::string failure;
};

class PromiseReply : public varnel_app::platform::Reply {
 public:
  explicit PromiseReply(std::shared_ptr<std::promise<Answered>> p) : p_(std::move(p)) {}
  void ok(nlohmann::ordered_json v) override { p_->set_value({true, std::move(v), {}}); }
  void fail(std::string t) override { p_->set_value({false, nullptr, std::move(t)}); }

 private:
  std::shared_ptr<std::promise<Answered>> p_;
};

}  // namespace varnel_test
