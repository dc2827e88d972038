// The keyboard entry points, the quick switcher, the preferences with the theme and the user manual
// with its packed pictures, in the real application window.
#include <gtest/gtest.h>

#include "app_window.hpp"
#include "support/ssh_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace varnel_test;

// Drives the real application window through wd_ with keys, clicks and scripts, and judges the
// result by what the page's DOM then shows. Each test starts from the same state: the connect
// dialog closed and the page clicked, so that shortcuts reach it. Changes that take time are
// polled with wait_for, while script reads the page once, so a single read is used where an
// earlier wait has settled the page or the state must already hold. Tests about saved state reload
// the page and look again, which tells a stored value from one held only in memory.
class Help : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the window is used.
    if (IsSkipped() || HasFatalFailure()) return;
    close_connect_dialog();
    click_at(*wd_, 640, 810);  // the status bar: the page takes the keys
  }

  // Reads once, without waiting. With two dialogs open it gives the label of the first in document
  // order, and with none it gives null, which compares equal to nullptr.
  json dialog() {
    return wd_->script("return document.querySelector('[role=dialog]')?.getAttribute('aria-label') ?? null;");
  }

  void open_prefs() {
    wd_->click(wd_->find(".topbar button[title='Preferences']"));
    ASSERT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Preferences");
  }
};

TEST_F(Help, KeysReachTheirActions) {
  wd_->keys(KEY_F1);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "User manual");
  wd_->keys(KEY_ESCAPE);
  // The dialog must be gone before the next chord, because Ctrl+K is ignored while another dialog
  // is open.
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);

  wd_->chord(KEY_CONTROL, "k");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Quick switcher");
  EXPECT_EQ(wd_->script("return document.activeElement?.placeholder;"), "Go to a site, bookmark or action…");
  // Typed into the switcher, then run: the preferences open after it closed.
  wd_->keys("prefer");
  // Enter runs the current item, so the filter must have made Preferences current first.
  EXPECT_EQ(wd_->wait_for("document.querySelector('.item.cur')?.innerText.includes('Preferences…')"), true);
  wd_->keys(KEY_ENTER);
  // Compares the label inside the page: the switcher is a dialog too, and waiting for just any
  // label could return its own.
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label') === 'Preferences'"),
            true);
  // Ctrl+K does nothing over another dialog; F1 opens the manual above it, and its Escape leaves the dialog.
  wd_->chord(KEY_CONTROL, "k");
  wd_->keys(KEY_F1);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[aria-label=\"User manual\"]') !== null"), true);
  // Checked after the manual has appeared: F1 was sent after Ctrl+K, so by now the chord has been
  // handled and a switcher would show.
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
  // The click toggles the box, so the false expected below relies on it starting checked. Setting
  // a value from script fires no event, so the input event is sent by hand.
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
    // With exceptions off, a missing or half-written file parses to a discarded value, which is no
    // object, and the loop tries again, for about 5 seconds in all.
    saved = json::parse(read_file(file), nullptr, false);
    if (saved.is_object() && saved.value("max_parallel", 0) == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The 12 entered above is stored as 8, so the number is limited on its way to the file.
  EXPECT_EQ(saved.value("max_parallel", 0), 8);
  // The fallback is the opposite of the expected value, so a missing key fails the test.
  EXPECT_EQ(saved.value("confirm_delete", true), false);

  // A new page loads them back.
  reload();
  close_connect_dialog();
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
  reload();
  // Read once with no wait, so the dark colour must already be in place when reload returns.
  EXPECT_EQ(wd_->script(body_bg), "rgb(21, 24, 30)");
  EXPECT_EQ(wd_->script("return localStorage.getItem('theme');"), "dark");
}

TEST_F(Help, SwitcherOpensASavedSiteOverTheConnectDialog) {
  SshServer server;
  const json site = {{"name", "Work/box"},    {"protocol", "sftp"},        {"host", "127.0.0.1"},
                     {"port", server.port()}, {"username", SSH_TEST_USER}, {"auth_mode", "password"},
                     {"path", "/"},           {"save_password", true}};
  ASSERT_TRUE(invoke("save_site", {{"site", site}}).contains("ok"));
  // The password is stored apart from the site, under an account equal to the site's full name.
  ASSERT_TRUE(invoke("secret_set", {{"account", "Work/box"}, {"password", SSH_TEST_PASSWORD}}).contains("ok"));
  reload();
  ASSERT_EQ(wd_->wait_for("document.querySelector('.connect-dialog .row.site[title=\"Work/box\"]') !== null"), true);
  // Keys reach the page once it has been clicked: the dialog's title, which closes nothing.
  wd_->click(wd_->find("[role=dialog][aria-label='Connect to server'] .title"));
  // A capital K here and a small one in the first test: the shortcut has to accept both.
  wd_->chord(KEY_CONTROL, "K");
  ASSERT_EQ(wd_->wait_for("document.querySelector('[aria-label=\"Quick switcher\"]') !== null"), true);
  EXPECT_EQ(wd_->script("return document.querySelector('.connect-dialog') !== null;"), true);
  wd_->keys("box");
  EXPECT_EQ(wd_->wait_for("document.querySelector('.item.cur')?.innerText.includes('Work/box')"), true);
  EXPECT_EQ(wd_->script("return document.querySelector('.group')?.textContent;"), "Saved sites");
  wd_->keys(KEY_ENTER);
  // The connection either opens a tab at once or first asks about the host key; the empty string
  // means neither yet and keeps the wait going.
  const json seen = wd_->wait_for(
      "document.querySelector('.tabs .tab') ? 'tab' : document.querySelector('.connect-dialog .hostkey') ? 'prompt' : "
      "''",
      std::chrono::seconds(30));
  if (seen == "prompt") {
    wd_->script(
        "[...document.querySelectorAll('button')].find(b => b.textContent.includes('Trust & Connect')).click();");
  }
  EXPECT_EQ(
      wd_->wait_for("document.querySelector('.tabs .tab.active')?.innerText.includes('box')", std::chrono::seconds(30)),
      true);
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote]') !== null"), true);
}

TEST_F(Help, ManualShowsEveryPackedPicture) {
  wd_->keys(KEY_F1);
  ASSERT_EQ(wd_->wait_for("document.querySelectorAll('article img').length === 9"), true);
  // Tests the src as written, not the resolved address: a lowercase name, a hyphen, eight more
  // characters and .webp, as in assets/queue-AbC123_x.webp.
  ASSERT_EQ(wd_->script("return [...document.querySelectorAll('article img')].every(i => "
                        "/(^|\\/)assets\\/[a-z]+-[A-Za-z0-9_-]{8}\\.webp$/.test(i.getAttribute('src')));"),
            true)
      << "the pictures are not packed: run scripts/screenshots.sh; "
      << wd_->script("return [...document.querySelectorAll('article img')].map(i => i.getAttribute('src')).join(' ');");
  EXPECT_EQ(wd_->script("return document.querySelectorAll('nav[aria-label=Contents] .toc button').length;"), 17);
  // Lazy pictures load once they come near the view.
  const json sizes = wd_->script_async(
      "const done = arguments[arguments.length - 1];"
      "const imgs = [...document.querySelectorAll('article img')];"
      "(async () => { const out = [];"
      "  for (const i of imgs) { i.scrollIntoView();"
      "    for (let t = 0; t < 100 && !(i.complete && i.naturalWidth); t++) await new Promise(r => setTimeout(r, 50));"
      "    out.push([i.getAttribute('src'), i.naturalWidth, i.naturalHeight]); }"
      "  done(out); })();");
  // A picture that never loads is still listed after about 5 seconds, with width 0, so it fails
  // the size check below under its own name.
  ASSERT_EQ(sizes.size(), 9u);
  for (const json& s : sizes) {
    const std::string src = s[0];
    EXPECT_NE(src.find("assets/"), std::string::npos) << src;
    EXPECT_EQ(s[1], 1280) << src;
    EXPECT_EQ(s[2], 820) << src;
  }
  // A search hit jumps into the article.
  wd_->keys("jump host");
  EXPECT_EQ(wd_->wait_for("document.querySelectorAll('[aria-label=\"Search results\"] .hit').length > 0"), true);
}

}  // namespace
