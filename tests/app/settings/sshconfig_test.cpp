#include "settings/sshconfig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/sites.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_app;
using sites::Site;
using varnel_test::write_file;

const std::string D = " \u2014 ";

fs::path home() { return varnel_test::test_home(); }
fs::path ssh() { return home() / ".ssh"; }

struct Import {
  std::optional<winscp::ImportReport> report;
  std::string failure;
  std::vector<Site> sites;
};

Import run(const std::string& config) {
  write_file(ssh() / "config", config);
  Import out;
  auto r = sshconfig::import_ssh_config();
  if (!r.is_ok())
    out.failure = r.error().text;
  else
    out.report = *r;
  out.sites = sites::read();
  return out;
}

const Site* find(const Import& i, const std::string& name) {
  for (const Site& s : i.sites)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<std::string> names(const Import& i) {
  std::vector<std::string> out;
  for (const Site& s : i.sites) out.push_back(s.name);
  return out;
}

class SshConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USER", "local", 1);
    ::unsetenv("USERNAME");
  }
};

TEST_F(SshConfig, WholeFileFailures) {
  auto r = sshconfig::import_ssh_config();
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().text, "Cannot read " + (ssh() / "config").string() + ": No such file or directory (os error 2)");
  for (const char* text : {"", "Host *\n  User x\n", "Host !a *.example\n", "User x\n", "Host\n"}) {
    const Import i = run(text);
    EXPECT_EQ(i.failure, "No Host entries found in " + (ssh() / "config").string()) << text;
    EXPECT_FALSE(fs::exists(home() / ".config/varnel/sites-app.json"));
  }
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  r = sshconfig::import_ssh_config();
  EXPECT_EQ(r.error().text, "cannot locate home directory");
}

TEST_F(SshConfig, AliasesAndFirstValueWins) {
  const Import i =
      run("User global\n"
          "Host web db\n"
          "  HostName web.example.org\n"
          "  HostName ignored\n"
          "Host db\n  HostName db.example.org\n"
          "Host web\n  HostName never\n"
          "Host !bad good\n  Port 2200\n"
          "Host *.example\n  User nobody\n"
          "Host *\n  User admin\n  Port 2222\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_EQ(i.report->imported, 3u);
  EXPECT_EQ(names(i), (std::vector<std::string>{"db", "good", "web"}));
  const Site* web = find(i, "web");
  EXPECT_EQ(web->host, "web.example.org");
  EXPECT_EQ(web->username, "global");  // before the first Host line wins
  EXPECT_EQ(web->port, 2222);
  EXPECT_EQ(web->protocol, "sftp");
  EXPECT_EQ(web->auth_mode, "agent");
  EXPECT_EQ(web->jump_port, 22);
  EXPECT_EQ(web->jump_auth_mode, "password");
  EXPECT_FALSE(web->use_jump);
  // db is named by a later block, but the first block's HostName applies to it as well.
  EXPECT_EQ(find(i, "db")->host, "web.example.org");
  EXPECT_EQ(find(i, "good")->port, 2200);
}

TEST_F(SshConfig, ResolutionTable) {
  struct Case {
    std::string body;  // lines of the block for alias web
    std::string host, user, key;
    std::uint16_t port;
    std::string auth;
  };
  const std::string h = home().string();
  std::string lower_h = h;
  for (char& c : lower_h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"", "web", "local", "", 22, "agent"},
      {"HostName %h.internal", "web.internal", "local", "", 22, "agent"},
      {"HostName a%rb", "ab", "local", "", 22, "agent"},
      {"HostName 100%%", "100%", "local", "", 22, "agent"},
      {"HostName %x%", "%x%", "local", "", 22, "agent"},
      {"HostName %n-%u-%d", "web-local-" + lower_h, "local", "", 22, "agent"},  // host names are lower-cased
      {"HostName Web.Example", "web.example", "local", "", 22, "agent"},
      {"User \"\"", "web", "", "", 22, "agent"},
      {"IdentityFile ~/.ssh/id_%n", "web", "local", h + "/.ssh/id_web", 22, "key"},
      {"HostName x\nUser bob\nIdentityFile /k/%h-%r", "x", "bob", "/k/x-bob", 22, "key"},
      {"IdentityFile NoNe", "web", "local", "", 22, "agent"},
      {"IdentityFile \"/a b/key\"", "web", "local", "/a b/key", 22, "key"},
      {"IdentityFile ~user/key", "web", "local", "~user/key", 22, "key"},
      {"Port 70000", "web", "local", "", 22, "agent"},
      {"Port abc", "web", "local", "", 22, "agent"},
      {"Port +22", "web", "local", "", 22, "agent"},
      {"Port 0", "web", "local", "", 0, "agent"},
      {"PORT==  = 2022", "web", "local", "", 2022, "agent"},
      {"port\t2023", "web", "local", "", 2023, "agent"},
  };
  for (const auto& c : cases) {
    const Import i = run("Host web\n" + c.body + "\n");
    ASSERT_TRUE(i.report) << c.body << ": " << i.failure;
    const Site* s = find(i, "web");
    ASSERT_TRUE(s) << c.body;
    EXPECT_EQ(s->host, c.host) << c.body;
    EXPECT_EQ(s->username, c.user) << c.body;
    EXPECT_EQ(s->key_path, c.key) << c.body;
    EXPECT_EQ(s->port, c.port) << c.body;
    EXPECT_EQ(s->auth_mode, c.auth) << c.body;
  }
}

TEST_F(SshConfig, LocalUserFallbacks) {
  ::unsetenv("USER");
  ::setenv("USERNAME", "winuser", 1);
  EXPECT_EQ(find(run("Host a\n"), "a")->username, "winuser");
  ::unsetenv("USERNAME");
  EXPECT_EQ(find(run("Host a\n"), "a")->username, "");
}

TEST_F(SshConfig, KeyFileWarnings) {
  write_file(ssh() / "id_present", "k");
  const Import i =
      run("Host a\n  IdentityFile ~/.ssh/id_missing\n"
          "Host b\n  IdentityFile ~/.ssh/id_present\n  ProxyJump j\n"
          "Host j\n  IdentityFile /nope/jkey\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(
      i.report->warnings,
      (std::vector<std::string>{"a" + D + "key file " + (ssh() / "id_missing").string() + " not found",
                                "b" + D + "key file /nope/jkey not found", "j" + D + "key file /nope/jkey not found"}));
  EXPECT_EQ(find(i, "a")->auth_mode, "key");
  EXPECT_EQ(find(i, "b")->jump_key_path, "/nope/jkey");
  EXPECT_EQ(find(i, "b")->jump_auth_mode, "key");
}

TEST_F(SshConfig, ProxyJumpAndProxyCommand) {
  const Import i =
      run("Host bastion\n  HostName bastion.example.org\n  User ops\n  Port 2201\n"
          "Host a\n  ProxyJump admin@bastion:2200\n"
          "Host b\n  ProxyJump bastion\n"
          "Host c\n  ProxyJump bastion:ssh\n"
          "Host d\n  ProxyJump a,b\n  ProxyCommand nc %h %p\n"
          "Host e\n  ProxyJump NONE\n"
          "Host f\n  ProxyCommand none\n"
          "Host g\n  ProxyJump @plain:\n");
  ASSERT_TRUE(i.report) << i.failure;
  const Site* a = find(i, "a");
  EXPECT_TRUE(a->use_jump);
  EXPECT_EQ(a->jump_host, "bastion.example.org");
  EXPECT_EQ(a->jump_user, "admin");
  EXPECT_EQ(a->jump_port, 2200);
  EXPECT_EQ(a->jump_auth_mode, "agent");
  const Site* b = find(i, "b");
  EXPECT_EQ(b->jump_user, "ops");
  EXPECT_EQ(b->jump_port, 2201);
  const Site* c = find(i, "c");  // a service name is a port, as ssh reads it
  EXPECT_EQ(c->jump_host, "bastion.example.org");
  EXPECT_EQ(c->jump_port, 22);
  EXPECT_EQ(c->jump_user, "ops");
  EXPECT_FALSE(find(i, "d"));
  EXPECT_FALSE(find(i, "e")->use_jump);
  EXPECT_FALSE(find(i, "f")->use_jump);
  const Site* g = find(i, "g");
  EXPECT_EQ(g->jump_user, "");
  EXPECT_EQ(g->jump_host, "plain:");
  EXPECT_EQ(i.report->skipped, (std::vector<std::string>{"d" + D + "ProxyJump through several hosts isn't supported"}));
  EXPECT_EQ(i.report->warnings,
            (std::vector<std::string>{"d" + D + "ProxyCommand isn't supported; imported without it",
                                      "f" + D + "ProxyCommand isn't supported; imported without it"}));
  EXPECT_EQ(i.report->imported, 7u);
  EXPECT_EQ(i.report->passwords, 0u);
}

TEST_F(SshConfig, MatchSkipsUntilHost) {
  write_file(ssh() / "inc", "Host fromincluded\n");
  const Import i =
      run("Host a\n"
          "Match host x\n"
          "  HostName dropped\n"
          "  Include inc\n"
          "Host b\n  HostName kept\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(names(i), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(find(i, "a")->host, "a");
  EXPECT_EQ(find(i, "b")->host, "kept");
  EXPECT_EQ(i.report->warnings,
            (std::vector<std::string>{"\u201CMatch host x\u201D block skipped" + D + "only Host blocks are imported"}));
}

TEST_F(SshConfig, IncludeGlobbingAndPaths) {
  write_file(ssh() / "conf.d/b.conf", "Host b\n");
  write_file(ssh() / "conf.d/a.conf", "Host a\n  User from-a\n");
  write_file(ssh() / "conf.d/.hidden", "Host hidden\n");
  write_file(ssh() / "conf.d/skip.txt", "Host nope\n");
  write_file(home() / "other/x", "Host x\n");
  write_file(home() / "abs", "Host abs\n");
  // An included file's settings before its own first Host line go to the block that was last.
  write_file(ssh() / "tail", "Port 2999\nHost t\n");
  const Import i =
      run("Host z\nInclude conf.d/*.conf conf.d/.h?dden missing.conf nodir/*\n"
          "Include ~/other/x " +
          (home() / "abs").string() + "\nHost y\nInclude tail\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_EQ(names(i), (std::vector<std::string>{"a", "abs", "b", "hidden", "t", "x", "y", "z"}));
  // Those files were included inside Host z: their blocks apply only where z matches too.
  EXPECT_EQ(find(i, "a")->username, "local");
  EXPECT_EQ(find(i, "y")->port, 2999);
  EXPECT_TRUE(i.report->warnings.empty());
}

TEST_F(SshConfig, IncludeOrderIsByteOrder) {
  write_file(ssh() / "d/B", "Host first\n  HostName from-B\n");
  write_file(ssh() / "d/a", "Host first\n  HostName from-a\n");
  const Import i = run("Include d/*\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(find(i, "first")->host, "from-b");
}

TEST_F(SshConfig, SelfIncludeDepthLimit) {
  write_file(ssh() / "loop", "Host loop\nInclude loop\n");
  const Import i = run("Include loop\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(names(i), (std::vector<std::string>{"loop"}));
  EXPECT_EQ(i.report->warnings, (std::vector<std::string>{"Include loop" + D + "nested too deeply, skipped"}));
  // The main file itself: nine reads in all, one warning.
  const Import j = run("Host self\nInclude config\n");
  EXPECT_EQ(j.report->warnings, (std::vector<std::string>{"Include config" + D + "nested too deeply, skipped"}));
}

TEST_F(SshConfig, IncludeFanOutIsCapped) {
  // Each file includes itself four times: without a cap that would be 4^8 reads.
  write_file(ssh() / "fan", "Host fan\nInclude fan fan fan fan\n");
  const Import i = run("Include fan\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(names(i), (std::vector<std::string>{"fan"}));
  const auto& w = i.report->warnings;
  EXPECT_NE(std::find(w.begin(), w.end(), "Include fan fan fan fan" + D + "too many included files, skipped"), w.end());
}

TEST_F(SshConfig, LineGrammar) {
  const Import i =
      run("# comment\r\n"
          "   \r\n"
          "Host\r\n"
          "Host =\r\n  HostName none-applies\r\n"
          "  HOST\t=\tcrlf\r\n"
          "\tHostName \"quoted host\"\r\n"
          "Host \"q\n");
  ASSERT_TRUE(i.report) << i.failure;
  EXPECT_EQ(names(i), (std::vector<std::string>{"\"q", "crlf"}));
  EXPECT_EQ(find(i, "crlf")->host, "quoted host");
}

TEST_F(SshConfig, MergeKeepsColourAndReplaces) {
  Site old;
  old.name = "web";
  old.protocol = "ftp";
  old.host = "old";
  old.color = "red";
  Site other = old;
  other.name = "Zed";
  ASSERT_TRUE(sites::write({other, old}).is_ok());
  const Import i = run("Host web\n  HostName new\n");
  ASSERT_TRUE(i.report);
  EXPECT_EQ(names(i), (std::vector<std::string>{"web", "Zed"}));
  EXPECT_EQ(find(i, "web")->host, "new");
  EXPECT_EQ(find(i, "web")->color, "red");
  EXPECT_EQ(find(i, "web")->protocol, "sftp");
  // A second import replaces instead of adding copies.
  const Import j = run("Host web\n  HostName newer\n");
  EXPECT_EQ(j.sites.size(), 2u);
  EXPECT_EQ(find(j, "web")->host, "newer");
}

TEST(SshGlob, Table) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*", "", true},
      {"*", "abc", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbb", false},
      {"?", "é", true},
      {"??", "é", false},
      {"WEB", "web", false},  // host patterns are case-sensitive, as in ssh
      {"*.EXAMPLE", "x.Example", false},
      {"*.Example", "x.Example", true},
      {"Ärger", "ärger", false},
      {"a?c", "ac", false},
      {"*a*a*a*a*a*b", std::string(200, 'a'), false},
  };
  for (const auto& [p, t, want] : cases) EXPECT_EQ(sshconfig::glob(p, t), want) << p << " " << t;
}

}  // namespace
