// The front end in the real application window, driven through WebKitWebDriver under a private X
// display and D-Bus session: the frame, the entry rule, the local pane's listing and navigation, a
// large folder's virtual rows and the local folder watch. A flow whose backend command is not built
// yet is skipped with that reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/harness.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnel_test::Process;
using varnel_test::TempDir;
using varnel_test::WebDriver;

// WebDriver key codes.
const std::string ESCAPE = "\xEE\x80\x8C";   // U+E00C
const std::string ENTER = "\xEE\x80\x87";    // U+E007
const std::string CONTROL = "\xEE\x80\x89";  // U+E009

const fs::path APP = fs::path(VARNEL_BINARY_DIR) / "desktop" / "varnel_app";

bool have(const std::string& program) {
  return varnel_test::run_shell("command -v " + program + " >/dev/null 2>&1") == 0;
}

// Xvfb on a display it picks itself, and a session bus on a socket in a temporary folder.
class Desktop {
  // Xvfb writes the display number as a line of its own; its warnings share the file.
  static std::string display_number(const std::string& out) {
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
    }
    return {};
  }

 public:
  Desktop() {
    xvfb_ = Process::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                           dir_ / "xvfb.out");
    const fs::path bus = dir_ / "bus";
    dbus_ = Process::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, {},
                           dir_ / "dbus.out");
    for (int i = 0; i < 200 && (display_.empty() || !fs::exists(bus)); ++i) {
      if (display_.empty()) display_ = display_number(varnel_test::read_file(dir_ / "xvfb.out"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bus_ = "unix:path=" + bus.string();
  }
  bool ready() const { return !display_.empty() && fs::exists(dir_ / "bus"); }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"GDK_BACKEND", "x11"}};
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"varnel-ui-desktop-"};
  Process xvfb_, dbus_;
  std::string display_, bus_;
};

class Ui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(APP)) GTEST_SKIP() << "the application is not built in this configuration";
    if (!have("Xvfb") || !have("WebKitWebDriver") || !have("dbus-daemon"))
      GTEST_SKIP() << "Xvfb, WebKitWebDriver or dbus-daemon is missing";
    desktop_ = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop_->ready()) << "no X display or session bus";
    wd_ = std::make_unique<WebDriver>(desktop_->env(), desktop_->dir() / "driver.log");
    ASSERT_TRUE(wd_->ready()) << "WebKitWebDriver did not start";
    const std::string failure = wd_->start_app(APP.string());
    ASSERT_EQ(failure, "") << varnel_test::read_file(desktop_->dir() / "driver.log");
    ASSERT_EQ(wd_->wait_for("document.querySelector('.topbar') !== null", std::chrono::seconds(20)), true);
  }

  void TearDown() override {
    wd_.reset();
    desktop_.reset();
  }

  // Calls a backend command from the page: {"ok": value} or {"err": text}.
  json invoke(const std::string& name, const json& args = json::object()) {
    return wd_->script_async(
        "const done = arguments[arguments.length - 1];"
        "window.varnel.invoke(arguments[0], arguments[1]).then(v => done({ok: v}),"
        " e => done({err: String(e && e.message !== undefined ? e.message : e)}));",
        json::array({name, args}));
  }

  // False while the backend answers that a command the flow needs is not built yet. Asked a few
  // times, so that one answer lost on the way cannot decide it.
  bool needs(const std::string& name, const json& args) {
    for (int i = 0; i < 5; ++i) {
      const json r = invoke(name, args);
      if (r.contains("err") && r["err"].get<std::string>().find("is not available in this build") != std::string::npos)
        return false;
    }
    return true;
  }

  // Loads the page again and waits until the new document has drawn its view.
  void reload() {
    // Deferred, so the reload cannot cut the script command short.
    wd_->script("window.__stale = true; setTimeout(() => location.reload(), 0);");
    ASSERT_EQ(wd_->wait_for("!window.__stale && document.querySelector('#app')?.children.length > 0",
                            std::chrono::seconds(20)),
              true);
  }

  json rows() {
    return wd_->script(
        "return [...document.querySelectorAll('.pane[data-kind=local] tr[data-name]')].map(r => r.dataset.name);");
  }

  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<WebDriver> wd_;
};

TEST_F(Ui, FrameWithoutSession) {
  EXPECT_EQ(wd_->script("return document.title;"), "Varnel");
  EXPECT_EQ(wd_->script("return document.querySelector('.placeholder').innerText.includes('Not connected.');"), true);
  EXPECT_EQ(
      wd_->script("return [...document.querySelectorAll('.fkeys button')].map(b => b.textContent.trim() + (b.disabled "
                  "? '-' : '+'));"),
      json::array({"F2 Rename-", "F3 View-", "F4 Edit-", "F5 Copy-", "F6 Move-", "F7 New folder+", "Del Delete-"}));
  EXPECT_EQ(wd_->script("return document.querySelector('.topbar').innerText.includes('Sync');"), false);

  wd_->click(wd_->find("button[title='Keyboard shortcuts']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]')?.getAttribute('aria-label')"), "Keyboard shortcuts");
  wd_->keys(ESCAPE);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);
}

TEST_F(Ui, EntryRuleChoosesTheView) {
  const std::string base = wd_->script("return location.origin + location.pathname;");
  struct Case {
    std::string fragment;
    bool transfers;
  };
  for (const Case& c : {Case{"#transfers", true}, Case{"#Transfers", false}, Case{"#transfers2", false}}) {
    wd_->navigate(base + c.fragment);
    reload();
    const json seen = wd_->wait_for(
        "document.querySelector('.transfers-view') ? 'transfers' : document.querySelector('.topbar') ? 'main' : ''");
    EXPECT_EQ(wd_->script("return location.hash;"), c.fragment);
    EXPECT_EQ(seen, c.transfers ? "transfers" : "main") << c.fragment;
  }
}

TEST_F(Ui, LocalPaneListsAndNavigates) {
  const fs::path home = varnel_test::test_home();
  if (!needs("list_local", {{"path", home.string()}})) GTEST_SKIP() << "list_local is not built yet";
  fs::create_directories(home / "docs" / "deep");
  varnel_test::write_file(home / "b.txt", "bb");
  varnel_test::write_file(home / "docs" / "inside.md", "x");
  reload();
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] tr[data-name=\"b.txt\"]') !== null"), true);
  const json names = rows();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "docs");  // folders first

  wd_->double_click(wd_->find(".pane[data-kind=local] tr[data-name='docs']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"inside.md\"]') !== null"), true);
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('.pane[data-kind=local] .crumb')].pop().innerText;"),
            "docs");

  wd_->click(wd_->find(".pane[data-kind=local] button[title='Back']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"b.txt\"]') !== null"), true);
  wd_->click(wd_->find(".pane[data-kind=local] button[title='Forward']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"inside.md\"]') !== null"), true);

  // A typed path: Ctrl+L, the path, Enter.
  wd_->click(wd_->find(".pane[data-kind=local] .footer"));
  wd_->chord(CONTROL, "l");
  ASSERT_EQ(wd_->wait_for("document.activeElement?.classList.contains('path-input')"), true);
  wd_->script("const i = document.activeElement; i.value = arguments[0]; i.dispatchEvent(new Event('input'));",
              json::array({(home / "docs" / "deep").string()}));
  wd_->keys(ENTER);
  EXPECT_EQ(
      wd_->wait_for("[...document.querySelectorAll('.pane[data-kind=local] .crumb')].pop()?.innerText === 'deep'"),
      true);
}

TEST_F(Ui, LargeFolderRendersOnlyAWindowOfRows) {
  const fs::path home = varnel_test::test_home();
  if (!needs("list_local", {{"path", home.string()}})) GTEST_SKIP() << "list_local is not built yet";
  const fs::path big = home / "big";
  fs::create_directories(big);
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    std::FILE* f = std::fopen((big / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  reload();
  ASSERT_EQ(wd_->wait_for("document.querySelector('tr[data-name=big]') !== null", std::chrono::seconds(20)), true);
  wd_->double_click(wd_->find("tr[data-name='big']"));
  ASSERT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"f00000.txt\"]') !== null", std::chrono::seconds(20)),
            true);
  const int first = wd_->script("return document.querySelectorAll('tr[data-name]').length;").get<int>();
  EXPECT_GT(first, 10);
  EXPECT_LT(first, 200);
  EXPECT_EQ(wd_->script("return document.querySelector('.pane[data-kind=local] .footer').innerText;"), "10000 items");

  wd_->script("const r = document.querySelector('.pane[data-kind=local] .rows'); r.scrollTop = r.scrollHeight;");
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"f09999.txt\"]') !== null"), true);
  const int last = wd_->script("return document.querySelectorAll('tr[data-name]').length;").get<int>();
  EXPECT_LT(last, 200);
  EXPECT_EQ(wd_->script("return document.querySelector('tr[data-name=\"f00000.txt\"]');"), nullptr);
}

TEST_F(Ui, LocalFolderChangeIsSeen) {
  const fs::path home = varnel_test::test_home();
  if (!needs("list_local", {{"path", home.string()}}) || !needs("watch_local", {{"path", home.string()}}))
    GTEST_SKIP() << "list_local or watch_local is not built yet";
  reload();
  ASSERT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] .footer') !== null"), true);
  ASSERT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] .crumb.current') !== null"), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the watch settle
  varnel_test::write_file(home / "arrived.txt", "new");
  EXPECT_EQ(wd_->wait_for("document.querySelector('tr[data-name=\"arrived.txt\"]') !== null", std::chrono::seconds(10)),
            true);
}

}  // namespace
