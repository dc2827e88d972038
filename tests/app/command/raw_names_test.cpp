// A file whose name is not UTF-8, on a real sshd, driven through the command channel the way the
// page drives it: the page gets channel text for the name and sends it back to address the file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/handlers.hpp"
#include "app/recording_shell.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "jobs/transfers.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

using namespace std::string_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The bytes FF and FE cannot occur in valid UTF-8. The escape \xFE ends before the letter l
// because l is not a hex digit.
const std::string kRaw = "\xFF\xFElatin.txt";
// The channel form writes each invalid byte as a NUL and two hex digits, so the 11 raw bytes
// become 15. The s suffix is needed because a plain C string would end at the leading NUL and
// leave the name empty.
const std::string kWire = "\0FF\0FElatin.txt"s;

// Holds a live server and one session placed directly in the session table, so the tests can
// address it by id without running connect_session first.
class RawNamesOverTheChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    varnel_app::install_handlers(dispatcher_);
    auto t = varnel_core::transport::connect(server_.credentials());
    ASSERT_TRUE(t) << t.error().display();
    session_ = std::make_shared<varnel_app::SessionState>(sessions_.take_id());
    // The transport and the transfer manager are set before the session is inserted, so a command
    // that looks up the id finds it complete.
    session_->transport = std::move(t).value();
    session_->transfer_manager = std::make_shared<varnel_app::transfers::TransferManager>(session_->id, 2);
    session_->transfer_manager->store_creds(server_.credentials());
    sessions_.insert(session_);
    remote_ = server_.make_user_dir("raw").string();
    // The file is created by its raw bytes, past the channel, so the first listing tests encoding
    // alone.
    varnel_test::write_file(remote_ + "/" + kRaw, "alpha");
    varnel_test::SshServer::give_to_user(remote_ + "/" + kRaw);
  }

  void TearDown() override {
    // The queue is fetched first because it is reached through session_, which is released below.
    // session_ is null when SetUp stopped at a failed connect. The wait is limited to 600 rounds
    // of 50 ms, about 30 seconds.
    const auto inner = session_ ? session_->transfer_manager->inner() : nullptr;
    if (session_) sessions_.remove(session_->id);
    session_.reset();
    // Closing the queue ends its workers; they must be gone before the shell.
    for (int i = 0; inner && inner->active.load() > 0 && i < 600; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  varnel_test::Answered call(const std::string& name, json args) {
    // Added to each request for convenience. For list_local it is merely an extra key.
    args["sessionId"] = session_->id;
    auto p = std::make_shared<std::promise<varnel_test::Answered>>();
    auto f = p->get_future();
    varnel_app::platform::Request r{name, std::move(args), std::make_unique<varnel_test::PromiseReply>(p), "main"};
    EXPECT_TRUE(dispatcher_.dispatch(ctx_, r));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, nullptr, "timeout"};
    return f.get();
  }

  std::vector<std::string> remote_names() {
    auto a = call("list_remote", {{"path", remote_}});
    EXPECT_TRUE(a.ok) << a.failure;
    std::vector<std::string> out;
    for (const auto& e : a.value) out.push_back(e["name"].get<std::string>());
    return out;
  }

  // Queues one transfer and waits (bounded) for its outcome.
  std::string transfer(bool upload, const std::string& local, const std::string& remote) {
    auto a = call("enqueue", {{"upload", upload},
                              {"isDir", false},
                              {"name", kWire},
                              {"local", local},
                              {"remote", remote},
                              {"overwrite", 0}});
    // A refused enqueue has no transfer to wait for, so its failure text becomes the result and
    // shows up in the caller's comparison.
    if (!a.ok) return a.failure;
    const auto id = a.value.get<std::uint64_t>();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      // Each pass scans the recorded events again and matches on the id, which keeps an earlier
      // transfer's outcome from being taken for this one. The first event other than started or
      // progress counts as the outcome.
      for (auto& e : shell_.events())
        if (e.name == "xfer" && e.payload["id"] == id && e.payload["event"] != "started" &&
            e.payload["event"] != "progress") {
          const std::string kind = e.payload["event"];
          if (kind == "failed") return "failed: " + e.payload["message"].get<std::string>();
          // The page finds its row by the name it sent.
          return kind == "done" && e.payload["name"] != kWire ? "done under another name" : kind;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "timeout";
  }

  varnel_test::SshServer server_;
  varnel_app::Sessions sessions_;
  varnel_test::RecordingShell shell_;
  varnel_app::dispatch::Dispatcher dispatcher_;
  varnel_app::dispatch::Context ctx_{sessions_, shell_};
  varnel_app::SessionRef session_;
  std::string remote_;
  varnel_test::TempDir local_{"varnel-raw-channel-"};
};

// Takes one file through listing, download, upload, rename and delete. Requests use kWire, while
// direct checks on disk use kRaw, so a name that was not converted back to its bytes would be
// noticed.
TEST_F(RawNamesOverTheChannel, DownloadUploadBackRenameAndDelete) {
  EXPECT_EQ(remote_names(), std::vector<std::string>{kWire});

  // Downloaded under the same bytes, which the local listing gives back as the same text.
  const std::string local_dir = local_.path().string();
  ASSERT_EQ(transfer(false, local_dir + "/" + kWire, remote_ + "/" + kWire), "done");
  EXPECT_EQ(varnel_test::read_file(local_.path() / kRaw), "alpha");
  auto listed = call("list_local", {{"path", local_dir}});
  ASSERT_TRUE(listed.ok) << listed.failure;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], kWire);

  // Uploaded back over the original: still one file, with the new content.
  varnel_test::write_file(local_.path() / kRaw, "changed");
  ASSERT_EQ(transfer(true, local_dir + "/" + kWire, remote_ + "/" + kWire), "done");
  // An upload that wrote the channel text literally would leave a second file beside the original,
  // and this list would have two names.
  EXPECT_EQ(remote_names(), std::vector<std::string>{kWire});
  EXPECT_EQ(varnel_test::read_file(remote_ + "/" + kRaw), "changed");

  // Renaming away and back tests the escaped name first as the source and then as the target.
  auto renamed = call("remote_rename", {{"from", remote_ + "/" + kWire}, {"to", remote_ + "/plain.txt"}});
  ASSERT_TRUE(renamed.ok) << renamed.failure;
  EXPECT_EQ(remote_names(), std::vector<std::string>{"plain.txt"});
  renamed = call("remote_rename", {{"from", remote_ + "/plain.txt"}, {"to", remote_ + "/" + kWire}});
  ASSERT_TRUE(renamed.ok) << renamed.failure;
  EXPECT_TRUE(fs::exists(remote_ + "/" + kRaw));

  auto deleted = call("remote_delete", {{"path", remote_ + "/" + kWire}, {"isDir", false}});
  ASSERT_TRUE(deleted.ok) << deleted.failure;
  EXPECT_TRUE(remote_names().empty());
}

}  // namespace
