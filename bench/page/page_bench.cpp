// Benchmarks of the page: the real application under Xvfb, driven through WebKitWebDriver against
// the harness's sshd. They print figures and assert nothing.
//
//   varnel_page_bench [--scale F] [--app PATH] [--only f5,folder,peers] [--limit SECONDS]
//
// f5: N one-kilobyte files selected (Ctrl+A) and sent with F5, the transfers window open: time to
//     the first queue row, to the last file on disk, from there to every row final (the status
//     bar's "All transfers complete"), the longest task of each page, each web process's peak
//     memory and its growth.
// folder: a local folder of 100,000 entries opened: time to drawn rows, the listing alone, the
//     longest task while scrolling to the end, select all, a sort and typing to find a name.
// peers: the same 5,000 files by lftp's `mirror -R` and by the backend alone (varnel_bench's
//     folder upload), as the floor the page adds to.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/ssh_server.hpp"
#include "ui_fixture.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace varnel_test;

// WebDriver sends keys that print nothing as code points of the private use area; this is the one
// for F5, spelled out as its three UTF-8 bytes.
const std::string F5 = "\xEE\x80\xB5";  // U+E035

// What parse() reads from the command line and the environment. An empty `only` runs all the
// cases, and an empty `app` is replaced by app_binary() before anyone reads it.
struct Options {
  double scale = 1.0;
  fs::path app;
  std::set<std::string> only;
  // Seconds, counted from the F5 press in f5_case and for the first drawn row in folder_case.
  // parse() raises a smaller value to 10.
  int limit_s = 300;
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The load and the time on one line, printed with each case so that its figures can be read next
// to them. The trailing newline is cut because the callers add their own.
std::string uptime() {
  std::string out;
  run_shell("uptime", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Installed in a page: the longest task, from long-task entries where the engine has them, else
// the longest gap of a 5 ms timer heartbeat (what a key press would have waited).
const char* const WATCH_TASKS = R"JS(
  const w = window.__tasks = { longest: 0, gap: 0, kind: 'heartbeat' };
  try {
    if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
      w.kind = 'longtask';
      new PerformanceObserver((l) => { for (const e of l.getEntries()) w.longest = Math.max(w.longest, e.duration); })
        .observe({ type: 'longtask' });
    }
  } catch (e) {}
  let last = performance.now();
  const beat = () => { const n = performance.now(); w.gap = Math.max(w.gap, n - last - 5); last = n; setTimeout(beat, 5); };
  setTimeout(beat, 5);
)JS";

// What WATCH_TASKS has gathered in one window: the longest time its main thread was held up, and
// which of the two measures the engine offered.
struct Tasks {
  double longest_ms = 0;
  std::string kind;
};

// Reads the current window's figures since WATCH_TASKS was last run there. A page without the
// watcher, such as one reloaded since, gives 0 ms and an empty kind.
Tasks read_tasks(WebDriver& wd) {
  const json t = wd.script("return window.__tasks ?? null;");
  if (!t.is_object()) return {};
  // The long-task figure counts only where the engine reports such entries, while the heartbeat
  // gap counts in both cases. With a longest task of 80 ms and a gap of 120 ms the result is 120.
  const double longest = t["kind"] == "longtask" ? t["longest"].get<double>() : 0;
  return {std::max(longest, t["gap"].get<double>()), t["kind"].get<std::string>()};
}

// The application's process: the one running `binary`, and its web processes.
pid_t process_of(const fs::path& binary) {
  // The exe links in /proc hold resolved paths, so a binary named through a symbolic link has to
  // be resolved before the comparison. canonical() throws if the file is missing; main checks that
  // it exists first.
  const fs::path want = fs::canonical(binary);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // /proc also holds entries that are not processes, and std::stoi below would throw on their
    // names.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link;
    // A link that can't be read, as for a kernel thread or another user's process, gives an empty
    // path and so no match. The first match wins, which is why Page::stop waits for the old
    // process to go.
    if (fs::read_symlink(e.path() / "exe", link) == want) return static_cast<pid_t>(std::stoi(pid));
  }
  return -1;
}

// The text after "key:" in /proc/PID/status, leading blanks included. The match is tied to the
// start of the line, so asking for "Pid" does not find "PPid". If the process has ended or lacks
// the field, the result is empty.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// For the memory fields, which look like "  123456 kB": atol skips the blanks and stops at the
// unit, giving 123456. A missing field gives 0.
long kib_field(pid_t pid, const std::string& key) { return std::atol(status_field(pid, key).c_str()); }

// Finds the web processes among the direct children of `app`, by parent pid and name. A process
// that ends during the scan has empty fields and drops out.
std::vector<pid_t> web_processes(pid_t app) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = static_cast<pid_t>(std::stoi(pid));
    if (std::atoi(status_field(p, "PPid").c_str()) != app) continue;
    // The kernel keeps only 15 characters of a process name, so the last "s" of WebKitWebProcess
    // is cut off here.
    if (status_field(p, "Name").find("WebKitWebProces") != std::string::npos) out.push_back(p);
  }
  return out;
}

// Counts the files that have reached exactly `size` bytes, so a file still being written doesn't
// count yet. f5_case takes the transfers as done on disk once this reaches the number sent. An
// unreadable folder counts as 0.
std::size_t whole_files(const fs::path& dir, std::uintmax_t size) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file(ec) && e.file_size(ec) == size;
  return n;
}

// Makes f0, f1 and so on, all with the same content. A folder that exists is taken as complete and
// left alone, so f5_case and peers_case can share one set when their sizes agree.
void make_files(const fs::path& dir, int n, std::size_t size) {
  if (fs::exists(dir)) return;
  fs::create_directories(dir);
  const std::string body(size, 'p');
  for (int i = 0; i < n; ++i) write_file(dir / ("f" + std::to_string(i)), body);
}

// One run of the application under the WebDriver. start() comes first, as it opens the session and
// finds the process; stop() ends both. Between cases the windows are left with the main one
// current, which the scripts rely on.
class Page {
 public:
  Page(Desktop& d, fs::path app) : desktop_(d), app_(std::move(app)), wd_(d.env(), d.dir() / "driver.log") {}

  bool start() {
    if (!wd_.ready()) return false;
    // start_app returns an error text, empty when the session was opened.
    if (!wd_.start_app(app_.string()).empty()) return false;
    if (wd_.wait_for("document.querySelector('.topbar') !== null", 30s) != true) return false;
    // Each case starts from an empty stored queue and history.
    wd_.script("localStorage.clear(); window.__stale = true; setTimeout(() => location.reload(), 0);");
    // The mark set on the old window is gone in the new document, so the loop ends only once the
    // reload has happened and the top bar is drawn again. A script sent while the documents change
    // over may throw, which just means another try, for about 20 seconds in all.
    for (int i = 0; i < 200; ++i) {
      try {
        if (wd_.script("return !window.__stale && !!document.querySelector('.topbar');") == true) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(100ms);
    }
    // Looked up after the reload; the memory figures and stop() need it.
    pid_ = process_of(app_);
    return pid_ > 0;
  }

  // Ends the session, then waits up to 15 seconds for the process to be gone. Signal 0 sends
  // nothing and only tests whether the pid exists. Without the wait, process_of in the next case
  // could find this process instead of the new one.
  void stop() {
    wd_.end_app();
    for (int i = 0; i < 300 && pid_ > 0 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  }

  WebDriver& wd() { return wd_; }
  // -1 until start() has found the process.
  pid_t pid() const { return pid_; }

  // Double-clicks a row of the local pane once it is drawn. The name goes unescaped into a
  // selector inside a script string, so it must hold no quotes; the callers pass names such as
  // page1000.
  void open_local(const std::string& name) {
    const std::string css = ".pane[data-kind=local] tr[data-name=\"" + name + "\"]";
    wd_.wait_for("document.querySelector('" + css + "') !== null", 60s);
    wd_.double_click(wd_.find(css));
  }

  // The handles of the main window and of the transfers window (opened when asked).
  std::pair<json, json> windows(bool open_transfers) {
    // The window current at the call is taken as the main one, so call this before switching
    // windows.
    const json main = wd_.command("GET", "/window");
    if (!open_transfers) return {main, nullptr};
    // `done` is given as both the success and the failure handler, so the script returns in either
    // case; whether the window came up is found out below.
    wd_.script_async(
        "const done = arguments[arguments.length - 1];"
        "window.varnel.invoke('open_transfers_window', {}).then(done, done);");
    for (int i = 0; i < 100; ++i) {
      for (const auto& h : wd_.command("GET", "/window/handles")) {
        if (h == main) continue;
        // A window's address can be read only while it is the current one, so each handle is
        // switched to in turn. Both the hash and the drawn view are asked for, since the hash is
        // set before the view is there.
        wd_.command("POST", "/window", {{"handle", h}});
        if (wd_.script("return location.hash;") == "#transfers" &&
            wd_.script("return !!document.querySelector('.transfers-view');") == true) {
          const json t = h;
          // Back to the main window before returning, because the callers go on to send it clicks
          // and keys.
          wd_.command("POST", "/window", {{"handle", main}});
          return {main, t};
        }
      }
      wd_.command("POST", "/window", {{"handle", main}});
      std::this_thread::sleep_for(100ms);
    }
    // After 100 tries the second handle is null, and f5_case leaves out the figures of the
    // transfers window.
    return {main, nullptr};
  }

 private:
  Desktop& desktop_;
  fs::path app_;
  WebDriver wd_;
  pid_t pid_ = -1;
};

// Prints a case's title and the load, and starts the application for it.
bool begin(const std::string& title, Page& page) {
  std::printf("\n## %s\n  uptime: %s\n", title.c_str(), uptime().c_str());
  if (page.start()) return true;
  std::printf("  the app did not start\n");
  return false;
}

// One size of the F5 case: start, connect, open the folder, select all, press F5, then poll both
// the disk and the page until all is done or the limit is reached. `round` only serves to give
// each run a remote folder of its own.
void f5_case(const Options& o, Desktop& desktop, SshServer& server, int n, int round) {
  const fs::path local = test_home() / ("page" + std::to_string(n));
  make_files(local, n, 1024);
  const fs::path remote = server.make_user_dir("page" + std::to_string(n) + "-" + std::to_string(round));
  Page page(desktop, o.app);
  if (!begin("F5 of " + std::to_string(n) + " one-kilobyte files (SFTP loopback), " + o.app.string(), page)) return;
  WebDriver& wd = page.wd();
  if (auto f = connect_to_sshd(wd, server, SshLogin{.path = remote.string()}); !f.empty()) {
    std::printf("  could not connect: %s\n", f.c_str());
    page.stop();
    return;
  }
  const auto [main, transfers] = page.windows(true);
  // Each window has its own window.__tasks, so the watcher is installed in the transfers window
  // separately, and the main window is made current again.
  if (!transfers.is_null()) {
    wd.command("POST", "/window", {{"handle", transfers}});
    wd.script(WATCH_TASKS);
    wd.command("POST", "/window", {{"handle", main}});
  }
  page.open_local(local.filename().string());
  // The row f0 stands for the whole listing being there; it exists in each set made by make_files.
  wd.wait_for("document.querySelector('.pane[data-kind=local] tr[data-name=\"f0\"]') !== null", 60s);
  wd.script(
      "document.querySelector('.pane[data-kind=local]').dispatchEvent(new PointerEvent('pointerdown', "
      "{bubbles: true})); document.querySelector('.pane[data-kind=local] tr[data-name=\"f0\"]').click();");
  wd.chord(KEY_CONTROL, "a");
  // Installed only now, so that connecting, listing and selecting stay out of the longest task.
  wd.script(WATCH_TASKS);
  // Memory of each web process before F5. One that appears later has no entry and is counted from
  // 0 below.
  std::map<pid_t, long> base;
  for (pid_t p : web_processes(page.pid())) base[p] = kib_field(p, "VmRSS");
  const long backend_base = kib_field(page.pid(), "VmRSS");

  std::fprintf(stderr, "page bench: %d files selected, pressing F5\n", n);
  // Taken before the key is sent, because keys() returns only when the driver has answered, and
  // that wait is part of what is measured.
  const auto t0 = Clock::now();
  try {
    wd.keys(F5);
  } catch (const std::exception& e) {
    std::printf("  the F5 key press was not answered within the driver's limit (%.0f s)\n", secs(Clock::now() - t0));
  }
  // Each is set once, as time since F5, and stays empty if it isn't seen within the limit.
  std::optional<Clock::duration> first_row, last_file, final_at;
  // What a key press waits for at most: the page answers a script only between its tasks.
  Clock::duration slowest_answer{};
  const auto limit = std::chrono::seconds(o.limit_s);
  // The first row isn't waited for: a short queue may be over before a poll sees any row.
  while (Clock::now() - t0 < limit && !(last_file && final_at)) {
    if (!last_file && whole_files(remote, 1024) >= static_cast<std::size_t>(n)) last_file = Clock::now() - t0;
    json s;
    const auto asked = Clock::now();
    try {
      s = wd.script(
          "return [!!document.querySelector('.tqueue .qrow'), document.querySelector('.statusbar "
          ".status')?.textContent];");
    } catch (const std::exception&) {
      // A script that fails still held the caller up, so its wait counts too. The loop then asks
      // again at once.
      slowest_answer = std::max(slowest_answer, Clock::now() - asked);
      continue;
    }
    slowest_answer = std::max(slowest_answer, Clock::now() - asked);
    // Read after the answer has come, so a busy page makes these times later by as long as it took
    // to answer.
    const auto now = Clock::now() - t0;
    if (!first_row && s[0] == true) first_row = now;
    // The status text counts only once the last file is on disk. That keeps an earlier showing of
    // it out, and makes final_at no earlier than last_file, so the difference printed below can't
    // be negative.
    if (!final_at && last_file && s[1] == "✓ All transfers complete") final_at = now;
    std::this_thread::sleep_for(20ms);
  }
  // Six characters of the number: 12.345678 is shown as 12.345 s.
  auto show = [](const std::optional<Clock::duration>& d) {
    return d ? std::to_string(secs(*d)).substr(0, 6) + " s" : std::string("not within the limit");
  };
  std::printf("  first row after F5            %s\n", show(first_row).c_str());
  std::printf("  last file on disk after F5    %s\n", show(last_file).c_str());
  if (last_file && final_at)
    std::printf("  every row final after that    %.3f s  (F5 to all final %.3f s)\n", secs(*final_at - *last_file),
                secs(*final_at));
  else
    std::printf("  every row final               not within %d s of F5\n", o.limit_s);
  std::printf("  slowest answer to a script    %.0f ms (main window, asked every 20 ms)\n",
              secs(slowest_answer) * 1000);
  // The page may still be too busy to answer. The memory figures below come from /proc and are
  // printed all the same.
  try {
    const Tasks m = read_tasks(wd);
    std::printf("  longest task, main window     %.0f ms (%s)\n", m.longest_ms, m.kind.c_str());
    if (!transfers.is_null()) {
      wd.command("POST", "/window", {{"handle", transfers}});
      const Tasks t = read_tasks(wd);
      std::printf("  longest task, transfers window %.0f ms (%s)\n", t.longest_ms, t.kind.c_str());
      wd.command("POST", "/window", {{"handle", main}});
    }
  } catch (const std::exception& e) {
    std::printf("  longest task: the page did not answer (%s)\n", e.what());
  }
  // The backend keeps nothing per finished transfer: what it holds after the last one is its base.
  std::printf("  backend process RSS           %.1f MiB before F5, %.1f MiB after, peak %.1f MiB\n",
              backend_base / 1024.0, kib_field(page.pid(), "VmRSS") / 1024.0, kib_field(page.pid(), "VmHWM") / 1024.0);
  // VmHWM is the peak since the process began, and the growth is that peak less the memory held
  // before F5: a peak of 300 MiB over a base of 180 gives 120.
  for (pid_t p : web_processes(page.pid())) {
    const long peak = kib_field(p, "VmHWM");
    std::printf("  web process %-6d peak %7.1f MiB, grew %7.1f MiB\n", p, peak / 1024.0,
                (peak - (base.count(p) ? base[p] : 0)) / 1024.0);
  }
  std::fflush(stdout);
  page.stop();
}

// Opens, scrolls, selects, sorts and searches one large local folder. No server is involved, and
// the steps build on each other: all after the double-click work on the folder it opened.
void folder_case(const Options& o, Desktop& desktop, int n) {
  const fs::path big = test_home() / ("big" + std::to_string(n));
  if (!fs::exists(big)) {
    fs::create_directories(big);
    // Empty files are enough, as only the listing and the rows are measured.
    for (int i = 0; i < n; ++i) std::ofstream(big / ("entry-" + std::to_string(i)));
  }
  Page page(desktop, o.app);
  if (!begin("A local folder of " + std::to_string(n) + " entries, " + o.app.string(), page)) return;
  WebDriver& wd = page.wd();
  // A connect dialog that is showing is closed first, so that it doesn't lie over the pane to be
  // clicked.
  wd.script(
      "const d = document.querySelector('.connect-dialog');"
      "if (d) [...d.querySelectorAll('.actions button')].find(b => b.textContent === 'Close').click();");
  // The listing alone, as the page receives it.
  const json listing = wd.script_async(
      "const done = arguments[arguments.length - 1]; const t = performance.now();"
      "window.varnel.invoke('list_local', {path: arguments[0]}).then(l => done([performance.now() - t, l.length]),"
      " e => done([-1, String(e)]));",
      json::array({big.string()}));
  std::printf("  list_local alone              %.0f ms (%s entries)\n", listing[0].get<double>(),
              listing[1].dump().c_str());
  // Running the watcher again starts a new record. The timer of the one before keeps running but
  // writes to its own old object, so it can't disturb the new figures.
  wd.script(WATCH_TASKS);
  const std::string rows = ".pane[data-kind=local] tr[data-name^=\"entry-\"]";
  // The clock starts before open_local, so it also covers waiting for the folder's row and the
  // double-click itself.
  const auto t0 = Clock::now();
  page.open_local(big.filename().string());
  const bool drawn =
      wd.wait_for("document.querySelector('" + rows + "') !== null", std::chrono::seconds(o.limit_s)) == true;
  std::printf("  drawn rows after the double-click %s\n",
              drawn ? (std::to_string(secs(Clock::now() - t0)).substr(0, 6) + " s").c_str() : "never");
  std::printf("  longest task opening it       %.0f ms\n", read_tasks(wd).longest_ms);
  wd.script(WATCH_TASKS);
  // Takes the first element of the pane that overflows by more than 100 pixels and moves it once
  // per frame, by a hundredth of its height but at least one screen. At 2,000,000 pixels that is
  // 20,000 a frame. The end is met within 2 pixels, as scroll positions can be fractional. Without
  // such an element the answer is -1.
  const json scrolled = wd.script_async(
      "const done = arguments[arguments.length - 1];"
      "const s = [...document.querySelectorAll('.pane[data-kind=local] *')].find(e => e.scrollHeight > e.clientHeight "
      "+ 100"
      " && getComputedStyle(e).overflowY !== 'visible');"
      "if (!s) { done(-1); return; } const t = performance.now();"
      "const by = Math.max(s.clientHeight, s.scrollHeight / 100);"
      "const step = () => { s.scrollTop += by;"
      "  if (s.scrollTop + s.clientHeight >= s.scrollHeight - 2) done(performance.now() - t); else "
      "requestAnimationFrame(step); };"
      "requestAnimationFrame(step);");
  std::printf("  scrolled to the end in 100 frames, in %.0f ms; longest task %.0f ms\n", scrolled.get<double>(),
              read_tasks(wd).longest_ms);
  // Select all and a sort, timed in the page up to the next frame drawn.
  const char* const TIMED = R"JS(
    const done = arguments[arguments.length - 1]; const t = performance.now();
    const what = arguments[0];
    const pane = () =>
      document.querySelector('.pane[data-kind=local]').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));
    if (what === 'all') {
      pane();
      window.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', ctrlKey: true, bubbles: true}));
    } else if (what.startsWith('find:')) {
      pane();
      for (const key of what.slice(5)) window.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
    } else {
      const b = [...document.querySelectorAll('.pane[data-kind=local] th button')].find(b => b.textContent.startsWith(what));
      b.click();
    }
    requestAnimationFrame(() => setTimeout(() => done(performance.now() - t), 0));
  )JS";
  wd.script(WATCH_TASKS);
  // The events are made inside the page, so the driver's own delay isn't part of the time. The
  // timeout set from the animation frame callback runs after that frame's work.
  std::printf("  select all (Ctrl+A)           %.0f ms to the next frame\n",
              wd.script_async(TIMED, json::array({"all"})).get<double>());
  std::printf("  sort by size                  %.0f ms to the next frame\n",
              wd.script_async(TIMED, json::array({"Size"})).get<double>());
  std::printf("  sort by name                  %.0f ms to the next frame; longest task %.0f ms\n",
              wd.script_async(TIMED, json::array({"Name"})).get<double>(), read_tasks(wd).longest_ms);
  // Typing to find: the last letter matches no name, so the whole list is searched.
  wd.script(WATCH_TASKS);
  // The script sends what follows "find:" as one key press per letter: e, n, t, z. The names begin
  // with "entr", so three letters match and the fourth fails on each entry.
  std::printf("  type to find (4 keys)         %.0f ms to the next frame; longest task %.0f ms\n",
              wd.script_async(TIMED, json::array({"find:entz"})).get<double>(), read_tasks(wd).longest_ms);
  for (pid_t p : web_processes(page.pid()))
    std::printf("  web process %-6d peak %7.1f MiB\n", p, kib_field(p, "VmHWM") / 1024.0);
  std::fflush(stdout);
  page.stop();
}

// Seconds from before the start of the program to its end, or -1 if it exits with another status
// than 0, which peers_case then prints as -1.000 s. The output goes to `log`.
double timed_run(const std::vector<std::string>& argv, const fs::path& log) {
  const auto t0 = Clock::now();
  Process p = Process::spawn(argv, {}, log);
  const int rc = p.wait(600s);
  return rc == 0 ? secs(Clock::now() - t0) : -1;
}

// Sends one set of files twice, by lftp and by the backend, one after the other and into separate
// remote folders, so that neither finds files the other has left.
void peers_case(SshServer& server, int n, const fs::path& self) {
  const fs::path local = test_home() / ("page" + std::to_string(n));
  make_files(local, n, 1024);
  const fs::path key = server.user_key("ed25519");
  std::printf("\n## The same %d files without the page\n  uptime: %s\n", n, uptime().c_str());
  // BatchMode keeps ssh from asking anything, since nobody is there to answer. The whole command
  // is put between single quotes in lftp's script, so the key's path must hold none.
  std::string ssh =
      "ssh -a -x -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o LogLevel=ERROR -o IdentitiesOnly=yes -i " +
      key.string();
  const fs::path to_lftp = server.make_user_dir("lftp-" + std::to_string(n));
  // The comma after the user name leaves the password empty; the login is by the key given to ssh.
  const double lftp =
      timed_run({"lftp", "-c",
                 "set sftp:connect-program '" + ssh + "'; set net:max-retries 1; open -u " +
                     std::string(SSH_TEST_USER) + ", sftp://127.0.0.1:" + std::to_string(server.port()) +
                     "; mirror -R " + local.string() + " " + (to_lftp / "t").string()},
                test_home() / "lftp.log");
  std::printf("  lftp mirror -R                %.3f s\n", lftp);
  // varnel_bench is looked for next to this program, so both have to be built into the same
  // folder.
  const fs::path bench = self.parent_path() / "varnel_bench";
  const fs::path to_backend = server.make_user_dir("backend-" + std::to_string(n));
  // Uses varnel_bench's child mode: an operation followed by key=value arguments, the same form
  // the transfer benchmarks use for their own runs.
  const double backend =
      timed_run({bench.string(), "--run", "upload-dir", "host=127.0.0.1", "port=" + std::to_string(server.port()),
                 std::string("user=") + SSH_TEST_USER, "key=" + key.string(), "local=" + local.string(),
                 "remote=" + (to_backend / "t").string()},
                test_home() / "backend.log");
  std::printf("  backend alone (folder upload) %.3f s\n", backend);
  std::fflush(stdout);
}

// An unknown argument, or an option that lacks its value, is passed over without a message.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc)
      o.scale = std::atof(argv[++i]);
    else if (a == "--app" && i + 1 < argc)
      o.app = argv[++i];
    else if (a == "--limit" && i + 1 < argc)
      o.limit_s = std::max(10, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      std::string c;
      while (std::getline(ss, c, ',')) o.only.insert(c);
    }
  }
  // Read after the arguments, so the variable wins over --scale.
  if (const char* s = std::getenv("VARNEL_BENCH_SCALE")) o.scale = std::atof(s);
  if (o.app.empty()) o.app = app_binary();
  return o;
}

}  // namespace

// Sets up a HOME, a desktop and one SSH server, then runs the wanted cases one by one. The objects
// are destroyed in reverse order, so the HOME folder goes last, after the server and the desktop
// that may use it.
int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const auto want = [&](const std::string& c) { return o.only.empty() || o.only.count(c); };
  // A HOME of its own: the app's stored queue, its settings and the local files.
  TempDir home("varnel-page-bench-");
  ::setenv("HOME", home.path().c_str(), 1);
  std::printf("# Varnel page benchmarks (scale %g): figures only\n  uptime: %s\n", o.scale, uptime().c_str());
  std::fflush(stdout);
  if (!fs::exists(o.app)) {
    std::printf("no application at %s\n", o.app.string().c_str());
    return 1;
  }
  // Made after HOME is set, so that what is started from here on can inherit it.
  Desktop desktop;
  if (!desktop.ready()) {
    std::printf("no X display, session bus or keyring\n");
    return 1;
  }
  SshServer server;
  // Never fewer than 50 entries: at scale 0.01 the case of 1000 files would have 10 and gets 50,
  // while the one of 20000 gets 200.
  const auto sized = [&](int n) { return std::max(50, static_cast<int>(n * o.scale)); };
  // A page that stops answering ends its case, not the run.
  const auto guarded = [](auto&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      std::printf("  the case stopped: %s\n", e.what());
      std::fflush(stdout);
    }
  };
  // Counts up over the sizes. At a small scale two sizes can come out equal, and this keeps their
  // remote folders apart, as page50-1 and page50-2.
  int round = 0;
  if (want("f5"))
    for (int n : {1000, 5000, 20000}) guarded([&] { f5_case(o, desktop, server, sized(n), ++round); });
  // The resolved path of the running program, from which peers_case finds varnel_bench.
  if (want("peers")) guarded([&] { peers_case(server, sized(5000), fs::canonical("/proc/self/exe")); });
  if (want("folder")) guarded([&] { folder_case(o, desktop, sized(100000)); });
  std::printf("\n  uptime at the end: %s\n", uptime().c_str());
  return 0;
}
