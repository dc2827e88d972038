/*
 * Runs the real application on a private X display, session bus and keyring, and drives its page
 * through WebDriver. SetUp builds the Desktop first, then a driver that gets the desktop's
 * environment, then starts the application; TearDown drops the driver before the desktop. Page
 * helpers send JavaScript through the driver, while Desktop::run sends shell commands under the
 * same environment. The start, stop and connect helpers report failure as text, with an empty
 * string for success. Processes and pages get ready in their own time, so waits poll a condition
 * up to a limit.
 */
#include "ui_fixture.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace varnel_test {

using nlohmann::json;

namespace {

// Xvfb writes the display number as a line of its own; its warnings share the file.
std::string display_number(const std::string& out) {
  std::size_t start = 0;
  // Only lines already ended by a newline count, so a half-written number is not taken:
  // "warning\n99\n" gives ":99", while "9" alone gives an empty string and the caller asks again.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
  }
  return {};
}

// Makes one shell word of any text: an inner quote closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The condition is tested before the clock, so it runs at least once and once more after the last
// sleep. The limit does not interrupt a slow condition.
template <class Pred>
bool poll(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace

fs::path app_binary() { return fs::path(VARNEL_BINARY_DIR) / "desktop" / "varnel_app"; }

// The name goes into the shell command unquoted, so it must be a plain program name.
bool have_program(const std::string& program) { return run_shell("command -v " + program + " >/dev/null 2>&1") == 0; }

// The display and the bus start side by side; the keyring needs the bus address and comes after
// them. If either is not up within 30 seconds, the constructor returns early without starting the
// keyring, and the caller learns of it through ready().
Desktop::Desktop() {
  // With -displayfd Xvfb picks a free display number itself and writes it to standard output, so
  // parallel tests do not compete for a fixed one.
  xvfb_ = Process::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                         dir_ / "xvfb.out");
  // The socket path is chosen here, so the bus address is known beforehand and the appearance of
  // the file shows that the daemon has set up its socket.
  const fs::path bus = dir_ / "bus";
  // No service directories: nothing may be started on demand, so the keyring below is the only
  // Secret Service (an activated one would take the name first and never be unlocked).
  const fs::path config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 bus.string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // --nofork keeps the daemon in the spawned process, so dbus_ refers to the daemon itself.
  dbus_ = Process::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork"}, {}, dir_ / "dbus.out");
  poll(
      [&] {
        if (display_.empty()) display_ = display_number(read_file(dir_ / "xvfb.out"));
        return !display_.empty() && fs::exists(bus);
      },
      std::chrono::seconds(30));
  if (display_.empty() || !fs::exists(bus)) return;
  bus_ = "unix:path=" + bus.string();

  // The keyring's control socket and its files live in this desktop's folder, whatever the
  // environment of the test run names: parallel tests never meet one another's keyring.
  const fs::path run_dir = dir_ / "run";
  const fs::path data_dir = dir_ / "data";
  // The XDG rules want a runtime folder that only its owner can enter, hence the 0700 below.
  fs::create_directories(run_dir);
  fs::create_directories(data_dir);
  ::chmod(run_dir.c_str(), 0700);
  ::chmod(data_dir.c_str(), 0700);
  // printf adds no newline, which would otherwise reach the daemon along with the password.
  keyring_ = Process::spawn(
      {"sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      {{"DBUS_SESSION_BUS_ADDRESS", bus_}, {"XDG_RUNTIME_DIR", run_dir.string()}, {"XDG_DATA_HOME", data_dir.string()}},
      dir_ / "keyring.out");
  // The default collection exists once a store into it succeeds.
  ready_ =
      poll([&] { return run("printf p | secret-tool store --label=probe service varnel-ui-probe account p") == 0; },
           std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// The keyring is a client of the bus, so it stops before the bus does.
Desktop::~Desktop() {
  keyring_.stop();
  dbus_.stop();
  xvfb_.stop();
}

// The driver, the shell commands and a second launch all get this same map; that is how they meet
// on one display and one bus. The constructor's own keyring probe uses it too, so display_ and
// bus_ must be set by then.
std::map<std::string, std::string> Desktop::env() const {
  // Xvfb has no GPU: the page's painting on the software GL driver crashes its web process now and
  // then (in that driver), so the page paints on the CPU, as it would anyway there.
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"GDK_BACKEND", "x11"},
          {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
}

int Desktop::run(const std::string& command, std::string* out) const {
  std::string prefix;
  // Exported rather than written before the command, because an assignment before a pipeline
  // reaches only its first program.
  for (const auto& [k, v] : env()) prefix += "export " + k + "=" + quoted(v) + "; ";
  return run_shell(prefix + command, out);
}

// An empty result stands for a failed lookup as well as for an account without an entry.
std::string Desktop::keyring_lookup(const std::string& account) const {
  std::string out;
  const int rc = run("secret-tool lookup service " + quoted(KEYRING_SERVICE) + " account " + quoted(account), &out);
  return rc == 0 ? out : std::string();
}

// The application is already running when this succeeds, so a derived fixture must prepare files
// and environment variables before calling it, as TrashFlows does.
void UiTest::SetUp() {
  if (!fs::exists(app_binary())) GTEST_SKIP() << "the application is not built in this configuration";
  if (!have_program("Xvfb") || !have_program("WebKitWebDriver") || !have_program("dbus-daemon") ||
      !have_program("gnome-keyring-daemon") || !have_program("secret-tool"))
    GTEST_SKIP() << "Xvfb, WebKitWebDriver, dbus-daemon, gnome-keyring-daemon or secret-tool is missing";
  desktop_ = std::make_unique<Desktop>();
  ASSERT_TRUE(desktop_->ready()) << "no X display, session bus or keyring: "
                                 << read_file(desktop_->dir() / "keyring.out");
  wd_ = std::make_unique<WebDriver>(desktop_->env(), desktop_->dir() / "driver.log");
  ASSERT_TRUE(wd_->ready()) << "WebKitWebDriver did not start";
  const std::string failure = start_app();
  ASSERT_EQ(failure, "") << read_file(desktop_->dir() / "driver.log");
}

// The driver was started on the desktop's display and bus, so it goes first. After a skip the
// pointers may still be empty, and reset() then does nothing.
void UiTest::TearDown() {
  wd_.reset();
  desktop_.reset();
}

std::string UiTest::start_app() {
  const std::string failure = wd_->start_app(app_binary().string());
  if (!failure.empty()) return failure;
  // A started session does not mean a drawn page; the top bar shows that the view is there.
  if (wd_->wait_for("document.querySelector('.topbar') !== null", std::chrono::seconds(20)) != true)
    return "the main view did not appear";
  return {};
}

std::string UiTest::restart_app() {
  // A failed stop ends the restart here, since a new start would only hand over to the instance
  // still running.
  if (auto failure = stop_app(); !failure.empty()) return failure;
  return start_app();
}

std::string UiTest::stop_app() {
  wd_->end_app();
  // A second instance would hand itself over to the first: wait until the first has gone.
  const bool gone = poll(
      [&] {
        // Asks the bus whether the application's name still has an owner; KEYRING_SERVICE serves
        // as that name too. If dbus-send fails, grep finds no "boolean false", so an error does
        // not pass for a finished application.
        return desktop_->run(
                   "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                   "org.freedesktop.DBus.NameHasOwner string:" +
                   std::string(KEYRING_SERVICE) + " 2>/dev/null | grep -q 'boolean false'") == 0;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(100));
  return gone ? "" : "the application did not end";
}

// Uses the same bus as the running application, so the new process can find the first instance
// there.
int UiTest::second_launch(const std::vector<std::string>& args) {
  std::vector<std::string> argv{app_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p = Process::spawn(argv, desktop_->env(), desktop_->dir() / "second.log");
  return p.wait(std::chrono::seconds(20));
}

// Both outcomes of the promise call done, so a rejected command comes back as {err: text} instead
// of leaving the script waiting.
json UiTest::invoke(const std::string& name, const json& args) {
  return wd_->script_async(
      "const done = arguments[arguments.length - 1];"
      "window.varnel.invoke(arguments[0], arguments[1]).then(v => done({ok: v}),"
      " e => done({err: String(e && e.message !== undefined ? e.message : e)}));",
      json::array({name, args}));
}

// Only the "not available" text counts as missing; another error still proves that the command
// exists, so callers may pass arguments that fail, such as a path to no file. The command can run
// five times and must bear repeating.
bool UiTest::needs(const std::string& name, const json& args) {
  for (int i = 0; i < 5; ++i) {
    const json r = invoke(name, args);
    if (r.contains("err") && r["err"].get<std::string>().find("is not available in this build") != std::string::npos)
      return false;
  }
  return true;
}

void UiTest::reload() {
  // Deferred, so the reload cannot cut the script command short.
  wd_->script("window.__stale = true; setTimeout(() => location.reload(), 0);");
  // A check that runs while the old document unloads fails ("no such frame"); ask again.
  const bool drawn = poll(
      [&] {
        try {
          // The mark lives on the old window and vanishes with it. Without it, the old page's #app
          // would pass as the reloaded one.
          return wd_->script("return !window.__stale && document.querySelector('#app')?.children.length > 0;") == true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(drawn) << "the reloaded page did not draw its view";
}

// Without an open dialog nothing is clicked and the wait is met at once.
void UiTest::close_connect_dialog() {
  wd_->script(
      "const d = document.querySelector('.connect-dialog');"
      "if (d) [...d.querySelectorAll('.actions button')].find(b => b.textContent === 'Close').click();");
  ASSERT_EQ(wd_->wait_for("document.querySelector('.connect-dialog') === null"), true);
}

// Gives the names in page order, or an empty array when nothing matches. The kind goes unquoted
// into the selector, so it must be a plain word such as local.
json UiTest::rows(const std::string& kind) {
  return wd_->script(
      "return [...document.querySelectorAll('.pane[data-kind=' + arguments[0] + '] tr[data-name]')]"
      ".map(r => r.dataset.name);",
      json::array({kind}));
}

// Keys are selectors inside the dialog. Setting a value from script fires no event, so the one the
// page listens for is sent by hand; a checkbox is clicked only when it differs, because a click
// flips it.
void fill_connect_form(WebDriver& wd, const json& fields) {
  wd.script(
      "for (const [sel, v] of Object.entries(arguments[0])) {"
      "  const el = document.querySelector('.connect-dialog ' + sel);"
      "  if (!el) throw new Error('no field ' + sel);"
      "  if (el.type === 'checkbox') { if (el.checked !== v) el.click(); continue; }"
      "  el.value = String(v);"
      "  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));"
      "}",
      json::array({fields}));
}

std::string connect_to_sshd(WebDriver& wd, const SshServer& server, const SshLogin& login) {
  // Success shows as more tabs than this: with two open, the third one counts.
  const int tabs_before = wd.script("return document.querySelectorAll('.tabs .tab').length;").get<int>();
  wd.script(
      "if (!document.querySelector('.connect-dialog')) {"
      "  const b = document.querySelector('.tabs .tnew') ||"
      "    [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Connect…');"
      "  b.click();"
      "}");
  if (wd.wait_for("document.querySelector('.connect-dialog #cd-host') !== null") != true)
    return "the Connect dialog did not open";
  // json sorts its keys, so only separate calls fix the order of filling: in a single call
  // "#cd-pass" would come before "select[name=auth_mode]".
  fill_connect_form(wd, {{"select[name=protocol]", "sftp"}});
  // A login.port of 0 means the server's own port.
  fill_connect_form(wd, {{"#cd-host", "127.0.0.1"},
                         {"#cd-port", std::to_string(login.port ? login.port : server.port())},
                         {"#cd-user", login.user},
                         {"select[name=auth_mode]", "password"}});
  fill_connect_form(wd, {{"#cd-pass", login.password}, {"#cd-path", login.path}});
  wd.script("document.querySelector('.connect-dialog button.connect').click();");

  // One of: a new tab, a host-key prompt (while one is expected), an error text in the form.
  const auto outcome = [&](bool prompt) {
    // An empty string means that nothing has happened yet. After the trust click the prompt is
    // left out, since it may still be on the page and would be reported again.
    return "document.querySelectorAll('.tabs .tab').length > " + std::to_string(tabs_before) +
           " ? 'tab' : " + (prompt ? "document.querySelector('.connect-dialog .hostkey') ? 'prompt' : " : "") +
           "(document.querySelector('[role=dialog][aria-label=\"Connection failed\"] [data-message]')?.dataset.message"
           " || document.querySelector('.connect-dialog .conn-error')?.textContent || '')";
  };
  std::string seen = wd.wait_for(outcome(true), std::chrono::seconds(30)).get<std::string>();
  if (seen == "prompt") {
    // A mismatched key is refused even when trust_new_key is set; that flag covers only unknown
    // hosts.
    if (!login.trust_new_key || wd.script("return !!document.querySelector('.hostkey.mismatch');") == true)
      return "host-key prompt: " + wd.script("return document.querySelector('.hostkey').innerText;").get<std::string>();
    wd.script(
        "[...document.querySelectorAll('.connect-dialog .hostkey button')]"
        ".find(b => b.textContent === 'Trust & Connect').click();");
    seen = wd.wait_for(outcome(false), std::chrono::seconds(30)).get<std::string>();
  }
  // Anything but "tab" is the form's error text, or empty when the time ran out.
  if (seen != "tab")
    return seen.empty() ? "no tab within the time limit; status: " +
                              wd.script("return document.querySelector('.statusbar .status')?.textContent;").dump()
                        : seen;
  // The tab can exist before its pane is drawn; waiting here lets callers use the remote pane at
  // once.
  if (wd.wait_for("document.querySelector('.pane[data-kind=remote] .footer') !== null") != true)
    return "the remote pane did not appear";
  return {};
}

}  // namespace varnel_test
