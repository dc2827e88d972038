// Connecting in the real window against the harness's sshd: both panes listed and remote
// navigation, a saved site whose password lands in the keyring and that Reopen brings back after a
// restart, the host-key prompts (new key, changed key), a failed login, an "sftp" link handed over
// by a second launch, and a connect aborted while in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/harness.hpp"
#include "support/ssh_server.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnel_test::SshLogin;
using varnel_test::SshServer;
using varnel_test::TcpProxy;

// Page helpers shared by the connect tests. They read and click through injected script, and the
// reads do not wait: a test first waits for the change it has caused and then compares.
class ConnectFlows : public varnel_test::UiTest {
 protected:
  // The raw JSON value is handed back, so a missing text compares unequal to a string and can
  // still be streamed into a failure message.
  json status() { return wd_->script("return document.querySelector('.statusbar .status').textContent;"); }
  int tabs() { return wd_->script("return document.querySelectorAll('.tabs .tab').length;").get<int>(); }
  // Takes the first button below `scope` whose whole trimmed label equals `text`, so "Connect"
  // does not match "Trust & Connect". A label that is not there throws in the page, so the step
  // cannot pass unnoticed.
  void click_text(const std::string& scope, const std::string& text) {
    wd_->script(
        "const b = [...document.querySelectorAll(arguments[0] + ' button')].find(b => b.textContent.trim() === "
        "arguments[1]);"
        "if (!b) throw new Error('no button ' + arguments[1]); b.click();",
        json::array({scope, text}));
  }
  // Leaves a dialog that is already open as it is, with what it holds. Otherwise it presses the
  // tab strip's new-tab button or, where there is none, the button labelled "Connect…". A failed
  // ASSERT here ends this helper but not the test that called it.
  void open_connect_dialog() {
    wd_->script(
        "if (!document.querySelector('.connect-dialog')) (document.querySelector('.tabs .tnew') ||"
        " [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Connect…')).click();");
    ASSERT_EQ(wd_->wait_for("document.querySelector('.connect-dialog #cd-host') !== null"), true);
  }
  // Only fills the form; the caller then presses "Connect" or "Save site…". The port is a
  // parameter so that a test can enter a proxy's port instead of the server's own.
  void fill_server(std::uint16_t port, const std::string& password = varnel_test::SSH_TEST_PASSWORD,
                   const std::string& path = "/") {
    open_connect_dialog();
    varnel_test::fill_connect_form(*wd_, {{"#cd-host", "127.0.0.1"},
                                          {"#cd-port", std::to_string(port)},
                                          {"#cd-user", varnel_test::SSH_TEST_USER},
                                          {"#cd-pass", password},
                                          {"#cd-path", path}});
  }
  // The bridge call answers with a promise, so the result comes back through the callback that the
  // driver passes as the last argument. A rejection is turned into an "error: ..." text, so the
  // comparison fails with the reason instead of waiting for a callback that would not come.
  json window_title() {
    return wd_->script_async(
        "const done = arguments[arguments.length - 1];"
        "window.varnel.call('window.title', {}).then(done, e => done('error: ' + e.message));");
  }
  // Waits for the host-key question and gives its visible text. The `|| ''` keeps the result a
  // string while there is no question, since a JSON null would not convert to std::string; callers
  // check for the empty text.
  std::string prompt_text() {
    return wd_
        ->wait_for("document.querySelector('.connect-dialog .hostkey')?.innerText || ''", std::chrono::seconds(30))
        .get<std::string>();
  }
};

TEST_F(ConnectFlows, BothPanesListAndRemoteNavigates) {
  SshServer server;
  const fs::path top = server.make_user_dir("top");
  fs::create_directories(top / "inner");
  varnel_test::write_file(top / "inner" / "deep.txt", "d");
  varnel_test::write_file(top / "file.txt", "f");
  // The test process runs as root and so owns what it writes below the user's folder; each entry
  // is handed over on its own.
  SshServer::give_to_user(top / "inner");
  SshServer::give_to_user(top / "inner" / "deep.txt");
  SshServer::give_to_user(top / "file.txt");
  varnel_test::write_file(varnel_test::test_home() / "local.txt", "l");
  reload();

  SshLogin login;
  login.path = top.string();
  ASSERT_EQ(varnel_test::connect_to_sshd(*wd_, server, login), "");
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote] tr[data-name=\"file.txt\"]') !== null"),
            true);
  // Folders are listed before files: by name alone "file.txt" would come before "inner".
  EXPECT_EQ(rows("remote"), json::array({"inner", "file.txt"}));
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=local] tr[data-name=\"local.txt\"]') !== null"),
            true);
  EXPECT_EQ(status(), "Connected — 2 items");
  EXPECT_EQ(window_title(), "varnel-test@127.0.0.1:" + std::to_string(server.port()) + " — Varnel");

  wd_->double_click(wd_->find(".pane[data-kind=remote] tr[data-name='inner']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote] tr[data-name=\"deep.txt\"]') !== null"),
            true);
  // The status bar names the folder shown, after Back and Forward too, counting what the pane lists
  // (the hidden file stays out while hidden files are not shown).
  varnel_test::write_file(top / ".hidden", "h");
  // The file is added while the pane shows "inner". From here on "top" holds three entries, so the
  // "2 items" expected after Back shows that the hidden one is not counted.
  SshServer::give_to_user(top / ".hidden");
  // dump() turns the path and its suffix into a quoted and escaped string that can stand as a
  // literal in the script.
  EXPECT_EQ(wd_->wait_for("document.querySelector('.statusbar .status').textContent === " +
                          json((top / "inner").string() + " — 1 item").dump()),
            true)
      << status();
  wd_->click(wd_->find(".pane[data-kind=remote] button[title='Back']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote] tr[data-name=\"file.txt\"]') !== null"),
            true);
  EXPECT_EQ(wd_->wait_for("document.querySelector('.statusbar .status').textContent === " +
                          json(top.string() + " — 2 items").dump()),
            true)
      << status();
  // The pane's footer and the status bar have to agree on the count.
  EXPECT_EQ(wd_->script("return document.querySelector('.pane[data-kind=remote] .footer').textContent;"), "2 items");
  wd_->click(wd_->find(".pane[data-kind=remote] button[title='Forward']"));
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote] tr[data-name=\"deep.txt\"]') !== null"),
            true);
  EXPECT_EQ(wd_->wait_for("document.querySelector('.statusbar .status').textContent === " +
                          json((top / "inner").string() + " — 1 item").dump()),
            true)
      << status();

  click_text(".topbar", "Disconnect");
  // The pane's removal is awaited first, because status() reads the text at once and could still
  // see the one from before.
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote]') === null"), true);
  EXPECT_EQ(status(), "Disconnected");
}

TEST_F(ConnectFlows, SavedSiteKeepsItsPasswordAndReopensAfterRestart) {
  SshServer server;
  const fs::path dir = server.make_user_dir("site");
  varnel_test::write_file(dir / "kept.txt", "k");
  SshServer::give_to_user(dir / "kept.txt");

  // The form is saved without connecting, so the server's key is still unknown when the site is
  // opened further down.
  fill_server(server.port(), varnel_test::SSH_TEST_PASSWORD, dir.string());
  click_text(".connect-dialog .actions", "Save site…");
  ASSERT_EQ(wd_->wait_for("document.querySelector('.save-site .name') !== null"), true);
  // Setting `value` from script fires no event, so an input event is sent by hand to let the page
  // notice the new text.
  wd_->script(
      "const set = (s, v) => { const e = document.querySelector(s); e.value = v;"
      " e.dispatchEvent(new Event('input', {bubbles: true})); };"
      "set('.save-site .name', 'harness'); set('.save-site .folder', 'lab');");
  click_text(".save-site", "Save");
  ASSERT_EQ(wd_->wait_for("document.querySelector('.row.site.loaded')?.title === 'lab/harness'"), true);
  EXPECT_EQ(status(), "Saved site “lab/harness”");
  // The keyring entry goes by folder and name, "lab" and "harness" giving "lab/harness". It is
  // there before any connection has been made.
  EXPECT_EQ(desktop_->keyring_lookup("lab/harness"), varnel_test::SSH_TEST_PASSWORD);

  // Connect from the site row, trusting the new key, once the save dialog has gone from over it.
  ASSERT_EQ(wd_->wait_for("document.querySelector('.save-site') === null && "
                          "document.querySelector('.row.site.loaded') !== null"),
            true);
  wd_->double_click(wd_->find(".row.site.loaded"));
  // The saved password does not stand in for trust in the host: the first connect from the site
  // still asks about the key.
  ASSERT_NE(prompt_text(), "");
  click_text(".connect-dialog .hostkey", "Trust & Connect");
  // The tab carries the site's bare name, without the folder and instead of user and address.
  ASSERT_EQ(wd_->wait_for("document.querySelector('.tabs .tab .tlabel')?.textContent", std::chrono::seconds(30)),
            "harness");

  // The restart drops what the running program held in memory, so the steps after it depend on
  // what was stored.
  ASSERT_EQ(restart_app(), "");
  EXPECT_EQ(wd_->wait_for("document.querySelector('.reopen span')?.textContent || ''"), "Last time: harness");
  click_text(".reopen", "Reopen");
  // No password is typed and no key question answered after Reopen, so reaching the tab needs both
  // the keyring entry and the key trusted before the restart.
  ASSERT_EQ(wd_->wait_for("document.querySelector('.tabs .tab .tlabel')?.textContent", std::chrono::seconds(30)),
            "harness");
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote] tr[data-name=\"kept.txt\"]') !== null"),
            true);
  EXPECT_EQ(wd_->wait_for("document.querySelector('.statusbar .status').textContent === 'Reopened 1 session'"), true);
}

TEST_F(ConnectFlows, UnknownThenChangedHostKey) {
  SshServer server;
  fill_server(server.port());
  click_text(".connect-dialog .actions", "Connect");
  const std::string first = prompt_text();
  ASSERT_NE(first, "");
  // The question names the server, its port and the key's type, and shows the SHA256 fingerprint.
  EXPECT_EQ(wd_->script("return document.querySelector('.hostkey .fp').textContent;"), server.host_fingerprint());
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(server.host_fingerprint().rfind("SHA256:", 0), 0u);
  // Runs of white space are folded into one blank, so line breaks in the markup do not matter to
  // the comparison.
  EXPECT_EQ(wd_->script("return document.querySelector('.hostkey .who').textContent.replace(/\\s+/g, ' ').trim();"),
            "First connection to 127.0.0.1, port " + std::to_string(server.port()) +
                ". The server identifies itself with this ED25519 key:");
  EXPECT_EQ(status(), "Unknown host key — confirm to continue");
  // Cancel trusts nothing and connects nowhere; asked again, the same question comes.
  click_text(".connect-dialog .hostkey", "Cancel");
  EXPECT_EQ(wd_->wait_for("document.querySelector('.connect-dialog .hostkey') === null"), true);
  EXPECT_EQ(status(), "Not connected");
  EXPECT_EQ(tabs(), 0);
  const fs::path known = varnel_test::test_home() / ".config/varnel/known_hosts";
  const std::string field = "[127.0.0.1]:" + std::to_string(server.port());
  EXPECT_TRUE(!fs::exists(known) || varnel_test::read_file(known).find(field) == std::string::npos);
  click_text(".connect-dialog .actions", "Connect");
  ASSERT_NE(prompt_text(), "");
  click_text(".connect-dialog .hostkey", "Trust & Connect");
  ASSERT_EQ(wd_->wait_for("document.querySelectorAll('.tabs .tab').length === 1", std::chrono::seconds(30)), true);
  click_text(".topbar", "Disconnect");
  // The strip has to be empty before the second half, or its wait for exactly one tab could be met
  // by the old session.
  ASSERT_EQ(wd_->wait_for("document.querySelectorAll('.tabs .tab').length === 0"), true);

  // The port stays the same, so the entry stored a moment ago still applies to this address but
  // holds the old key. On another port the server would count as unknown, not as changed.
  server.restart(/*new_host_key=*/true);
  fill_server(server.port());
  click_text(".connect-dialog .actions", "Connect");
  const std::string second = prompt_text();
  EXPECT_NE(second.find("⚠ Host key " + server.host_fingerprint() + " contradicts the one stored for this host."),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("127.0.0.1, port " + std::to_string(server.port()) + ", now presents this ED25519 key."),
            std::string::npos)
      << second;
  EXPECT_EQ(status(), "HOST KEY MISMATCH");
  click_text(".connect-dialog .hostkey", "Forget old key & connect");
  EXPECT_EQ(wd_->wait_for("document.querySelectorAll('.tabs .tab').length === 1", std::chrono::seconds(30)), true);
  // Only the beginning is compared, because the form's default path is "/" and the number of items
  // there depends on the machine.
  EXPECT_EQ(status().get<std::string>().rfind("Connected — ", 0), 0u) << status();
}

TEST_F(ConnectFlows, WrongPasswordShowsTheFailureDialog) {
  SshServer server;
  SshLogin login;
  // Only the password differs from a working login. SSH checks the host key before it
  // authenticates, so the attempt has to get past that question to fail at the login itself.
  login.password = "not the password";
  const std::string failure = varnel_test::connect_to_sshd(*wd_, server, login);
  EXPECT_EQ(failure.rfind("authentication failed", 0), 0u) << failure;
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog][aria-label=\"Connection failed\"]') !== null"), true);
  const std::string plain = "The server refused this user name or password.";
  // Said once, in plain words, with the server's text under the details; the status bar does not
  // repeat it and the form shows no second copy while the dialog is open.
  EXPECT_EQ(wd_->script("return document.querySelector('[aria-label=\"Connection failed\"] .message').textContent;"),
            plain);
  EXPECT_EQ(
      wd_->script("return document.querySelector('[aria-label=\"Connection failed\"] .detail code').textContent;"),
      failure);
  EXPECT_EQ(status(), "Could not connect to varnel-test@127.0.0.1:" + std::to_string(server.port()));
  // querySelector gives null when nothing matches, which arrives as JSON null and equals nullptr.
  EXPECT_EQ(wd_->script("return document.querySelector('.connect-dialog .conn-error');"), nullptr);
  // Trying the same password again cannot help: the main button, which has the focus, edits the form.
  EXPECT_EQ(wd_->script("return [...document.querySelectorAll('[aria-label=\"Connection failed\"] button')]"
                        ".map(b => b.textContent.trim());"),
            json::array({"Close", "Edit settings"}));
  EXPECT_EQ(wd_->wait_for("document.activeElement?.textContent.trim() === 'Edit settings' && "
                          "document.activeElement.classList.contains('primary')"),
            true);
  EXPECT_EQ(tabs(), 0);
  click_text("[aria-label=\"Connection failed\"]", "Edit settings");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[aria-label=\"Connection failed\"]') === null"), true);
  // Once the dialog is closed, the form takes over both texts: the plain sentence and, under the
  // details, the same failure text that the connect helper returned.
  EXPECT_EQ(wd_->script("return document.querySelector('.connect-dialog .conn-error .plain').textContent;"), plain);
  EXPECT_EQ(wd_->script("return document.querySelector('.connect-dialog .conn-error .detail code').textContent;"),
            failure);
}

TEST_F(ConnectFlows, LinkFromASecondLaunchFillsTheForm) {
  // The form starts out closed, so the link itself has to bring it up.
  close_connect_dialog();
  const std::string link = "sftp://deploy@127.0.0.1:2222/var/www";
  EXPECT_EQ(second_launch({link}), 0);
  EXPECT_EQ(wd_->wait_for("document.querySelector('.connect-dialog #cd-host')?.value || ''", std::chrono::seconds(15)),
            "127.0.0.1");
  // Port, user and path are taken from the link: "deploy" before the @, 2222 after the host, and
  // "/var/www" with its leading slash.
  EXPECT_EQ(wd_->script("return ['#cd-port', '#cd-user', '#cd-path'].map(s => document.querySelector(s).value);"),
            json::array({"2222", "deploy", "/var/www"}));
  EXPECT_EQ(status(), "Opened " + link + " — check the details and press Connect");
  // The link only fills the form and opens no session, so the test needs no server on port 2222.
  EXPECT_EQ(tabs(), 0);
}

// Established TCP connections to `port` on loopback (the proxy's side towards the server).
int connections_to(std::uint16_t port) {
  std::string out;
  // The filter picks sockets whose remote port is `port`. On loopback both ends of a connection
  // show up in the list, and this counts just the connecting end, so one connection gives 1 and
  // not 2. -H leaves out the header line, which would otherwise be counted too.
  varnel_test::run_shell("ss -Htn state established '( dport = :" + std::to_string(port) + " )' | wc -l", &out);
  return std::atoi(out.c_str());
}

TEST_F(ConnectFlows, AbortedConnectLeavesNoSession) {
  SshServer server;
  TcpProxy proxy(server.port());
  // Trust the key under the proxy's port first, then leave: that is session 1.
  SshLogin via;
  // Known keys are stored by host and port, so trust in the server's own port would not cover the
  // proxy's.
  via.port = proxy.port();
  ASSERT_EQ(varnel_test::connect_to_sshd(*wd_, server, via), "");
  click_text(".topbar", "Disconnect");
  ASSERT_EQ(wd_->wait_for("document.querySelectorAll('.tabs .tab').length === 0"), true);

  // The stall is on before Connect is pressed. The proxy keeps the sockets open but passes nothing
  // on, so the attempt neither succeeds nor fails and there is time to abort it.
  proxy.stall(true);
  fill_server(proxy.port());
  click_text(".connect-dialog .actions", "Connect");
  ASSERT_EQ(wd_->wait_for("document.querySelector('[aria-label=Connecting]') !== null"), true);
  click_text("[aria-label=Connecting]", "Abort");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[aria-label=Connecting]') === null"), true);
  EXPECT_EQ(status(), "Connection aborted");
  // Lets the held data through, so the connect that was given up can still finish on the server's
  // side.
  proxy.stall(false);

  // The late answer is session 2, disconnected at once: its connection closes.
  bool closed = false;
  // Closing takes a moment after the stall ends, so the count is polled up to 200 times with 50 ms
  // between, about 10 seconds in all.
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = connections_to(server.port()) == 0;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(tabs(), 0);
  // The late result must neither add a tab nor replace the message about the abort.
  EXPECT_EQ(status(), "Connection aborted");
  const json late = invoke("list_remote", {{"sessionId", 2}, {"path", "/"}});
  // An answer without "err" gives the empty string, so a listing that succeeds on session 2 fails
  // here and its content is printed.
  EXPECT_EQ(late.value("err", std::string()), "not connected") << late.dump();

  // The next connect gets session 3, so session 2 had been opened.
  click_text(".connect-dialog .actions", "Connect");
  ASSERT_EQ(wd_->wait_for("document.querySelectorAll('.tabs .tab').length === 1", std::chrono::seconds(30)), true);
  const json now = invoke("list_remote", {{"sessionId", 3}, {"path", "/"}});
  EXPECT_TRUE(now.contains("ok")) << now.dump();
}

}  // namespace
