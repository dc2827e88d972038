// The Linux web-view shell: GtkApplication + WebKitGTK 4.1 + GIO.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace varnel_app::platform {

// What the program installs into the shell; each is called on the main thread.
struct ShellHooks {
  // The command dispatcher: false when the name is not a command (the shell then refuses it).
  std::function<bool(Request&)> command;
  // Runs once when the loop is ready, after the start windows exist.
  std::function<void()> setup;
  // An exit request without a code (Ctrl+Q, SIGINT): true holds it back.
  std::function<bool()> exit_requested;
  // A window's close request: true holds it back.
  std::function<bool(const std::string& label)> close_requested;
  // A second launch of the application reached this, the running instance.
  std::function<void()> second_instance;
};

// One front-end file as the web view receives it.
struct Asset {
  std::string bytes;
  std::string mime;
};

struct ShellOptions {
  std::string app_id;
  std::string name;
  std::string version;
  std::string link_scheme;
  // The front-end file at a path such as "/index.html"; none when there is no such file.
  std::function<std::optional<Asset>(const std::string& path)> asset;
  // Whether a page of window `label`, served from the application's own files when `own_origin`, may
  // call the shell function `fn`; unset allows none.
  std::function<bool(std::string_view label, bool own_origin, std::string_view fn)> allowed;
  std::vector<WindowSpec> start_windows;
  std::string window_state_file = ".window-state.json";
};

class GtkShell final : public Shell {
 public:
  GtkShell(ShellOptions options, ShellHooks hooks);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the window event loop; answers the process's exit code.
  int run(int argc, char** argv);

  void emit(const std::string& event, const nlohmann::json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override;
  bool has_window(const std::string& label) override;
  void show_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  void unminimize_window(const std::string& label) override;
  Status open_window(const WindowSpec& spec) override;
  bool request_exit(std::optional<int> code) override;
  void notify(const std::string& title, const std::string& body) override;
  std::optional<std::filesystem::path> log_dir() override;
  std::vector<std::filesystem::path> data_dirs() override;
  std::optional<std::filesystem::path> config_dir() override;
  void post(std::function<void()> fn) override;
  std::optional<std::filesystem::path> pick_file(const FileDialog& dialog) override;
  Status begin_file_drag(FileDrag drag) override;
  std::vector<std::string> startup_links() override;
  void on_links(std::function<void(std::vector<std::string>)> sink) override;

  // Delivers a late answer to request `id` of window `label`: the value's JSON text, or the failure.
  // Any thread.
  void settle(const std::string& label, std::uint64_t id, const Outcome<std::string>& answer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel_app::platform
