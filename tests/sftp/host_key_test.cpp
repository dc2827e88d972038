// Host-key verification against the two known-hosts files, and the helpers that list and
// forget recorded keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sftp/host_keys.hpp"
#include "sftp/sftp_transport.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
using varnel_test::SshServerOptions;
namespace fs = std::filesystem;

namespace {

// The HostKeys fixture and several plain tests read and write this file directly, so it has to be
// the path that app_known_hosts_path() derives from HOME; KnownHostsPath below checks that.
fs::path app_file() { return varnel_test::test_home() / ".config/varnel/known_hosts"; }
fs::path user_file() { return varnel_test::test_home() / ".ssh/known_hosts"; }

// gtest builds a new fixture object for each test, so the server member is constructed before
// SetUp runs. The two files live in a home directory shared by the tests, which is why a line left
// by an earlier test has to be removed here.
class HostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error_code overload keeps remove from throwing; a file that does not exist is not an
    // error for it.
    std::error_code ec;
    fs::remove(app_file(), ec);
    fs::remove(user_file(), ec);
  }
  std::string field() const { return "[127.0.0.1]:" + std::to_string(server.port()); }
  // Built from the key the server holds at the moment of the call, without a line feed or the
  // trailing " added by varnel". A test that needs the old line after a restart must copy it
  // beforehand.
  std::string line(bool second = false) const { return field() + " " + server.host_public_key(second); }
  // Makes a new connection on each call, so the known-hosts files are consulted again and a test
  // can change them or the server's key between calls.
  Result<TransportPtr> open(HostKeyCheck check) {
    return sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, std::move(check)));
  }
  SshServer server;
};

}  // namespace

TEST_F(HostKeys, UnknownKeyAskedThenRecordedUnderAcceptNew) {
  // Ask does not prompt by itself: connect fails, and the error carries the fingerprint the caller
  // needs for its question.
  auto ask = open(host_key::Ask{});
  ASSERT_FALSE(ask.ok());
  EXPECT_EQ(ask.error().kind, ErrorKind::UnknownHostKey);
  EXPECT_EQ(ask.error().text, server.host_fingerprint());
  // "SHA256:" is 7 characters and a 32-byte digest is 43 in Base64 without padding, which gives
  // 50.
  EXPECT_EQ(ask.error().text.size(), 50u);
  EXPECT_FALSE(fs::exists(app_file()));

  ASSERT_TRUE(open(host_key::AcceptNew{}).ok());
  EXPECT_EQ(varnel_test::read_file(app_file()), line() + " added by varnel\n");
  // The mask drops the setuid, setgid and sticky bits, so the comparison is with plain 0700: the
  // folder is closed to group and others.
  EXPECT_EQ(fs::status(app_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Recorded: now accepted under Ask, and nothing more is written.
  ASSERT_TRUE(open(host_key::Ask{}).ok());
  EXPECT_EQ(varnel_test::read_file(app_file()), line() + " added by varnel\n");
}

TEST_F(HostKeys, UserFileIsReadButNeverWritten) {
  varnel_test::write_file(user_file(), line() + "\n");
  ASSERT_TRUE(open(host_key::Ask{}).ok());
  // A match in the user's file is enough on its own; the entry is not copied into the
  // application's file.
  EXPECT_FALSE(fs::exists(app_file()));

  // This relies on the port surviving the restart. On another port the old line would name a
  // different host, and AcceptNew would record the key instead of reporting a mismatch.
  server.restart(/*new_host_key=*/true);
  auto changed = open(host_key::AcceptNew{});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, ErrorKind::HostKeyMismatch);
  EXPECT_EQ(changed.error().text, server.host_fingerprint());
  EXPECT_FALSE(fs::exists(app_file()));
}

TEST_F(HostKeys, TheApplicationFileDecidesFirst) {
  // Taken before the restart, because line() would return the new key afterwards. The two files
  // then disagree about the same host, and the connection succeeds only if the application's file
  // wins.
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

  // None of the three decisions gets past a changed key, AcceptNew included, since it covers
  // unknown keys only. The error text is the fingerprint the server presented, not the one that
  // Trust expected.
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
  // The file now holds two keys for one host field, the old one first. A matching line therefore
  // has to win over an earlier one that differs.
  EXPECT_TRUE(open(host_key::Ask{}).ok());
}

TEST_F(HostKeys, TrustedFingerprintOfAnUnknownKey) {
  // A fingerprint that does not fit is a mismatch even when no key is recorded for the host;
  // UnknownHostKey is not used once the caller has named a fingerprint.
  auto wrong = open(host_key::Trust{"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::HostKeyMismatch);
  EXPECT_EQ(wrong.error().text, server.host_fingerprint());
  ASSERT_TRUE(open(host_key::Trust{server.host_fingerprint()}).ok());
  // Exactly one line also shows that the refused attempt above recorded nothing.
  EXPECT_EQ(varnel_test::read_file(app_file()), line() + " added by varnel\n");
}

TEST_F(HostKeys, MalformedLinesCostOnlyThemselves) {
  const std::string old_line = line();
  // Four lines without a usable key: a comment, a blank line, one with a single token and one
  // whose key is not Base64. The good line comes after them, so reading must not stop at the first
  // bad one.
  const std::string junk = "# comment\n\nbroken-line-without-key\n[other]:1 ssh-ed25519 !!!notbase64\n";
  varnel_test::write_file(app_file(), junk + old_line + "\n");
  EXPECT_TRUE(open(host_key::Ask{}).ok());

  // A changed key stays a mismatch: the bad lines do not make the file read as empty.
  server.restart(true);
  // AcceptNew is the telling choice here: had the old line been lost, the key would count as
  // unknown and the connection would succeed.
  auto r = open(host_key::AcceptNew{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::HostKeyMismatch);
}

TEST_F(HostKeys, RecordingKeepsEveryLineAndComment) {
  // The last line has no line feed on purpose. Recording must add one first, or the new entry
  // would be glued to that line and both would be lost.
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
    // There is no fixture to clear the file here, so it is removed before each key type.
    fs::remove(app_file(), ec);
    SshServerOptions o;
    o.host_key_type = kind;
    SshServer server(o);
    auto ask = sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, host_key::Ask{}));
    ASSERT_FALSE(ask.ok()) << kind;
    EXPECT_EQ(ask.error().kind, ErrorKind::UnknownHostKey) << kind;
    EXPECT_EQ(ask.error().text, server.host_fingerprint()) << kind;
    // This is the type of the key itself, so an RSA key is "ssh-rsa" whichever signature algorithm
    // was negotiated.
    EXPECT_EQ(ask.error().key_type, name) << kind;
    // Host and port are separate values, without the brackets used in the known-hosts field.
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
  // The server offers two key types and the file holds just one of them in each pass. A client
  // with a fixed order of preference would be shown the unrecorded key in one of the passes and
  // fail under Ask.
  for (bool second : {false, true}) {
    varnel_test::write_file(app_file(), field + " " + server.host_public_key(second) + "\n");
    auto t = sftp::connect(server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, host_key::Ask{}));
    EXPECT_TRUE(t.ok()) << second << ": " << t.error().display();
  }
}

TEST(KnownHostsList, TokensOfUsefulLines) {
  // Covers leading blanks and tabs, CRLF endings, repeated spaces and a line with a single token,
  // which is dropped. Only the first two tokens are returned, and the key is not checked: "AAAA"
  // and "K" both pass.
  const std::string text = "  # comment\r\nhost1 ssh-ed25519 AAAA c\r\n\nsingle\n\t[h]:2222  ecdsa-sha2-nistp256 K\n";
  const std::vector<sftp::KnownHost> want = {{"host1", "ssh-ed25519"}, {"[h]:2222", "ecdsa-sha2-nistp256"}};
  EXPECT_EQ(sftp::list_known_hosts(text), want);
  EXPECT_TRUE(sftp::list_known_hosts("").empty());
}

TEST(KnownHostsRemove, ExactFirstTokenOnly) {
  std::error_code ec;
  fs::remove(app_file(), ec);
  // A missing file means nothing to remove: success with a count of 0, not an error.
  auto none = sftp::remove_known_host("h");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);

  // The name is compared with the whole first token. "h" takes out the second and last lines, the
  // latter with its CRLF, but neither "h,other" nor "[h]:2222"; "other" matches nothing, although
  // it stands in a comma list.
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
  // Kept so that HOME can be put back at the end; the environment belongs to the whole process and
  // later tests need it.
  const std::string home = varnel_test::test_home().string();
  EXPECT_EQ(sftp::app_known_hosts_path(), fs::path(home) / ".config/varnel/known_hosts");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(sftp::app_known_hosts_path(), fs::path("/profile/.config/varnel/known_hosts"));
  ::unsetenv("USERPROFILE");
  // With neither variable set there is no path at all, rather than a relative or empty one.
  EXPECT_FALSE(sftp::app_known_hosts_path().has_value());
  ::setenv("HOME", home.c_str(), 1);
}

TEST(HostKeyRecording, NoHomeDirectory) {
  SshServer server;
  const std::string home = varnel_test::test_home().string();
  ::unsetenv("HOME");
  // The result is kept and HOME restored before anything is asserted, because a failing ASSERT
  // returns at once and would leave later tests without a home.
  auto t = sftp::connect(server.credentials());
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().display(), "connection failed: cannot locate home directory");
}

namespace {

// What OpenSSH's own client makes of the server's key with these known-hosts files: "revoked",
// "accepted" (it goes on to authentication) or its output.
std::string openssh_verdict(const SshServer& server, const std::vector<fs::path>& files) {
  // OpenSSH takes several files as one blank-separated value, and the shell command puts it in
  // single quotes, so the paths may contain neither blanks nor single quotes.
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : " ") + f.string();
  std::string out;
  // The options shut out the machine's own configuration and global file and forbid prompts. With
  // "none" as the only authentication method the login fails after the host key has passed, so
  // "Permission denied" is the sign of an accepted key.
  varnel_test::run_shell("ssh -F none -o 'UserKnownHostsFile=" + list +
                             "' -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o BatchMode=yes"
                             " -o PreferredAuthentications=none -o ConnectTimeout=20 -p " +
                             std::to_string(server.port()) + " nobody@127.0.0.1 true </dev/null",
                         &out);
  if (out.find("REVOKED HOST KEY DETECTED") != std::string::npos) return "revoked";
  if (out.find("Permission denied") != std::string::npos) return "accepted";
  return out;
}

}  // namespace

// A key marked @revoked is refused under every host-key decision, wherever the revocation stands,
// with the file and line named; nothing is recorded.
TEST_F(HostKeys, RevokedKeyIsRefusedWhateverElseTheFilesSay) {
  const std::string key = server.host_public_key();  // "type base64"
  const std::string plain = line();
  // Another key of the same type, for lines that must not matter.
  const std::string other = varnel_test::new_public_key("ed25519");
  struct Case {
    const char* what;
    std::string app, user;  // file texts; empty: no file
    std::string where;      // "app:N" or "user:N" for a revocation, "" when the key is accepted
    // False for the revocation under another host's name, where this library is stricter than
    // OpenSSH; the comparison at the end of the loop is then skipped.
    bool openssh_agrees;    // OpenSSH takes the same decision from these files
  };
  const std::vector<Case> cases = {
      {"revoked before a plain line", "@revoked " + field() + " " + key + "\n" + plain + "\n", "", "app:1", true},
      {"revoked after a plain line", plain + "\n@revoked " + field() + " " + key + "\n", "", "app:2", true},
      {"revoked alone", "@revoked " + field() + " " + key + "\n", "", "app:1", true},
      {"revoked for every host, behind comments", "# mine\n\n" + plain + "\n@revoked * " + key + " old\n", "", "app:4",
       true},
      {"revoked in the user's file, trusted in ours", plain + "\n", "@revoked " + field() + " " + key + "\n", "user:1",
       true},
      // OpenSSH honours the revoking line's host pattern; a revoked key is refused here for any host.
      {"revoked under another host's name", plain + "\n", "@revoked other.example " + key + "\n", "user:1", false},
      {"another key revoked", "@revoked " + field() + " " + other + "\n" + plain + "\n", "", "", true},
      {"a certificate authority line", "@cert-authority " + field() + " " + key + "\n" + plain + "\n", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // SetUp runs once for the whole test, so the files of the previous case have to be removed
    // here.
    fs::remove(app_file(), ec);
    fs::remove(user_file(), ec);
    std::vector<fs::path> files;
    // An empty text means no file, and OpenSSH is then not given its path either.
    if (!c.app.empty()) varnel_test::write_file(app_file(), c.app), files.push_back(app_file());
    if (!c.user.empty()) varnel_test::write_file(user_file(), c.user), files.push_back(user_file());

    // Even Trust with the server's real fingerprint does not override a revocation.
    for (HostKeyCheck check : {HostKeyCheck{host_key::Ask{}}, HostKeyCheck{host_key::AcceptNew{}},
                               HostKeyCheck{host_key::Trust{server.host_fingerprint()}}}) {
      auto r = open(check);
      if (c.where.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().display();
        continue;
      }
      ASSERT_FALSE(r.ok());
      // A revocation is a Connection error, which sets it apart from the unknown and mismatched
      // keys that a caller may answer with another decision.
      EXPECT_EQ(r.error().kind, ErrorKind::Connection);
      const bool in_app = c.where.starts_with("app");
      EXPECT_EQ(r.error().display(), "connection failed: the server's host key (" + server.host_fingerprint() +
                                         ") is marked @revoked in " + (in_app ? app_file() : user_file()).string() +
                                         " at line " + c.where.substr(c.where.find(':') + 1) + "; refusing it");
    }
    // Never recorded, so the files are as they were.
    EXPECT_EQ(c.app, fs::exists(app_file()) ? varnel_test::read_file(app_file()) : "");
    EXPECT_EQ(c.user, fs::exists(user_file()) ? varnel_test::read_file(user_file()) : "");
    if (c.openssh_agrees) {
      EXPECT_EQ(openssh_verdict(server, files), c.where.empty() ? "accepted" : "revoked");
    }
  }
}

// The lookup on its own, with hashed host names as OpenSSH writes them.
TEST(KnownHostsLookup, HashedNamesPortsAndRevocations) {
  using Outcome = sftp::KnownHostsVerdict::Outcome;
  // An ECDSA P-256 key's Base64 ends in one "=".
  const std::string typed = varnel_test::new_public_key("ecdsa"), other = varnel_test::new_public_key("ecdsa");
  // check_known_hosts takes the Base64 part alone, so the type and the blank after it are cut off.
  const std::string key = typed.substr(typed.find(' ') + 1);
  // The unpadded variant below drops one character, which must be padding and not key data.
  ASSERT_TRUE(key.ends_with("="));
  varnel_test::TempDir dir;
  const fs::path plain_file = dir / "plain";
  varnel_test::write_file(
      plain_file, "example.com " + typed + "\n[example.com]:2222 " + other + "\nalias,example.net " + typed + "\n");
  std::string out;
  // Replaces the host names in the file itself with salted hashes. A comma list is split into a
  // line for each name, so the three lines become four.
  ASSERT_EQ(varnel_test::run_shell("ssh-keygen -q -H -f " + plain_file.string() + " 2>&1", &out), 0) << out;
  const std::string hashed = varnel_test::read_file(plain_file);
  // Makes sure the cases below really go through hashed names; a readable name left over would let
  // them pass by plain comparison.
  ASSERT_EQ(hashed.find("example"), std::string::npos) << hashed;

  struct Case {
    std::string text, host;
    std::uint16_t port;
    sftp::KnownHostsVerdict want;
  };
  const std::string unpadded = key.substr(0, key.size() - 1);
  for (const Case& c : std::vector<Case>{
           {hashed, "example.com", 22, {Outcome::Match}},
           // "[example.com]:2222" holds another key: OpenSSH calls it changed, whatever the plain name holds.
           {hashed, "example.com", 2222, {Outcome::Mismatch}},
           {hashed, "example.net", 22, {Outcome::Match}},
           {hashed, "example.org", 22, {Outcome::NotFound}},
           {"[example.com]:2222 " + other + "\n", "example.com", 2222, {Outcome::Mismatch}},
           // The plain name counts on another port when nothing is recorded under "[host]:port".
           {"example.com " + typed + "\n", "example.com", 2222, {Outcome::Match}},
           {"example.com " + other + "\n", "example.com", 2222, {Outcome::NotFound}},
           // A line OpenSSH cannot read names nothing: a label that is not the key's type, a key cut short.
           {"example.com ssh-rsa " + key + "\n", "example.com", 22, {Outcome::NotFound}},
           {"example.com ecdsa-sha2-nistp256 " + unpadded + "\n", "example.com", 22, {Outcome::NotFound}},
           {hashed + "@revoked " + hashed.substr(0, hashed.find(' ')) + " ecdsa-sha2-nistp256 " + key + "\n",
            "x",
            22,
            {Outcome::Revoked, static_cast<std::size_t>(std::count(hashed.begin(), hashed.end(), '\n')) + 1}},
           {"@revoked\n@revoked x\n@revoked x ssh-ed25519\n@cert-authority x ssh-ed25519 " + key + "\n",
            "x",
            22,
            {Outcome::NotFound}},
           {"\r\n@revoked x ssh-ed25519 " + unpadded + "\r\n", "y", 22, {Outcome::Revoked, 2}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sftp::check_known_hosts(c.text, c.host, c.port, key), c.want) << c.host << ":" << c.port;
  }
}

namespace {

// Malformed known-hosts texts: real lines with bytes changed, separators inserted, pieces cut or
// repeated, markers added; the same sequence at every run.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}
  // Gives one to six lines, each a seed line after its edits. The text ends in a line feed even if
  // the last line was mangled, so a caller can append a line of its own.
  std::string file() {
    static const std::vector<std::string> seeds = {
        "example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx4dGVzdGtleXRlc3RrZXl0ZXN0a2V5dGVzdGs= comment",
        "example,com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx4dGVzdGtleXRlc3RrZXl0ZXN0a2V5dGVzdGs=",
        "example.c\xf2\xff\xff\xffsh-ed25519 AAA\x86\x86\x86 x",
        "|1|F1E1KeoE/eEWhi10WpGv4OdiO6Y=|3988QV0VE8wmZL7suNrYQLITLCg= ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ",
        "|1|abc|de ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx4",
        "@revoked example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx4dGVzdGtleXRlc3RrZXl0ZXN0a2V5dGVzdGs=",
        "@cert-authority *.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDx4",
        "[example.com]:2222,10.0.0.1 ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBA",
        "# comment",
    };
    std::string text;
    const int lines = 1 + static_cast<int>(next(6));
    for (int l = 0; l < lines; ++l) text += line(seeds[next(seeds.size())]) + (next(8) == 0 ? "\r\n" : "\n");
    return text;
  }

 private:
  // A number from 0 to n - 1; n must not be 0. The plain remainder gives the same values with any
  // standard library, which a distribution class would not guarantee.
  std::size_t next(std::size_t n) { return rng_() % n; }
  std::string line(std::string s) {
    // Zero to six edits. The untouched lines matter too: they keep matches and revocations coming
    // up among the damaged ones.
    const int edits = static_cast<int>(next(7));
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, so that insertions can also happen at the end.
      const std::size_t at = s.empty() ? 0 : next(s.size() + 1);
      switch (next(7)) {
        case 0:
          // A position at the end is moved back onto the last byte. The new byte can be anything,
          // NUL and line feed included.
          if (!s.empty()) s[std::min(at, s.size() - 1)] = static_cast<char>(next(256));
          break;
        // The literal has ten characters, so index 10 is its terminating NUL, which is inserted as
        // well.
        case 1: s.insert(at, 1, ",|@ \t=\n[]:"[next(11)]); break;
        // The position never exceeds the length, which erase requires; a count running past the
        // end is cut short by it.
        case 2: s.erase(at, 1 + next(12)); break;
        // A run of up to 1499 equal characters, to stretch host names, hashes and keys far beyond
        // their usual length.
        case 3: s.insert(at, std::string(next(1500), "aZ9+/=,|"[next(8)])); break;
        case 4: s = s.substr(0, at); break;
        // Repeats a prefix of the line inside itself. substr makes a copy first, so the insertion
        // does not read from the string it is changing.
        case 5: s.insert(at, s.substr(0, next(s.size() + 1))); break;
        default: s.insert(0, next(2) ? "@revoked " : "@"); break;
      }
    }
    return s;
  }
  std::mt19937 rng_;
};

}  // namespace

// A few thousand malformed files through the lookup and the list reader: under the sanitizer build any
// stray write shows at once.
TEST(KnownHostsLookup, MalformedFilesReplay) {
  using Outcome = sftp::KnownHostsVerdict::Outcome;
  // The same key as in three of the seed lines, so those yield a match or a revocation when they
  // come through intact.
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIDx4dGVzdGtleXRlc3RrZXl0ZXN0a2V5dGVzdGs=";
  Mutator m(40);
  std::size_t revoked = 0, matched = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = m.file();
    const std::size_t line_count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // The bare "com" is one of the two names in the "example,com" seed, so entries of a comma list
    // are looked up too.
    for (const auto& [host, port] :
         std::vector<std::pair<std::string, std::uint16_t>>{{"example.com", 22}, {"example.com", 2222}, {"com", 22}}) {
      const auto v = sftp::check_known_hosts(text, host, port, key);
      if (v.outcome == Outcome::Revoked) {
        ++revoked;
        EXPECT_GE(v.line, 1u);
        // An edit can insert line feeds, so the bound is counted from the finished text and not
        // from the number of seeds used.
        EXPECT_LE(v.line, line_count + 1);
      }
      if (v.outcome == Outcome::Match) ++matched;
    }
    // A listed entry has both tokens, however damaged its line was.
    for (const auto& h : sftp::list_known_hosts(text)) EXPECT_FALSE(h.host.empty() || h.key_type.empty());
  }
  // The mutations leave enough lines intact that every outcome was reached.
  EXPECT_GT(revoked, 0u);
  EXPECT_GT(matched, 0u);
}

// Malformed lines around the server's own line, through a real connect: only the good line counts.
TEST_F(HostKeys, MalformedFilesAroundTheRealLine) {
  Mutator m(7);
  for (int i = 0; i < 6; ++i) {
    // Ends in a line feed, so the server's own line starts on a line of its own. Ask records
    // nothing, so a successful connection can only come from that line being found.
    std::string junk = m.file();
    // Mutated "@revoked" lines may not revoke this server's key: they name another one.
    varnel_test::write_file(app_file(), junk + line() + "\n" + m.file());
    auto r = open(host_key::Ask{});
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
}
