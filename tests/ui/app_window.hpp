// Keys and pointer helpers of the help flows and the screenshot driver, on top of the shared fixture.
#pragma once

#include "ui_fixture.hpp"

namespace varnel_test {

// More WebDriver key codes.
inline const std::string KEY_F1 = "\xEE\x80\xB1";  // U+E031
inline const std::string KEY_F3 = "\xEE\x80\xB3";  // U+E033
inline const std::string KEY_F5 = "\xEE\x80\xB5";  // U+E035
inline const std::string KEY_F7 = "\xEE\x80\xB7";  // U+E037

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

// Moves the pointer without clicking, so that no row shows its hover state in a picture.
inline void move_pointer(WebDriver& wd, int x, int y) {
  const nlohmann::json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}};
  wd.command("POST", "/actions",
             {{"actions", nlohmann::json::array({{{"type", "pointer"},
                                                  {"id", "mouse"},
                                                  {"parameters", {{"pointerType", "mouse"}}},
                                                  {"actions", nlohmann::json::array({move})}}})}});
}

}  // namespace varnel_test
