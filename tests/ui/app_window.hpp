// The application's window under a private X display and D-Bus session, driven through
// WebKitWebDriver: shared by the help flows and the screenshot driver.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/harness.hpp"
#include "webdriver.hpp"

namespace varnel_test {

// WebDriver key codes.
inline const std::string KEY_ESCAPE = "\xEE\x80\x8C";   // U+E00C
inline const std::string KEY_ENTER = "\xEE\x80\x87";    // U+E007
inline const std::string KEY_CONTROL = "\xEE\x80\x89";  // U+E009
inline const std::string KEY_F1 = "\xEE\x80\xB1";       // U+E031
inline const std::string KEY_F3 = "\xEE\x80\xB3";       // U+E033
inline const std::string KEY_F5 = "\xEE\x80\xB5";       // U+E035
inline const std::string KEY_F7 = "\xEE\x80\xB7";       // U+E037
inline const std::string KEY_DOWN = "\xEE\x80\x95";     // U+E015

inline const std::filesystem::path APP_BINARY = std::filesystem::path(VARNEL_BINARY_DIR) / "desktop" / "varnel_app";

inline bool have_program(const std::string& program) {
  return run_shell("command -v " + program + " >/dev/null 2>&1") == 0;
}

// Xvfb on a display it picks itself, and a session bus on a socket in a temporary folder.
class XDesktop {
  static std::string display_number(const std::string& out) {
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
    }
    return {};
  }

 public:
  XDesktop() {
    xvfb_ = Process::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                           dir_ / "xvfb.out");
    const std::filesystem::path bus = dir_ / "bus";
    dbus_ = Process::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, {},
                           dir_ / "dbus.out");
    for (int i = 0; i < 200 && (display_.empty() || !std::filesystem::exists(bus)); ++i) {
      if (display_.empty()) display_ = display_number(read_file(dir_ / "xvfb.out"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bus_ = "unix:path=" + bus.string();
  }
  bool ready() const { return !display_.empty() && std::filesystem::exists(dir_ / "bus"); }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"GDK_BACKEND", "x11"}};
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"varnel-ui-desktop-"};
  Process xvfb_, dbus_;
  std::string display_, bus_;
};

// Why the window cannot be driven here, or empty.
inline std::string window_unavailable() {
  if (!std::filesystem::exists(APP_BINARY)) return "the application is not built in this configuration";
  if (!have_program("Xvfb") || !have_program("WebKitWebDriver") || !have_program("dbus-daemon"))
    return "Xvfb, WebKitWebDriver or dbus-daemon is missing";
  return {};
}

// The page's backend command from a script: {"ok": value} or {"err": text}.
inline nlohmann::json invoke_in_page(WebDriver& wd, const std::string& name,
                                     const nlohmann::json& args = nlohmann::json::object()) {
  return wd.script_async(
      "const done = arguments[arguments.length - 1];"
      "window.varnel.invoke(arguments[0], arguments[1]).then(v => done({ok: v}),"
      " e => done({err: String(e && e.message !== undefined ? e.message : e)}));",
      nlohmann::json::array({name, args}));
}

// Loads the page again and waits until the new document has drawn its view.
inline bool reload_page(WebDriver& wd) {
  wd.script("window.__stale = true; setTimeout(() => location.reload(), 0);");
  return wd.wait_for("!window.__stale && document.querySelector('.topbar') !== null", std::chrono::seconds(20)) == true;
}

// A pointer click at a point of the viewport (it also gives the page the keyboard focus).
inline void click_at(WebDriver& wd, int x, int y) {
  const nlohmann::json actions = nlohmann::json::array({
      {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}},
      {{"type", "pointerDown"}, {"button", 0}},
      {{"type", "pointerUp"}, {"button", 0}},
  });
  wd.command("POST", "/actions",
             {{"actions", nlohmann::json::array({{{"type", "pointer"},
                                                  {"id", "mouse"},
                                                  {"parameters", {{"pointerType", "mouse"}}},
                                                  {"actions", actions}}})}});
}

// Gives the page the keyboard focus and closes every open dialog with Escape (the Connect
// dialog is open at start).
inline void focus_and_close_dialogs(WebDriver& wd) {
  click_at(wd, 640, 810);  // the status bar, or a dialog's backdrop
  for (int i = 0; i < 5 && wd.script("return document.querySelector('[role=dialog]') !== null;") == true; ++i) {
    wd.keys(KEY_ESCAPE);
    wd.wait_for("document.querySelector('[role=dialog]') === null", std::chrono::seconds(2));
  }
}

}  // namespace varnel_test
