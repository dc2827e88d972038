// Logging in to the harness's OpenSSH server by every method.
#include <gtest/gtest.h>

#include <cstdlib>

#include "connect/connect.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::SshServerOptions;

namespace {

// A failed login comes back as a value in the Result, so the tests below can look at its kind and
// text.
Result<TransportPtr> open(const Credentials& c) { return sftp::connect(c); }

// Lists a folder after the login, so a session that authenticates but cannot serve SFTP fails too.
// The ASSERTs leave only this helper: a test that calls it several times still runs the later
// logins after one has failed.
void expect_lists(const SshServer& server, const Credentials& c) {
  auto t = open(c);
  ASSERT_TRUE(t.ok()) << t.error().display();
  auto entries = (*t)->list_dir(server.data_dir().string());
  ASSERT_TRUE(entries.ok()) << entries.error().display();
}

}  // namespace

TEST(SftpLogin, PasswordEd25519AndRsaKeys) {
  SshServer server;
  expect_lists(server, server.credentials());
  // The second field is the passphrase; nullopt means that none is given for this key.
  expect_lists(server, server.credentials(auth::Key{server.user_key("ed25519").string(), std::nullopt}));
  expect_lists(server, server.credentials(auth::Key{server.user_key("rsa").string(), std::nullopt}));
}

TEST(SftpLogin, RsaOnlyServer) {
  SshServerOptions o;
  o.host_key_type = "rsa";
  SshServer server(o);
  expect_lists(server, server.credentials(auth::Key{server.user_key("rsa").string(), std::nullopt}));
}

// The AES-GCM ciphers are asked for first; a server without them still gets a cipher it offers.
TEST(SftpLogin, CipherIsAesGcmWhereOfferedAndAnyOtherElse) {
  // The first row has the server list chacha20 ahead of AES-GCM and still expects AES-GCM, since
  // in SSH the first cipher on the client's list that the server also has is the one chosen.
  const struct {
    std::string offered, agreed;
  } cases[] = {
      {"chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-ctr", "aes128-gcm@openssh.com"},
      {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"aes256-ctr", "aes256-ctr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    SshServerOptions o;
    o.ciphers = c.offered;
    SshServer server(o);
    expect_lists(server, server.credentials());
    // A listing works under whichever cipher was agreed, so only the server's own log can show the
    // choice.
    EXPECT_NE(server.server_log().find("client->server cipher: " + c.agreed), std::string::npos) << server.server_log();
  }
}

TEST(SftpLogin, EncryptedKeyWithRightAndWrongPassphrase) {
  SshServer server;
  const std::string key = server.user_key("ed25519-encrypted").string();
  expect_lists(server, server.credentials(auth::Key{key, std::string(varnel_test::SSH_TEST_PASSPHRASE)}));
  auto wrong = open(server.credentials(auth::Key{key, std::string("wrong")}));
  // A passphrase that does not open the key is expected as a Connection error, unlike a key that
  // the server refuses, which is Auth in the next test.
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Connection) << wrong.error().display();
  EXPECT_NE(wrong.error().text.find("[Session("), std::string::npos);
}

TEST(SftpLogin, RefusedKeyAndWrongPasswordAreAuthErrors) {
  SshServer server;
  auto key = open(server.credentials(auth::Key{server.user_key("unauthorised").string(), std::nullopt}));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, ErrorKind::Auth) << key.error().display();
  // rfind with position 0 matches only at the very start, so this is a prefix test. It accepts any
  // negative session code, while the password case below pins the exact one.
  EXPECT_EQ(key.error().text.rfind("[Session(-", 0), 0u);

  auto pw = open(server.credentials(auth::Password{"not the password"}));
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error().kind, ErrorKind::Auth) << pw.error().display();
  EXPECT_EQ(pw.error().text.rfind("[Session(-18)]", 0), 0u) << pw.error().text;
}

TEST(SftpLogin, KeyboardInteractiveOnlyServerTakesThePassword) {
  SshServerOptions o;
  // With both other methods off, the password from credentials() can only get in as the answer to
  // a keyboard-interactive prompt.
  o.password = false;
  o.public_key = false;
  SshServer server(o);
  expect_lists(server, server.credentials());
}

TEST(SftpLogin, AgentFirstIdentityOnly) {
  SshServer server;
  {
    varnel_test::SshAgent agent;
    agent.add(server.user_key("ed25519"));
    expect_lists(server, server.credentials(auth::Agent{}));
  }
  {
    // Only the first identity is offered, so an authorised second one does not help.
    varnel_test::SshAgent agent;
    // The order of the two adds is the point: with ed25519 first this would be the login that
    // succeeds in the block above.
    agent.add(server.user_key("unauthorised"));
    agent.add(server.user_key("ed25519"));
    auto t = open(server.credentials(auth::Agent{}));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, ErrorKind::Auth) << t.error().display();
  }
  {
    varnel_test::SshAgent agent;
    // An agent that runs but holds no keys is reported as a failed connection; having no agent at
    // all, in the next test, is a failed authentication.
    auto t = open(server.credentials(auth::Agent{}));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "connection failed: [Session(-34)] no identities found in the ssh agent");
  }
}

TEST(SftpLogin, AgentLoginWithoutAnAgentSaysSo) {
  SshServer server;
  // An agent inherited from the developer's shell would change the outcome, so the test stops here
  // if one is set.
  ASSERT_EQ(std::getenv("SSH_AUTH_SOCK"), nullptr);
  auto t = open(server.credentials(auth::Agent{}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().display(), "authentication failed: No SSH agent is running (SSH_AUTH_SOCK is not set)");
}

TEST(SftpLogin, AnonymousAndPuttyKeyFailBeforeAnyMethod) {
  SshServer server;
  auto anon = open(server.credentials(auth::Anonymous{}));
  ASSERT_FALSE(anon.ok());
  EXPECT_EQ(anon.error().display(), "authentication failed: SFTP requires credentials");

  const auto ppk = server.data_dir().parent_path() / "key.ppk";
  // Two header lines without any key data are enough: the PuTTY message has to come without the
  // key being parsed.
  varnel_test::write_file(ppk, "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
  auto putty = open(server.credentials(auth::Key{ppk.string(), std::nullopt}));
  ASSERT_FALSE(putty.ok());
  EXPECT_EQ(putty.error().display(),
            "authentication failed: " + ppk.string() +
                " is a PuTTY key (.ppk), which this SSH library cannot read. Convert it in PuTTYgen (Conversions "
                "\u25b8 Export OpenSSH key) and point the site at the exported file.");

  // Shorter than the signature: libssh2 reads it and fails on its own terms.
  const auto tiny = server.data_dir().parent_path() / "tiny";
  varnel_test::write_file(tiny, "PuTTY");
  auto short_key = open(server.credentials(auth::Key{tiny.string(), std::nullopt}));
  ASSERT_FALSE(short_key.ok());
  // Five bytes are not taken for a PuTTY key, so the error is of kind Connection and not the Auth
  // one with the advice to convert.
  EXPECT_EQ(short_key.error().kind, ErrorKind::Connection) << short_key.error().display();
}
