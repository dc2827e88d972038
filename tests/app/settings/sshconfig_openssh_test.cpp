// The importer's sites against what OpenSSH's own client resolves for the same configuration.
// ssh reads the home folder and the user name from the password database, not from HOME, so each
// look-up runs in a mount namespace of its own where /etc/passwd names the test's home and user.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "settings/sites.hpp"
#include "settings/sshconfig.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel_app;
using varnel_test::write_file;

const char* const USER_NAME = "alex";

std::string quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Case {
  std::string name;
  std::map<std::string, std::string> files;  // below the home folder; ".ssh/config" is the main one
  std::vector<std::string> keys;             // key files made below the home folder
  std::vector<std::string> sites;            // the sites the import must make, in store order
};

// One home folder with a password database that names it, and ssh run as its user.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Home {
 public:
  Home() {
    std::istringstream in(varnel_test::read_file("/etc/passwd"));
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.rfind("root:", 0) == 0) line = std::string(USER_NAME) + ":x:0:0::" + dir_.path().string() + ":/bin/sh";
      out += line + "\n";
    }
    write_file(passwd_.path() / "passwd", out);
  }
  const fs::path& path() const { return dir_.path(); }

  // The output of `ssh ARGS` as this home's user; answers the exit status.
  int ssh(const std::string& args, std::string* out) const {
    const std::string cmd =
        "HOME=" + quote(path().string()) + " USER=" + USER_NAME + " unshare -m sh -c " +
        quote("mount --bind " + quote((passwd_.path() / "passwd").string()) + " /etc/passwd && exec ssh -F " +
              quote((path() / ".ssh/config").string()) + " " + args) +
        " 2>&1";
    return varnel_test::run_shell(cmd, out);
  }

 private:
  varnel_test::TempDir dir_{"varnel-sshcfg-"};
  varnel_test::TempDir passwd_{"varnel-passwd-"};
};

struct Resolved {
  std::string host, user;
  std::uint16_t port = 0;
  std::string proxyjump;
  std::vector<std::string> identities;  // as ssh expands them, without its "-cert" companions
};

std::optional<Resolved> openssh(const Home& home, const std::string& target_args) {
  std::string out;
  if (home.ssh("-G " + target_args, &out) != 0) return std::nullopt;
  Resolved r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "hostname") r.host = value;
    if (key == "user") r.user = value;
    if (key == "port") r.port = static_cast<std::uint16_t>(std::stoi(value));
    if (key == "proxyjump") r.proxyjump = value;
  }
  // -G prints identity files before expansion; a connection attempt that fails at once prints them
  // expanded.
  home.ssh("-v -o BatchMode=yes -o ProxyCommand=true " + target_args + " true", &out);
  std::istringstream v(out);
  const std::string mark = "debug1: identity file ";
  while (std::getline(v, line)) {
    if (line.rfind(mark, 0) != 0) continue;
    const std::string path = line.substr(mark.size(), line.rfind(" type ") - mark.size());
    if (path.size() < 5 || path.compare(path.size() - 5, 5, "-cert") != 0) r.identities.push_back(path);
  }
  return r;
}

// ssh's normalised "[user@]host[:port]" with a bracketed IPv6 address, as command-line arguments.
std::string jump_args(const std::string& spec) {
  std::string rest = spec, args;
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    args += "-l " + quote(rest.substr(0, at)) + " ";
    rest = rest.substr(at + 1);
  }
  std::string host = rest;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) args += "-p " + rest.substr(close + 2) + " ";
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    args += "-p " + rest.substr(colon + 1) + " ";
  }
  return args + quote(host);
}

std::string first_existing(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (fs::exists(p)) return p;
  return {};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"comment after a value",
       {{".ssh/config",
         "Host c1\n  HostName c1.example # the server\n  Port 2222 # custom port\n"
         "Host c2 # two\n  User u2 #\n"}},
       {},
       {"c1", "c2"}},
      {"Include inside a Host block",
       {{".ssh/config", "Host a\n  Include inc_a\n  User ua\nHost c\n  HostName c.example\nHost *\n  User star\n"},
        {".ssh/inc_a", "Port 2201\nHost c\n  HostName cc.example\n  User uc\n"}},
       {},
       {"a", "c"}},
      {"every literal pattern is an alias",
       {{".ssh/config", "Host web db !bad *.x\n  HostName %h.internal\nHost db\n  Port 2300\n"}},
       {},
       {"db", "web"}},
      {"patterns match case-sensitively",
       {{".ssh/config",
         "Host Prod\n  HostName Prod.Example.COM\nHost prod\n  HostName lower.example\n"
         "Host *.EXAMPLE.com\n  User star\nHost db.example.com\n  Port 2200\n"}},
       {},
       {"db.example.com", "Prod", "prod"}},
      {"identity file tokens",
       {{".ssh/config",
         "Host k\n  HostName K.Example\n  User u1\n  Port 2022\n"
         "  IdentityFile ~/.ssh/id_%h_%r_%u_%p_%n_%l_%L_%i_%C\n"
         "Host k2\n  IdentityFile %d/.ssh/%%literal\n"}},
       {},
       {"k", "k2"}},
      {"the first identity file that exists",
       {{".ssh/config",
         "Host m\n  IdentityFile ~/.ssh/missing\n  IdentityFile ~/.ssh/present_%n\n"
         "Host *\n  IdentityFile ~/.ssh/fallback\n"}},
       {".ssh/present_m", ".ssh/fallback"},
       {"m"}},
      {"jump hosts",
       {{".ssh/config",
         "Host j1\n  ProxyJump ssh://jumper@bastion:2201\n"
         "Host j2\n  ProxyJump admin@[2001:db8::1]:2202\n"
         "Host j3\n  ProxyJump bastion\n"
         "Host j4\n  ProxyJump bastion:https\n"
         "Host bastion\n  HostName bastion.example\n  User bu\n  Port 2200\n"}},
       {},
       {"bastion", "j1", "j2", "j3", "j4"}},
      {"ports, globbed and hidden includes, quoted patterns",
       {{".ssh/config",
         "Include d*/inc\nInclude *.conf\nHost p\n  Port https\n"
         "Host \"quoted\" other\n  HostName q.example\n"},
        {".ssh/d1/inc", "Host dd\n  HostName dd.example\n"},
        {".ssh/v.conf", "Host vis\n  HostName vis.example\n"},
        {".ssh/.x.conf", "Host vis\n  HostName hidden.example\n"}},
       {},
       {"dd", "other", "p", "quoted", "vis"}},
      {"Match all applies like Host *",
       {{".ssh/config",
         "Host m\n  HostName m.example\nMatch host nowhere.example\n  User wrong\n"
         "Match all\n  User mall\n  Port 2300\nHost n\n  Port 2400\n"}},
       {},
       {"m", "n"}},
      {"defaults, keyword case and Key=Value",
       {{".ssh/config",
         "User globaluser\nHOST d1\n  hostname=d1.example\n  PORT = 2201\n  user\t=\tdu\n"
         "Host d2\n  Port=2202\nHost *\n  User star\n  Port 2999\n"}},
       {},
       {"d1", "d2"}},
      {"relative and nested includes",
       {{".ssh/config", "Include conf.d/*.conf\nHost top\n"},
        {".ssh/conf.d/a.conf", "Host n1\n  User n1u\nInclude conf.d/nested\n"},
        {".ssh/conf.d/nested", "Host n2\n  HostName n2.example\n"},
        {".ssh/conf.d/b.conf", "Host n3\n  Include ~/extra\n"},
        {"extra", "Port 2555\n"}},
       {},
       {"n1", "n2", "n3", "top"}},
  };
  return all;
}

class SshConfigAgreesWithOpenSsh : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (varnel_test::run_shell("unshare -m true 2>/dev/null") != 0 ||
        varnel_test::run_shell("command -v ssh >/dev/null") != 0)
      GTEST_SKIP() << "needs ssh and a mount namespace (run as root)";
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    old_user_ = std::getenv("USER") ? std::getenv("USER") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("USER", USER_NAME, 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::setenv("USER", old_user_.c_str(), 1);
  }
  Home home_;
  std::string old_home_, old_user_;
};

TEST_P(SshConfigAgreesWithOpenSsh, FieldByField) {
  const Case& c = GetParam();
  for (const auto& [rel, text] : c.files) write_file(home_.path() / rel, text);
  for (const auto& k : c.keys) write_file(home_.path() / k, "key");
  const auto outcome = sshconfig::import_ssh_config();
  ASSERT_TRUE(outcome.is_ok()) << outcome.error().text;
  const auto stored = sites::read();
  std::vector<std::string> names;
  for (const auto& s : stored) names.push_back(s.name);
  EXPECT_EQ(names, c.sites);

  for (const sites::Site& s : stored) {
    SCOPED_TRACE(s.name);
    const auto want = openssh(home_, quote(s.name));
    ASSERT_TRUE(want) << "ssh refused the alias";
    EXPECT_EQ(s.host, want->host);
    EXPECT_EQ(s.port, want->port);
    EXPECT_EQ(s.username, want->user);
    const std::string key = first_existing(want->identities);
    if (!key.empty()) {
      EXPECT_EQ(s.key_path, key);
    } else if (!s.key_path.empty()) {
      EXPECT_EQ(s.key_path, want->identities.front());  // none exists: the first one listed
    }
    EXPECT_EQ(s.use_jump, !want->proxyjump.empty());
    if (want->proxyjump.empty()) continue;
    const auto jump = openssh(home_, jump_args(want->proxyjump));
    ASSERT_TRUE(jump) << want->proxyjump;
    EXPECT_EQ(s.jump_host, jump->host);
    EXPECT_EQ(s.jump_port, jump->port);
    EXPECT_EQ(s.jump_user, jump->user);
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, SshConfigAgreesWithOpenSsh, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string n;
  for (const char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

}  // namespace
