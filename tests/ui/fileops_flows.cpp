// File operations in the real window against the harness's sshd with the server's own tools:
// permissions through the properties dialog, a checksum hashed on the server, tar and zip archives
// packed and unpacked, find with "Open dir", the text and picture viewers on remote files, a console
// command with its exit code, the terminal, a forgotten host key and a remote file edited locally.
// Programs the window would start (terminal, default applications) are stand-ins that record their
// arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/harness.hpp"
#include "support/ssh_server.hpp"
#include "ui_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnel_test::eventually;
using varnel_test::SshLogin;
using varnel_test::SshServer;

// A 3 × 2 red PNG.
const std::string PNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02"
    "\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x41\x0c\x70\x16"
    "\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

std::string text_of(const fs::path& p) { return fs::exists(p) ? varnel_test::read_file(p) : std::string(); }

class FileOpsFlows : public varnel_test::UiTest {
 protected:
  void SetUp() override {
    // Stand-ins for the terminal and for every default application, found before anything real.
    const fs::path home = varnel_test::test_home();
    bin_ = home / "standin-bin";
    fs::create_directories(bin_);
    recorder("x-terminal-emulator", home / "terminal.args");
    recorder("opener", home / "opener.args");
    fs::create_directories(home / ".local/share/applications");
    varnel_test::write_file(home / ".local/share/applications/varnel-test-opener.desktop",
                            "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + (bin_ / "opener").string() +
                                " %f\nMimeType=text/plain;inode/directory;application/octet-stream;\n");
    fs::create_directories(home / ".config");
    std::string defaults = "[Default Applications]\n";
    for (const char* type : {"text/plain", "inode/directory", "application/octet-stream", "image/png"})
      defaults += std::string(type) + "=varnel-test-opener.desktop\n";
    varnel_test::write_file(home / ".config/mimeapps.list", defaults);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    UiTest::SetUp();
  }

  void recorder(const std::string& name, const fs::path& out) {
    const fs::path p = bin_ / name;
    varnel_test::write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + out.string() + "'\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The server folder `top` with the given files (a name ending in "/" is a folder), and a
  // connection that shows it.
  fs::path connect_with(SshServer& server, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path top = server.make_user_dir("top");
    for (const auto& [name, content] : files) {
      const fs::path p = top / name;
      if (name.ends_with("/")) {
        fs::create_directories(p);
        SshServer::give_to_user(p);
        continue;
      }
      if (p.parent_path() != top && !fs::exists(p.parent_path())) {
        fs::create_directories(p.parent_path());
        SshServer::give_to_user(p.parent_path());
      }
      varnel_test::write_file(p, content);
      SshServer::give_to_user(p);
    }
    SshLogin login;
    login.path = top.string();
    EXPECT_EQ(varnel_test::connect_to_sshd(*wd_, server, login), "");
    // Files written for the local pane after the window started: list the folder again.
    wd_->script("document.querySelector('.pane[data-kind=local] button[title=Refresh]').click();");
    return top;
  }

  json status() { return wd_->script("return document.querySelector('.statusbar .status').textContent;"); }

  json wait_status(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    wd_->wait_for("document.querySelector('.statusbar .status').textContent === " + json(text).dump(), limit);
    return status();
  }

  bool wait_row(const std::string& kind, const std::string& name) {
    return wd_->wait_for("document.querySelector('.pane[data-kind=" + kind + "] tr[data-name=' + " +
                             json(json(name).dump()).dump() + " + ']') !== null",
                         std::chrono::seconds(30)) == true;
  }

  // Right-clicks the row and picks the menu item.
  void menu(const std::string& kind, const std::string& name, const std::string& item) {
    ASSERT_TRUE(wait_row(kind, name)) << name;
    wd_->script(
        "const r = document.querySelector('.pane[data-kind=' + arguments[0] + '] tr[data-name=\"' + "
        "CSS.escape(arguments[1]) + '\"]');"
        "r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 300, clientY: "
        "300}));",
        json::array({kind, name}));
    click_in("[role=menu]", item);
  }

  // Clicks the first button in `scope` whose text is `text`.
  void click_in(const std::string& scope, const std::string& text) {
    const json found =
        wd_->wait_for("(() => { const b = [...document.querySelectorAll(" + json(scope + " button").dump() +
                      ")].find(b => b.textContent.trim() === " + json(text).dump() +
                      " && !b.disabled);"
                      " if (b) { b.click(); return true; } return false; })()");
    ASSERT_EQ(found, true) << "no button " << text << " in " << scope;
  }

  void set_field(const std::string& css, const std::string& value) {
    wd_->script(
        "const el = document.querySelector(arguments[0]); el.value = arguments[1];"
        "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));",
        json::array({css, value}));
  }

  std::string dialog_text(const std::string& title) {
    return wd_
        ->wait_for("document.querySelector('[role=dialog][aria-label=' + " + json(json(title).dump()).dump() +
                   " + ']')?.innerText || ''")
        .get<std::string>();
  }

  void tools(const std::string& item) {
    click_in(".topbar", "Tools ▾");
    click_in("[role=menu]", item);
  }

  fs::path bin_;
};

TEST_F(FileOpsFlows, PermissionsChecksumAndViewers) {
  SshServer server;
  const std::string text = "first line\n\tsecond — ünïcode\n";
  varnel_test::write_file(varnel_test::test_home() / "same.bin", "same bytes");
  const fs::path top =
      connect_with(server, {{"d/", ""}, {"notes.txt", text}, {"pic.png", PNG}, {"same.bin", "same bytes"}});
  ASSERT_TRUE(wait_row("local", "same.bin"));

  // chmod 750 through the properties dialog.
  menu("remote", "d", "Properties…");
  ASSERT_NE(dialog_text("d").find("Folder"), std::string::npos);
  set_field("[role=dialog] input.mode", "750");
  click_in("[role=dialog]", "Apply");
  eventually([&] { return (fs::status(top / "d").permissions() & fs::perms::all) == fs::perms(0750); });
  EXPECT_EQ(fs::status(top / "d").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(wd_->wait_for("document.querySelector('.pane[data-kind=remote] tr[data-name=d]')?.textContent"
                          ".includes('rwxr-x---')",
                          std::chrono::seconds(20)),
            true)
      << wd_->script("return document.querySelector('.pane[data-kind=remote] tr[data-name=d]')?.textContent;");

  // The checksum is hashed on the server and matches the local file of the same name.
  menu("remote", "same.bin", "Checksum (SHA-256)");
  const std::string sum = wd_->wait_for(
                                 "(document.querySelector('[role=dialog][aria-label=\"Checksum — same.bin\"]')"
                                 "?.innerText || '').includes('Identical') && document.querySelector('[role=dialog]')"
                                 ".innerText")
                              .get<std::string>();
  EXPECT_NE(sum.find("✓ Identical — both files have the same SHA-256."), std::string::npos) << sum;
  EXPECT_NE(sum.find((top / "same.bin").string() + " · hashed on the server"), std::string::npos) << sum;
  EXPECT_NE(sum.find(varnel_test::sha256_hex("same bytes")), std::string::npos) << sum;
  click_in("[role=dialog]", "Close");

  // The text viewer shows the remote file unchanged.
  menu("remote", "notes.txt", "View (F3)");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] pre.text')?.textContent"), text);
  click_in("[role=dialog]", "Close");

  // The picture viewer shows the remote picture with its natural size.
  menu("remote", "pic.png", "View (F3)");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] .info')?.textContent.startsWith('3 × 2 px') && "
                          "document.querySelector('[role=dialog] .info').textContent"),
            "3 × 2 px · 73 B");
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] img').src.startsWith('data:image/png;base64,');"),
            true);
}

TEST_F(FileOpsFlows, TarAndZipPackedAndUnpacked) {
  SshServer server;
  const fs::path top = connect_with(server, {{"pkg/inner.txt", "inside"}, {"one.txt", "1"}, {"it's two.txt", "2"}});

  // A folder packed as .tar.gz, then unpacked next to itself as "pkg (2)".
  menu("remote", "pkg", "Compress…");
  ASSERT_NE(dialog_text("Compress on the server").find("pkg → packed on the server, in " + top.string()),
            std::string::npos);
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] input.archive-name').value;"), "pkg");
  click_in("[role=dialog]", "Compress");
  EXPECT_EQ(wait_status("Created pkg.tar.gz", std::chrono::seconds(30)), "Created pkg.tar.gz")
      << wd_->script("return document.querySelector('[role=dialog]')?.innerText;");
  ASSERT_TRUE(wait_row("remote", "pkg.tar.gz"));
  menu("remote", "pkg.tar.gz", "Extract to a new folder");
  EXPECT_EQ(wait_status("Extracted pkg.tar.gz into pkg (2)/"), "Extracted pkg.tar.gz into pkg (2)/");
  EXPECT_EQ(varnel_test::read_file(top / "pkg (2)" / "pkg" / "inner.txt"), "inside");

  // Two files packed as .zip under the folder's name, then unpacked.
  wd_->script(
      "const q = (n) => document.querySelector('.pane[data-kind=remote] tr[data-name=\"' + CSS.escape(n) + '\"]');"
      "q('one.txt').dispatchEvent(new MouseEvent('click', {bubbles: true}));"
      "q(\"it's two.txt\").dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));");
  menu("remote", "one.txt", "Compress…");
  ASSERT_NE(dialog_text("Compress on the server").find("2 items → packed"), std::string::npos);
  const std::string folder = top.filename().string();
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] input.archive-name').value;"), folder);
  set_field("[role=dialog] select.format", ".zip");
  click_in("[role=dialog]", "Compress");
  EXPECT_EQ(wait_status("Created " + folder + ".zip"), "Created " + folder + ".zip");
  menu("remote", folder + ".zip", "Extract to a new folder");
  EXPECT_EQ(wait_status("Extracted " + folder + ".zip into " + folder + "/"),
            "Extracted " + folder + ".zip into " + folder + "/");
  EXPECT_EQ(varnel_test::read_file(top / folder / "one.txt"), "1");
  EXPECT_EQ(varnel_test::read_file(top / folder / "it's two.txt"), "2");
  EXPECT_TRUE(wait_row("remote", folder));

  // A second archive of the same name is refused inside the dialog.
  menu("remote", "pkg", "Compress…");
  click_in("[role=dialog]", "Compress");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] .error')?.textContent"), "pkg.tar.gz already exists");
}

TEST_F(FileOpsFlows, FindConsoleAndTerminal) {
  SshServer server;
  const fs::path top = connect_with(server, {{"logs/app.log", "a"}, {"logs/old/OTHER.LOG", "b"}, {"readme.md", "r"}});

  tools("Find files…");
  ASSERT_NE(dialog_text("Find remote files").find("under " + top.string()), std::string::npos);
  set_field("[role=dialog] input.mask", "*.log");
  click_in("[role=dialog]", "Search");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] .summary')?.textContent"), "2 matches");
  const json hits = wd_->script("return [...document.querySelectorAll('[role=dialog] .hit .path')].map(p => p.title);");
  EXPECT_EQ(hits, json::array({(top / "logs/app.log").string(), (top / "logs/old/OTHER.LOG").string()}));
  wd_->script("document.querySelectorAll('[role=dialog] .hit button')[1].click();");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);
  EXPECT_TRUE(wait_row("remote", "OTHER.LOG"));

  // One console command with its output and exit code; each run starts afresh.
  tools("Console…");
  ASSERT_NE(dialog_text("Remote console").find("Run a command on the server."), std::string::npos);
  set_field("[role=dialog] input.cmdline", "cd /; echo out; echo err >&2; exit 3");
  wd_->script("document.querySelector('[role=dialog] form.line').requestSubmit();");
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] .run .code')?.textContent"), "exit 3");
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] .run .stdout').textContent;"), "out\n");
  EXPECT_EQ(wd_->script("return document.querySelector('[role=dialog] .run .stderr').textContent;"), "err\n");
  EXPECT_EQ(wd_->wait_for("!document.querySelector('[role=dialog] input.cmdline').disabled"), true);
  set_field("[role=dialog] input.cmdline", "pwd");
  wd_->script("document.querySelector('[role=dialog] form.line').requestSubmit();");
  const json second = wd_->wait_for(
      "document.querySelectorAll('[role=dialog] .run').length === 2 && "
      "document.querySelectorAll('[role=dialog] .run .stdout')[1].textContent");
  EXPECT_TRUE(second.is_string() && second != "/\n" && !second.get<std::string>().empty()) << second;
  wd_->keys(varnel_test::KEY_ESCAPE);
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog]') === null"), true);

  // The terminal starts (a stand-in) with ssh to this server.
  tools("Open in Terminal");
  const fs::path args = varnel_test::test_home() / "terminal.args";
  const std::string user_at = std::string(varnel_test::SSH_TEST_USER) + "@127.0.0.1\n";
  eventually([&] { return text_of(args).find(user_at) != std::string::npos; });
  const std::string seen = text_of(args);
  EXPECT_NE(seen.find("ssh\n-p\n" + std::to_string(server.port()) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(std::string(varnel_test::SSH_TEST_USER) + "@127.0.0.1\n"), std::string::npos) << seen;
}

TEST_F(FileOpsFlows, HostKeyForgotten) {
  SshServer server;
  connect_with(server, {});
  const std::string host = "[127.0.0.1]:" + std::to_string(server.port());
  click_in(".topbar", "Hosts");
  ASSERT_EQ(wd_->wait_for("[...document.querySelectorAll('[role=dialog] .host-line .host')]"
                          ".some(h => h.textContent === " +
                          json(host).dump() + ")"),
            true)
      << dialog_text("Trusted host keys") << invoke("known_hosts_list").dump();
  const int lines = wd_->script(
                           "return [...document.querySelectorAll('[role=dialog] .host-line .host')]"
                           ".filter(h => h.textContent === arguments[0]).length;",
                           json::array({host}))
                        .get<int>();
  ASSERT_GE(lines, 1);
  wd_->script(
      "[...document.querySelectorAll('[role=dialog] .host-line')].find(l => l.querySelector('.host').textContent"
      " === arguments[0]).querySelector('button').click();",
      json::array({host}));
  const std::string want =
      lines == 1 ? "Removed 1 entry for " + host : "Removed " + std::to_string(lines) + " entries for " + host;
  EXPECT_EQ(wd_->wait_for("document.querySelector('[role=dialog] .status')?.textContent"), want);
  EXPECT_EQ(wd_->wait_for("![...document.querySelectorAll('[role=dialog] .host-line .host')]"
                          ".some(h => h.textContent === " +
                          json(host).dump() + ")"),
            true);
  const json left = invoke("known_hosts_list");
  for (const auto& h : left["ok"]) EXPECT_NE(h["host"], host);
}

TEST_F(FileOpsFlows, EditedRemoteFileIsUploaded) {
  SshServer server;
  const fs::path top = connect_with(server, {{"edit me.txt", "before\n"}});
  if (!needs("edit_remote", {{"sessionId", 0}, {"path", "/"}})) GTEST_SKIP() << "edit_remote is not built yet";
  menu("remote", "edit me.txt", "Edit (F4)");
  const std::string label = wd_->script("return document.querySelector('.tabs .tab.active .tlabel').textContent;");
  EXPECT_EQ(wait_status("Editing edit me.txt on " + label + " — saves upload automatically"),
            "Editing edit me.txt on " + label + " — saves upload automatically");
  // The stand-in default application received the local copy.
  const fs::path args = varnel_test::test_home() / "opener.args";
  ASSERT_TRUE(eventually([&] { return text_of(args).find('\n') != std::string::npos; }));
  std::string copy = varnel_test::read_file(args);
  copy = copy.substr(0, copy.find('\n'));
  if (copy.rfind("file://", 0) == 0) copy = copy.substr(7);
  ASSERT_TRUE(fs::exists(copy)) << copy;
  varnel_test::write_file(copy, "after\n");
  fs::last_write_time(copy, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(wait_status("Uploaded changes to edit me.txt", std::chrono::seconds(30)),
            "Uploaded changes to edit me.txt");
  EXPECT_EQ(varnel_test::read_file(top / "edit me.txt"), "after\n");

  // Someone else changes the server's file; the next save is held back and the user chooses to keep both.
  varnel_test::write_file(top / "edit me.txt", "theirs, meanwhile\n");
  varnel_test::write_file(copy, "mine\n");
  fs::last_write_time(copy, fs::file_time_type::clock::now() + std::chrono::seconds(10));
  const std::string held =
      "edit me.txt changed on the server since you opened it — your save is kept here and was not uploaded";
  EXPECT_EQ(wait_status(held, std::chrono::seconds(30)), held);
  ASSERT_EQ(wd_->wait_for("document.querySelector('[role=dialog][aria-label=\"Changed on the server\"]') !== null",
                          std::chrono::seconds(10)),
            true);
  EXPECT_EQ(varnel_test::read_file(top / "edit me.txt"), "theirs, meanwhile\n");
  wd_->script(
      "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Keep both').click();");
  const std::string kept = "Saved your changes as edit me (conflict).txt; the server's file is left as it is";
  EXPECT_EQ(wait_status(kept, std::chrono::seconds(30)), kept);
  EXPECT_EQ(varnel_test::read_file(top / "edit me (conflict).txt"), "mine\n");
  EXPECT_EQ(varnel_test::read_file(top / "edit me.txt"), "theirs, meanwhile\n");
  // The pane shows the new file without a Refresh.
  EXPECT_TRUE(wait_row("remote", "edit me (conflict).txt"));
}

TEST_F(FileOpsFlows, LocalRowsDroppedOnARemoteFolder) {
  SshServer server;
  varnel_test::write_file(varnel_test::test_home() / "up.txt", "uploaded by dragging");
  const fs::path top = connect_with(server, {{"inbox/", ""}, {"other.txt", "o"}});
  ASSERT_TRUE(wait_row("local", "up.txt"));
  ASSERT_TRUE(wait_row("remote", "inbox"));
  // A real pointer drag: press on the local row, move past 6 px, release over the remote folder row.
  // The points are in the viewport: the driver refuses table rows as the origin of a move.
  const auto centre = [&](const std::string& css) {
    return wd_->script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];",
        json::array({css}));
  };
  const json from = centre(".pane[data-kind=local] tr[data-name='up.txt']");
  const json to = centre(".pane[data-kind=remote] tr[data-name='inbox']");
  const auto move = [](int x, int y, int ms) {
    return json{{"type", "pointerMove"}, {"duration", ms}, {"origin", "viewport"}, {"x", x}, {"y", y}};
  };
  const int fx = from[0], fy = from[1], tx = to[0], ty = to[1];
  wd_->command("POST", "/actions",
               {{"actions", json::array({{{"type", "pointer"},
                                          {"id", "mouse"},
                                          {"parameters", {{"pointerType", "mouse"}}},
                                          {"actions", json::array({
                                                          move(fx, fy, 0),
                                                          {{"type", "pointerDown"}, {"button", 0}},
                                                          move(fx + 12, fy + 3, 0),
                                                          move(tx, ty, 150),
                                                          {{"type", "pointerUp"}, {"button", 0}},
                                                      })}}})}});
  wd_->command("DELETE", "/actions");
  EXPECT_EQ(wait_status("1 item → inbox/"), "1 item → inbox/");
  eventually([&] { return text_of(top / "inbox" / "up.txt") == "uploaded by dragging"; });
  EXPECT_EQ(text_of(top / "inbox" / "up.txt"), "uploaded by dragging");
  EXPECT_EQ(wd_->script("return document.documentElement.classList.contains('varnel-dragging');"), false);
}

// After a whole session (connect, a saved site with its password, preferences, a download, an
// edit, an update check, quit) every folder the program made for itself is 0700 and every file
// in it 0600, under either umask, while the downloaded file keeps the umask's mode. The web view's
// own files lie in folders of ours that are 0700, and the next start narrows whatever is wider.
class PrivateFiles : public FileOpsFlows, public ::testing::WithParamInterface<mode_t> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(GetParam());  // the driver, and so the program, start with it
    FileOpsFlows::SetUp();
  }
  void TearDown() override {
    FileOpsFlows::TearDown();
    ::umask(old_umask_);
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  }

  // The program's own folders: settings, window state, log, web view data and cache.
  std::vector<fs::path> own_folders() {
    const fs::path home = varnel_test::test_home();
    const std::string id = varnel_test::KEYRING_SERVICE;
    return {home / ".config/varnel", home / ".config" / id, home / ".local/state" / id, home / ".local/share" / id,
            home / ".cache" / id};
  }

  // Every path under the program's folders whose mode is not owner-only, as "path mode"; what the
  // web view made inside its folders counts only with `webview_files`.
  std::vector<std::string> wider_than_private(bool webview_files) {
    std::vector<std::string> wide;
    for (const fs::path& root : own_folders()) {
      if (mode_of(root) != 0700) wide.push_back(root.string() + " " + std::to_string(mode_of(root)));
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const bool dir = it->is_directory() && !it->is_symlink();
        if (it->is_symlink()) continue;
        // The web view makes its own files and folders inside ours under the umask.
        if (!webview_files && p.string().find("/webview/") != std::string::npos) continue;
        const unsigned want = dir ? 0700 : 0600;
        // The web view may make a file or folder narrower still; wider is what counts.
        if ((mode_of(p) & ~want & 0777) != 0) wide.push_back(p.string() + " " + std::to_string(mode_of(p)));
      }
    }
    return wide;
  }

  mode_t old_umask_ = 022;
};

TEST_P(PrivateFiles, AfterAWholeSessionOnlyTheOwnerCanRead) {
  SshServer server;
  const fs::path top = connect_with(server, {{"get.txt", "downloaded"}, {"edit me.txt", "before\n"}});
  const fs::path home = varnel_test::test_home();

  json site = {{"name", "kept"},        {"protocol", "sftp"}, {"host", "127.0.0.1"},
               {"port", server.port()}, {"username", "u"},    {"save_password", true}};
  ASSERT_EQ(invoke("save_site", {{"site", site}}), json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("secret_set", {{"account", "kept"}, {"password", "pw"}}), json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("save_prefs", {{"prefs", {{"show_hidden", true}}}}), json({{"ok", nullptr}}));

  const fs::path got = home / "got.txt";
  const json queued = invoke("enqueue", {{"sessionId", 1},
                                         {"upload", false},
                                         {"isDir", false},
                                         {"name", "get.txt"},
                                         {"local", got.string()},
                                         {"remote", (top / "get.txt").string()}});
  ASSERT_TRUE(queued.contains("ok")) << queued;
  ASSERT_TRUE(eventually([&] { return text_of(got) == "downloaded"; }));

  menu("remote", "edit me.txt", "Edit (F4)");
  const fs::path args = home / "opener.args";
  ASSERT_TRUE(eventually([&] { return text_of(args).find('\n') != std::string::npos; }));
  std::string copy = varnel_test::read_file(args);
  copy = copy.substr(0, copy.find('\n'));
  if (copy.rfind("file://", 0) == 0) copy = copy.substr(7);
  EXPECT_EQ(mode_of(copy), 0600u) << copy;
  // The edit copy's folders, up to the program's private temporary folder.
  for (fs::path p = fs::path(copy).parent_path(); p.filename().string().starts_with("varnel"); p = p.parent_path())
    EXPECT_EQ(mode_of(p), 0700u) << p;

  EXPECT_TRUE(invoke("check_update").contains("ok"));
  const json log_dir = invoke("log_dir");
  ASSERT_TRUE(log_dir["ok"].is_string()) << log_dir;
  try {
    invoke("quit_app");
  } catch (const std::exception&) {
    // the program may be gone before it answers
  }
  ASSERT_EQ(stop_app(), "");

  EXPECT_EQ(mode_of(got), 0666u & ~GetParam());
  for (const fs::path& file :
       {home / ".config/varnel/sites-app.json", home / ".config/varnel/prefs-app.json",
        home / ".config/varnel/known_hosts", fs::path(log_dir["ok"].get<std::string>()) / "varnel.log"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_TRUE(fs::exists(home / ".config" / varnel_test::KEYRING_SERVICE / ".window-state.json"));
  EXPECT_EQ(wider_than_private(false), std::vector<std::string>{});

  // Left wider by someone else: narrowed at the next start, and the log says so.
  ::chmod((home / ".config/varnel").c_str(), 0755);
  ::chmod((home / ".config/varnel/sites-app.json").c_str(), 0644);
  ASSERT_EQ(start_app(), "");
  EXPECT_TRUE(eventually([&] {
    return text_of(fs::path(log_dir["ok"].get<std::string>()) / "varnel.log")
               .find("files and folders in " + (home / ".config/varnel").string() + " to owner-only access") !=
           std::string::npos;
  }));
  EXPECT_EQ(wider_than_private(true), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Umask, PrivateFiles, ::testing::Values(mode_t(022), mode_t(002)),
                         [](const auto& info) { return "umask0" + std::to_string(info.param == 022 ? 22 : 2); });

}  // namespace
