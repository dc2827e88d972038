// Host-key verification against the two known-hosts files, and the helpers that list and
// forget recorded keys.
#include <gtest/gtest.h>

#include "connect/connect.hpp"
#include "sftp/host_keys.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::SshServerOptions;
namespace fs = std::filesystem;

namespace {

fs::path app_file() { return varnel_test::test_home() / ".config/varnel/known_hosts"; }
fs::path user_file() { return varnel_test::test_home() / ".ssh/known_hosts"; }

class HostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove(app_file(), ec);
    fs::remove(user_file(), ec);
  }
  std::string field() const { return "[127.0.0.1]:" + std::to_string(server.port()); }
  std::string line(bool second = false) const { return field() + " " + server.host_public_key(second); }
  Result<TransportPtr> open(HostKeyCheck check) {
    return sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, std::move(check)));
  }
  SshServer server;
};

}  // namespace

TEST_F(HostKeys, UnknownKeyAskedThenRecordedUnderAcceptNew) {
  auto ask = open(host_key::Ask{});
  ASSERT_FALSE(ask.ok());
  EXPECT_EQ(ask.error().kind, ErrorKind::UnknownHostKey);
  EXPECT_EQ(ask.error().text, server.host_fingerprint());
  EXPECT_EQ(ask.error().text.size(), 50u);
  EXPECT_FALSE(fs::exists(app_file()));

  ASSERT_TRUE(open(host_key::AcceptNew{}).ok());
  EXPECT_EQ(varnel_test::read_file(app_file()), line() + " added by varnel\n");
  EXPECT_EQ(fs::status(app_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Recorded: now accepted under Ask, and nothing more is written.
  ASSERT_TRUE(open(host_key::Ask{}).ok());
  EXPECT_EQ(varnel_test::read_file(app_file()), line() + " added by varnel\n");
}

TEST_F(HostKeys, UserFileIsReadButNeverWritten) {
  varnel_test::write_file(user_file(), line() + "\n");
  ASSERT_TRUE(open(host_key::Ask{}).ok());
  EXPECT_FALSE(fs::exists(app_file()));

  server.restart(/*new_host_key=*/true);
  auto changed = open(host_key::AcceptNew{});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, ErrorKind::HostKeyMismatch);
  EXPECT_EQ(changed.error().text, server.host_fingerprint());
  EXPECT_FALSE(fs::exists(app_file()));
}

TEST_F(HostKeys, TheApplicationFileDecidesFirst) {
  const std::string old_line = line();
  server.restart(true);
  varnel_test::write_file(app_file(), line() + "\n");
  varnel_test::write_file(user_file(), old_line + "\n");
  EXPECT_TRUE(open(host_key::Ask{}).ok());
}

TEST_F(HostKeys, ChangedKeyAndTrustedFingerprints) {
  ASSERT_TRUE(open(host_key::AcceptNew{}).ok());
  const std::string first = varnel_test::read_file(app_file());
  server.restart(true);

  for (HostKeyCheck check : {HostKeyCheck{host_key::Ask{}}, HostKeyCheck{host_key::AcceptNew{}},
                             HostKeyCheck{host_key::Trust{"SHA256:not-the-right-one"}}}) {
    auto r = open(check);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::HostKeyMismatch);
    EXPECT_EQ(r.error().text, server.host_fingerprint());
  }
  EXPECT_EQ(varnel_test::read_file(app_file()), first);

  ASSERT_TRUE(open(host_key::Trust{server.host_fingerprint()}).ok());
  // The old line stays; the new one matches from now on.
  EXPECT_EQ(varnel_test::read_file(app_file()), first + line() + " added by varnel\n");
  EXPECT_TRUE(open(host_key::Ask{}).ok());
}

TEST_F(HostKeys, TrustedFingerprintOfAnUnknownKey) {
  auto wrong = open(host_key::Trust{"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::HostKeyMismatch);
  EXPECT_EQ(wrong.error().text, server.host_fingerprint());
  ASSERT_TRUE(open(host_key::Trust{server.host_fingerprint()}).ok());
  EXPECT_EQ(varnel_test::read_file(app_file()), line() + " added by varnel\n");
}

TEST_F(HostKeys, MalformedLinesCostOnlyThemselves) {
  const std::string old_line = line();
  const std::string junk = "# comment\n\nbroken-line-without-key\n[other]:1 ssh-ed25519 !!!notbase64\n";
  varnel_test::write_file(app_file(), junk + old_line + "\n");
  EXPECT_TRUE(open(host_key::Ask{}).ok());

  // A changed key stays a mismatch: the bad lines do not make the file read as empty.
  server.restart(true);
  auto r = open(host_key::AcceptNew{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::HostKeyMismatch);
}

TEST_F(HostKeys, RecordingKeepsEveryLineAndComment) {
  const std::string before = "# mine\n\nsomehost ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx4 c\nlast-line-without-feed";
  varnel_test::write_file(app_file(), before);
  ASSERT_TRUE(open(host_key::AcceptNew{}).ok());
  EXPECT_EQ(varnel_test::read_file(app_file()), before + "\n" + line() + " added by varnel\n");
}

// The question names the key's type and the server that presented it, for every key type.
TEST(HostKeyQuestion, NamesTheKeyTypeAndTheServer) {
  std::error_code ec;
  for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
           {"ed25519", "ssh-ed25519"}, {"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}}) {
    fs::remove(app_file(), ec);
    SshServerOptions o;
    o.host_key_type = kind;
    SshServer server(o);
    auto ask = sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, host_key::Ask{}));
    ASSERT_FALSE(ask.ok()) << kind;
    EXPECT_EQ(ask.error().kind, ErrorKind::UnknownHostKey) << kind;
    EXPECT_EQ(ask.error().text, server.host_fingerprint()) << kind;
    EXPECT_EQ(ask.error().key_type, name) << kind;
    EXPECT_EQ(ask.error().key_host, "127.0.0.1") << kind;
    EXPECT_EQ(ask.error().key_port, server.port()) << kind;

    auto wrong = sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD},
                                                  host_key::Trust{"SHA256:not-the-right-one"}));
    ASSERT_FALSE(wrong.ok()) << kind;
    EXPECT_EQ(wrong.error().kind, ErrorKind::HostKeyMismatch) << kind;
    EXPECT_EQ(wrong.error().key_type, name) << kind;
  }
}

TEST(HostKeyPreference, RecordedTypeIsNegotiatedFirst) {
  SshServerOptions o;
  o.host_key_type = "ed25519";
  o.second_host_key_type = "ecdsa";
  SshServer server(o);
  const std::string field = "[127.0.0.1]:" + std::to_string(server.port());
  for (bool second : {false, true}) {
    varnel_test::write_file(app_file(), field + " " + server.host_public_key(second) + "\n");
    auto t = sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, host_key::Ask{}));
    EXPECT_TRUE(t.ok()) << second << ": " << t.error().display();
  }
}

TEST(KnownHostsList, TokensOfUsefulLines) {
  const std::string text = "  # comment\r\nhost1 ssh-ed25519 AAAA c\r\n\nsingle\n\t[h]:2222  ecdsa-sha2-nistp256 K\n";
  const std::vector<sftp::KnownHost> want = {{"host1", "ssh-ed25519"}, {"[h]:2222", "ecdsa-sha2-nistp256"}};
  EXPECT_EQ(sftp::list_known_hosts(text), want);
  EXPECT_TRUE(sftp::list_known_hosts("").empty());
}

TEST(KnownHostsRemove, ExactFirstTokenOnly) {
  std::error_code ec;
  fs::remove(app_file(), ec);
  auto none = sftp::remove_known_host("h");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);

  const std::string text = "# keep\nh ssh-ed25519 A\n\nh,other ssh-rsa B\n[h]:2222 ssh-rsa C\nh ecdsa D\r\n";
  varnel_test::write_file(app_file(), text);
  auto n = sftp::remove_known_host("other");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(varnel_test::read_file(app_file()), text);  // untouched

  n = sftp::remove_known_host("h");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(varnel_test::read_file(app_file()), "# keep\n\nh,other ssh-rsa B\n[h]:2222 ssh-rsa C\n");

  varnel_test::write_file(app_file(), "[h]:2222 ssh-rsa C\n");
  n = sftp::remove_known_host("[h]:2222");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(varnel_test::read_file(app_file()), "");
}

TEST(KnownHostsPath, FromHomeElseUserProfile) {
  const std::string home = varnel_test::test_home().string();
  EXPECT_EQ(sftp::app_known_hosts_path(), fs::path(home) / ".config/varnel/known_hosts");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(sftp::app_known_hosts_path(), fs::path("/profile/.config/varnel/known_hosts"));
  ::unsetenv("USERPROFILE");
  EXPECT_FALSE(sftp::app_known_hosts_path().has_value());
  ::setenv("HOME", home.c_str(), 1);
}

TEST(HostKeyRecording, NoHomeDirectory) {
  SshServer server;
  const std::string home = varnel_test::test_home().string();
  ::unsetenv("HOME");
  auto t = sftp::connect(server.credentials());
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().display(), "connection failed: cannot locate home directory");
}
