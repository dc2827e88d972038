// Transfers in the real window against the harness's sshd: F5 both ways with the "Files already
// exist" question, a move, pause and resume, cancel under a speed limit, a failed transfer retried,
// the history, the transfers window's snapshot, a restart showing interrupted rows, closing while a
// transfer runs, a synchronisation preview and run followed by Compare folders, keep-up applying a
// local change.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "close_request.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using varnel_test::eventually;
using varnel_test::row_css;
using varnel_test::SshLogin;
using varnel_test::SshServer;

const std::string F5 = "\xEE\x80\xB5";  // U+E035
const std::string F6 = "\xEE\x80\xB6";  // U+E036

// Every wait of these flows: generous, for a loaded machine running several windows at once.
constexpr auto LIMIT = 30s;

class TransferFlows : public varnel_test::UiTest {
 protected:
  // Polls the page's `expr` until it is truthy or `limit` has passed; answers the last value.
  json until(const std::string& expr, std::chrono::milliseconds limit = LIMIT) { return wd_->wait_for(expr, limit); }

  // A fresh sshd with an empty remote folder owned by the test user.
  void serve() {
    server_ = std::make_unique<SshServer>();
    remote_ = server_->make_user_dir("r");
  }

  // Puts a file into the remote folder as the test user's.
  void remote_file(const std::string& name, const std::string& text) {
    varnel_test::write_file(remote_ / name, text);
    SshServer::give_to_user(remote_ / name);
  }

  // Connects with the remote pane on the remote folder; the local pane shows HOME.
  std::string connect() { return varnel_test::connect_to_sshd(*wd_, *server_, SshLogin{.path = remote_.string()}); }

  // Keeps the backend's recent progress reports with a speed in window.__recent, to compare with
  // what the window shows.
  void catch_progress() {
    wd_->script(
        "window.__recent = []; window.varnel.listen('xfer', p => {"
        " if (p.event === 'progress' && p.speed > 0) { window.__recent.push(p); window.__recent.splice(0, "
        "window.__recent.length - 64); } });");
  }

  // A script that is true once the element's text holds the speed of one of the backend's recent
  // reports (window.__recent, caught by a listener): the window draws the reports of a frame
  // together, so what it shows may be a report or two behind the newest.
  static std::string shows_measured_speed(const std::string& css) {
    return "(() => { const el = document.querySelector('" + css +
           "');"
           "  if (!el || !window.__recent.length) return false;"
           "  const u = ['B', 'KB', 'MB', 'GB', 'TB'];"
           "  return window.__recent.some(p => { let v = Math.round(p.speed), i = 0;"
           "    while (v >= 1024 && i < 4) { v /= 1024; i++; }"
           "    const speed = (i ? v.toFixed(1) + ' ' + u[i] : v + ' B') + '/s';"
           "    return el.textContent.includes(' · ' + speed); }); })()";
  }

  // Clicks the row (selecting only it), then presses `key`.
  void press(const std::string& kind, const std::string& name, const std::string& key) {
    ASSERT_EQ(until("document.querySelector('" + row_css(kind, name) + "') !== null"), true)
        << kind << " pane lists no " << name;
    // Script events: WebDriver refuses rows it deems covered while the queue panel grows. A pane
    // takes the focus on a pointer press, which a script click alone does not send.
    wd_->script("document.querySelector('.pane[data-kind=" + kind +
                "]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));"
                "document.querySelector('" +
                row_css(kind, name) + "').click();");
    wd_->keys(key);
  }

  // The state of the newest queue row of that name once it is no longer active ("" on time-out).
  std::string finished_state(const std::string& name, std::chrono::milliseconds limit = LIMIT) {
    const json r =
        until("(() => { const rows = [...document.querySelectorAll('.tqueue .qrow')].filter(r => r.dataset.name === '" +
                  name +
                  "');"
                  " const last = rows[rows.length - 1];"
                  " return last && last.dataset.state !== 'active' ? last.dataset.state : ''; })()",
              limit);
    return r.is_string() ? r.get<std::string>() : "";
  }

  int queue_rows() { return wd_->script("return document.querySelectorAll('.tqueue .qrow').length;").get<int>(); }

  std::string row_status(const std::string& name) {
    return wd_
        ->script(
            "return document.querySelector('.tqueue .qrow[data-name=\"' + arguments[0] + '\"] .stat')"
            "?.textContent ?? null;",
            json::array({name}))
        .dump();
  }

  std::string status() {
    return wd_->script("return document.querySelector('.statusbar .status').textContent;").get<std::string>();
  }

  void click_button(const std::string& text) {
    wd_->script(
        "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);"
        "if (!b) throw new Error('no button ' + arguments[0]); b.click();",
        json::array({text}));
  }

  bool dialog_open(const std::string& title, std::chrono::milliseconds limit = LIMIT) {
    return until("document.querySelector('[role=dialog][aria-label=\"" + title + "\"]') !== null", limit) == true;
  }

  // Opens a top-bar menu ("Sync ▾", "Tools ▾") and picks an item.
  void menu(const std::string& bar, const std::string& item) {
    click_button(bar);
    ASSERT_EQ(until("document.querySelector('[role=menu]') !== null"), true);
    wd_->script(
        "const i = [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.trim() === arguments[0]);"
        "if (!i) throw new Error('no item ' + arguments[0]); i.click();",
        json::array({item}));
  }

  // Sets the speed limit menu of the queue panel.
  void speed_limit(int kbs) {
    wd_->script(
        "const s = document.querySelector('.tqueue select[title=\"Transfer speed limit\"]');"
        "s.value = String(arguments[0]); s.dispatchEvent(new Event('change', {bubbles: true}));",
        json::array({kbs}));
  }

  const fs::path home_ = varnel_test::test_home();
  fs::path remote_;
  std::unique_ptr<SshServer> server_;
};

TEST_F(TransferFlows, CopyBothWaysWithTheOverwriteQuestion) {
  serve();
  varnel_test::write_file(home_ / "up.txt", "local one");
  remote_file("down.txt", "remote data");
  remote_file("same.txt", "on the server");
  varnel_test::write_file(home_ / "same.txt", "newer here, longer");
  reload();
  ASSERT_EQ(connect(), "");

  press("local", "up.txt", F5);
  EXPECT_EQ(finished_state("up.txt"), "done");
  EXPECT_EQ(varnel_test::read_file(remote_ / "up.txt"), "local one");
  EXPECT_TRUE(until("document.querySelector('" + row_css("remote", "up.txt") + "') !== null") == true);

  press("remote", "down.txt", F5);
  EXPECT_EQ(finished_state("down.txt"), "done");
  EXPECT_EQ(varnel_test::read_file(home_ / "down.txt"), "remote data");
  // The local pane reloads after a download; a click before that answer would lose its selection.
  EXPECT_TRUE(until("document.querySelector('" + row_css("local", "down.txt") + "') !== null") == true);

  // The name exists on the server: the question, first answered "Skip existing".
  const int before = queue_rows();
  press("local", "same.txt", F5);
  ASSERT_TRUE(dialog_open("Files already exist"));
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] p').textContent;"),
            "1 item already exists at the destination. What should happen?");
  EXPECT_EQ(wd_->script("return document.querySelectorAll('[role=dialog] tbody tr').length;"), 1);
  click_button("Skip existing");
  EXPECT_TRUE(until("document.querySelector('[role=dialog]') === null") == true);
  EXPECT_EQ(queue_rows(), before);
  EXPECT_EQ(varnel_test::read_file(remote_ / "same.txt"), "on the server");

  press("local", "same.txt", F5);
  ASSERT_TRUE(dialog_open("Files already exist"));
  click_button("Overwrite");
  EXPECT_EQ(finished_state("same.txt"), "done");
  EXPECT_EQ(varnel_test::read_file(remote_ / "same.txt"), "newer here, longer");

  // The history lists the three transfers, newest first.
  menu("Tools ▾", "Transfer history…");
  ASSERT_TRUE(dialog_open("Transfer history"));
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('[role=dialog] tbody tr td.name')]"
                        ".map(td => td.firstChild.textContent.trim());"),
            json::array({"same.txt", "down.txt", "up.txt"}));
  click_button("Close");
}

// A folder downloaded again and answered "Only newer": a local file changed since (newer and
// bigger) is not replaced by the older server copy, and the row says what was copied.
TEST_F(TransferFlows, OnlyNewerKeepsALocalChangeAndSaysWhatItCopied) {
  serve();
  fs::create_directories(remote_ / "site");
  SshServer::give_to_user(remote_ / "site");
  remote_file("site/page.html", "server page");
  remote_file("site/new.txt", "only on the server");
  fs::create_directories(home_ / "site");
  varnel_test::write_file(home_ / "site" / "page.html", "my local edit, newer and longer");
  fs::last_write_time(remote_ / "site" / "page.html", fs::last_write_time(home_ / "site" / "page.html") - 1h);
  reload();
  ASSERT_EQ(connect(), "");
  press("remote", "site", F5);
  ASSERT_TRUE(dialog_open("Files already exist"));
  click_button("Only newer");
  EXPECT_EQ(finished_state("site"), "done");
  EXPECT_EQ(varnel_test::read_file(home_ / "site" / "page.html"), "my local edit, newer and longer");
  EXPECT_EQ(varnel_test::read_file(home_ / "site" / "new.txt"), "only on the server");
  EXPECT_EQ(row_status("site"), "\"done · 1 copied, 1 skipped (not newer)\"");
}

TEST_F(TransferFlows, ALongNameStaysInItsOwnColumnOfTheQueueRow) {
  serve();
  const std::string name = std::string(180, 'n') + ".txt";
  remote_file(name, "a file with a long name");
  reload();
  ASSERT_EQ(connect(), "");
  press("remote", name, F5);
  ASSERT_EQ(finished_state(name), "done");
  // The name cell ends where the progress column starts, and the row itself is not wider.
  const json fits = wd_->script(
      "const row = document.querySelector('.tqueue .qrow[data-name=\"' + arguments[0] + '\"]');"
      " const cell = row.querySelector('.name');"
      " const next = cell.nextElementSibling;"
      " return [cell.getBoundingClientRect().right <= next.getBoundingClientRect().left + 0.5,"
      " row.scrollWidth <= row.clientWidth, cell.scrollWidth > cell.clientWidth];",
      json::array({name}));
  EXPECT_EQ(fits, json::array({true, true, true}));
}

TEST_F(TransferFlows, FolderRowsCountTheWholeJob) {
  serve();
  // 200 small files of 4,000 to 4,199 bytes: 819,900 bytes, "800.7 KB".
  constexpr int FILES = 200;
  fs::create_directories(home_ / "many");
  fs::create_directories(remote_ / "pulled");
  SshServer::give_to_user(remote_ / "pulled");
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    varnel_test::write_file(home_ / "many" / name, std::string(4000 + i, 'u'));
    remote_file("pulled/" + name, std::string(4000 + i, 'd'));
  }
  // Slow enough that the running row can be read; the condition, not a clock, decides.
  wd_->script("localStorage.setItem('speed-kbs', '256');");
  reload();
  ASSERT_EQ(connect(), "");

  struct Case {
    std::string kind, name;
    fs::path target;
  };
  catch_progress();
  for (const Case& c : {Case{"local", "many", remote_ / "many"}, Case{"remote", "pulled", home_ / "pulled"}}) {
    SCOPED_TRACE(c.name);
    press(c.kind, c.name, F5);
    const json running = until("(() => { const s = document.querySelector('.tqueue .qrow[data-name=\"" + c.name +
                               "\"][data-state=active] .stat')?.textContent ?? '';"
                               "  return / · \\d+ of \\d+(\\+ files found| files)/.test(s) ? s : ''; })()");
    // While it runs: the job's bytes so far and the files done of those the walk has found ("n of
    // m+ files found" while it still finds more).
    EXPECT_TRUE(running.is_string() && !running.get<std::string>().empty()) << running;
    // The row and the status bar show the job's share, files, the speed the backend measured and the time left.
    EXPECT_EQ(until(shows_measured_speed(".tqueue .qrow[data-name=\"" + c.name + "\"][data-state=active] .stat")), true)
        << row_status(c.name);
    const json bar = until(
        "(() => { const s = document.querySelector('.statusbar .indicator')?.textContent ?? '';"
        "  return /Transferring 1 file (— [1-9]\\d*% · \\d+ of \\d+ files · .+\\/s · .+ left|"
        "· \\d+ of \\d+\\+ files found · .+\\/s)/.test(s) ? s : ''; })()");
    EXPECT_TRUE(bar.is_string() && !bar.get<std::string>().empty()) << bar;
    EXPECT_EQ(finished_state(c.name), "done");
    EXPECT_EQ(row_status(c.name), "\"done · 800.7 KB\"");
    int copied = 0;
    for (const auto& e : fs::directory_iterator(c.target)) copied += e.is_regular_file();
    EXPECT_EQ(copied, FILES);
  }
  speed_limit(0);

  // The history keeps each folder's whole size.
  menu("Tools ▾", "Transfer history…");
  ASSERT_TRUE(dialog_open("Transfer history"));
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('[role=dialog] tbody tr')]"
                        ".map(tr => tr.querySelector('td.name').firstChild.textContent.trim() + ' ' +"
                        " tr.querySelectorAll('td.num')[0].textContent);"),
            json::array({"pulled 800.7 KB", "many 800.7 KB"}));
  click_button("Close");
}

TEST_F(TransferFlows, MovePauseCancelAndRetry) {
  serve();
  varnel_test::write_file(home_ / "move.txt", "moving");
  varnel_test::write_file(home_ / "held.txt", "held back");
  varnel_test::write_file(home_ / "big.bin", std::string(16 << 20, 'x'));
  remote_file("flaky.txt", "second try");
  reload();
  ASSERT_EQ(connect(), "");

  // F6: the file arrives and its job deletes the source.
  press("local", "move.txt", F6);
  EXPECT_EQ(finished_state("move.txt"), "done");
  EXPECT_EQ(row_status("move.txt"), "\"Moved 1 item · 6 B\"");
  EXPECT_EQ(varnel_test::read_file(remote_ / "move.txt"), "moving");
  EXPECT_TRUE(until("document.querySelector('" + row_css("local", "move.txt") + "') === null") == true);
  EXPECT_FALSE(fs::exists(home_ / "move.txt"));

  // Paused, a new transfer stays active without arriving; resumed, it finishes.
  wd_->script("document.querySelector('.tqueue button.pause').click();");
  EXPECT_TRUE(until("document.querySelector('.statusbar .status').textContent === 'Transfers paused'") == true);
  EXPECT_EQ(wd_->script("return document.querySelector('.tqueue button.pause').textContent.trim();"), "▶ Resume");
  press("local", "held.txt", F5);
  ASSERT_TRUE(until("document.querySelector('.tqueue .qrow[data-name=\"held.txt\"]') !== null") == true);
  EXPECT_EQ(wd_->script("return document.querySelector('.tqueue .qrow[data-name=\"held.txt\"]').dataset.state;"),
            "active");
  EXPECT_FALSE(fs::exists(remote_ / "held.txt"));
  // The status may move on at once (the held file finishes): every text it shows is kept.
  wd_->script(
      "const s = document.querySelector('.statusbar .status'); window.statusTexts = [];"
      "new MutationObserver(() => window.statusTexts.push(s.textContent))"
      ".observe(s, {childList: true, characterData: true, subtree: true});"
      "document.querySelector('.tqueue button.pause').click();");
  EXPECT_TRUE(until("window.statusTexts.includes('Transfers resumed')") == true);
  EXPECT_EQ(finished_state("held.txt"), "done");
  EXPECT_EQ(varnel_test::read_file(remote_ / "held.txt"), "held back");

  // Under 256 KB/s, 16 MiB takes long enough to cancel it while it runs.
  speed_limit(256);
  press("local", "big.bin", F5);
  ASSERT_TRUE(until("document.querySelector('.tqueue .qrow[data-name=\"big.bin\"][data-state=active]') "
                    "!== null") == true);
  EXPECT_TRUE(until("document.querySelector('.indicator')?.textContent.includes('Transferring 1 file')") == true);
  wd_->script("document.querySelector('.tqueue .qrow[data-name=\"big.bin\"] button[title=Cancel]').click();");
  EXPECT_EQ(finished_state("big.bin"), "cancelled");
  EXPECT_EQ(row_status("big.bin"), "\"cancelled\"");
  speed_limit(0);

  // A download whose source vanished fails with the rewritten text, then succeeds on retry.
  ASSERT_TRUE(until("document.querySelector('" + row_css("remote", "flaky.txt") + "') !== null") == true);
  fs::remove(remote_ / "flaky.txt");
  press("remote", "flaky.txt", F5);
  EXPECT_EQ(finished_state("flaky.txt"), "failed");
  EXPECT_NE(row_status("flaky.txt").find("failed: "), std::string::npos) << row_status("flaky.txt");
  remote_file("flaky.txt", "second try");
  wd_->script("document.querySelector('.tqueue .qrow[data-name=\"flaky.txt\"] button[title=Retry]').click();");
  // The queue redraws at the next frame: the failed row goes first.
  EXPECT_TRUE(until("document.querySelector('.tqueue .qrow[data-name=\"flaky.txt\"][data-state=failed]') === null") ==
              true);
  EXPECT_EQ(finished_state("flaky.txt"), "done");
  EXPECT_EQ(varnel_test::read_file(home_ / "flaky.txt"), "second try");
}

TEST_F(TransferFlows, TransfersWindowGetsTheSnapshotAndARestartInterrupts) {
  serve();
  varnel_test::write_file(home_ / "slow.bin", std::string(16 << 20, 's'));
  // The limit stored by an earlier run is sent at start and again once connected, so that it holds
  // for the first transfer of the new session (the queue panel with its menu is not shown yet).
  wd_->script("localStorage.setItem('speed-kbs', '256');");
  reload();
  ASSERT_EQ(connect(), "");
  press("local", "slow.bin", F5);
  ASSERT_TRUE(until("document.querySelector('.tqueue .qrow[data-name=\"slow.bin\"][data-state=active]') "
                    "!== null") == true);
  EXPECT_EQ(wd_->script("return document.querySelector('.tqueue select[title=\"Transfer speed limit\"]').value;"),
            "256");

  // The main window answers a request with every row; the transfers window sends that request.
  wd_->script(
      "window.__snap = [];"
      "window.varnel.listen('xfer-snapshot', rows => window.__snap.push(rows));");
  ASSERT_EQ(invoke("open_transfers_window"), json({{"ok", nullptr}}));
  const json snap = until("window.__snap.length ? window.__snap[0] : null");
  ASSERT_TRUE(snap.is_array()) << snap.dump();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["name"], "slow.bin");
  EXPECT_EQ(snap[0]["state"], "active");
  EXPECT_EQ(snap[0]["upload"], true);

  // The transfers window lists the row from that snapshot and follows its progress.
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
  EXPECT_TRUE(until("document.querySelector('.transfers-view .qrow[data-name=\"slow.bin\"][data-state=active]') "
                    "!== null") == true);
  EXPECT_TRUE(until("document.querySelector('.transfers-view .qrow[data-name=\"slow.bin\"] .stat')?.textContent"
                    ".includes(' left')") == true)
      << wd_->script("return document.querySelector('.transfers-view')?.innerText;").dump();
  // The same speed as the main window: the one the backend measured. At the window's own width
  // the row's texts are whole.
  catch_progress();
  EXPECT_EQ(until(shows_measured_speed(".transfers-view .qrow[data-name=\"slow.bin\"] .stat")), true)
      << wd_->script("return document.querySelector('.transfers-view')?.innerText;").dump();
  EXPECT_EQ(wd_->script("return innerWidth;"), 580);
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('.transfers-view .qrow .stat, .transfers-view .qrow "
                        ".name')].filter(e => e.scrollWidth > e.clientWidth).map(e => e.textContent);"),
            json::array());
  wd_->command("POST", "/window", {{"handle", main_window}});

  // The stored queue outlives the program: after a restart the row is failed and can be retried.
  ASSERT_EQ(restart_app(), "");
  ASSERT_TRUE(until("document.querySelector('.tqueue .qrow[data-name=\"slow.bin\"]') !== null") == true);
  EXPECT_EQ(row_status("slow.bin"), "\"failed: interrupted (app closed)\"");
  wd_->script("document.querySelector('.tqueue .qrow[data-name=\"slow.bin\"] button[title=Retry]').click();");
  EXPECT_TRUE(until("document.querySelector('.statusbar .status').textContent.startsWith('Cannot retry')") == true)
      << status();
}

TEST_F(TransferFlows, ClosingWhileATransferRunsAsksFirst) {
  serve();
  varnel_test::write_file(home_ / "long.bin", std::string(16 << 20, 'l'));
  wd_->script("localStorage.setItem('speed-kbs', '256');");
  reload();
  ASSERT_EQ(connect(), "");
  press("local", "long.bin", F5);
  ASSERT_TRUE(until("document.querySelector('.tqueue .qrow[data-name=\"long.bin\"][data-state=active]') "
                    "!== null") == true);
  // The page's commands run in order: once this one answers, the unfinished count has arrived.
  ASSERT_TRUE(invoke("log_dir").contains("ok"));
  const std::string display = desktop_->env().at("DISPLAY");

  ASSERT_EQ(varnel_test::request_close(display), "");
  ASSERT_TRUE(dialog_open("Transfers still running"));
  EXPECT_NE(wd_->script("return document.querySelector('[role=dialog] p').textContent;")
                .get<std::string>()
                .find("1 transfer is not finished."),
            std::string::npos);
  click_button("Keep running");
  EXPECT_TRUE(until("document.querySelector('[role=dialog]') === null") == true);
  EXPECT_EQ(wd_->script("return document.querySelector('.tqueue .qrow[data-name=\"long.bin\"]').dataset.state;"),
            "active");

  ASSERT_EQ(varnel_test::request_close(display), "");
  ASSERT_TRUE(dialog_open("Transfers still running"));
  try {
    click_button("Quit anyway");
  } catch (const std::runtime_error&) {
    // The app may end before the script command answers; whether it ended is checked below.
  }
  const bool gone = eventually(
      [&] {
        return desktop_->run(
                   "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                   "org.freedesktop.DBus.NameHasOwner string:" +
                   std::string(varnel_test::KEYRING_SERVICE) + " 2>/dev/null | grep -q 'boolean false'") == 0;
      },
      LIMIT);
  EXPECT_TRUE(gone) << "the application still runs after Quit anyway";
}

TEST_F(TransferFlows, SynchronizePreviewRunAndCompare) {
  serve();
  fs::create_directories(home_ / "s" / "sub");
  varnel_test::write_file(home_ / "s" / "a.txt", "alpha");
  varnel_test::write_file(home_ / "s" / "sub" / "b.txt", "beta!");
  reload();
  ASSERT_EQ(connect(), "");
  ASSERT_TRUE(until("document.querySelector('" + row_css("local", "s") + "') !== null") == true);
  wd_->double_click(wd_->find(row_css("local", "s")));
  ASSERT_TRUE(until("document.querySelector('" + row_css("local", "a.txt") + "') !== null") == true);

  menu("Sync ▾", "Synchronize…");
  ASSERT_TRUE(dialog_open("Synchronize"));
  click_button("Preview");
  const json head = until("document.querySelector('[role=dialog] .plan .head')?.textContent");
  EXPECT_EQ(head, "2 to copy · 1 new folder ");
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('[role=dialog] .item .rel')].map(e => e.textContent);"),
            json::array({"a.txt", "sub/b.txt"}));
  wd_->script(
      "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Synchronize')"
      ".click();");
  const json done = until("document.querySelector('[role=dialog] .ok')?.textContent.trim()");
  EXPECT_EQ(done, "Done — copied 2, skipped 0, 10 B transferred.");
  EXPECT_EQ(varnel_test::read_file(remote_ / "a.txt"), "alpha");
  EXPECT_EQ(varnel_test::read_file(remote_ / "sub" / "b.txt"), "beta!");
  // The remote pane shows what the run made, without a Refresh.
  EXPECT_TRUE(until("document.querySelector('" + row_css("remote", "a.txt") +
                    "') !== null && document.querySelector('" + row_css("remote", "sub") + "') !== null") == true);
  click_button("Close");

  // Compare after a local change: only the changed file differs, on both sides.
  varnel_test::write_file(home_ / "s" / "a.txt", "alpha, longer");
  wd_->script("document.querySelector('.pane[data-kind=local] button[title=Refresh]').click();");
  wd_->script("document.querySelector('.pane[data-kind=remote] button[title=Refresh]').click();");
  ASSERT_TRUE(until("document.querySelector('" + row_css("remote", "a.txt") + "') !== null") == true);
  // The local answer may come after the remote one: compare again until it has arrived.
  const std::string differing = "Compare — 1 local, 1 remote differing";
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        menu("Sync ▾", "Compare folders");
        seen = status();
        return seen == differing;
      },
      LIMIT))
      << seen;
  EXPECT_EQ(
      wd_->script("return [...document.querySelectorAll('.pane tr.sel')].map(r => r.closest('.pane').dataset.kind +"
                  " ':' + r.dataset.name);"),
      json::array({"local:a.txt", "remote:a.txt"}));
}

// The run carries out the preview on view: a file added on the server after it is not deleted, and
// a newer server file of another size stays unless the user lets the local side win.
TEST_F(TransferFlows, SynchronizeRunsWhatWasPreviewed) {
  serve();
  fs::create_directories(home_ / "p");
  varnel_test::write_file(home_ / "p" / "new.txt", "new");
  varnel_test::write_file(home_ / "p" / "f.txt", "older here");
  fs::last_write_time(home_ / "p" / "f.txt", fs::last_write_time(home_ / "p" / "f.txt") - std::chrono::hours(1));
  remote_file("f.txt", "newer there, longer");
  remote_file("stale.txt", "stale");
  reload();
  ASSERT_EQ(connect(), "");
  ASSERT_TRUE(until("document.querySelector('" + row_css("local", "p") + "') !== null") == true);
  wd_->double_click(wd_->find(row_css("local", "p")));
  ASSERT_TRUE(until("document.querySelector('" + row_css("local", "new.txt") + "') !== null") == true);

  menu("Sync ▾", "Synchronize…");
  ASSERT_TRUE(dialog_open("Synchronize"));
  wd_->script("document.querySelector('[role=dialog] .row input[type=checkbox]').click();");
  click_button("Preview");
  const json head = until("document.querySelector('[role=dialog] .plan .head')?.textContent");
  EXPECT_EQ(head, "1 to copy · 0 new folders · 1 to delete");
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('[role=dialog] .item')].map(e => "
                        "e.querySelector('.rel').textContent + ' ' + e.querySelector('.why').textContent);"),
            json::array({"f.txt kept, newer there", "new.txt missing", "stale.txt delete"}));
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] .wins')?.textContent.trim();"),
            "Replace 1 newer file of another size");

  remote_file("added.txt", "someone else's, after the preview");
  wd_->script(
      "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Synchronize')"
      ".click();");
  const json done = until("document.querySelector('[role=dialog] .ok')?.textContent.trim()");
  EXPECT_EQ(done, "Done — copied 1, deleted 1, skipped 1, 3 B transferred.");
  EXPECT_EQ(varnel_test::read_file(remote_ / "new.txt"), "new");
  EXPECT_EQ(varnel_test::read_file(remote_ / "f.txt"), "newer there, longer");
  EXPECT_EQ(varnel_test::read_file(remote_ / "added.txt"), "someone else's, after the preview");
  EXPECT_FALSE(fs::exists(remote_ / "stale.txt"));
  // The preview was carried out once: another run asks for a new one.
  wd_->script(
      "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Synchronize')"
      ".click();");
  EXPECT_EQ(until("document.querySelector('[role=dialog] .error')?.textContent.includes("
                  "'the preview is no longer available; preview again')"),
            true);
}

TEST_F(TransferFlows, KeepUpAppliesALocalChange) {
  serve();
  fs::create_directories(home_ / "k");
  varnel_test::write_file(home_ / "k" / "first.txt", "before the start");
  reload();
  ASSERT_EQ(connect(), "");
  if (!needs("keep_up_status", json::object())) GTEST_SKIP() << "keep-up is not built yet";
  ASSERT_TRUE(until("document.querySelector('" + row_css("local", "k") + "') !== null") == true);
  wd_->double_click(wd_->find(row_css("local", "k")));
  ASSERT_TRUE(until("document.querySelector('" + row_css("local", "first.txt") + "') !== null") == true);

  const json bar_height = wd_->script("return document.querySelector('.topbar').getBoundingClientRect().height;");
  menu("Sync ▾", "Keep remote folder up to date…");
  ASSERT_TRUE(dialog_open("Keep remote folder up to date"));
  click_button("Start");
  ASSERT_TRUE(until("document.querySelector('.topbar .keepup')?.textContent.includes('Keeping')") == true);
  // The badge keeps the top bar on one line. At the window's first size the host and the tab's
  // label are whole; a long folder gives way at its start, so its own name and Stop stay in sight.
  EXPECT_EQ(wd_->script("return document.querySelector('.topbar').getBoundingClientRect().height;"), bar_height);
  EXPECT_EQ(wd_->script("return ['.topbar .host', '.tab .tlabel'].filter(s => {"
                        " const e = document.querySelector(s); return !e || e.scrollWidth > e.clientWidth; });"),
            json::array());
  EXPECT_EQ(wd_->script("const b = document.querySelector('.topbar .keepup b').getBoundingClientRect();"
                        " const r = document.createRange(); r.selectNodeContents(document.querySelector("
                        "'.topbar .keepup b span')); const t = [...r.getClientRects()].at(-1);"
                        " const k = document.querySelector('.topbar .keepup').getBoundingClientRect();"
                        " const stop = document.querySelector('.topbar .keepup button').getBoundingClientRect();"
                        " return [Math.round(t.right) <= Math.round(b.right) + 1, stop.right <= k.right + 1];"),
            json::array({true, true}));
  EXPECT_TRUE(until("document.querySelector('[role=dialog]') === null") == true);
  // "Synchronize first" is on: the existing file goes up before any change.
  ASSERT_TRUE(eventually([&] { return fs::exists(remote_ / "first.txt"); }));

  varnel_test::write_file(home_ / "k" / "later.txt", "a local change");
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(remote_ / "later.txt") && varnel_test::read_file(remote_ / "later.txt") == "a local change";
      },
      LIMIT));
  EXPECT_EQ(until("document.querySelector('.statusbar .status').textContent.startsWith('Keep up to date: ') &&"
                  " document.querySelector('.statusbar .status').textContent",
                  LIMIT),
            "Keep up to date: ↑ later.txt");

  wd_->script("document.querySelector('.topbar .keepup button').click();");
  EXPECT_TRUE(until("document.querySelector('.topbar .keepup') === null") == true);
  EXPECT_EQ(status(), "Stopped keeping the remote folder up to date");
}

}  // namespace
