// Files cross byte-exact whichever cipher and MAC the server chooses: each family frames and
// encrypts packets its own way, and a whole file exercises full, partial and tiny packets.
#include <gtest/gtest.h>

#include "connect/connect.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::SshServerOptions;

TEST(SftpCiphers, FilesArriveByteExactUnderEveryCipher) {
  const struct {
    std::string cipher, mac;
  } cases[] = {
      {"aes128-gcm@openssh.com", ""},
      {"aes256-gcm@openssh.com", ""},
      {"chacha20-poly1305@openssh.com", ""},
      {"aes128-ctr", "hmac-sha2-256"},
      {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
      {"aes256-cbc", "hmac-sha2-256-etm@openssh.com"},
  };
  // Neither size is a multiple of any packet or block size; the small one fits in one packet.
  const std::string big = varnel_test::random_bytes(3 * 1024 * 1024 + 4093, 11);
  const std::string small = varnel_test::random_bytes(37, 12);
  varnel_test::TempDir local("varnel-ciphers-");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    SshServerOptions o;
    o.ciphers = c.cipher;
    o.macs = c.mac;
    SshServer server(o);
    auto t = sftp::connect(server.credentials());
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_NE(server.server_log().find("client->server cipher: " + c.cipher), std::string::npos);
    const auto remote = server.make_user_dir("x");
    for (const auto* data : {&big, &small}) {
      varnel_test::write_file(local / "up.bin", *data);
      auto up = (*t)->upload(local / "up.bin", (remote / "f.bin").string());
      ASSERT_TRUE(up.ok()) << up.error().display();
      EXPECT_EQ(varnel_test::read_file(remote / "f.bin"), *data);
      auto down = (*t)->download((remote / "f.bin").string(), local / "down.bin");
      ASSERT_TRUE(down.ok()) << down.error().display();
      EXPECT_EQ(varnel_test::read_file(local / "down.bin"), *data);
    }
    auto listed = (*t)->list_dir(remote.string());
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    EXPECT_EQ(listed->size(), 1u);
  }
}

// A server that renews its keys every few packets: requests sent ahead of their replies (small
// uploads, closes after downloads) must still go out whole and in order while a key exchange
// holds the session.
TEST(SftpCiphers, SmallFilesCrossExactWhileTheServerRenewsItsKeys) {
  SshServerOptions o;
  o.ciphers = "aes128-gcm@openssh.com";  // and the debug log that tells of each renewal
  o.rekey_limit = "16K";
  SshServer server(o);
  auto t = sftp::connect(server.credentials());
  ASSERT_TRUE(t.ok()) << t.error().display();
  const auto remote = server.make_user_dir("x");
  varnel_test::TempDir local("varnel-rekey-");
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    const std::string data = varnel_test::random_bytes(static_cast<std::size_t>(i * 7919 % 65536 + 1), i);
    const std::string name = "f" + std::to_string(i);
    varnel_test::write_file(local / name, data);
    auto up = (*t)->upload(local / name, (remote / name).string());
    ASSERT_TRUE(up.ok()) << up.error().display();
    auto down = (*t)->download((remote / name).string(), local / (name + ".back"));
    ASSERT_TRUE(down.ok()) << down.error().display();
    EXPECT_EQ(varnel_test::read_file(remote / name), data);
    EXPECT_EQ(varnel_test::read_file(local / (name + ".back")), data);
  }
  const std::string log = server.server_log();
  std::size_t renewals = 0;
  for (auto at = log.find("SSH2_MSG_NEWKEYS received"); at != std::string::npos;
       at = log.find("SSH2_MSG_NEWKEYS received", at + 1))
    ++renewals;
  EXPECT_GT(renewals, 20u);
}
