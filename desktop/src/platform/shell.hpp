// The web-view window shell as the rest of the application sees it. The Linux layer (gtk_shell) is
// one implementation; tests drive the dispatcher and commands through small implementations of their
// own, without a display. A macOS layer would stand beside the Linux one behind this same interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/outcome.hpp"

namespace varnel_app::platform {

// The answer handle of one request from a page. It answers once; ok/fail may be called from any
// thread (the shell makes the answer on its main thread).
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(nlohmann::ordered_json value) = 0;
  virtual void fail(std::string text) = 0;
};
using ReplyPtr = std::unique_ptr<Reply>;

// One command request: name, arguments object, answer handle, and the window it came from.
struct Request {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  ReplyPtr reply;
  std::string window;
};

struct WindowSpec {
  std::string label;
  std::string page;  // path of the packed page, with an optional "#fragment"
  std::string title;
  std::string home;  // the user's home folder, which the page shows before it has asked for anything
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

// A drag of local files out of a window into other applications.
struct FileDrag {
  std::string window;              // the label of the window the drag starts from
  std::vector<std::string> paths;  // local paths, in order; the receiver gets them as file URLs
  std::string_view image_png;      // the image every item shows, centred on the pointer
  // Called once, on the main thread, when the drag ends: true when the items were dropped.
  std::function<void(bool dropped)> ended;
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> start;  // a file or folder to start in
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every window (or to one). Any thread; a failure to send is ignored.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  // Sends an event whose payload keeps its keys in the given order. The default goes through emit,
  // which orders the keys by name.
  virtual void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
    emit(event, nlohmann::json::parse(payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  }

  // Window requests, main thread only. Failures are ignored.
  virtual bool has_window(const std::string& label) = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  virtual void unminimize_window(const std::string& label) = 0;
  // Creates a window; a failure is the shell's description of it.
  virtual Status open_window(const WindowSpec& spec) = 0;

  // An exit request. Without a code it passes the run-event hook (the quit guard); with a code it is
  // never held back. Any thread. Answers false when the event loop can no longer take the request.
  virtual bool request_exit(std::optional<int> code) = 0;

  // Shows a desktop notification without waiting for it. Any thread.
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // The platform's per-application folders (not created here).
  virtual std::optional<std::filesystem::path> log_dir() = 0;
  virtual std::optional<std::filesystem::path> config_dir() = 0;
  // The per-application data and cache folders, where the web view keeps its storage.
  virtual std::vector<std::filesystem::path> data_dirs() { return {}; }

  // Runs `fn` on the main thread, soon. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Native file dialog. Blocks the calling thread, which must not be the main thread, until the user
  // answers; none when cancelled.
  virtual std::optional<std::filesystem::path> pick_file(const FileDialog& dialog) = 0;

  // Native drag of files, main thread only: begins the drag at the pointer, bound to the left button,
  // and answers as soon as it has begun (the drop comes later); or answers why it could not begin.
  // A shell without native windows has no window to drag from.
  virtual Status begin_file_drag(FileDrag drag) {
    (void)drag;
    return Failure{"unsupported window handle"};
  }

  // Links handed to the application: the arguments it was started with, and a subscription to the
  // arguments of later launches (delivered to this, the running instance). Unfiltered: the link
  // queue decides what is a link.
  virtual std::vector<std::string> startup_links() = 0;
  virtual void on_links(std::function<void(std::vector<std::string>)> sink) = 0;
};

}  // namespace varnel_app::platform
