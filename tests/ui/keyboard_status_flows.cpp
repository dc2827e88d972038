// The window as a keyboard user and a reader of the status bar meet it, against the harness's sshd:
// the Delete dialog answered with Enter and Escape while Tab stays inside it, End and Home in a
// folder of 2,000 entries, and a paused transfer in the queue, the status bar and the transfers
// window, cancelled afterwards.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/harness.hpp"
#include "support/ssh_server.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using varnel_test::row_css;
using varnel_test::SshLogin;
using varnel_test::SshServer;

const std::string KEY_TAB = "\xEE\x80\x84";     // U+E004
const std::string KEY_END = "\xEE\x80\x90";     // U+E010
const std::string KEY_HOME = "\xEE\x80\x91";    // U+E011
const std::string KEY_DELETE = "\xEE\x80\x97";  // U+E017
const std::string KEY_F5 = "\xEE\x80\xB5";      // U+E035

class KeyboardStatusFlows : public varnel_test::UiTest {
 protected:
  json until(const std::string& expr, std::chrono::milliseconds limit = 30s) { return wd_->wait_for(expr, limit); }

  bool has_row(const std::string& kind, const std::string& name) {
    return until("document.querySelector('" + row_css(kind, name) + "') !== null") == true;
  }

  // Gives the pane the focus and selects only the row, as a pointer press and click do.
  void pick(const std::string& kind, const std::string& name) {
    ASSERT_TRUE(has_row(kind, name)) << kind << " pane lists no " << name;
    wd_->script("document.querySelector('.pane[data-kind=" + kind +
                "]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));"
                "document.querySelector('" +
                row_css(kind, name) + "').click();");
  }

  std::string status() {
    return wd_->script("return document.querySelector('.statusbar .status').textContent;").get<std::string>();
  }

  // The text of the focused element and whether it lies in a dialog.
  json focus() {
    return wd_->script(
        "const a = document.activeElement;"
        "return [a?.textContent.trim() ?? '', !!a?.closest('[role=dialog]')];");
  }

  // True once the row is selected and drawn whole between the sticky header and the bottom edge.
  std::string fully_shown(const std::string& kind, const std::string& name) {
    return "(() => { const p = document.querySelector('.pane[data-kind=" + kind +
           "]'); const s = p.querySelector('.rows');"
           " const r = p.querySelector('tr[data-name=\"" +
           name +
           "\"]'); if (!r || !r.classList.contains('sel')) return false;"
           " const a = s.getBoundingClientRect(), b = r.getBoundingClientRect();"
           " const h = p.querySelector('thead').getBoundingClientRect().height;"
           " return b.top >= a.top + h - 0.5 && b.bottom <= a.top + s.clientHeight + 0.5; })()";
  }
};

TEST_F(KeyboardStatusFlows, DeleteDialogAnsweredFromTheKeyboard) {
  SshServer server;
  const fs::path top = server.make_user_dir("del");
  for (const char* name : {"gone.txt", "kept.txt"}) {
    varnel_test::write_file(top / name, name);
    SshServer::give_to_user(top / name);
  }
  ASSERT_EQ(varnel_test::connect_to_sshd(*wd_, server, SshLogin{.path = top.string()}), "");

  pick("remote", "gone.txt");
  wd_->keys(KEY_DELETE);
  ASSERT_EQ(until("document.querySelector('[role=dialog][aria-label=Delete]') !== null"), true);
  // The default button has the focus, and Tab walks its buttons only, never the window behind.
  EXPECT_EQ(until("document.activeElement?.textContent.trim() === 'Delete'"), true);
  json walked = json::array();
  for (int i = 0; i < 4; ++i) {
    wd_->keys(KEY_TAB);
    walked.push_back(focus());
  }
  EXPECT_EQ(walked, json::parse(R"([["Cancel", true], ["Delete", true], ["Cancel", true], ["Delete", true]])"));
  wd_->keys(varnel_test::KEY_ENTER);
  EXPECT_EQ(until("document.querySelector('[role=dialog]') === null && "
                  "document.querySelector('" +
                  row_css("remote", "gone.txt") + "') === null"),
            true);
  EXPECT_FALSE(fs::exists(top / "gone.txt"));
  // The focus is back in the pane the dialog came from.
  EXPECT_EQ(until("document.activeElement?.closest('.pane')?.dataset.kind === 'remote'"), true);

  pick("remote", "kept.txt");
  wd_->keys(KEY_DELETE);
  ASSERT_EQ(until("document.activeElement?.textContent.trim() === 'Delete'"), true);
  wd_->keys(varnel_test::KEY_ESCAPE);
  EXPECT_EQ(until("document.querySelector('[role=dialog]') === null"), true);
  EXPECT_TRUE(fs::exists(top / "kept.txt"));
  EXPECT_TRUE(has_row("remote", "kept.txt"));
}

TEST_F(KeyboardStatusFlows, EndAndHomeShowTheRowInAFolderOf2000) {
  const fs::path many = varnel_test::test_home() / "many";
  fs::create_directories(many);
  for (int i = 1; i <= 2000; ++i) varnel_test::write_file(many / ("file-" + std::to_string(i) + ".txt"), "x");
  reload();
  close_connect_dialog();
  ASSERT_TRUE(has_row("local", "many"));
  wd_->double_click(wd_->find(row_css("local", "many")));
  ASSERT_TRUE(has_row("local", "file-1.txt"));

  // Natural order: file-2000 is the last row, and End shows it whole.
  pick("local", "file-1.txt");
  wd_->keys(KEY_END);
  EXPECT_EQ(until(fully_shown("local", "file-2000.txt")), true)
      << wd_->script("return document.querySelector('.pane[data-kind=local] .footer').textContent;");
  wd_->keys(KEY_HOME);
  EXPECT_EQ(until(fully_shown("local", "file-1.txt")), true);
  wd_->keys(KEY_END);
  EXPECT_EQ(until(fully_shown("local", "file-2000.txt")), true);
}

TEST_F(KeyboardStatusFlows, APausedTransferSaysSoEverywhereAndACancelIsNoSuccess) {
  SshServer server;
  const fs::path remote = server.make_user_dir("r");
  varnel_test::write_file(varnel_test::test_home() / "big.bin", std::string(16 << 20, 'b'));
  reload();
  close_connect_dialog();
  // With the queue still empty the speed limit sits in the status bar.
  wd_->script(
      "const s = document.querySelector('.statusbar select[title=\"Transfer speed limit\"]');"
      "s.value = '256'; s.dispatchEvent(new Event('change', {bubbles: true}));");
  EXPECT_EQ(until("localStorage.getItem('speed-kbs') === '256'"), true);
  ASSERT_EQ(varnel_test::connect_to_sshd(*wd_, server, SshLogin{.path = remote.string()}), "");

  pick("local", "big.bin");
  wd_->keys(KEY_F5);
  const std::string stat = "document.querySelector('.tqueue .qrow[data-name=\"big.bin\"] .stat')?.textContent ?? ''";
  ASSERT_EQ(until("(" + stat + ").includes(' left')"), true) << wd_->script("return " + stat + ";");

  wd_->script("document.querySelector('.tqueue button.pause').click();");
  ASSERT_EQ(until("(" + stat + ").endsWith(' · paused')"), true) << wd_->script("return " + stat + ";");
  const std::string row = wd_->script("return " + stat + ";").get<std::string>();
  EXPECT_EQ(row.find("/s"), std::string::npos) << row;
  EXPECT_EQ(row.find(" left"), std::string::npos) << row;
  EXPECT_EQ(wd_->script("return document.querySelector('.indicator').textContent.startsWith(' Paused — 1 file at ');"),
            true)
      << wd_->script("return document.querySelector('.indicator').textContent;");
  EXPECT_EQ(wd_->script("return document.querySelector('.tqueue .sum').textContent.startsWith('1 paused · ');"), true)
      << wd_->script("return document.querySelector('.tqueue .sum').textContent;");

  // The transfers window, opened while paused, says paused too.
  ASSERT_EQ(invoke("open_transfers_window"), json({{"ok", nullptr}}));
  const json main_window = wd_->command("GET", "/window");
  bool found = false;
  for (const auto& h : wd_->command("GET", "/window/handles")) {
    wd_->command("POST", "/window", {{"handle", h}});
    if (wd_->script("return location.hash;") == "#transfers") {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << "no transfers window under the driver";
  EXPECT_EQ(until("(document.querySelector('.transfers-view .qrow[data-name=\"big.bin\"] .stat')?.textContent ?? '')"
                  ".endsWith(' · paused') && document.querySelector('.transfers-view .sum')?.textContent"
                  ".startsWith('1 paused')"),
            true)
      << wd_->script("return document.querySelector('.transfers-view')?.innerText;");
  wd_->command("POST", "/window", {{"handle", main_window}});

  // A cancelled transfer is not "complete".
  wd_->script("document.querySelector('.tqueue .qrow[data-name=\"big.bin\"] button[title=Cancel]').click();");
  EXPECT_EQ(until("document.querySelector('.tqueue .qrow[data-name=\"big.bin\"]')?.dataset.state === 'cancelled'"),
            true);
  EXPECT_EQ(until("document.querySelector('.statusbar .status').textContent === 'Transfer cancelled'"), true)
      << status();
}

}  // namespace
