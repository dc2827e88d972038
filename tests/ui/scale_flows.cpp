// The queue at scale in the real window against the harness's sshd: thousands of files sent with
// one F5, and the app killed in the middle of 2,000 transfers, after which the restored queue
// shows as interrupted only the transfers that had not ended.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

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

class ScaleFlows : public varnel_test::UiTest {
 protected:
  json until(const std::string& expr, std::chrono::milliseconds limit = 60s) { return wd_->wait_for(expr, limit); }

  // Opens the local folder `name`, selects all of it (Ctrl+A) and presses F5.
  void send_folder_contents(const std::string& name, const std::string& first) {
    ASSERT_EQ(until("document.querySelector('" + row_css("local", name) + "') !== null"), true);
    wd_->double_click(wd_->find(row_css("local", name)));
    ASSERT_EQ(until("document.querySelector('" + row_css("local", first) + "') !== null"), true);
    wd_->script(
        "document.querySelector('.pane[data-kind=local]').dispatchEvent(new PointerEvent('pointerdown', "
        "{bubbles: true}));"
        "document.querySelector('" +
        row_css("local", first) + "').click();");
    wd_->chord(varnel_test::KEY_CONTROL, "a");
    wd_->keys(F5);
  }

  // The files of `dir` whose size is `size`: those an upload finished.
  static std::set<std::string> whole_files(const fs::path& dir, std::uintmax_t size) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) == size) out.insert(e.path().filename().string());
    return out;
  }

  // This test's application process: this build's binary with this test's HOME. Other flows run
  // the same binary at the same time, each with a HOME of its own.
  pid_t app_pid() const {
    const fs::path binary = fs::canonical(varnel_test::app_binary());
    const std::string home = "HOME=" + home_.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link;
      if (fs::read_symlink(e.path() / "exe", link) != binary) continue;
      std::ifstream environ(e.path() / "environ", std::ios::binary);
      for (std::string var; std::getline(environ, var, '\0');)
        if (var == home) return static_cast<pid_t>(std::stoi(pid));
    }
    return -1;
  }

  // How many jobs the backend's record of this run says were queued.
  std::size_t queued_in_record() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / ".config" / "varnel" / "ended-transfers", ec)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) n += line.find(R"("state":"queued")") != std::string::npos;
    }
    return n;
  }

  const fs::path home_ = varnel_test::test_home();
};

TEST_F(ScaleFlows, AKillInTheMiddleOf2000TransfersRestoresOnlyTheUnendedAsInterrupted) {
  constexpr int FILES = 2000;
  SshServer server;
  const fs::path remote = server.make_user_dir("r");
  fs::create_directories(home_ / "many");
  for (int i = 0; i < FILES; ++i)
    varnel_test::write_file(home_ / "many" / ("f" + std::to_string(i)), std::string(1024, 'k'));
  reload();
  ASSERT_EQ(varnel_test::connect_to_sshd(*wd_, server, SshLogin{.path = remote.string()}), "");
  // A speed limit keeps the 2 MB from all arriving before the kill, however slow the machine:
  // the files take half a minute at least.
  ASSERT_TRUE(invoke("set_speed_limit", {{"kbs", 64}}).contains("ok"));
  send_folder_contents("many", "f0");

  // Every file is in the backend's hands before the kill: a file the page had not sent yet is no
  // transfer anybody could restore.
  ASSERT_TRUE(eventually([&] { return queued_in_record() >= static_cast<std::size_t>(FILES); }, 120s, 50ms))
      << queued_in_record() << " jobs queued";
  // The app is killed once a good part of the files has arrived, and well before the last.
  ASSERT_TRUE(eventually([&] { return whole_files(remote, 1024).size() >= FILES / 3; }, 120s, 20ms))
      << whole_files(remote, 1024).size() << " files arrived";
  const pid_t pid = app_pid();
  ASSERT_GT(pid, 0);
  const std::size_t at_kill = whole_files(remote, 1024).size();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 20s, 20ms));
  const std::set<std::string> arrived = whole_files(remote, 1024);
  ASSERT_LT(arrived.size(), static_cast<std::size_t>(FILES))
      << "every file arrived before the kill (" << at_kill << " when it was sent)";

  ASSERT_EQ(restart_app(), "");
  // Once the backend has said which rows ended, the stored queue is written again: no row is
  // stored as running any more.
  const json stored = until(
      "(() => { const q = JSON.parse(localStorage.getItem('xfer-queue') ?? 'null');"
      " return Array.isArray(q) && q.length && q.every(r => r.state === 'failed') ? q : null; })()");
  ASSERT_TRUE(stored.is_array()) << wd_->script(
      "const t = localStorage.getItem('xfer-queue'); return [t?.length, t?.slice(0, 400),"
      " document.querySelector('.tqueue .head')?.textContent];");
  std::set<std::string> interrupted;
  for (const auto& r : stored) {
    EXPECT_EQ(r["error"], "interrupted (app closed)") << r.dump();
    interrupted.insert(r["name"].get<std::string>());
  }
  // Every file that had not arrived is listed; of those that had, only the few whose transfer
  // was still ending when the kill came (at most one per worker).
  std::size_t whole_but_listed = 0;
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (!arrived.count(name))
      EXPECT_TRUE(interrupted.count(name)) << name << " did not arrive but is not listed";
    else
      whole_but_listed += interrupted.count(name);
  }
  EXPECT_LE(whole_but_listed, 8u) << "of " << arrived.size() << " files that arrived";
  // And the window says as much.
  EXPECT_EQ(until("document.querySelector('.tqueue .head')?.textContent.includes('Retry all (" +
                  std::to_string(interrupted.size()) + ")')"),
            true)
      << wd_->script("return document.querySelector('.tqueue .head')?.textContent;");
}

}  // namespace
