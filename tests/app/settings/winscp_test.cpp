#include "settings/winscp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/secret_service.hpp"
#include "settings/secret.hpp"
#include "settings/sites.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_app;
using sites::Site;
using varnel_test::read_file;
using varnel_test::write_file;

const std::string D = " \u2014 ";
const std::string NO_SESSIONS = "No [Sessions\\\u2026] entries found \u2014 is this a WinSCP.ini export?";

fs::path store() { return varnel_test::test_home() / ".config/varnel/sites-app.json"; }
fs::path keys() { return varnel_test::test_home() / ".config/varnel/keys"; }

struct Import {
  std::optional<winscp::ImportReport> report;
  std::string failure;
  std::vector<Site> sites;
  const Site* find(const std::string& name) const {
    for (const Site& s : sites)
      if (s.name == name) return &s;
    return nullptr;
  }
};

Import run(const std::string& ini, const winscp::Options& options = {}) {
  Import out;
  auto r = winscp::import_winscp(ini, options);
  if (!r.is_ok())
    out.failure = r.error().text;
  else
    out.report = *r;
  out.sites = sites::read();
  return out;
}

// The stored form of a password: each byte complemented, XORed with 0xA3, in hexadecimal.
std::string enc(unsigned b) {
  static const char* hex = "0123456789ABCDEF";
  const unsigned v = (~b & 0xFFu) ^ 0xA3u;
  return {hex[v >> 4], hex[v & 15]};
}
std::string stored_password(const std::string& user, const std::string& host, const std::string& pw) {
  const std::string data = user + host + pw;
  std::string out = enc(0xFF) + enc(0) + enc(static_cast<unsigned>(data.size())) + enc(2) + "0A1B";
  for (unsigned char c : data) out += enc(c);
  return out;
}

// A stand-in PuTTYgen: a script of our own, so its exit status and output are known.
fs::path fake_puttygen(const varnel_test::TempDir& dir, const std::string& body) {
  const fs::path p = dir / "puttygen";
  write_file(p, "#!/bin/sh\necho \"$@\" >> " + (dir / "calls").string() + "\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(WinScp, NothingToImport) {
  for (const std::string& text : {std::string(), std::string("[Configuration]\nHostName=x\n"),
                                  std::string("[Sessions\\ws]\nIsWorkspace=1\nHostName=h\n"
                                              "[Sessions\\site/2024]\nHostName=h\n"
                                              "[Sessions\\Default%20Settings]\nHostName=h\n"
                                              "[sessions\\lower]\nHostName=h\n")}) {
    const Import i = run(text);
    EXPECT_EQ(i.failure, NO_SESSIONS) << text;
    EXPECT_FALSE(fs::exists(store()));
  }
}

TEST(WinScp, SkippedOnlyStillRewritesStore) {
  write_file(store(), "[\n]");
  const Import i = run("[Sessions\\nohost]\nUserName=u\n[Sessions\\empty]\nHostName=\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_EQ(i.report->imported, 0u);
  EXPECT_EQ(i.report->skipped, (std::vector<std::string>{"nohost" + D + "no host name", "empty" + D + "no host name"}));
  EXPECT_EQ(read_file(store()), "[]");
  EXPECT_EQ(i.report->to_json().dump(),
            R"({"imported":0,"passwords":0,"skipped":["nohost — no host name","empty — no host name"],"warnings":[]})");
}

TEST(WinScp, ProtocolsAndPorts) {
  struct Case {
    std::string keys;
    std::string protocol;  // empty: skipped as WebDAV
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"", "sftp", 22},
      {"FSProtocol=1", "sftp", 22},
      {"FSProtocol=0\nPortNumber=+2222", "sftp", 2222},
      {"FSProtocol=7", "s3", 443},
      {"FSProtocol=5", "ftp", 21},
      {"FSProtocol=5\nFtpSecure=3", "ftps", 21},
      {"FSProtocol=5\nFtpSecure=0\nFtps=1", "ftp", 21},
      {"FSProtocol=5\nFtps=1", "ftps", 21},
      {"FSProtocol=5\nFtpSecure=", "ftps", 21},
      {"FSProtocol=5\nFtpSecure=10", "ftps", 21},
      {"PortNumber=0", "sftp", 0},
      {"PortNumber=65536", "sftp", 22},
      {"PortNumber=-1", "sftp", 22},
      {"PortNumber=22a", "sftp", 22},
      {"PortNumber= 2222", "sftp", 22},
      {"FSProtocol=7\nPortNumber=x", "s3", 443},
      {"FSProtocol=6", "", 0},
      {"FSProtocol=10", "", 0},
      {"FSProtocol=", "", 0},
  };
  for (const auto& c : cases) {
    fs::remove(store());
    const Import i = run("[Sessions\\s]\nHostName=h\n" + c.keys + "\n");
    ASSERT_TRUE(i.report) << c.keys;
    if (c.protocol.empty()) {
      EXPECT_EQ(i.report->skipped, (std::vector<std::string>{"s" + D + "unsupported protocol (WebDAV)"})) << c.keys;
      EXPECT_TRUE(i.sites.empty());
      continue;
    }
    ASSERT_EQ(i.sites.size(), 1u) << c.keys;
    EXPECT_EQ(i.sites[0].protocol, c.protocol) << c.keys;
    EXPECT_EQ(i.sites[0].port, c.port) << c.keys;
    EXPECT_EQ(i.sites[0].bucket, "");
    EXPECT_EQ(i.sites[0].auth_mode, "password");
  }
}

TEST(WinScp, Unescape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My%20Server", "My Server"},
      {"a%2", "a%2"},
      {"50%zz", "50%zz"},
      {"%C3%A9", "é"},
      {"%FF", "\uFFFD"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%2f%2F", "//"},
      {"plain", "plain"},
      {"%e2%82", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(winscp::unescape(in), out) << in;
}

TEST(WinScp, SessionNamesAndFields) {
  const Import i =
      run("HostName=before-any-section\n"
          "[Sessions\\My%20Server]\n"
          "HostName=first\n"
          "HostName=h%2Eexample\n"
          "UserName=us%40er\n"
          "RemoteDirectory=/srv/%C3%A9\n"
          "PortNumber=2022\n"
          "[Sessions\\Work/prod]\nHostName=p\n"
          "[Sessions\\Work/202]\nHostName=p\n"
          "[Sessions\\Work/20245]\nHostName=p\n"
          "[Sessions\\Work/2024]\nHostName=p\n"
          "  [Sessions\\trimmed]  \r\n  HostName = spaced  \r\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_EQ(i.report->imported, 5u);
  const Site* s = i.find("My Server");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "h.example");
  EXPECT_EQ(s->username, "us@er");
  EXPECT_EQ(s->path, "/srv/é");
  EXPECT_EQ(s->port, 2022);
  EXPECT_EQ(s->jump_port, 22);
  EXPECT_EQ(s->jump_auth_mode, "password");
  EXPECT_FALSE(s->use_jump);
  EXPECT_TRUE(i.find("Work/prod"));
  EXPECT_TRUE(i.find("Work/202"));
  EXPECT_TRUE(i.find("Work/20245"));
  EXPECT_FALSE(i.find("Work/2024"));
  // The value keeps the blank after "=".
  EXPECT_EQ(i.find("trimmed")->host, " spaced");
}

TEST(WinScp, JumpHost) {
  const Import i =
      run("[Sessions\\on]\nHostName=h\nTunnel=1\nTunnelPassword=x\nTunnelHostName=j%2Eh\nTunnelPortNumber=2200\n"
          "TunnelUserName=ju\n"
          "[Sessions\\off]\nHostName=h\nTunnel=0\nTunnelPassword=x\nTunnelHostName=jh\nTunnelPortNumber=bad\n"
          "TunnelPublicKeyFile=C:\\keys\\jump.ppk\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(i.report->warnings,
            (std::vector<std::string>{"on" + D + "jump-host password must be re-entered (not saved)"}));
  const Site* on = i.find("on");
  EXPECT_TRUE(on->use_jump);
  EXPECT_EQ(on->jump_host, "j.h");
  EXPECT_EQ(on->jump_port, 2200);
  EXPECT_EQ(on->jump_user, "ju");
  EXPECT_EQ(on->jump_auth_mode, "password");
  const Site* off = i.find("off");
  EXPECT_FALSE(off->use_jump);
  EXPECT_EQ(off->jump_host, "jh");
  EXPECT_EQ(off->jump_port, 22);
  EXPECT_EQ(off->jump_key_path, "C:\\keys\\jump.ppk");
  EXPECT_EQ(off->jump_auth_mode, "key");
}

TEST(WinScp, PasswordRecovery) {
  EXPECT_EQ(winscp::recover_password(stored_password("u", "h", "pässword"), "u", "h"), "pässword");
  EXPECT_EQ(winscp::recover_password(stored_password("u", "h", ""), "u", "h"), "");
  EXPECT_EQ(winscp::recover_password(stored_password("u", "h", "pw"), "other", "h"), std::nullopt);
  EXPECT_EQ(winscp::recover_password("A35C", "u", "h"), std::nullopt);
  EXPECT_EQ(winscp::recover_password("zz", "u", "h"), std::nullopt);
  EXPECT_EQ(winscp::recover_password("", "u", "h"), std::nullopt);
  // The old form: the length first, no user and host in front.
  std::string old = enc(2) + enc(0) + enc('o') + enc('k');
  EXPECT_EQ(winscp::recover_password(old, "u", "h"), "ok");
}

TEST(WinScp, PasswordsGoToTheKeychain) {
  varnel_test::KeyringSession keyring;
  write_file(varnel_test::test_home() / "id.key", "k");
  Site existing;
  existing.name = "dup";
  existing.protocol = "ftp";
  existing.color = "teal";
  ASSERT_TRUE(sites::write({existing}).is_ok());
  const std::string key = (varnel_test::test_home() / "id.key").string();
  const Import i =
      run("[Sessions\\plain]\nHostName=h\nUserName=u\nPassword=" + stored_password("u", "h", "secret 1") + "\n" +
          "[Sessions\\withkey]\nHostName=h\nUserName=u\nPublicKeyFile=" + key +
          "\nPassword=" + stored_password("u", "h", "dropped") + "\n" +
          "[Sessions\\garbled]\nHostName=h\nUserName=u\nPassword=nothex\n"
          "[Sessions\\dup]\nHostName=h1\nUserName=u\nPassword=" +
          stored_password("u", "h1", "one") + "\n" +
          "[Sessions\\dup]\nHostName=h2\nUserName=u\nPassword=" + stored_password("u", "h2", "two") + "\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_EQ(i.report->imported, 5u);
  EXPECT_EQ(i.report->passwords, 3u);
  EXPECT_EQ(i.report->warnings, (std::vector<std::string>{"garbled" + D + "stored password could not be read"}));
  EXPECT_EQ(secret::secret_get("plain"), "secret 1");
  EXPECT_EQ(secret::secret_get("withkey"), std::nullopt);
  EXPECT_EQ(secret::secret_get("dup"), "two");
  EXPECT_TRUE(i.find("plain")->save_password);
  EXPECT_FALSE(i.find("withkey")->save_password);
  EXPECT_EQ(i.find("withkey")->auth_mode, "key");
  EXPECT_EQ(i.find("withkey")->key_path, key);
  EXPECT_FALSE(i.find("garbled")->save_password);
  ASSERT_EQ(i.sites.size(), 4u);
  EXPECT_EQ(i.find("dup")->host, "h2");
  EXPECT_EQ(i.find("dup")->color, "teal");
  EXPECT_EQ(i.find("dup")->protocol, "sftp");
}

TEST(WinScp, KeychainFailureKeepsFlag) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("DISPLAY");
  const Import i = run("[Sessions\\s]\nHostName=h\nUserName=u\nPassword=" + stored_password("u", "h", "pw") + "\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(i.report->passwords, 0u);
  ASSERT_EQ(i.report->warnings.size(), 1u);
  EXPECT_EQ(i.report->warnings[0].rfind("s" + D + "keychain write failed: The system keychain is unavailable (", 0), 0u)
      << i.report->warnings[0];
  EXPECT_TRUE(i.sites[0].save_password);
}

class PuttyKeys : public ::testing::Test {
 protected:
  varnel_test::TempDir dir_{"varnel-ppk-"};
  fs::path make_key(const std::string& name, const std::string& passphrase = "") {
    write_file(dir_ / "pass", passphrase);
    const fs::path key = dir_ / name;
    EXPECT_EQ(varnel_test::run_shell("puttygen -t ed25519 -o '" + key.string() + "' --new-passphrase '" +
                                     (dir_ / "pass").string() + "' </dev/null"),
              0);
    return key;
  }
  std::string calls() { return fs::exists(dir_ / "calls") ? read_file(dir_ / "calls") : ""; }
};

TEST_F(PuttyKeys, RealConversion) {
  const fs::path key = make_key("id ed.ppk");
  const fs::path upper = make_key("UP.PPK");
  const Import i = run("[Sessions\\a]\nHostName=h\nPublicKeyFile=" + key.string() + "\n" +
                       "[Sessions\\b]\nHostName=h\nPublicKeyFile=" + key.string() + "\n" +
                       "[Sessions\\c]\nHostName=h\nFSProtocol=5\nPublicKeyFile=" + upper.string() + "\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_TRUE(i.report->warnings.empty()) << i.report->warnings[0];
  const fs::path out = keys() / "id ed.pem";
  EXPECT_EQ(i.find("a")->key_path, out.string());
  EXPECT_EQ(i.find("a")->auth_mode, "key");
  EXPECT_EQ(i.find("b")->key_path, out.string());
  EXPECT_EQ(read_file(out).rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An FTP session keeps the converted path but logs in with a password.
  EXPECT_EQ(i.find("c")->key_path, (keys() / "UP.pem").string());
  EXPECT_EQ(i.find("c")->auth_mode, "password");
}

TEST_F(PuttyKeys, EncryptedAndMissingKeys) {
  const fs::path enc = make_key("locked.ppk", "secret\n");
  const fs::path missing = dir_ / "missing.ppk";
  const Import i = run("[Sessions\\e]\nHostName=h\nPublicKeyFile=" + enc.string() + "\n" +
                       "[Sessions\\m]\nHostName=h\nPublicKeyFile=" + missing.string() + "\n");
  ASSERT_TRUE(i.report) << i.failure;
  ASSERT_EQ(i.report->warnings.size(), 2u);
  EXPECT_EQ(i.report->warnings[0],
            "e" + D + "could not convert " + enc.string() +
                ": the key is protected by a passphrase \u2014 convert it once by hand (PuTTYgen \u25B8 Conversions "
                "\u25B8 Export OpenSSH key), save it as " +
                (keys() / "locked.pem").string() + ", and import again");
  EXPECT_EQ(i.report->warnings[1], "m" + D + "could not convert " + missing.string() +
                                       ": puttygen: unable to load file `" + missing.string() +
                                       "': No such file or directory");
  EXPECT_EQ(i.find("e")->auth_mode, "password");
  EXPECT_EQ(i.find("e")->key_path, "");
  EXPECT_FALSE(fs::exists(keys() / "locked.pem"));
  EXPECT_FALSE(fs::exists(keys() / "missing.pem"));
}

TEST_F(PuttyKeys, LeadingDashIsNotAnOption) {
  const fs::path key = make_key("k.ppk");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  fs::copy_file(key, dir_ / "-k.ppk");
  const Import i = run("[Sessions\\d]\nHostName=h\nPublicKeyFile=-k.ppk\n");
  fs::current_path(cwd);
  ASSERT_TRUE(i.report);
  EXPECT_TRUE(i.report->warnings.empty()) << i.report->warnings[0];
  EXPECT_EQ(i.find("d")->key_path, (keys() / "-k.pem").string());
  EXPECT_TRUE(fs::exists(keys() / "-k.pem"));
}

TEST_F(PuttyKeys, FailureTextsAndCache) {
  winscp::Options silent;
  silent.puttygen = {fake_puttygen(dir_, "exit 1")};
  const Import i =
      run("[Sessions\\a]\nHostName=h\nPublicKeyFile=C:\\Users\\me\\id.ppk\n"
          "[Sessions\\b]\nHostName=h\nPublicKeyFile=C:\\Users\\me\\id.ppk\n",
          silent);
  ASSERT_TRUE(i.report);
  const std::string out = (keys() / "C:\\Users\\me\\id.pem").string();
  const std::string text =
      "could not convert C:\\Users\\me\\id.ppk: PuTTYgen failed (exit status: 1) without saying "
      "why \u2014 convert the key by hand and save it as " +
      out;
  EXPECT_EQ(i.report->warnings, (std::vector<std::string>{"a" + D + text, "b" + D + text}));
  EXPECT_EQ(calls(), "C:\\Users\\me\\id.ppk -O private-openssh -o " + out + "\n");
  EXPECT_FALSE(fs::exists(out));

  winscp::Options none;
  none.puttygen = {"/nonexistent/puttygen", "C:\\Program Files\\PuTTY\\puttygen.exe"};
  write_file(fs::current_path() / "C:\\Program Files\\PuTTY\\puttygen.exe", "#!/bin/sh\nexit 0\n");
  const Import n = run("[Sessions\\n]\nHostName=h\nPublicKeyFile=x.ppk\n", none);
  fs::remove(fs::current_path() / "C:\\Program Files\\PuTTY\\puttygen.exe");
  ASSERT_TRUE(n.report);
  EXPECT_EQ(n.report->warnings,
            (std::vector<std::string>{"n" + D +
                                      "could not convert x.ppk: no command-line PuTTYgen found \u2014 convert "
                                      "it once by hand (PuTTYgen \u25B8 Conversions \u25B8 Export OpenSSH key), save "
                                      "it as " +
                                      (keys() / "x.pem").string() + ", and import again"}));
  EXPECT_EQ(n.find("n")->auth_mode, "password");
  EXPECT_EQ(n.find("n")->key_path, "");

  winscp::Options talking;
  talking.puttygen = {fake_puttygen(dir_, "echo ' said on stdout '; exit 3")};
  const Import t = run("[Sessions\\t]\nHostName=h\nPublicKeyFile=talk.ppk\n", talking);
  EXPECT_EQ(t.report->warnings, (std::vector<std::string>{"t" + D + "could not convert talk.ppk: said on stdout"}));
}

TEST_F(PuttyKeys, ExistingOutputIsUsedAsIs) {
  fs::create_directories(keys());
  write_file(keys() / "id.pem", "already converted");
  ::chmod((keys() / "id.pem").c_str(), 0644);
  winscp::Options opts;
  opts.puttygen = {fake_puttygen(dir_, "exit 1")};
  const Import i =
      run("[Sessions\\a]\nHostName=h\nPublicKeyFile=/one/id.ppk\n"
          "[Sessions\\b]\nHostName=h\nPublicKeyFile=/two/id.ppk\n",
          opts);
  ASSERT_TRUE(i.report);
  EXPECT_TRUE(i.report->warnings.empty());
  EXPECT_EQ(i.find("a")->key_path, (keys() / "id.pem").string());
  EXPECT_EQ(i.find("b")->key_path, (keys() / "id.pem").string());
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(fs::status(keys() / "id.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(WinScp, NoHomeForConversion) {
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  auto r = winscp::import_winscp("[Sessions\\a]\nHostName=h\nPublicKeyFile=k.ppk\n");
  EXPECT_EQ(r.error().text, "cannot locate config directory");
}

}  // namespace
