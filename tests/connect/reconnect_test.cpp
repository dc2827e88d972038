// Connection set-up and automatic reconnection against the harness's sshd and proxy.
#include <gtest/gtest.h>

#include "connect/auto_reconnect.hpp"
#include "connect/connect.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::TcpProxy;
namespace fs = std::filesystem;

namespace {

// The credentials lead through a proxy, so a test can cut the connection while the server lives on
// and can count how often the client connected. Tests that restart or stop the server itself set
// creds.port to the server's port before they open.
class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = server.make_user_dir("r");
    creds = server.credentials();
    creds.port = proxy.port();
  }
  // Answers null after a failed check, because ASSERT cannot be used in a function that returns a
  // value; callers assert on the result.
  TransportPtr open() {
    auto t = transport::connect(creds);
    EXPECT_TRUE(t.ok()) << t.error().display();
    return t.ok() ? std::move(t).value() : nullptr;
  }
  // Valid only for transports from open(), as the cast is unchecked and a raw transport is no
  // AutoReconnect.
  const Transport* inner(const TransportPtr& t) { return static_cast<transport::AutoReconnect&>(*t).inner(); }

  // The order matters: the proxy's initialiser reads the server's port, so the server has to be
  // built first, and it is destroyed after the proxy.
  SshServer server;
  TcpProxy proxy{server.port()};
  fs::path dir;
  Credentials creds;
  varnel_test::TempDir local{"varnel-local-"};
};

}  // namespace

TEST_F(Reconnect, ConnectAnswersAnAutoReconnect) {
  auto t = open();
  ASSERT_TRUE(t);
  EXPECT_NE(dynamic_cast<transport::AutoReconnect*>(t.get()), nullptr);
  EXPECT_NE(dynamic_cast<const sftp::SftpTransport*>(inner(t)), nullptr);
}

TEST_F(Reconnect, CutConnectionIsReplacedAndTheListingAnswered) {
  auto t = open();
  ASSERT_TRUE(t);
  varnel_test::write_file(dir / "f", "x");
  const Transport* before = inner(t);
  proxy.cut_all();
  auto list = t->list_dir(dir.string());
  ASSERT_TRUE(list.ok()) << list.error().display();
  EXPECT_EQ(list->size(), 1u);
  // The original connection and exactly one replacement.
  EXPECT_EQ(proxy.connections(), 2);
  EXPECT_NE(inner(t), before);
}

TEST_F(Reconnect, ServerRestartBetweenCommands) {
  // Goes past the proxy, so the restart alone breaks the connection.
  creds.port = server.port();
  auto t = open();
  ASSERT_TRUE(t);
  const Transport* before = inner(t);
  server.restart();
  auto list = t->list_dir(dir.string());
  EXPECT_TRUE(list.ok()) << list.error().display();
  EXPECT_NE(inner(t), before);
}

TEST_F(Reconnect, ServerGoneForGoodAnswersTheReconnectionError) {
  auto t = open();
  ASSERT_TRUE(t);
  // New connections are refused before the open one is cut, so that no reconnection can slip in
  // between.
  proxy.refuse(true);
  proxy.cut_all();
  auto list = t->list_dir(dir.string());
  ASSERT_FALSE(list.ok());
  // The proxy accepts and closes at once, so the new connection fails in the handshake.
  EXPECT_EQ(list.error().kind, ErrorKind::Connection) << list.error().display();

  // The second half goes straight to the server. Once it is stopped nothing holds the port, so the
  // system refuses the connection and the error has the exact text for that case.
  creds.port = server.port();
  auto direct = open();
  ASSERT_TRUE(direct);
  server.stop();
  list = direct->list_dir(dir.string());
  ASSERT_FALSE(list.ok());
  const std::string p = std::to_string(server.port());
  EXPECT_EQ(list.error().display(),
            "connection failed: 127.0.0.1:" + p + " refused the connection \u2014 nothing is listening on port " + p);
}

TEST_F(Reconnect, GenuineFailureOnALiveConnectionIsNotRetried) {
  auto t = open();
  ASSERT_TRUE(t);
  const Transport* before = inner(t);
  auto r = t->remove_file((dir / "missing").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "protocol error: [SFTP(2)] no such file");
  // A server that answers with an error is plainly alive, so no second connection is opened and
  // the error reaches the caller as it was.
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(inner(t), before);
  // Not-implemented and cancel answers need no probe either.
  auto up = t->upload(local / "missing", (dir / "x").string());
  // The local source does not exist, so this fails on our own side and says nothing about the
  // connection.
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(Reconnect, UploadCutAt70PercentStartsAgainFromZero) {
  // Ten pieces of 512 KiB, 5,242,880 bytes. Seven tenths of that is 3,670,016, exactly seven
  // pieces, so the cut comes when the seventh is reported.
  const std::string data = varnel_test::random_bytes(10 * 512 * 1024, 4);
  varnel_test::write_file(local / "src", data);
  auto t = open();
  ASSERT_TRUE(t);
  std::vector<std::uint64_t> seen;
  // Limits the cut to the first attempt; the repeat passes 70 percent as well and would otherwise
  // be cut again.
  bool cut = false;
  auto n = t->upload_progress(local / "src", (dir / "dst").string(), [&](std::uint64_t done, std::uint64_t total) {
    seen.push_back(done);
    if (!cut && done >= total * 7 / 10) {
      cut = true;
      proxy.cut_all();
    }
    return true;
  });
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(varnel_test::sha256_file(dir / "dst"), varnel_test::sha256_hex(data));
  EXPECT_EQ(proxy.connections(), 2);
  // The count began again on the new connection.
  ASSERT_GE(seen.size(), 2u);
  // Finds the first place where the count falls. With 3,670,016 followed by 524,288 it points at
  // the larger number, and the element after it is the first report of the repeat: one piece, so
  // nothing was carried over.
  const auto restart = std::adjacent_find(seen.begin(), seen.end(), [](auto a, auto b) { return b < a; });
  ASSERT_NE(restart, seen.end());
  EXPECT_EQ(*(restart + 1), 512u * 1024);
}

// The first attempt's temporary file cannot be removed over the cut connection; once the repeat
// has put the file in place it is removed over the new one.
TEST_F(Reconnect, AtomicUploadCutOnceLeavesNoTemporaryFile) {
  // The flag is global and another test turns it off for a while. With it off the upload would
  // write to the target directly and there would be no temporary file to check.
  ASSERT_TRUE(ATOMIC_UPLOADS.load());
  const std::string data = varnel_test::random_bytes(10 * 512 * 1024, 6);
  varnel_test::write_file(local / "src", data);
  auto t = open();
  ASSERT_TRUE(t);
  bool cut = false;
  auto n =
      t->upload_progress(local / "src", (dir / "target.bin").string(), [&](std::uint64_t done, std::uint64_t total) {
        if (!cut && done >= total / 2) {
          cut = true;
          proxy.cut_all();
        }
        return true;
      });
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(proxy.connections(), 2);
  // The folder is read from the server's disk rather than through the transport, so a leftover
  // cannot be missed because a listing left it out.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target.bin"});
  EXPECT_EQ(varnel_test::sha256_file(dir / "target.bin"), varnel_test::sha256_hex(data));
}

TEST_F(Reconnect, ChangedHostKeyOnReconnectionIsAMismatch) {
  creds.port = server.port();
  // The transport is dropped at the end of the statement; only the recorded key is wanted.
  ASSERT_TRUE(open());  // records the key under AcceptNew
  // Under Ask the recorded key is enough to connect. The changed key then meets an existing
  // record, which makes it a mismatch and not an unknown key.
  creds.host_key = host_key::Ask{};
  auto t = open();
  ASSERT_TRUE(t);
  server.restart(/*new_host_key=*/true);
  auto list = t->list_dir(dir.string());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind, ErrorKind::HostKeyMismatch);
  EXPECT_EQ(list.error().text, server.host_fingerprint());
}

TEST_F(Reconnect, ResumeBothWaysAfterACut) {
  // Six full pieces and 99 bytes, 3,145,827 in all. The cut at 1,048,576 leaves plenty to resume,
  // and the odd tail makes the last piece a short one.
  const std::string data = varnel_test::random_bytes(6 * 512 * 1024 + 99, 8);
  varnel_test::write_file(dir / "remote", data);
  SshServer::give_to_user(dir / "remote");
  varnel_test::write_file(local / "src", data);

  // Cut after the second piece of each transfer, then resume on a new raw connection.
  auto raw = [&] {
    // A raw connection does not reconnect, so the cut ends the transfer with an error instead of
    // starting it again unseen.
    auto t = transport::connect_raw(creds);
    EXPECT_TRUE(t.ok()) << t.error().display();
    return std::move(t).value();
  };
  auto cutter = [&](std::uint64_t done, std::uint64_t) {
    // Needs no flag to cut only once, since a raw transfer is not repeated.
    if (done >= 2 * 512 * 1024) proxy.cut_all();
    return true;
  };
  {
    auto t = raw();
    auto r = t->download_progress((dir / "remote").string(), local / "part", cutter);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Io) << r.error().display();
  }
  const auto have = fs::file_size(local / "part");
  // The failed download must leave its part on disk, neither empty nor whole, or the resume would
  // prove nothing.
  ASSERT_GT(have, 0u);
  ASSERT_LT(have, data.size());
  std::vector<std::uint64_t> seen;
  auto t = raw();
  auto r = t->download_resume((dir / "remote").string(), local / "part", have, [&](std::uint64_t d, std::uint64_t) {
    seen.push_back(d);
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The answer counts the whole file, not just the bytes added, and progress likewise goes on from
  // `have` instead of from 0.
  EXPECT_EQ(*r, data.size());
  EXPECT_EQ(varnel_test::sha256_file(local / "part"), varnel_test::sha256_hex(data));
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), have);

  ATOMIC_UPLOADS = false;  // a direct upload leaves its part behind to resume
  {
    auto u = raw();
    auto w = u->upload_progress(local / "src", (dir / "up").string(), cutter);
    ASSERT_FALSE(w.ok());
  }
  // The setting is shared by the whole program, and the atomic upload test requires it to be on.
  ATOMIC_UPLOADS = true;
  const auto part = fs::file_size(dir / "up");
  ASSERT_LT(part, data.size());
  auto u = raw();
  // Unlike download_resume this takes no offset: how much is already there has to be found out
  // from the server's file.
  auto w = u->upload_resume(local / "src", (dir / "up").string(), [](std::uint64_t, std::uint64_t) { return true; });
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(*w, data.size());
  EXPECT_EQ(varnel_test::sha256_file(dir / "up"), varnel_test::sha256_hex(data));
}
