// The keyboard entry points, the quick switcher, the preferences with the theme and the user manual
// with its packed pictures, in the real application window.
#include <gtest/gtest.h>

#include "app_window.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace varnel_test;

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = window_unavailable(); !why.empty()) GTEST_SKIP() << why;
    desktop_ = std::make_unique<XDesktop>();
    ASSERT_TRUE(desktop_->ready()) << "no X display or session bus";
    wd_ = std::make_unique<WebDriver>(desktop_->env(), desktop_->dir() / "driver.log");
    ASSERT_TRUE(wd_->ready()) << "WebKitWebDriver did not start";
    ASSERT_EQ(wd_->start_app(APP_BINARY.string()), "") << read_file(desktop_->dir() / "driver.log");
    ASSERT_EQ(wd_->wait_for("document.querySelector('.topbar') !== null", std::chrono::seconds(20)), true);
    focus_and_close_dialogs(*wd_);
  }
  void TearDown() override {
    wd_.reset();
    desktop_.reset();
  }

  json dialog() {
    return wd_->script("return document.querySelector('[role=dialog]')?.getAttribute('aria-label') ?? null;");
  }

  void open_prefs() {
    wd_->click(wd_->find(".topbar button[title='Preferences']"));
    ASSERT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Preferences");
  }

  std::unique_ptr<XDesktop> desktop_;
  std::unique_ptr<WebDriver> wd_;
};

TEST_F(Help, KeysReachTheirActions) {
  wd_->keys(KEY_F1);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "User manual");
  wd_->keys(KEY_ESCAPE);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);

  wd_->chord(KEY_CONTROL, "k");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Quick switcher");
  EXPECT_EQ(wd_->script("return document.activeElement?.placeholder;"), "Go to a site, bookmark or action…");
  // Typed into the switcher, then run: the preferences open after it closed.
  wd_->keys("prefer");
  EXPECT_EQ(wd_->wait_for("document.querySelector('.item.cur')?.innerText.includes('Preferences…')"), true);
  wd_->keys(KEY_ENTER);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label') === 'Preferences'"),
            true);
  // Ctrl+K does nothing over another dialog; F1 opens the manual above it, and its Escape leaves the dialog.
  wd_->chord(KEY_CONTROL, "k");
  wd_->keys(KEY_F1);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[aria-label=\"User manual\"]') !== null"), true);
  EXPECT_EQ(wd_->script("return document.querySelector('[aria-label=\"Quick switcher\"]') === null;"), true);
  wd_->keys(KEY_ESCAPE);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[aria-label=\"User manual\"]') === null"), true);
  EXPECT_EQ(dialog(), "Preferences");
  wd_->keys(KEY_ESCAPE);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);

  // F7 on the local pane opens New folder; F5 without a session does nothing.
  click_at(*wd_, 640, 810);
  wd_->keys(KEY_F5);
  EXPECT_EQ(dialog(), nullptr);
  wd_->keys(KEY_F7);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label') ?? ''"), "New folder");
}

TEST_F(Help, PreferencesAreSavedAndApplied) {
  open_prefs();
  wd_->script(
      "const d = document.querySelector('[role=dialog]');"
      "const box = [...d.querySelectorAll('label')].find(l => l.textContent.includes('Confirm before deleting'))"
      ".querySelector('input'); box.click();"
      "const n = d.querySelector('input[type=number]'); n.value = '12'; n.dispatchEvent(new Event('input', {bubbles: "
      "true}));");
  wd_->click(wd_->find("[role=dialog] button.primary"));
  const fs::path file = test_home() / ".config" / "varnel" / "prefs-app.json";
  ASSERT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);
  json saved;
  for (int i = 0; i < 100; ++i) {
    saved = json::parse(read_file(file), nullptr, false);
    if (saved.is_object() && saved.value("max_parallel", 0) == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(saved.value("max_parallel", 0), 8);
  EXPECT_EQ(saved.value("confirm_delete", true), false);

  // A new page loads them back.
  ASSERT_TRUE(reload_page(*wd_));
  focus_and_close_dialogs(*wd_);
  open_prefs();
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] input[type=number]')?.value === '8'"), true);
  EXPECT_EQ(
      wd_->script("return [...document.querySelectorAll('[role=dialog] label')]"
                  ".find(l => l.textContent.includes('Confirm before deleting')).querySelector('input').checked;"),
      false);
}

TEST_F(Help, DarkThemeAppliesAtOnceAndStays) {
  const std::string body_bg = "return getComputedStyle(document.body).backgroundColor;";
  EXPECT_EQ(wd_->script(body_bg), "rgb(238, 240, 243)");  // the light palette under a light system
  open_prefs();
  wd_->script(
      "const s = document.querySelector('[role=dialog] select'); s.value = 'dark';"
      "s.dispatchEvent(new Event('change', {bubbles: true}));");
  EXPECT_EQ(wd_->wait_for("getComputedStyle(document.body).backgroundColor === 'rgb(21, 24, 30)'"), true);
  wd_->click(wd_->find("[role=dialog] button:not(.primary)"));  // Cancel keeps the theme
  ASSERT_TRUE(reload_page(*wd_));
  EXPECT_EQ(wd_->script(body_bg), "rgb(21, 24, 30)");
  EXPECT_EQ(wd_->script("return localStorage.getItem('theme');"), "dark");
}

}  // namespace
