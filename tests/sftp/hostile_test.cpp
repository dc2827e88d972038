// A scripted server that lists names meant to reach outside the folder, misreports sizes and
// refuses some writes.
#include <gtest/gtest.h>

#include <thread>

#include "connect/connect.hpp"
#include "ops/ops.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/harness.hpp"

using namespace varnel_core;
namespace fs = std::filesystem;

namespace {

// The scripted server on a free port, and one connection to it.
class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path port_file = dir / "port";
    server = varnel_test::Process::spawn(
        {"/usr/bin/python3", "-W", "ignore", std::string(VARNEL_SOURCE_DIR) + "/tests/servers/hostile_sftp.py",
         port_file.string()},
        {}, dir / "server.log");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < end && server.running())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(port_file)) << varnel_test::read_file(dir / "server.log");

    Credentials c;
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(std::stoi(varnel_test::read_file(port_file)));
    c.username = "u";
    c.auth = auth::Password{"pw"};
    c.host_key = host_key::AcceptNew{};
    auto connected = sftp::connect(c);
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    t = std::move(*connected);
  }

  varnel_test::TempDir dir{"varnel-hostile-"};
  varnel_test::Process server;
  TransportPtr t;
};

}  // namespace

TEST_F(HostileServer, NamesThatLeaveTheFolderAreLeftOut) {
  auto list = t->list_dir("/anywhere");
  ASSERT_TRUE(list.ok()) << list.error().display();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // A name that is not UTF-8 keeps its bytes; every name with "/", NUL, "." or ".." is gone.
  EXPECT_EQ(names, (std::vector<std::string>{"good.txt", "\xFF\xFEinvalid", "after"}));
  EXPECT_FALSE(t->last_listing_complete());
  EXPECT_EQ((*list)[0].size, 3u);
  EXPECT_EQ((*list)[0].mtime, 1600000000);
}

// An empty name is left out like the other unsafe names; the entries after it still count, so a
// mirror download keeps their local copies. What was left out may be what a local name stands for,
// so the mirror deletes nothing there and says so.
TEST_F(HostileServer, AnEmptyNameDoesNotEndTheListing) {
  const fs::path remote = dir / "empty-name";
  varnel_test::write_file(remote / "honest.txt", "abc");
  auto list = t->list_dir(remote.string());
  ASSERT_TRUE(list.ok()) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "honest.txt");
  EXPECT_EQ((*list)[0].size, 3u);

  const fs::path local = dir / "local";
  varnel_test::write_file(local / "honest.txt", "abc");
  varnel_test::write_file(local / "stale.txt", "s");
  EXPECT_FALSE(t->last_listing_complete());
  std::vector<std::string> notes;
  auto run = ops::sync(*t, local, remote.string(), true, true, "", [&](const ops::XferEvent& e) {
    if (const auto* n = std::get_if<ops::XferEvent::Note>(&e.value)) notes.push_back(n->text);
    return true;
  });
  ASSERT_TRUE(run.ok()) << run.error().display();
  EXPECT_EQ(varnel_test::read_file(local / "honest.txt"), "abc");
  EXPECT_TRUE(fs::exists(local / "stale.txt"));
  EXPECT_EQ(notes, std::vector<std::string>{ops::incomplete_listing_note(remote.string())});
  auto plan = ops::plan(*t, local, remote.string(), true, true, "");
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  EXPECT_TRUE(plan->deletes.empty());
  EXPECT_EQ(plan->notes, notes);
}

// The size the server reports for an open file only steers how far ahead reads go: the whole
// file arrives, whether the size was too small, too large or zero.
TEST_F(HostileServer, DownloadsTheWholeFileWhateverSizeIsReported) {
  struct Case {
    std::size_t real;
    std::size_t claimed;
  };
  for (const Case k : {Case{1572864 + 7, 5}, Case{100, 1048576}, Case{8192, 0}, Case{0, 4096}}) {
    SCOPED_TRACE(std::to_string(k.real) + " bytes claimed as " + std::to_string(k.claimed));
    const fs::path remote = dir / ("claims-" + std::to_string(k.claimed) + "-" + std::to_string(k.real));
    const std::string data = varnel_test::random_bytes(k.real, static_cast<unsigned>(k.real));
    varnel_test::write_file(remote, data);
    const fs::path local = dir / "local.bin";
    auto n = t->download(remote.string(), local);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, k.real);
    EXPECT_TRUE(varnel_test::read_file(local) == data);
  }
}

// A refused write fails the upload, whether the setstat and the close went out behind it or not:
// the target is neither created nor replaced, and no temporary file stays.
TEST_F(HostileServer, ARefusedWriteLeavesTheTargetAsItWas) {
  const fs::path remote = dir / "up";
  fs::create_directory(remote);
  varnel_test::write_file(remote / "fail-write-old", "keep");
  struct Case {
    const char* target;
    bool absent;
  };
  for (std::size_t size : {std::size_t{1000}, std::size_t{60000}, std::size_t{1} << 20}) {
    const fs::path src = dir / ("src-" + std::to_string(size));
    varnel_test::write_file(src, varnel_test::random_bytes(size, static_cast<unsigned>(size)));
    for (const Case k : {Case{"fail-write-new", true}, Case{"fail-write-new", false}, Case{"fail-write-old", false}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes to " + k.target + (k.absent ? ", known missing" : ""));
      auto r = t->upload_hinted(
          src, (remote / k.target).string(), [](std::uint64_t, std::uint64_t) { return true; }, UploadTarget{k.absent});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::Io);
      EXPECT_TRUE(t->upload_leftovers().empty());
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(remote)) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"fail-write-old"});
      EXPECT_EQ(varnel_test::read_file(remote / "fail-write-old"), "keep");
    }
  }
  // Every reply was read: the next upload gets its own answers.
  varnel_test::write_file(dir / "fine", "fine");
  auto r = t->upload(dir / "fine", (remote / "fine").string());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(varnel_test::read_file(remote / "fine"), "fine");
}
