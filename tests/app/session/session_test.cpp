// connect_session, disconnect and the keep-alive thread against OpenSSH's sshd on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/recording_shell.hpp"
#include "browse/remote_files.hpp"
#include "command/sessions.hpp"
#include "session/keepalive.hpp"
#include "session/session_commands.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/harness.hpp"
#include "support/ssh_server.hpp"

namespace {

using namespace varnel_test;
using nlohmann::json;
using varnel_app::Answer;
using varnel_app::Sessions;
namespace session = varnel_app::session;
namespace core = varnel_core;

// Logs in to a real sshd through connection forms and checks the JSON answer, the session table
// and the listings that follow. A form passes through read_form, connect_session and to_json, and
// a successful login leaves a session whose id later calls use. The order of logins matters: an
// unrecorded host key is refused, so a test first connects with the server's fingerprint as trust
// and leaves trust out afterwards. GoogleTest builds the fixture anew for each test, so ids start
// again from 1. The keep-alive test gives its table up for good, because the probing thread goes
// on using it.
class SessionCommands : public ::testing::Test {
 protected:
  // Declared before the session table and so destroyed after it: sessions close while their server
  // object still exists.
  SshServer server;
  RecordingShell shell;
  // On the heap so that the keep-alive test can release it and leave the table alive after the
  // fixture is gone.
  std::unique_ptr<Sessions> owned = std::make_unique<Sessions>();
  // Has to follow owned, which initialises it. It stays valid after owned.release(), since that
  // gives up ownership without moving or freeing the table.
  Sessions& sessions = *owned;

  // A keep-alive thread, once started, uses what it was given until the process ends.
  template <typename T>
  static void keep_for_the_process(T* object) {
#if defined(__SANITIZE_ADDRESS__)
    // Keeps LeakSanitizer from reporting the deliberate leak at exit; what is reachable from the
    // object is ignored with it.
    __lsan_ignore_object(object);
#else
    (void)object;
#endif
  }

  // For a key login the password field carries the key's passphrase. No "path" is set, so the
  // session opens in the login's home unless a test adds one.
  json form(const std::string& auth_mode = "", const std::string& password = SSH_TEST_PASSWORD) const {
    return {{"protocol", "sftp"},        {"host", "127.0.0.1"},  {"port", server.port()},
            {"username", SSH_TEST_USER}, {"password", password}, {"auth_mode", auth_mode}};
  }

  // trust is the fingerprint the caller accepts. Without it a key not yet recorded gives
  // "unknown_host_key" and no session.
  json connect(const json& f, std::optional<std::string> trust = std::nullopt) {
    return json(session::to_json(session::connect_session(sessions, session::read_form(f), trust)));
  }

  // Connects once trusting the server's key, so that later connects find it recorded.
  std::uint32_t connect_trusted(json f) {
    // A failure is noted with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller then gets id 0, under which no session is found.
    const auto r = connect(f, server.host_fingerprint());
    EXPECT_EQ(r["status"], "connected") << r.dump();
    return r.value("session_id", 0u);
  }

  // The test user's home folder on this machine: not "/".
  static std::string login_home() {
    // An unknown user gives an empty string. The path is copied out at once, as getpwnam's result
    // lies in static storage.
    const passwd* pw = ::getpwnam(SSH_TEST_USER);
    return pw ? pw->pw_dir : "";
  }

  // A missing session comes back as the failure "not connected" without the lambda's listing; an
  // error of the listing itself keeps its own text.
  Answer list(std::uint32_t id, const std::string& path) {
    return varnel_app::session_transport(sessions, id, [&](core::Transport& t) {
      auto r = t.list_dir(path);
      return r ? Answer::ok(json(varnel_app::entries_dto(*r))) : Answer::fail(r.error());
    });
  }
};

TEST_F(SessionCommands, UnknownKeyThenTrustThenRecorded) {
  const auto first = connect(form());
  // The whole object is compared, so an extra or missing field fails too.
  EXPECT_EQ(first, json({{"status", "unknown_host_key"},
                         {"fingerprint", server.host_fingerprint()},
                         {"key_type", "ssh-ed25519"},
                         {"host", "127.0.0.1"},
                         {"port", server.port()}}));
  EXPECT_TRUE(sessions.all().empty());

  // The refused attempt used up no id.
  const auto trusted = connect(form(), server.host_fingerprint());
  EXPECT_EQ(trusted["status"], "connected");
  EXPECT_EQ(trusted["session_id"], 1);
  EXPECT_EQ(trusted["path"], login_home());

  // No trust is passed here: success shows that the connect before it recorded the key.
  const auto again = connect(form());
  EXPECT_EQ(again["status"], "connected") << again.dump();
  EXPECT_EQ(again["session_id"], 2);
  auto s = sessions.get(2);
  ASSERT_TRUE(s);
  // The credentials are read under their own mutex, separate from the one that guards the
  // transport.
  std::lock_guard lock(s->creds_mutex);
  ASSERT_TRUE(s->creds);
  EXPECT_EQ(s->creds->port, server.port());
}

TEST_F(SessionCommands, PasswordKeyAndAgentLogins) {
  write_file(server.data_dir() / "hello.txt", "hi");
  SshServer::give_to_user(server.data_dir() / "hello.txt");
  auto f = form();
  f["path"] = server.data_dir().string();
  // The password login, which also records the host key for the three logins below.
  connect_trusted(f);

  auto key = form("key", "");
  key["key_path"] = server.user_key("ed25519").string();
  key["path"] = server.data_dir().string();
  auto r = connect(key);
  ASSERT_EQ(r["status"], "connected") << r.dump();
  EXPECT_EQ(r["path"], server.data_dir().string());
  ASSERT_EQ(r["entries"].size(), 1u);
  const auto& e = r["entries"][0];
  EXPECT_EQ(e["name"], "hello.txt");
  EXPECT_EQ(e["is_dir"], false);
  EXPECT_EQ(e["size"], 2);
  EXPECT_TRUE(e["perms"].is_string());

  auto encrypted = form("key", SSH_TEST_PASSPHRASE);
  encrypted["key_path"] = server.user_key("ed25519-encrypted").string();
  EXPECT_EQ(connect(encrypted)["status"], "connected");

  // The form names neither password nor key, so the login depends on the key added to the agent.
  SshAgent agent;
  agent.add(server.user_key("ed25519"));
  EXPECT_EQ(connect(form("agent", ""))["status"], "connected");
}

TEST_F(SessionCommands, AKeyPathUnderHomeIsExpanded) {
  connect_trusted(form());
  const fs::path home = test_home();
  // A copy left from before would make copy_file throw without overwrite_existing.
  fs::copy_file(server.user_key("ed25519"), home / "id_test", fs::copy_options::overwrite_existing);
  auto key = form("key", "");
  // The tilde is plain text to the file system, so this login works only if the path is expanded
  // first.
  key["key_path"] = "~/id_test";
  EXPECT_EQ(connect(key)["status"], "connected");
}

TEST_F(SessionCommands, AChangedHostKeyIsAMismatch) {
  connect_trusted(form());
  server.restart(true);
  // The answer carries the new key's fingerprint, not the recorded one.
  EXPECT_EQ(connect(form()), json({{"status", "host_key_mismatch"},
                                   {"fingerprint", server.host_fingerprint()},
                                   {"key_type", "ssh-ed25519"},
                                   {"host", "127.0.0.1"},
                                   {"port", server.port()}}));
  EXPECT_EQ(sessions.all().size(), 1u);
}

TEST_F(SessionCommands, FailuresLeaveNothingBehind) {
  // Records the key first, so that the failures below come from the login, the protocol or the
  // port and not from an unknown host.
  connect_trusted(form());
  const auto wrong = connect(form("", "wrong password"));
  EXPECT_EQ(wrong["status"], "error");
  // rfind with position 0 tests for a prefix; the detail after it is left open.
  EXPECT_EQ(wrong["message"].get<std::string>().rfind("authentication failed: ", 0), 0u) << wrong.dump();

  auto f = form();
  // Protocol names are case-sensitive: "sftp" connects, "SFTP" is refused.
  f["protocol"] = "SFTP";
  EXPECT_EQ(connect(f), json({{"status", "error"}, {"message", "unknown protocol: SFTP"}}));

  auto closed = form();
  closed["port"] = free_port();
  const auto refused = connect(closed);
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["message"].get<std::string>().rfind("connection failed: ", 0), 0u) << refused.dump();

  EXPECT_EQ(sessions.all().size(), 1u);
  // The first connect took id 1 and the three failures took none, so this one gets 2.
  EXPECT_EQ(connect(form())["session_id"], 2);
}

// Without a folder of its own the session opens in the login's home; Home goes there in every case.
TEST_F(SessionCommands, TheLoginsHomeIsTheStartAndTheHome) {
  const std::string home = login_home();
  // With "/" as home, this test could not tell the home from the fallback to the root.
  ASSERT_NE(home, "/");
  ASSERT_TRUE(fs::is_directory(home));
  // Other test programs share the home: a name of this process's own.
  const std::string mark = "in-home-" + std::to_string(::getpid()) + ".txt";
  write_file(fs::path(home) / mark, "x");
  SshServer::give_to_user(fs::path(home) / mark);
  connect_trusted(form());

  const auto plain = connect(form());
  ASSERT_EQ(plain["status"], "connected") << plain.dump();
  EXPECT_EQ(plain["path"], home);
  EXPECT_EQ(plain["home"], home);
  bool listed = false;
  // The shared home may hold other files, so the listing is searched for the mark instead of
  // compared whole.
  for (const auto& e : plain["entries"]) listed = listed || e["name"] == mark;
  EXPECT_TRUE(listed);

  auto own = form();
  own["path"] = server.data_dir().string();
  const auto r = connect(own);
  EXPECT_EQ(r["path"], server.data_dir().string());
  EXPECT_EQ(r["home"], home);

  // An explicit "/" is kept and not taken for a form without a folder.
  auto root = form();
  root["path"] = "/";
  EXPECT_EQ(connect(root)["path"], "/");
  fs::remove(fs::path(home) / mark);
}

TEST_F(SessionCommands, AMissingStartFolderFallsBackToRoot) {
  connect_trusted(form());
  auto f = form();
  f["path"] = "/no/such/folder";
  const auto r = connect(f);
  EXPECT_EQ(r["status"], "connected");
  EXPECT_EQ(r["path"], "/");
  // The fallback moves only the starting path; home still names the login's folder.
  EXPECT_EQ(r["home"], login_home());
  bool has_etc = false;
  for (const auto& e : r["entries"]) has_etc = has_etc || e["name"] == "etc";
  EXPECT_TRUE(has_etc);
}

TEST_F(SessionCommands, DisconnectRemovesTheSession) {
  const auto id = connect_trusted(form());
  EXPECT_TRUE(list(id, "/").is_ok());
  session::disconnect(sessions, shell, id);
  EXPECT_EQ(list(id, "/").failure(), "not connected");
  // Disconnecting an id that is already gone does nothing and raises no event in the shell.
  session::disconnect(sessions, shell, id);
  EXPECT_EQ(list(0, "/").failure(), "not connected");
  EXPECT_TRUE(shell.events().empty());
  // The id of a closed session is not given out again: after 1 comes 2, although the table is
  // empty.
  EXPECT_EQ(connect(form())["session_id"], 2);
}

// Counts the probes that reach a session's connection.
class CountingTransport : public core::Transport {
 public:
  // Takes over the real connection but only refers to the counter, which has to outlive this
  // object and a probe under way on the keep-alive thread.
  CountingTransport(core::TransportPtr inner, std::atomic<int>& probes) : inner_(std::move(inner)), probes_(probes) {}
  core::Result<std::vector<core::Entry>> list_dir(const std::string& p) override { return inner_->list_dir(p); }
  core::Result<std::uint64_t> download_progress(const std::string& r, const fs::path& l,
                                                const core::Progress& p) override {
    return inner_->download_progress(r, l, p);
  }
  core::Result<std::uint64_t> upload_progress(const fs::path& l, const std::string& r,
                                              const core::Progress& p) override {
    return inner_->upload_progress(l, r, p);
  }
  core::Status mkdir(const std::string& p) override { return inner_->mkdir(p); }
  core::Status remove_file(const std::string& p) override { return inner_->remove_file(p); }
  core::Status remove_dir(const std::string& p) override { return inner_->remove_dir(p); }
  core::Status rename(const std::string& a, const std::string& b) override { return inner_->rename(a, b); }
  // Counts after the inner call returns, whatever its result, so probes of a dead connection count
  // as well.
  core::Status keepalive() override {
    auto r = inner_->keepalive();
    ++probes_;
    return r;
  }

 private:
  core::TransportPtr inner_;
  std::atomic<int>& probes_;
};

TEST_F(SessionCommands, KeepAliveProbesEverySessionAndSurvivesADeadOne) {
  SshServer other;
  // The proxy counts connections, so a silent reconnect of the live session would show.
  TcpProxy proxy(server.port());
  auto via_proxy = form();
  via_proxy["port"] = proxy.port();
  auto to_other = form();
  to_other["port"] = other.port();
  const auto live = connect(via_proxy, server.host_fingerprint());
  const auto dead = connect(to_other, other.host_fingerprint());
  ASSERT_EQ(live["status"], "connected");
  ASSERT_EQ(dead["status"], "connected");

  // The thread keeps probing after the test's end.
  auto& live_probes = *new std::atomic<int>(0);
  auto& dead_probes = *new std::atomic<int>(0);
  keep_for_the_process(&live_probes);
  keep_for_the_process(&dead_probes);
  for (auto [id, counter] : {std::pair{live["session_id"].get<std::uint32_t>(), &live_probes},
                             std::pair{dead["session_id"].get<std::uint32_t>(), &dead_probes}}) {
    auto s = sessions.get(id);
    std::lock_guard lock(s->transport_mutex);
    // The old transport is moved into the wrapper before the assignment, so the connection stays
    // open and only gains a counter. The lock keeps others off the transport meanwhile.
    s->transport = std::make_unique<CountingTransport>(std::move(s->transport), *counter);
  }
  // Stopped before the thread starts, so that session's probes all meet a stopped server.
  other.stop();

  keep_for_the_process(owned.release());
  varnel_app::keepalive::start(sessions, std::chrono::milliseconds(50));
  // Waits up to 200 × 50 ms, about 10 s, and leaves early once both counts reach 4. Four probes of
  // the dead session show that a failed one ends neither the thread nor the probing of that
  // session.
  for (int i = 0; i < 200 && (live_probes < 4 || dead_probes < 4); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(live_probes.load(), 4);
  EXPECT_GE(dead_probes.load(), 4);

  // The idle session is still usable on its first connection.
  EXPECT_TRUE(list(live["session_id"], "/").is_ok());
  EXPECT_EQ(proxy.connections(), 1);
  // A dead connection does not take its session out of the table.
  EXPECT_EQ(sessions.all().size(), 2u);

  // Empty the table so that no probe is under way while the process ends.
  for (const auto& s : sessions.all()) sessions.remove(s->id);
  const int settled = live_probes + dead_probes;
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One probe per session may still be finishing, hence 2. The half second of waiting spans about
  // ten rounds of 50 ms, so continued probing would add far more.
  EXPECT_LE(live_probes + dead_probes, settled + 2);
}

}  // namespace
