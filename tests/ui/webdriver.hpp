// A small W3C WebDriver client for WebKitWebDriver on loopback, enough to drive the application's
// own window: sessions, scripts, clicks, keys, pointer actions and navigation.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/harness.hpp"

namespace varnel_test {

class WebDriver {
 public:
  // Starts WebKitWebDriver with `env` added to the environment and waits until it listens.
  explicit WebDriver(const std::map<std::string, std::string>& env, const fs::path& log);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool ready() const { return ready_; }

  // Starts `binary --automation` under the driver; answers the failure text, empty on success.
  std::string start_app(const std::string& binary);
  // Ends the session, and with it the application; start_app may follow.
  void end_app();

  // Runs a script in the page; `args` is a JSON array. Throws std::runtime_error on a script error.
  nlohmann::json script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // The same for a script that calls its last argument with the result.
  nlohmann::json script_async(const std::string& body, const nlohmann::json& args = nlohmann::json::array());

  // Polls `expr` (a script that answers a value) until it is truthy; answers the last value.
  nlohmann::json wait_for(const std::string& expr, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The page's element for a CSS selector (its WebDriver id), or empty.
  std::string find(const std::string& css);
  void click(const std::string& element);
  // A double-click on the element, pressed again (a few times at most) while the page saw none.
  void double_click(const std::string& element);
  // Sends key presses to the focused element (WebDriver key codes such as "\uE00C" for Escape).
  void keys(const std::string& text);
  // One key pressed while `modifier` (such as "\uE009" for Control) is held.
  void chord(const std::string& modifier, const std::string& key);
  void navigate(const std::string& url);

  // One command of the WebDriver protocol on the session; throws on an error answer.
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

 private:
  nlohmann::json http(const std::string& method, const std::string& path, const nlohmann::json& body);

  Process driver_;
  std::uint16_t port_ = 0;
  std::string session_;
  bool ready_ = false;
};

}  // namespace varnel_test
