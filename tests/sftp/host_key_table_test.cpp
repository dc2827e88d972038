// Known-hosts lines read as OpenSSH reads them: every row of a table of lines and looked-up servers is
// put to a real sshd twice, once through our client and once through OpenSSH's own, and our answer may
// be stricter than OpenSSH's, never looser.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <thread>

#include "net/tcp.hpp"
#include "sftp/host_keys.hpp"
#include "sftp/session.hpp"
#include "support/ssh_server.hpp"

using namespace varnel_core;
using varnel_test::SshServer;
namespace fs = std::filesystem;

namespace {

fs::path app_file() { return varnel_test::test_home() / ".config/varnel/known_hosts"; }
fs::path user_file() { return varnel_test::test_home() / ".ssh/known_hosts"; }

// What a client made of the server's key: in order of strictness, from most to least.
enum class Verdict { Revoked, Changed, New, Known, Unclear };
const char* name_of(Verdict v) {
  switch (v) {
    case Verdict::Revoked: return "revoked";
    case Verdict::Changed: return "changed";
    case Verdict::New: return "new";
    case Verdict::Known: return "known";
    default: return "unclear";
  }
}

std::string b64(const unsigned char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len))));
  return out;
}

// "|1|salt|hash" of a name, with a salt of the given length.
std::string hashed(const std::string& name, std::size_t salt_len) {
  std::vector<unsigned char> salt(salt_len);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &mac_len);
  return "|1|" + b64(salt.data(), salt.size()) + "|" + b64(mac, mac_len);
}

struct Lookup {
  std::string host;
  std::uint16_t port;
};

// OpenSSH's client looking up `at` with this known-hosts file, reaching the test server through a
// proxy command, so that the name and port it looks up are the row's own.
Verdict openssh(const SshServer& server, const fs::path& file, const Lookup& at, const std::string& mode,
                std::string* out) {
  // Both directions end when ssh lets go of the proxy, so the server sees the connection close.
  static const varnel_test::TempDir dir;
  const fs::path proxy = dir / "proxy";
  if (!fs::exists(proxy))
    varnel_test::write_file(proxy,
                            "exec 2>/dev/null 3<>/dev/tcp/127.0.0.1/$1\n"
                            "cat <&3 & r=$!\n"
                            "trap 'kill $r' EXIT\n"
                            "cat >&3\n");
  out->clear();
  varnel_test::run_shell("ssh -F none -o 'UserKnownHostsFile=" + file.string() +
                             "' -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=" + mode +
                             " -o BatchMode=yes -o PreferredAuthentications=none -o ConnectTimeout=20"
                             " -o 'ProxyCommand=bash " +
                             proxy.string() + " " + std::to_string(server.port()) + "' -p " + std::to_string(at.port) +
                             " 'nobody@" + at.host + "' true </dev/null 2>&1",
                         out);
  if (out->find("REVOKED HOST KEY") != std::string::npos) return Verdict::Revoked;
  if (out->find("IDENTIFICATION HAS CHANGED") != std::string::npos) return Verdict::Changed;
  if (out->find("host key is known for") != std::string::npos) return Verdict::New;
  // Past the key: authentication (with no method allowed) is what fails.
  if (out->find("Permission denied") != std::string::npos)
    return out->find("Permanently added") != std::string::npos ? Verdict::New : Verdict::Known;
  return Verdict::Unclear;
}

Verdict ours(const SshServer& server, const Lookup& at, HostKeyCheck check, std::string* why) {
  auto creds = server.credentials(auth::Password{varnel_test::SSH_TEST_PASSWORD}, std::move(check));
  creds.host = at.host;
  creds.port = at.port;
  auto stream = net::tcp_connect("127.0.0.1", server.port());
  if (!stream) {
    *why = stream.error().display();
    return Verdict::Unclear;
  }
  const bool recording = std::holds_alternative<host_key::AcceptNew>(creds.host_key);
  std::error_code ec;
  const bool had_file = fs::exists(app_file(), ec);
  // The decision comes before any login: the handshake and the check are all that is needed.
  auto session = sftp::Session::create(std::move(stream).value(), sftp::SETUP_CALL_LIMIT);
  if (!session) {
    *why = session.error().display();
    return Verdict::Unclear;
  }
  Status t = sftp::handshake(*session.value(), creds.host, creds.port, sftp::SETUP_CALL_LIMIT);
  if (t) t = sftp::verify_host_key(*session.value(), creds);
  if (t) return recording && !had_file && fs::exists(app_file(), ec) ? Verdict::New : Verdict::Known;
  *why = t.error().display();
  if (t.error().kind == ErrorKind::HostKeyMismatch) return Verdict::Changed;
  if (t.error().kind == ErrorKind::UnknownHostKey) return Verdict::New;
  if (t.error().display().find("@revoked") != std::string::npos) return Verdict::Revoked;
  return Verdict::Unclear;
}

// Looser: a key accepted that OpenSSH calls new or refuses, or a changed key called new.
bool looser(Verdict mine, Verdict theirs) {
  if (mine == Verdict::Unclear || theirs == Verdict::Unclear) return true;
  return static_cast<int>(mine) > static_cast<int>(theirs);
}

}  // namespace

TEST(KnownHostsAsOpenSsh, TableAgainstOpenSshsOwnClient) {
  // An ECDSA P-256 key's Base64 ends in one "=", so a row can leave it out.
  varnel_test::SshServerOptions options;
  options.host_key_type = "ecdsa";
  SshServer server(options);
  const std::string key = server.host_public_key();  // "ecdsa-sha2-nistp256 base64"
  const std::string blob = key.substr(key.find(' ') + 1);
  const std::string other = varnel_test::new_public_key("ecdsa");
  const std::string other_type = varnel_test::new_public_key("ed25519");
  ASSERT_TRUE(blob.ends_with("="));
  const std::string unpadded = blob.substr(0, blob.size() - 1);

  const Lookup alpha{"alpha.example", 22}, upper{"ALPHA.example", 22}, beta{"beta.example", 22},
      alpha_port{"alpha.example", 2222};
  const std::vector<Lookup> lookups = {alpha, upper, beta, alpha_port};
  // Each row: the file, then what we answer under "ask" for alpha, ALPHA, beta and alpha:2222.
  using V = Verdict;
  struct Row {
    std::string text;
    std::vector<Verdict> want;
  };
  const std::vector<Row> rows = {
      {"alpha.example " + key, {V::Known, V::Known, V::New, V::Known}},
      {"alpha.example " + other, {V::Changed, V::Changed, V::New, V::New}},
      {"ALPHA.EXAMPLE " + other, {V::Changed, V::Changed, V::New, V::New}},
      {"*.example " + other, {V::Changed, V::Changed, V::Changed, V::New}},
      {"alph?.example " + other, {V::Changed, V::Changed, V::New, V::New}},
      {"a*a*e " + other, {V::Changed, V::Changed, V::New, V::New}},
      {"*.example,!beta.example " + other, {V::Changed, V::Changed, V::New, V::New}},
      {"!beta.example,*.example " + key, {V::Known, V::Known, V::New, V::Known}},
      {"alpha.example,!alpha.example " + key, {V::New, V::New, V::New, V::New}},
      {"!alpha.example " + other, {V::New, V::New, V::New, V::New}},
      {"alpha.example.evil,xalpha.example " + other, {V::New, V::New, V::New, V::New}},
      {hashed("alpha.example", 20) + " " + other, {V::Changed, V::Changed, V::New, V::New}},
      {hashed("alpha.example", 20) + " " + key, {V::Known, V::Known, V::New, V::Known}},
      {hashed("alpha.example", 16) + " " + key, {V::New, V::New, V::New, V::New}},
      {hashed("alpha.example", 16) + " " + other, {V::New, V::New, V::New, V::New}},
      {hashed("alpha.example", 20) + ",beta.example " + key, {V::New, V::New, V::New, V::New}},
      {hashed("[alpha.example]:2222", 20) + " " + other, {V::New, V::New, V::New, V::Changed}},
      {"[alpha.example]:22 " + key, {V::New, V::New, V::New, V::New}},
      {"[alpha.example]:2222 " + key, {V::New, V::New, V::New, V::Known}},
      {"[alpha.example]:2222 " + other, {V::New, V::New, V::New, V::Changed}},
      {"[alpha.example]:2222 " + other + "\nalpha.example " + key, {V::Known, V::Known, V::New, V::Changed}},
      {"[alpha.example]:* " + other, {V::New, V::New, V::New, V::Changed}},
      {"alpha.example ssh-ed25519 " + blob, {V::New, V::New, V::New, V::New}},
      {"alpha.example ecdsa-sha2-nistp256 " + unpadded, {V::New, V::New, V::New, V::New}},
      // Another type recorded: OpenSSH calls the key new; a recorded key of the host makes it changed here.
      {"alpha.example " + other_type, {V::Changed, V::Changed, V::New, V::New}},
      {"  alpha.example\t" + other + " a comment", {V::Changed, V::Changed, V::New, V::New}},
      {"@revoked alpha.example " + key + "\nalpha.example " + key, {V::Revoked, V::Revoked, V::Revoked, V::Revoked}},
      {"@cert-authority alpha.example " + other, {V::New, V::New, V::New, V::New}},
      {"@other alpha.example " + other, {V::New, V::New, V::New, V::New}},
      {"# alpha.example " + other + "\nalpha.example", {V::New, V::New, V::New, V::New}},
  };

  // Ours one case at a time (they share the home folder's files), then OpenSSH's for every case at
  // once, each on files of its own.
  struct Case {
    const Row* row;
    std::size_t lookup;
    Verdict asked, recorded;
    std::string why, recorded_text;
    Verdict their_yes = Verdict::Unclear, their_new = Verdict::Unclear, read_back = Verdict::Known;
    std::string said;
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < lookups.size(); ++i) {
      Case c{&row, i, Verdict::Unclear, Verdict::Unclear, {}, {}, Verdict::Unclear, Verdict::Unclear, Verdict::Known, {}};
      std::error_code ec;
      fs::remove(app_file(), ec);
      varnel_test::write_file(user_file(), row.text + "\n");
      c.asked = ours(server, lookups[i], host_key::Ask{}, &c.why);
      c.recorded = ours(server, lookups[i], host_key::AcceptNew{}, &c.why);
      if (c.recorded == Verdict::New) {
        c.recorded_text = varnel_test::read_file(app_file());
        // What we recorded, we read back as this server's key.
        std::string why;
        EXPECT_EQ(ours(server, lookups[i], host_key::Ask{}, &why), Verdict::Known) << why;
      }
      cases.push_back(std::move(c));
    }
  }
  std::error_code ec;
  fs::remove(user_file(), ec);
  fs::remove(app_file(), ec);

  const auto ask_openssh = [&](Case& c) {
    const Lookup& at = lookups[c.lookup];
    varnel_test::TempDir dir;
    const fs::path file = dir / "known_hosts", copy = dir / "copy", recorded = dir / "recorded";
    varnel_test::write_file(file, c.row->text + "\n");
    varnel_test::write_file(copy, c.row->text + "\n");
    std::string said;
    c.their_yes = openssh(server, file, at, "yes", &said);
    c.said = said;
    c.their_new = openssh(server, copy, at, "accept-new", &said);
    c.said += said;
    if (c.recorded == Verdict::New) {
      // What we recorded, OpenSSH reads back as this server's key.
      varnel_test::write_file(recorded, c.recorded_text);
      c.read_back = openssh(server, recorded, at, "yes", &said);
      c.said += said;
    }
  };
  for (std::size_t start = 0; start < cases.size(); start += 8) {
    std::vector<std::thread> batch;
    for (std::size_t k = start; k < std::min(cases.size(), start + 8); ++k)
      batch.emplace_back([&, k] { ask_openssh(cases[k]); });
    for (auto& t : batch) t.join();
  }

  std::size_t same = 0;
  for (const Case& c : cases) {
    const Lookup& at = lookups[c.lookup];
    SCOPED_TRACE(c.row->text + "\nlooked up as " + at.host + ":" + std::to_string(at.port) + "\n" + c.said + c.why);
    EXPECT_EQ(name_of(c.asked), std::string(name_of(c.row->want[c.lookup])));
    EXPECT_EQ(c.recorded == Verdict::New, c.asked == Verdict::New);
    EXPECT_FALSE(looser(c.asked, c.their_yes)) << "ours " << name_of(c.asked) << ", OpenSSH " << name_of(c.their_yes);
    EXPECT_FALSE(looser(c.recorded, c.their_new))
        << "ours " << name_of(c.recorded) << ", OpenSSH " << name_of(c.their_new);
    EXPECT_EQ(c.read_back, Verdict::Known);
    if (c.asked == c.their_yes)
      ++same;
    else
      std::cout << "[ stricter ] " << c.row->text.substr(0, 60) << " as " << at.host << ":" << at.port << ": ours "
                << name_of(c.asked) << ", OpenSSH " << name_of(c.their_yes) << "\n";
  }
  std::cout << "[ table ] " << cases.size() << " cases, " << same << " answered as OpenSSH does, none looser\n";
}

// A host name that would read back as a pattern or a list is never written.
TEST(KnownHostsAsOpenSsh, NamesThatWouldReadAsPatternsAreNotRecorded) {
  SshServer server;
  for (const std::string host : {"*.example", "a,b", "alph?", "!x", "|1|x"}) {
    std::error_code ec;
    fs::remove(app_file(), ec);
    fs::remove(user_file(), ec);
    std::string why;
    EXPECT_EQ(ours(server, {host, 22}, host_key::AcceptNew{}, &why), Verdict::Unclear) << host;
    EXPECT_NE(why.find("cannot be written"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(app_file())) << host;
  }
}
