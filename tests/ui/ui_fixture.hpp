// The shared fixture of the end-to-end flows: a private X display (Xvfb), a private D-Bus session
// with gnome-keyring's Secret Service unlocked in it, WebKitWebDriver and the application window,
// all with the test process's own temporary HOME. Flow files in tests/ui derive from UiTest:
//
//   class QueueFlows : public varnel_test::UiTest {};
//   TEST_F(QueueFlows, Upload) { SshServer server; ASSERT_EQ(connect_to_sshd(*wd_, server), ""); ... }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/harness.hpp"
#include "support/ssh_server.hpp"
#include "webdriver.hpp"

namespace varnel_test {

// WebDriver key codes.
inline const std::string KEY_ESCAPE = "\xEE\x80\x8C";   // U+E00C
inline const std::string KEY_ENTER = "\xEE\x80\x87";    // U+E007
inline const std::string KEY_CONTROL = "\xEE\x80\x89";  // U+E009

// Polls `pred` every `step` until it holds or `limit` has passed; answers whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The CSS selector of the row `name` in the pane `kind` ("local" or "remote").
inline std::string row_css(const std::string& kind, const std::string& name) {
  return ".pane[data-kind=" + kind + "] tr[data-name=\"" + name + "\"]";
}

// The keychain service of the application's items.
inline constexpr const char* KEYRING_SERVICE = "org.varnel.desktop.app";

fs::path app_binary();
bool have_program(const std::string& program);

// Xvfb on a display it picks itself, a session bus on a socket in a temporary folder, and
// gnome-keyring's Secret Service on that bus with an unlocked default collection.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ready() const { return ready_; }
  // DISPLAY, DBUS_SESSION_BUS_ADDRESS and GDK_BACKEND for programs of this desktop.
  std::map<std::string, std::string> env() const;
  const fs::path& dir() const { return dir_.path(); }
  // The password stored for `account` under the application's service, empty when none.
  std::string keyring_lookup(const std::string& account) const;
  // Runs a shell command line with this desktop's environment.
  int run(const std::string& command, std::string* out = nullptr) const;

 private:
  TempDir dir_{"varnel-ui-desktop-"};
  Process xvfb_, dbus_, keyring_;
  std::string display_, bus_;
  bool ready_ = false;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the application under the driver and waits for the main view; "" or the failure.
  std::string start_app();
  // Ends the application (or waits for one that is ending) until it has gone; "" or the failure.
  std::string stop_app();
  // Ends the application and starts it again (same HOME, same keyring).
  std::string restart_app();
  // Runs a second launch of the application with `args`, which hands them to the running one.
  int second_launch(const std::vector<std::string>& args);

  // Calls a backend command from the page: {"ok": value} or {"err": text}.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // False while the backend answers that a command the flow needs is not built yet. Asked a few
  // times, so that one answer lost on the way cannot decide it.
  bool needs(const std::string& name, const nlohmann::json& args);
  // Loads the page again and waits until the new document has drawn its view.
  void reload();
  // Closes the Connect dialog (open at start) so that the window takes clicks.
  void close_connect_dialog();
  // The names of the rows of the pane `kind` ("local" or "remote") in the document.
  nlohmann::json rows(const std::string& kind = "local");

  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<WebDriver> wd_;
};

struct SshLogin {
  std::string user = SSH_TEST_USER;
  std::string password = SSH_TEST_PASSWORD;
  std::string path = "/";     // the form's remote folder
  bool trust_new_key = true;  // answer an unknown-host prompt with "Trust & Connect"
  std::uint16_t port = 0;     // another port to reach the server by (a proxy's), 0 for its own
};

// Fills the Connect dialog (opened when needed, through "Connect…" or the tab strip's "+") with
// the harness sshd on 127.0.0.1, presses Connect, trusts a new host key and waits until a new tab
// shows the remote pane. Answers "" or what went wrong (the form's error, a prompt, a time-out).
std::string connect_to_sshd(WebDriver& wd, const SshServer& server, const SshLogin& login = {});

// Sets form fields of the Connect dialog: {"#cd-host": "h", "select[name=protocol]": "sftp"}.
void fill_connect_form(WebDriver& wd, const nlohmann::json& fields);

}  // namespace varnel_test
