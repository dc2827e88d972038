// The user manual's screenshots, taken from the real application window: run by
// scripts/screenshots.sh with VARNEL_SCREENSHOT_DIR naming the folder that receives the pictures;
// skipped in ordinary test runs. Each scene is set up through the interface itself against the
// harness's sshd and seeded folders. The pictures show a user's own names: the harness's login
// "alex", whose home /home/alex is the application's HOME and the server's start folder, emptied
// before and after the run. A scene that cannot be driven (its feature missing) is reported and
// writes no picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "app_window.hpp"
#include "support/ssh_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace varnel_test;
using namespace std::chrono_literals;

// The size counts twice: the test refuses to start unless the page measures exactly this, since
// some clicks and pointer rests use fixed coordinates such as (300, 700), and each capture is
// scaled to it when converted.
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 820;

// Thrown by the helpers to leave a scene midway. The scene runner catches it, notes the message
// and goes on with the next scene.
struct SceneFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A picture for the viewer: sky, sun, hills and a lake, as a binary PPM.
void write_landscape(const fs::path& ppm, int w, int h) {
  // Binary mode keeps the pixel bytes as they are: a P6 file has a text header followed by raw RGB
  // triples.
  std::ofstream out(ppm, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Positions are fractions of the picture, so the same composition comes out at 960 x 600 and
      // at 1200 x 800. fy grows downwards.
      const double fy = double(y) / h, fx = double(x) / w;
      double r = 40 + 150 * fy, g = 110 + 110 * fy, b = 210 - 20 * fy;  // sky
      // The distance is taken in fractions, not pixels, so the sun follows the picture's shape: at
      // 960 x 600 a radius of 0.07 is about 67 pixels across and 42 down.
      const double sun = std::hypot(fx - 0.72, fy - 0.30);
      if (sun < 0.07)
        r = 255, g = 214, b = 120;
      else if (sun < 0.16) {
        // k falls from 1 at the disc's edge to 0 at 0.16, so the glow meets the plain sky without
        // a step. At a distance of 0.115, k is 0.5 and red moves 30 % of the way to 255.
        const double k = (0.16 - sun) / 0.09;
        r += (255 - r) * k * 0.6, g += (190 - g) * k * 0.5, b += (120 - b) * k * 0.3;
      }
      // The far ridge runs between 0.51 and 0.65, the near one between 0.61 and 0.71, both above
      // the lake's edge at 0.78. The tests below go from front to back, so the nearest layer wins
      // and the land covers sky and glow.
      const double hill1 = 0.58 + 0.07 * std::sin(fx * 6.3 + 0.4);
      const double hill2 = 0.66 + 0.05 * std::sin(fx * 9.1 + 2.0);
      if (fy > 0.78)
        r = 40 + 30 * std::sin(fx * 60 + fy * 90), g = 90, b = 150;  // lake
      else if (fy > hill2)
        r = 52, g = 120 - 40 * (fy - hill2) * 5, b = 60;
      else if (fy > hill1)
        r = 86, g = 140, b = 92;
      // Clamped first, because converting a double outside the target's range is undefined. The
      // step through unsigned char keeps values above 127 as the byte meant.
      const auto c = [](double v) { return static_cast<char>(static_cast<unsigned char>(std::clamp(v, 0.0, 255.0))); };
      out << c(r) << c(g) << c(b);
    }
  }
}

// Turns what the window shows into a picture: the driver's base64 text goes to the work folder, is
// decoded to PNG there, and only the WebP lands in the output folder. It borrows the driver, which
// must outlive it.
class Shots {
 public:
  Shots(WebDriver& wd, fs::path out, fs::path work) : wd_(wd), out_(std::move(out)), work_(std::move(work)) {}

  // Captures the window and writes {name}.webp.
  void take(const std::string& name) {
    std::this_thread::sleep_for(400ms);  // let transitions and fades finish
    const json shot = wd_.command("GET", "/screenshot");
    const fs::path b64 = work_ / (name + ".b64"), png = work_ / (name + ".png");
    // The driver's answer is accepted as the bare base64 string or as an object holding it under
    // "value"; anything else throws and so fails the scene.
    write_file(b64, (shot.is_string() ? shot : shot.at("value")).get<std::string>());
    std::string log;
    // The shell commands put paths in single quotes, so neither the scene names nor the two
    // folders may contain one.
    if (run_shell("base64 -d '" + b64.string() + "' > '" + png.string() + "'", &log) != 0)
      throw SceneFailure("could not decode the screenshot of " + name);
    const fs::path webp = out_ / (name + ".webp");
    const std::string cmd = "cwebp -quiet -q 80 -m 6 -resize " + std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
                            " '" + png.string() + "' -o '" + webp.string() + "'";
    if (run_shell(cmd, &log) != 0) throw SceneFailure("cwebp failed for " + name + ": " + log);
    // Reached only once both commands have succeeded, so taken() lists the pictures really written
    // and not the attempts.
    taken_.push_back(name);
  }

  const std::vector<std::string>& taken() const { return taken_; }

 private:
  WebDriver& wd_;
  fs::path out_, work_;
  std::vector<std::string> taken_;
};

// Runs the ordinary UI fixture with HOME pointed at the scene login's home. The order matters: the
// home is emptied and HOME switched before the base class sets up, and both are undone after it
// has torn down. The helpers turn a missing element or a timed-out wait into a SceneFailure.
class Screenshots : public UiTest {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VARNEL_SCREENSHOT_DIR");
    // Both skips return before login_ is filled; TearDown takes its empty home as the sign that
    // nothing was changed.
    if (!dir || !*dir) GTEST_SKIP() << "VARNEL_SCREENSHOT_DIR is not set (run scripts/screenshots.sh)";
    if (!have_program("cwebp")) GTEST_SKIP() << "cwebp is missing";
    out_ = dir;
    login_ = scene_login(SCENE_USER);
    empty_home();
    // Read before HOME is overwritten, as TearDown needs the old value to put it back.
    saved_home_ = test_home();
    ::setenv("HOME", login_.home.c_str(), 1);
    UiTest::SetUp();
  }

  void TearDown() override {
    UiTest::TearDown();
    // GoogleTest calls TearDown after a skipped SetUp too. Without this check HOME would be set to
    // an empty path and an empty folder name would be iterated.
    if (login_.home.empty()) return;
    ::setenv("HOME", saved_home_.c_str(), 1);
    empty_home();
  }

  // Only the harness's own account (scene_login checked it) is emptied.
  void empty_home() const {
    // Removes the entries, hidden ones included, but keeps the home folder itself. A symbolic link
    // is removed without touching its target.
    for (const auto& e : fs::directory_iterator(login_.home)) fs::remove_all(e.path());
  }

  // Waits for `expr` to be truthy or fails the scene with `what`.
  void expect(const std::string& expr, const std::string& what, std::chrono::milliseconds limit = 10s) {
    const json v = wd_->wait_for(expr, limit);
    // These are the values JavaScript treats as false, as they arrive in JSON. An empty array or
    // object passes, just as it would in the page.
    if (v.is_null() || v == false || v == 0 || v == "") throw SceneFailure(what);
  }

  std::string find(const std::string& css) {
    const std::string el = wd_->find(css);
    if (el.empty()) throw SceneFailure("no element " + css);
    return el;
  }

  static constexpr const char* SCENE_USER = "alex";
  fs::path out_;
  SceneLogin login_;
  fs::path saved_home_;
};

// One test for all scenes, because they share a single window and session: "main" connects with
// the form that "connect" left open, and the later scenes work in the panes it opened. Their order
// is therefore part of the set-up.
TEST_F(Screenshots, AllScenes) {
  SshServerOptions options;
  options.login = login_.user;
  SshServer server(options);
  // The session goes through a relay, so that the transfer scene can slow the downloads down. Run
  // by scripts/screenshots.sh in a network of its own, the relay takes the standard port and the
  // server goes by a name that the run's hosts file gives to loopback.
  const char* named = std::getenv("VARNEL_SCREENSHOT_HOST");
  // A variable that is set but empty counts as unset, here and for the relay's port.
  const std::string host = named && *named ? named : "127.0.0.1";
  // Port 0 leaves the choice to the system, so the saved site below must take its port from the
  // relay and not assume 22.
  TcpProxy relay(server.port(), named && *named ? 22 : 0);
  const fs::path home = test_home();
  TempDir work("varnel-shots-");

  // ---- seeded folders ----
  const fs::path site = home / "Projects" / "website";
  fs::create_directories(site / "css");
  fs::create_directories(site / "img");
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Pictures");
  // The two copies of the site differ on purpose: about.html has other content on each side,
  // contact.html exists only here and old-banner.png only on the server. The compare and
  // synchronize scenes live on these differences.
  write_file(site / "index.html", "<!doctype html><title>Example</title><h1>Welcome</h1>\n");
  write_file(site / "about.html", "<!doctype html><title>About</title><p>About us, updated today.</p>\n");
  write_file(site / "contact.html", "<!doctype html><title>Contact</title><p>New page.</p>\n");
  write_file(site / "css" / "site.css", "body { font: 16px system-ui; }\n");
  write_file(site / "robots.txt", "User-agent: *\nAllow: /\n");
  write_file(home / "Documents" / "notes.md", "# Notes\n");
  write_file(home / "Documents" / "invoice-2026-11.pdf", random_bytes(48 * 1024, 3));
  write_file(home / "Documents" / "budget.csv", "month,amount\n11,1200\n");

  // The server is this machine: the login's home holds the site's copy as well.
  const fs::path remote = home / "www";
  fs::create_directories(remote / "css");
  fs::create_directories(remote / "photos");
  fs::create_directories(remote / "backups");
  write_file(remote / "index.html", "<!doctype html><title>Example</title><h1>Welcome</h1>\n");
  write_file(remote / "about.html", "<!doctype html><title>About</title>\n");
  write_file(remote / "css" / "site.css", "body { font: 16px system-ui; }\n");
  write_file(remote / "robots.txt", "User-agent: *\nAllow: /\n");
  write_file(remote / "old-banner.png", random_bytes(20 * 1024, 5));
  // Three archives of 24 MiB, 72 MiB together, large enough for the throttled downloads to be
  // still running when their picture is taken.
  for (int i = 1; i <= 3; ++i)
    write_file(remote / "backups" / ("site-2026-12-0" + std::to_string(i) + ".tar.gz"),
               random_bytes(24u << 20, 10 + i));
  write_landscape(work / "lake.ppm", 960, 600);
  ASSERT_EQ(run_shell("cwebp -quiet -q 85 '" + (work / "lake.ppm").string() + "' -o '" +
                      (remote / "photos" / "lake-at-dusk.webp").string() + "'"),
            0);
  // The viewer scene opens only the lake. This second picture's row later tells whether the remote
  // pane is still in the photos folder.
  write_landscape(work / "hills.ppm", 1200, 800);
  ASSERT_EQ(run_shell("cwebp -quiet -q 85 '" + (work / "hills.ppm").string() + "' -o '" +
                      (remote / "photos" / "hills.webp").string() + "'"),
            0);
  // The test's own process made these files; the login must own them to work on them over SFTP.
  // The trailing colon also sets the login's group. The "locked" folder of the history scene is
  // created after this and so keeps the test's ownership.
  ASSERT_EQ(run_shell("chown -R " + login_.user + ": '" + remote.string() + "'"), 0);

  // ---- the window ----
  const json size = wd_->script("return [innerWidth, innerHeight];");
  ASSERT_EQ(size, json::array({WIDTH, HEIGHT})) << "the window's page is not 1280 x 820";

  // Saved sites, and the notes of this version marked as read, so that no bar covers the scenes.
  const auto sftp_site = [&](const std::string& name, const std::string& color, const std::string& path) {
    // The password is not saved with the site, which is why the scenes type it into the form. The
    // relay's port, not the server's, is stored.
    return json{{"name", name},
                {"protocol", "sftp"},
                {"host", host},
                {"port", relay.port()},
                {"username", login_.user},
                {"auth_mode", "password"},
                {"key_path", ""},
                {"bucket", ""},
                {"region", ""},
                {"path", path},
                {"use_jump", false},
                {"jump_host", ""},
                {"jump_port", 22},
                {"jump_user", ""},
                {"jump_auth_mode", "password"},
                {"jump_key_path", ""},
                {"save_password", false},
                {"color", color}};
  };
  // A template whose name, protocol, host, port, colour and user are replaced for each site below.
  // Those four sites only fill the list; no scene connects to them.
  json other = sftp_site("", "", "/");
  for (const auto& [name, proto, host, port, color] :
       std::vector<std::tuple<std::string, std::string, std::string, int, std::string>>{
           {"Clients/acme/media bucket", "s3", "", 443, "orange"},
           {"Clients/acme/ftp.acme.example", "ftp", "ftp.acme.example", 21, ""},
           {"Home/nas.local", "sftp", "nas.local", 2222, "green"},
           {"Work/staging.example.com", "sftp", "staging.example.com", 22, "yellow"}}) {
    json s = other;
    s["name"] = name, s["protocol"] = proto, s["host"] = host, s["port"] = port, s["color"] = color;
    s["username"] = proto == "s3" ? "AKIAEXAMPLE" : "deploy";
    if (proto == "s3") s["bucket"] = "acme-media", s["region"] = "eu-central-1";
    ASSERT_TRUE(invoke("save_site", {{"site", s}}).contains("ok"));
  }
  // The connect scene finds the site's row by this exact text in its title.
  const std::string main_site = "Work/www.example.com";
  ASSERT_TRUE(invoke("save_site", {{"site", sftp_site(main_site, "blue", remote.string())}}).contains("ok"));
  // The Type column as wide as its longest name in the scenes, as a user would drag it.
  wd_->script(
      "localStorage.setItem('notes-seen', '0.5.1');"
      "for (const pane of ['local', 'remote']) localStorage.setItem('colw.' + pane, JSON.stringify({type: 116}));");
  // The page starts afresh here, so that it comes up with the saved sites and the stored settings.
  reload();

  Shots shots(*wd_, out_, work.path());
  std::vector<std::string> failed;
  // Takes the picture only if the drive returns normally. After a failure the window stays as the
  // scene left it, so the clean-up between scenes stands outside these calls and runs either way.
  const auto scene = [&](const std::string& name, const std::function<void()>& drive) {
    try {
      drive();
      shots.take(name);
    } catch (const std::exception& e) {
      failed.push_back(name + ": " + e.what());
    }
  };

  // Sets an input's value as typing would.
  const auto type_into = [&](const std::string& css, const std::string& text) {
    // Assigning a value from a script raises no event, so the input event is sent by hand for the
    // page to notice. The old text is replaced, not added to, so filling the same field twice does
    // no harm.
    if (wd_->script("const i = document.querySelector(arguments[0]); if (!i) return false;"
                    "i.focus(); i.value = arguments[1]; i.dispatchEvent(new Event('input', {bubbles: true}));"
                    "return true;",
                    json::array({css, text})) != true)
      throw SceneFailure("no input " + css);
  };
  const auto row = [&](const std::string& pane, const std::string& name) {
    // The name goes unescaped into a double-quoted attribute, and callers place the selector
    // inside single-quoted script strings, so names must hold neither quote.
    return ".pane[data-kind=" + pane + "] tr[data-name=\"" + name + "\"]";
  };
  // Rows are not "interactable" for element clicks: aim at the name cell.
  const auto click_row = [&](const std::string& pane, const std::string& name) {
    // Aims 60 pixels in from the left, or at the middle of a row narrower than 120: a row 80 wide
    // is hit at 40.
    const json at = wd_->script(
        "const el = document.querySelector(arguments[0]); if (!el) return null;"
        "const r = el.getBoundingClientRect();"
        "return [Math.round(r.left + Math.min(r.width / 2, 60)), Math.round(r.top + r.height / 2)];",
        json::array({row(pane, name)}));
    if (!at.is_array()) throw SceneFailure("no row " + name);
    click_at(*wd_, at[0], at[1]);
  };
  const auto click_css = [&](const std::string& css) {
    const json at = wd_->script(
        "const el = document.querySelector(arguments[0]); if (!el) return null;"
        "const r = el.getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
        json::array({css}));
    if (!at.is_array()) throw SceneFailure("no element " + css);
    click_at(*wd_, at[0], at[1]);
  };
  const auto open_local = [&](const fs::path& dir) {
    // Clicking the footer first makes the local pane the one that Ctrl+L acts on.
    click_css(".pane[data-kind=local] .footer");
    wd_->chord(KEY_CONTROL, "l");
    expect("document.activeElement?.classList.contains('path-input')", "no local path input");
    type_into(".pane[data-kind=local] .path-input", dir.string());
    wd_->keys(KEY_ENTER);
    // dump() yields a quoted and escaped script string. Only the last part of the path is
    // compared: for Projects/website the current crumb must read "website".
    expect("document.querySelector('.pane[data-kind=local] .crumb.current')?.innerText === " +
               json(dir.filename().string()).dump(),
           "the local pane did not open " + dir.string());
  };
  const auto menu_item = [&](const std::string& button, const std::string& label) {
    wd_->click(find(".topbar button[title^=\"" + button + "\"]"));
    expect("[...document.querySelectorAll('button')].some(b => b.textContent.trim() === " + json(label).dump() + ")",
           "no menu item " + label);
    wd_->script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]).click();",
                json::array({label}));
  };
  const auto escape_all = [&]() {
    // Presses Escape once per open layer, at most four times, and stops as soon as neither dialog
    // nor menu is left. It does not throw if one remains.
    for (int i = 0; i < 4 && wd_->script("return !!document.querySelector('[role=dialog], .menu');") == true; ++i) {
      wd_->keys(KEY_ESCAPE);
      std::this_thread::sleep_for(200ms);
    }
  };

  scene("connect", [&] {
    expect("document.querySelector('[role=dialog][aria-label=\"Connect to server\"]') !== null",
           "the Connect dialog is not open at start");
    wd_->click(find(".row.site[title=\"" + main_site + "\"]"));
    expect("document.querySelector('#cd-host')?.value === " + json(host).dump(), "the site did not load into the form");
    type_into("#cd-pass", login_.password);
    // Parks the pointer in a corner so that no hover effect shows on the site just clicked.
    move_pointer(*wd_, 1270, 10);
  });

  scene("main", [&] {
    if (wd_->script("return !!document.querySelector('#cd-pass');") != true) throw SceneFailure("no Connect form");
    type_into("#cd-pass", login_.password);
    wd_->click(find("button.connect"));
    // Either outcome will do: the question appears for a host key not yet trusted, otherwise the
    // pane opens directly. The click that follows does nothing when there is no such button.
    expect(
        "[...document.querySelectorAll('button')].some(b => b.textContent.includes('Trust & Connect'))"
        " || !!document.querySelector('.pane[data-kind=remote]')",
        "neither the host-key question nor the remote pane appeared", 20s);
    wd_->script(
        "[...document.querySelectorAll('button')].find(b => b.textContent.includes('Trust & Connect'))?.click();");
    expect("document.querySelector('" + row("remote", "index.html") + "') !== null", "the remote pane did not list",
           20s);
    open_local(site);
    click_row("remote", "index.html");
    move_pointer(*wd_, 1270, 790);
  });

  // The row's context menu, opened by a right-click event on the row (WebKitWebDriver's
  // right button presses do not raise one).
  scene("menu", [&] {
    click_row("remote", "index.html");
    wd_->script(
        "const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
        "el.querySelector('td').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
        " button: 2, clientX: r.left + 60, clientY: r.top + r.height / 2}));",
        json::array({row("remote", "index.html")}));
    // More than one, because the pointer is then placed on the item with index 1.
    expect("document.querySelectorAll('.menu button').length > 1", "no context menu");
    // The pointer rests on the second item, as a user's would.
    const json item = wd_->script(
        "const r = document.querySelectorAll('.menu button')[1].getBoundingClientRect();"
        "return [Math.round(r.left + 40), Math.round(r.top + r.height / 2)];");
    move_pointer(*wd_, item[0], item[1]);
  });
  escape_all();

  scene("viewer", [&] {
    wd_->double_click(find(row("remote", "photos")));
    expect("document.querySelector('" + row("remote", "lake-at-dusk.webp") + "') !== null", "no photos folder");
    click_row("remote", "lake-at-dusk.webp");
    wd_->keys(KEY_F3);
    // A broken image also counts as complete, so the width is checked as well: it stays 0 until
    // there is a picture to show.
    expect("[...document.querySelectorAll('[role=dialog] img')].some(i => i.complete && i.naturalWidth > 0)",
           "the picture viewer did not show the picture", 20s);
    std::this_thread::sleep_for(1s);  // decoded and painted
  });
  escape_all();
  // Goes back only if the scene got as far as the photos folder; otherwise Back would leave the
  // folder that the next scenes expect.
  if (wd_->script("return !!document.querySelector('" + row("remote", "hills.webp") + "');") == true) {
    wd_->click(find(".pane[data-kind=remote] button[title='Back']"));
    expect("document.querySelector('" + row("remote", "index.html") + "') !== null", "the remote pane did not go back");
  }

  scene("compare", [&] {
    menu_item("Synchronize, compare", "Compare folders");
    expect("document.querySelector('.status')?.innerText.startsWith('Compare — ')", "Compare folders did not run");
  });
  escape_all();

  scene("sync", [&] {
    menu_item("Synchronize, compare", "Synchronize…");
    expect("[...document.querySelectorAll('[role=dialog] button')].some(b => b.textContent.trim() === 'Preview')",
           "no Synchronize dialog");
    wd_->script(
        "[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent.trim() === "
        "'Preview').click();");
    // contact.html exists only on the local side, so a finished preview has to name it.
    expect("document.querySelector('[role=dialog]')?.innerText.includes('contact.html')", "the preview did not list",
           20s);
  });
  escape_all();

  // Downloads: slowed by the queue's speed limit so that progress, speed and time left show.
  scene("transfer", [&] {
    open_local(home / "Downloads");
    wd_->double_click(find(row("remote", "backups")));
    expect("document.querySelector('" + row("remote", "site-2026-12-01.tar.gz") + "') !== null", "no backups folder");
    click_row("remote", "site-2026-12-01.tar.gz");
    wd_->chord(KEY_CONTROL, "a");
    // The relay itself slows the connection, not the application's speed limit. It is set after
    // the folder has been listed and before F5, so browsing stays quick and the downloads are slow
    // from the start.
    relay.throttle(3u << 20);  // progress, speed and time left stay readable
    wd_->keys(KEY_F5);
    expect("document.querySelector('.queue-place')?.innerText.includes('left')", "no time left shown", 20s);
    move_pointer(*wd_, 1270, 10);
    std::this_thread::sleep_for(2500ms);
  });
  // Outside the scene, so the limit is lifted even if that scene failed; the history scene waits
  // for the downloads to finish at full speed.
  relay.throttle(0);

  // A failed upload next to the finished downloads: a folder the login may not write to.
  scene("history", [&] {
    expect("!document.querySelector('.queue-place')?.innerText.includes('left')", "the downloads did not finish", 60s);
    const fs::path locked = remote / "locked";
    fs::create_directories(locked);
    // Mode 0755: the login can open and list the folder, but only its owner, the account running
    // the test, may write there. That is what makes the upload fail.
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    wd_->click(find(".pane[data-kind=remote] button[title='Parent directory']"));
    expect("document.querySelector('" + row("remote", "locked") + "') !== null", "no locked folder");
    wd_->double_click(find(row("remote", "locked")));
    expect("document.querySelector('.pane[data-kind=remote] .crumb.current')?.innerText === 'locked'",
           "the locked folder did not open");
    open_local(home / "Documents");
    click_row("local", "budget.csv");
    wd_->keys(KEY_F5);
    // Compared in lower case, so the wording's capitals do not matter.
    expect("document.querySelector('.queue-place')?.innerText.toLowerCase().includes('denied')",
           "the upload did not fail", 20s);
    menu_item("Find, console", "Transfer history…");
    expect("document.querySelector('[role=dialog]')?.innerText.includes('budget.csv')", "no transfer history");
  });
  escape_all();

  scene("palette", [&] {
    click_at(*wd_, 300, 700);
    wd_->chord(KEY_CONTROL, "k");
    expect("document.activeElement?.placeholder === 'Go to a site, bookmark or action…'", "no quick switcher");
    wd_->keys("example");
    expect("[...document.querySelectorAll('.group')].some(g => g.textContent === 'Saved sites')",
           "the switcher found no saved sites");
  });
  escape_all();

  // Reported after the last scene and without stopping, so one run names every scene that failed.
  for (const std::string& f : failed) ADD_FAILURE() << "scene " << f;
  // The 9 is written by hand and must change when a scene is added or removed.
  std::cout << "screenshots written: " << shots.taken().size() << " of 9\n";
}

}  // namespace
