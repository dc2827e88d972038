// The diagnostics report's lines and the log tail.
#include "diag/report.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/recording_shell.hpp"
#include "app/secret_service.hpp"
#include "command/dispatcher.hpp"
#include "session/diagnostics_command.hpp"
#include "settings/secret.hpp"
#include "settings/sites.hpp"
#include "support/harness.hpp"

namespace {

using namespace varnel_test;
using varnel_app::report::diagnostics;
using varnel_app::report::Inputs;
using varnel_test::KeyringSession;

// Fixed answers for every part of the report; a test overrides the one it is about. The probe and
// the count are callables, so they run when the report is made and not when the inputs are.
Inputs inputs(std::optional<fs::path> log) {
  Inputs in;
  in.version = "0.5.1";
  in.keyring_probe = [] { return std::string("OK"); };
  in.site_count = [] { return std::size_t{3}; };
  in.log_path = std::move(log);
  return in;
}

TEST(Diagnostics, WithoutALogTheReportHasFiveLines) {
  EXPECT_EQ(diagnostics(inputs(std::nullopt)),
            "Varnel 0.5.1\nSystem: linux (x86_64)\nKeyring: OK\nSaved sites: 3\nLog: unavailable\n");
}

TEST(Diagnostics, TheTailHoldsTheLast200Lines) {
  TempDir dir;
  const fs::path log = dir / "varnel.log";
  // Both kinds of line ending come out as a plain line feed, and the last line loses its own. One
  // blank line separates the log's path from the tail.
  write_file(log, "one\r\ntwo\nthree\n");
  const std::string head = "Varnel 0.5.1\nSystem: linux (x86_64)\nKeyring: OK\nSaved sites: 3\nLog: " + log.string();
  EXPECT_EQ(diagnostics(inputs(log)), head + "\n\none\ntwo\nthree");

  std::string many;
  // Of 250 lines the last 200 are kept, so the tail starts at 250 - 200 + 1 = 51.
  for (int i = 1; i <= 250; ++i) many += "line " + std::to_string(i) + "\n";
  write_file(log, many);
  const auto report = diagnostics(inputs(log));
  EXPECT_EQ(report.substr(0, head.size() + 2), head + "\n\n");
  const auto tail = report.substr(head.size() + 2);
  EXPECT_EQ(tail.substr(0, 8), "line 51\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 250");

  // Not UTF-8, or gone: an empty tail.
  write_file(log, "ok\n\xff\xfe\n");
  // One bad byte empties the whole tail, the readable "ok" line included, while the head still
  // names the log.
  EXPECT_EQ(diagnostics(inputs(log)), head + "\n\n");
  fs::remove(log);
  EXPECT_EQ(diagnostics(inputs(log)), head + "\n\n");
}

TEST(Diagnostics, AKeyringProbeThatFailsInsideIsReported) {
  auto in = inputs(std::nullopt);
  // The exception must not leave diagnostics: it turns into the text of the keyring line, and the
  // lines after it are still written.
  in.keyring_probe = []() -> std::string { throw std::runtime_error("boom"); };
  in.site_count = [] { return std::size_t{0}; };
  EXPECT_EQ(diagnostics(in),
            "Varnel 0.5.1\nSystem: linux (x86_64)\nKeyring: the password keyring crashed\nSaved sites: 0\n"
            "Log: unavailable\n");
}

// A final line ending does not count as an extra empty line, but an empty line in the middle does.
// A carriage return is dropped just before a line feed and kept elsewhere, and a text shorter than
// the limit comes back whole.
TEST(Diagnostics, TailLines) {
  using varnel_app::report::tail_lines;
  EXPECT_EQ(tail_lines("", 200), "");
  EXPECT_EQ(tail_lines("a", 200), "a");
  EXPECT_EQ(tail_lines("a\n\nb\n", 200), "a\n\nb");
  EXPECT_EQ(tail_lines("a\rb\r\n", 200), "a\rb");
  EXPECT_EQ(tail_lines("a\nb\nc", 2), "b\nc");
}

// The report as the command builds it from the real keychain and site store.
Inputs real_inputs() {
  Inputs in = inputs(std::nullopt);
  in.keyring_probe = [] { return varnel_app::secret::health(); };
  in.site_count = [] { return varnel_app::sites::read().size(); };
  return in;
}

TEST(Diagnostics, WithARealKeychain) {
  KeyringSession keyring;
  ASSERT_TRUE(varnel_app::sites::write({}).is_ok());
  EXPECT_EQ(diagnostics(real_inputs()),
            "Varnel 0.5.1\nSystem: linux (x86_64)\nKeyring: OK\nSaved sites: 0\nLog: unavailable\n");
  varnel_app::sites::Site a, b;
  a.name = "a";
  b.name = "b";
  // Writing replaces the stored list, so the count goes from 0 to 2.
  ASSERT_TRUE(varnel_app::sites::write({a, b}).is_ok());
  EXPECT_EQ(diagnostics(real_inputs()),
            "Varnel 0.5.1\nSystem: linux (x86_64)\nKeyring: OK\nSaved sites: 2\nLog: unavailable\n");
}

// With neither variable set there is no bus to reach and no display to start one through, which
// fixes the error text. The sites are stored and counted without the keychain, so the report still
// says 1.
TEST(Diagnostics, WithoutAKeychain) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  varnel_app::sites::Site a;
  a.name = "a";
  ASSERT_TRUE(varnel_app::sites::write({a}).is_ok());
  EXPECT_EQ(diagnostics(real_inputs()),
            "Varnel 0.5.1\nSystem: linux (x86_64)\nKeyring: The system keychain is unavailable (Couldn't access "
            "platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY)\nSaved sites: 1\n"
            "Log: unavailable\n");
}

// The command itself asks the real keychain (not a stand-in) for its line.
TEST(Diagnostics, TheCommandProbesTheKeychain) {
  varnel_app::dispatch::Dispatcher d;
  varnel_app::session::bind_diagnostics(d);
  varnel_app::Sessions sessions;
  RecordingShell shell;
  varnel_app::dispatch::Context ctx{sessions, shell};
  const auto* command = d.find("diagnostics");
  // Calls the bound handler directly and builds a new report each time, so the second check sees
  // the changed environment.
  const auto report = [&] { return command->handler(ctx, *command, nlohmann::json::object()).value(); };
  {
    // The keyring lives in this block alone and is gone before the variables are unset.
    KeyringSession keyring;
    EXPECT_NE(report().get<std::string>().find("\nKeyring: OK\n"), std::string::npos) << report();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  EXPECT_NE(report().get<std::string>().find("\nKeyring: The system keychain is unavailable ("), std::string::npos)
      << report();
}

}  // namespace
