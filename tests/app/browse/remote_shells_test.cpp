// Checksums, archives and console templates under every login shell the server may give its users,
// with file names made to break out of shell quoting.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/handlers.hpp"
#include "app/recording_shell.hpp"
#include "browse/archive.hpp"
#include "browse/checksum.hpp"
#include "browse/remote_files.hpp"
#include "browse/remote_script.hpp"
#include "command/dispatcher.hpp"
#include "command/sessions.hpp"
#include "connect/connect.hpp"
#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_test;
using namespace varnel_app;
namespace core = varnel_core;

struct LoginShell {
  const char* label;
  const char* path;
};

// Each would run "touch MARK" if it reached a shell unquoted, or quoted for the wrong shell.
const std::vector<std::string> kHostileNames = {
    "x' ;touch MARK #",
    "x\\' ;touch MARK #",
    "x\\\\' ;touch MARK #",
    "$(touch MARK)",
    "`touch MARK`",
    "(touch MARK)",
    "a\"b;touch MARK;\"",
    "x;touch MARK",
    "x|touch MARK",
    "!touch MARK",
    "line\nbreak;touch MARK\n",
    "-rf",
    "--help",
    "*",
    "[ab]?",
    "{a,b}",
    "{dir}",
    "{}",
    "~",
    "$HOME",
    "%s%n",
    "caf\xe9 \xff\xfe",
    "back\\slash\\",
    "x\\n",
    "\x01ctl\x7f",
    "tab\there",
    " lead and trail ",
};
const std::string kHostileDir = "d' ;touch MARK #$(touch MARK)\\";

std::string content(std::size_t i) { return "content " + std::to_string(i) + "\n"; }

class UnderLoginShell : public ::testing::TestWithParam<LoginShell> {
 protected:
  void SetUp() override {
    login_ = scene_login(std::string("varnel-") + GetParam().label, GetParam().path);
    const passwd* pw = ::getpwnam(login_.user.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The tests of one shell share its login and run at the same time: each works in a folder of its own.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work_ = login_.home / test.substr(0, test.find('/'));
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::remove(login_.home / "MARK", ec);
    make_own(work_, "");

    SshServerOptions o;
    o.login = login_.user;
    o.set_env = "LANG=C.UTF-8";  // unzip rewrites some bytes of names under a UTF-8 locale
    server_ = std::make_unique<SshServer>(o);
    auto creds = server_->credentials(core::auth::Password{login_.password});
    creds.username = login_.user;
    auto t = core::transport::connect(creds);
    ASSERT_TRUE(t) << t.error().display();
    auto s = std::make_shared<SessionState>(sessions_.take_id());
    s->transport = std::move(t).value();
    sessions_.insert(s);
    id_ = s->id;

    dir_ = work_ / kHostileDir;
    make_own(dir_, "");
    for (std::size_t i = 0; i < kHostileNames.size(); ++i) make_own(dir_ / kHostileNames[i], content(i));
  }

  // A file (or, with no content, a folder) owned by the login.
  void make_own(const fs::path& p, const std::string& text) {
    if (text.empty())
      fs::create_directory(p);
    else
      write_file(p, text);
    ASSERT_EQ(::lchown(p.c_str(), uid_, gid_), 0) << p;
  }

  // Every file named MARK in the login's home (where commands start) or below the test's folder.
  std::vector<std::string> markers() const {
    std::vector<std::string> found;
    std::error_code ec;
    if (fs::exists(login_.home / "MARK", ec)) found.push_back((login_.home / "MARK").string());
    for (auto it = fs::recursive_directory_iterator(work_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "MARK") found.push_back(it->path().string());
    return found;
  }

  std::string dir() const { return dir_.string(); }

  // The console's request for a template, through the command channel.
  Answered console(const std::string& templ, const std::vector<std::string>& names) {
    dispatch::Dispatcher d;
    install_handlers(d);
    RecordingShell shell;
    dispatch::Context ctx{sessions_, shell};
    auto done = std::make_shared<std::promise<Answered>>();
    auto answer = done->get_future();
    platform::Request req{"remote_exec",
                          {{"sessionId", id_}, {"cmd", templ}, {"names", names}, {"dir", dir()}},
                          std::make_unique<PromiseReply>(done),
                          "main"};
    EXPECT_TRUE(d.dispatch(ctx, req));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, nullptr, "no answer"};
    return answer.get();
  }

  SceneLogin login_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<SshServer> server_;
  Sessions sessions_;
  std::uint32_t id_ = 0;
  fs::path work_;
  fs::path dir_;
};

TEST_P(UnderLoginShell, ChecksumsOfHostileNamesAreTheServersAndRunNothing) {
  for (std::size_t i = 0; i < kHostileNames.size(); ++i) {
    SCOPED_TRACE(kHostileNames[i]);
    Answer a = checksum::remote_checksum(sessions_, id_, dir() + "/" + kHostileNames[i]);
    ASSERT_TRUE(a.is_ok()) << *a.failure();
    EXPECT_EQ(a.value()["method"], "server");
    EXPECT_EQ(a.value()["hash"], sha256_hex(content(i)));
  }
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_P(UnderLoginShell, ArchivesOfHostileNamesPackAndUnpackAndRunNothing) {
  for (const std::string archive : {"z' ;touch MARK #.zip", "-t\\' ;touch MARK #$(touch MARK).tar.gz"}) {
    SCOPED_TRACE(archive);
    auto packed = archive::remote_compress(sessions_, id_, dir(), kHostileNames, archive);
    ASSERT_TRUE(packed.is_ok()) << *packed.failure();
    EXPECT_EQ(archive::remote_compress(sessions_, id_, dir(), kHostileNames, archive).failure(),
              archive + " already exists");
    Answer target = archive::remote_extract(sessions_, id_, dir(), archive);
    ASSERT_TRUE(target.is_ok()) << *target.failure();
    const std::string stem = archive::archive_stem(archive)->first;
    EXPECT_EQ(target.value(), stem);
    std::vector<std::string> unpacked;
    for (const auto& e : fs::directory_iterator(dir_ / stem)) unpacked.push_back(e.path().filename().string());
    std::sort(unpacked.begin(), unpacked.end());
    std::vector<std::string> names = kHostileNames;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(unpacked, names);
    for (std::size_t i = 0; i < kHostileNames.size(); ++i)
      EXPECT_EQ(read_file(dir_ / stem / kHostileNames[i]), content(i)) << kHostileNames[i];
  }
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

// The template is the user's own command, run by sh; the names and the folder it inserts are operands.
TEST_P(UnderLoginShell, TemplatesInsertHostileNamesAsOperands) {
  std::string all;
  for (std::size_t i = 0; i < kHostileNames.size(); ++i) all += content(i);
  struct Case {
    const char* templ;
    std::vector<std::string> names;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"cd {dir} && cat -- {}", kHostileNames, all},
           {"cd {dir} && cat -- {} | wc -l", {kHostileNames[0], kHostileNames[10]}, "2\n"},
           {"printf '[%s]' {} {dir}", {"{dir}", "a b"}, "[{dir}][a b][" + dir() + "]"},
           {"echo {}", {}, "\n"},
           {"printf %s \"$LANG\" {}", {}, "C.UTF-8"},  // the session's locale reaches the command
           // sh's own quoting and arithmetic in the template, whatever the login shell.
           {"printf %s \"it's\" '\\' $((1+1)) {}", {}, "it's\\2"},
           // Without anything to insert it is the command as typed, for the login shell.
           {"echo as typed", {"x' ;touch MARK #"}, "as typed\n"},
       }) {
    SCOPED_TRACE(c.templ);
    const Answered a = console(c.templ, c.names);
    ASSERT_TRUE(a.ok) << a.failure;
    EXPECT_EQ(a.value["stdout"], c.out) << a.value["stderr"];
    EXPECT_EQ(a.value["exit_code"], 0);
  }
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

// Names of 80 bytes each, made to break out of quoting, all different.
std::vector<std::string> many_names(std::size_t count) {
  static const std::string kTail = " ;touch MARK #$(touch MARK)`x`'\\'\"*?[a]{b,c}~!%s caf\xc3\xa9 tab\there";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i) + kTail;
    n.resize(80, '_');
    names.push_back(std::move(n));
  }
  return names;
}

// However many names are selected, the line stays the same size: 10,000 names of 80 bytes pack,
// unpack, checksum and reach a template byte for byte.
TEST_P(UnderLoginShell, TenThousandNamesTravelWhole) {
  const std::vector<std::string> names = many_names(10000);
  const fs::path many = dir_ / "many";
  make_own(many, "");
  for (const auto& n : names) make_own(many / n, n + "\n");
  for (const std::string archive : {"all.tar.gz", "all.zip"}) {
    SCOPED_TRACE(archive);
    auto packed = archive::remote_compress(sessions_, id_, many.string(), names, archive);
    ASSERT_TRUE(packed.is_ok()) << *packed.failure();
    Answer target = archive::remote_extract(sessions_, id_, many.string(), archive);
    ASSERT_TRUE(target.is_ok()) << *target.failure();
    std::vector<std::string> unpacked;
    for (const auto& e : fs::directory_iterator(many / target.value().get<std::string>())) {
      unpacked.push_back(e.path().filename().string());
      EXPECT_EQ(read_file(e.path()), unpacked.back() + "\n");
    }
    std::sort(unpacked.begin(), unpacked.end());
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(unpacked, want);
  }
  Answer sum = checksum::remote_checksum(sessions_, id_, many.string() + "/" + names.back());
  ASSERT_TRUE(sum.is_ok()) << *sum.failure();
  EXPECT_EQ(sum.value()["method"], "server");
  EXPECT_EQ(sum.value()["hash"], sha256_hex(names.back() + "\n"));

  std::string bracketed;
  for (const auto& n : names) bracketed += "[" + n + "]";
  const Answered listed = console("printf '[%s]' {}", names);
  ASSERT_TRUE(listed.ok) << listed.failure;
  EXPECT_TRUE(listed.value["stdout"] == bracketed) << listed.value["stderr"];
  // The names reach a program as its operands too.
  const Answered counted = console("cd {dir}/many && cat -- {} | wc -l", names);
  ASSERT_TRUE(counted.ok) << counted.failure;
  EXPECT_EQ(counted.value["stdout"], "10000\n") << counted.value["stderr"];
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Shells, UnderLoginShell,
                         ::testing::Values(LoginShell{"sh", "/bin/sh"}, LoginShell{"bash", "/bin/bash"},
                                           LoginShell{"zsh", "/usr/bin/zsh"}, LoginShell{"fish", "/usr/bin/fish"},
                                           LoginShell{"tcsh", "/usr/bin/tcsh"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The line that reaches the login shell holds none of the data's bytes and never grows with it: the
// operands are sh words on standard input.
TEST(RemoteScript, TheLineIsFixedAndTheOperandsAreInput) {
  const auto a = remote_script::command("printf %s \"$1\"", {"it's", ""});
  EXPECT_TRUE(a.line.starts_with("sh -c '")) << a.line;
  EXPECT_TRUE(a.line.ends_with("' sh")) << a.line;
  EXPECT_EQ(a.input, "'it'\\''s' '' ");
  EXPECT_EQ(remote_script::command("printf %s \"$1\"", {"$(reboot)", "x"}).line, a.line);
  // A console template with something to insert sends none of its own text on the line either; one
  // without is the command as typed.
  const auto t = template_line("cat -- {} > {dir}/all", {"it's"}, "/srv");
  for (const char* part : {"cat --", "it's", "srv", "all"}) EXPECT_EQ(t.line.find(part), std::string::npos) << part;
  EXPECT_EQ(t.input, "'/srv' 'cat -- \"$@\" > \"$varnel_dir\"/all' 'it'\\''s' ");
  EXPECT_EQ(template_line("df -h '{ }'", {"a"}, "/srv"), (remote_script::Command{"df -h '{ }'", ""}));
  EXPECT_EQ(remote_script::operand("-rf"), "./-rf");
  EXPECT_EQ(remote_script::operand("a-b"), "a-b");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
