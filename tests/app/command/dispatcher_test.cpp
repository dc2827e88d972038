/*
 * Checks the command table from name lookup through argument decoding to the answer, then the
 * shell commands and the guard that holds back a quit. Most command tests go through
 * Fixture::call, which dispatches a request and waits on a future for its reply, while the
 * decoding cases call decode directly, so no handler runs. Expected refusals are compared as
 * complete strings, so a change in wording shows up here. The transfer count and the quit
 * confirmation are globals of varnel_app, not part of a Fixture, so a new Fixture does not reset
 * them.
 */
#include "command/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/recording_shell.hpp"

using nlohmann::json;
using varnel_app::Answer;
using varnel_app::dispatch::Context;
using varnel_app::dispatch::Dispatcher;
using varnel_app::dispatch::Runs;
using varnel_test::Answered;

namespace {

// ctx is initialised from sessions and shell, so both must stay declared above it. Members are
// destroyed in reverse order, which takes ctx and the dispatcher down before the objects they work
// with.
struct Fixture {
  varnel_app::Sessions sessions;
  varnel_test::RecordingShell shell;
  Dispatcher dispatcher;
  Context ctx{sessions, shell};

  // Sends one request; answers nothing when the name was not handled.
  std::optional<Answered> call(const std::string& name, json args = json::object()) {
    // The promise is under shared ownership because this function can return on a timeout while a
    // reply is still pending.
    auto p = std::make_shared<std::promise<Answered>>();
    auto f = p->get_future();
    varnel_app::platform::Request r{name, std::move(args), std::make_unique<varnel_test::PromiseReply>(p), "main"};
    // An empty optional means that the name was not handled at all. A known command that fails
    // still comes back as an Answered with ok false, and the tests rely on that difference.
    if (!dispatcher.dispatch(ctx, r)) return std::nullopt;
    // The wait is bounded so that a reply that never arrives becomes a failed answer with the text
    // "timeout" instead of hanging the test run.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answered{false, nullptr, "timeout"};
    return f.get();
  }
};

// A fresh Dispatcher already holds the full table before any handler is bound. Adding or removing
// a command, or changing where one runs, means updating these counts.
TEST(Dispatcher, TableHas76CommandsWith38Tasks) {
  Dispatcher d;
  ASSERT_EQ(d.commands().size(), 76u);
  int tasks = 0;
  // The comparison yields a bool, which adds 1 for each Task command and 0 for the others, so 38
  // of the 76 entries are expected to count.
  for (auto& [name, c] : d.commands()) tasks += c.runs == Runs::Task;
  EXPECT_EQ(tasks, 38);
  for (const char* n :
       {"connect_session", "pick_key_file", "rename_sites", "secret_get", "sync_run", "list_local", "local_trash"})
    EXPECT_EQ(d.find(n)->runs, Runs::Task) << n;
  for (const char* n : {"enqueue", "enqueue_many", "list_sites", "quit_app", "local_read_text", "open_ssh_terminal",
                        "watch_local", "ssh_agent_running"})
    EXPECT_EQ(d.find(n)->runs, Runs::EventLoop) << n;
}

// The near misses cover a change of case, trailing whitespace, an overlong name and the empty
// name. "list_site" is a prefix of "list_sites" and "log" of "log_dir", so a lookup that accepted
// prefixes would fail here.
TEST(Dispatcher, NamesMatchExactly) {
  Fixture f;
  for (const char* name :
       {"List_sites", "list_sites ", "list_site", "log", "a_name_far_longer_than_any_command", "", "quit_app\n"})
    EXPECT_FALSE(f.call(name).has_value()) << name;
  // No handler is bound in this fixture, yet the name is in the table, so the request counts as
  // handled and is answered with a failure.
  auto a = f.call("list_sites");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->failure, "list_sites is not available in this build");
}

// One decoding example: the arguments sent to a command and the exact refusal expected for them.
struct Case {
  const char* command;
  json args;
  const char* refusal;  // empty: accepted
};

TEST(Dispatcher, ArgumentDecoding) {
  // Integer cases sit on both sides of a limit: 4294967295 fits u32 and 4294967296 does not, 65536
  // is one past u16, and -2147483648 fits i32 while 2147483648 does not. Null is accepted for
  // overwrite, resume and dir but refused for n, and also refused as a list element. Positions in
  // messages count from 0, so a bad second element is reported at index 1. Unknown keys such as
  // extra do not cause a refusal.
  const std::vector<Case> cases = {
      {"set_unfinished_transfers", json::object(),
       "invalid args `n` for command `set_unfinished_transfers`: command set_unfinished_transfers missing required "
       "key n"},
      {"set_unfinished_transfers",
       {{"n", -1}},
       "invalid args `n` for command `set_unfinished_transfers`: invalid value: integer out of range, expected u32"},
      {"set_unfinished_transfers",
       {{"n", 4294967296ull}},
       "invalid args `n` for command `set_unfinished_transfers`: invalid value: integer out of range, expected u32"},
      {"set_unfinished_transfers",
       {{"n", "3"}},
       "invalid args `n` for command `set_unfinished_transfers`: invalid type: string, expected u32"},
      {"set_unfinished_transfers",
       {{"n", 2.5}},
       "invalid args `n` for command `set_unfinished_transfers`: invalid type: floating point, expected u32"},
      {"set_unfinished_transfers",
       {{"n", nullptr}},
       "invalid args `n` for command `set_unfinished_transfers`: invalid type: null, expected u32"},
      {"set_unfinished_transfers", {{"n", 4294967295ull}, {"extra", "x"}}, ""},
      {"notify",
       {{"title", "t"}},
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"notify",
       {{"title", true}, {"body", "b"}},
       "invalid args `title` for command `notify`: invalid type: boolean, expected a string"},
      {"notify", {{"title", ""}, {"body", ""}}, ""},
      {"open_ssh_terminal",
       {{"host", "h"}, {"port", 65536}, {"user", "u"}},
       "invalid args `port` for command `open_ssh_terminal`: invalid value: integer out of range, expected u16"},
      {"local_delete",
       {{"path", "/x"}, {"isDir", "yes"}},
       "invalid args `isDir` for command `local_delete`: invalid type: string, expected a boolean"},
      {"enqueue",
       {{"sessionId", 1},
        {"upload", true},
        {"isDir", false},
        {"name", "n"},
        {"local", "l"},
        {"remote", "r"},
        {"overwrite", "1"}},
       "invalid args `overwrite` for command `enqueue`: invalid type: string, expected i32"},
      {"enqueue",
       {{"sessionId", 1},
        {"upload", true},
        {"isDir", false},
        {"name", "n"},
        {"local", "l"},
        {"remote", "r"},
        {"overwrite", 2147483648ll}},
       "invalid args `overwrite` for command `enqueue`: invalid value: integer out of range, expected i32"},
      {"enqueue",
       {{"sessionId", 1},
        {"upload", true},
        {"isDir", false},
        {"name", "n"},
        {"local", "l"},
        {"remote", "r"},
        {"overwrite", nullptr},
        {"resume", nullptr}},
       ""},
      {"enqueue",
       {{"sessionId", 1},
        {"upload", true},
        {"isDir", false},
        {"name", "n"},
        {"local", "l"},
        {"remote", "r"},
        {"overwrite", -2147483648ll}},
       ""},
      {"sync_plan",
       {{"sessionId", 1}, {"local", "l"}, {"remote", "r"}, {"direction", "up"}, {"mirror", false}, {"exclude", 5}},
       "invalid args `exclude` for command `sync_plan`: invalid type: integer, expected a string"},
      {"remote_compress",
       {{"sessionId", 1}, {"dir", "/"}, {"names", json::array({"a", 1})}, {"archive", "x.zip"}},
       "invalid args `names` for command `remote_compress`: invalid type: integer, expected a string at index 1"},
      {"remote_exec", {{"sessionId", 1}, {"cmd", "ls"}}, ""},
      {"remote_exec", {{"sessionId", 1}, {"cmd", "ls {}"}, {"names", json::array({"a"})}, {"dir", nullptr}}, ""},
      {"remote_exec",
       {{"sessionId", 1}, {"cmd", "ls {}"}, {"names", "a"}},
       "invalid args `names` for command `remote_exec`: invalid type: string, expected a sequence of strings"},
      {"remote_exec",
       {{"sessionId", 1}, {"cmd", "ls {}"}, {"names", json::array({"a", nullptr})}},
       "invalid args `names` for command `remote_exec`: invalid type: null, expected a string at index 1"},
      {"rename_sites",
       {{"renames", json::array({json::array({"a", "b"}), json::array({"c"})})}},
       "invalid args `renames` for command `rename_sites`: invalid length 1, expected a pair of strings at index 1"},
      {"rename_sites", {{"renames", json::array({json::array({"a", "b"})})}}, ""},
      {"prepare_drag_out",
       {{"sessionId", 1}, {"files", json::array({json{{"path", "/a"}}})}},
       "invalid args `files` for command `prepare_drag_out`: missing field `size` at index 0"},
      {"save_prefs",
       {{"prefs", "x"}},
       "invalid args `prefs` for command `save_prefs`: invalid type: string, expected a map"},
      {"connect_session",
       {{"form", {{"protocol", "sftp"}, {"host", "h"}, {"port", 22}, {"username", "u"}}}},
       "invalid args `form` for command `connect_session`: missing field `password`"},
      {"connect_session",
       {{"form", {{"protocol", "sftp"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", nullptr}}}},
       "invalid args `form` for command `connect_session`: field `password`: invalid type: null, expected a string"},
      {"connect_session",
       {{"form", {{"protocol", "sftp"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", "p"}}},
        {"trustFingerprint", 7}},
       "invalid args `trustFingerprint` for command `connect_session`: invalid type: integer, expected a string"},
      {"disconnect",
       {{"sessionId", "1"}},
       "invalid args `sessionId` for command `disconnect`: invalid type: string, expected u32"},
  };
  // Record arguments decode by the field rules their handlers bind.
  Dispatcher d;
  varnel_app::install_handlers(d);
  for (const Case& c : cases) {
    // A misspelt command in the table above would give a null pointer here, so the assertion ends
    // the test before it is dereferenced.
    const auto* command = d.find(c.command);
    ASSERT_NE(command, nullptr) << c.command;
    // failure() is an optional: it is empty when decoding succeeded and otherwise holds the
    // refusal text.
    auto refusal = varnel_app::dispatch::decode(*command, c.args).failure();
    // An empty refusal string marks a case that must be accepted. In the other branch, value_or
    // turns an unexpected acceptance into "(accepted)", so the mismatch reads clearly in the test
    // output.
    if (*c.refusal == 0)
      EXPECT_FALSE(refusal.has_value()) << c.command << " " << c.args.dump() << ": " << refusal.value_or("");
    else
      EXPECT_EQ(refusal.value_or("(accepted)"), c.refusal) << c.args.dump();
  }
}

// Arguments can carry passwords, and a failure text goes back to the caller, so it may name the
// command but must not repeat a value.
TEST(Dispatcher, RefusalNeverQuotesTheValue) {
  Fixture f;
  const std::string secret = "hunter2-SECRET";
  // The secret sits inside an array in the first request. In the second it is both nested in an
  // object given as the account and present as a plain password string.
  for (const json& bad : {json{{"account", "a"}, {"password", json::array({secret})}},
                          json{{"account", json{{"x", secret}}}, {"password", secret}}}) {
    auto a = f.call("secret_set", bad);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->failure.find(secret), std::string::npos) << a->failure;
    EXPECT_NE(a->failure.find("secret_set"), std::string::npos);
  }
  // The same rule for a number given as a password inside a nested record: its digits must not
  // appear in the text either.
  auto a = f.call(
      "connect_session",
      {{"form", {{"protocol", "sftp"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"password", 12345678}}}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->failure.find("12345678"), std::string::npos) << a->failure;
}

TEST(Dispatcher, TaskRefusalComesFromTheWorkerBeforeAnySessionLookup) {
  Fixture f;
  bool ran = false;
  // The parameters after Context receive the decoded arguments in order, here sessionId and then
  // path. This handler would answer "not connected", so that text or a true ran would show that it
  // was reached.
  f.dispatcher.bind("list_remote", [&](Context&, std::uint32_t, const std::string&) {
    ran = true;
    return Answer::fail("not connected");
  });
  // Only path is sent. The missing sessionId has to be refused while decoding, before the handler
  // is called.
  auto a = f.call("list_remote", {{"path", "/"}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->failure,
            "invalid args `sessionId` for command `list_remote`: command list_remote missing required key sessionId");
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, BoundHandlersAnswerValuesAndFailuresUnchanged) {
  Fixture f;
  // The handler chooses between the two kinds of answer by path, so one binding covers both
  // success and failure.
  f.dispatcher.bind("list_local", [](Context&, const std::string& path) {
    if (path == "/bad") return Answer::fail("No such file or directory (os error 2)");
    return Answer::ok(json::array({path}));
  });
  // The extra key "ignored" must neither cause a refusal nor change what the handler receives.
  auto ok = f.call("list_local", {{"path", "/tmp"}, {"ignored", 1}});
  ASSERT_TRUE(ok && ok->ok);
  EXPECT_EQ(ok->value, json::array({"/tmp"}));
  auto bad = f.call("list_local", {{"path", "/bad"}});
  ASSERT_TRUE(bad.has_value());
  // A handler's own failure text arrives as written, without the "invalid args" prefix that
  // decoding refusals carry.
  EXPECT_EQ(bad->failure, "No such file or directory (os error 2)");
  // bind only attaches handlers to names already in the table and returns false for others, so a
  // new command needs a table entry first.
  EXPECT_FALSE(f.dispatcher.bind("no_such_command", [](Context&) { return Answer::ok(); }));
}

TEST(Dispatcher, ShellCommands) {
  Fixture f;
  varnel_app::install_shell_commands(f.dispatcher);

  ASSERT_TRUE(f.call("set_unfinished_transfers", {{"n", 3}})->ok);
  EXPECT_EQ(varnel_app::UNFINISHED_TRANSFERS.load(), 3u);
  // Each of these is refused, and the count must still be 3 afterwards: a request that fails to
  // decode leaves the earlier value in place.
  for (const json& bad : {json::object(), json{{"n", -1}}, json{{"n", 4294967296ull}}, json{{"n", "2"}}})
    EXPECT_FALSE(f.call("set_unfinished_transfers", bad)->ok);
  EXPECT_EQ(varnel_app::UNFINISHED_TRANSFERS.load(), 3u);

  EXPECT_FALSE(f.call("notify", {{"title", "t"}})->ok);
  EXPECT_TRUE(f.call("notify", {{"title", ""}, {"body", ""}})->ok);
  // Only the accepted call left a trace. The notify without a body was refused before it reached
  // the shell, and empty strings are valid text.
  EXPECT_EQ(f.shell.requests, std::vector<std::string>{"notify |"});

  f.shell.requests.clear();
  // The first call opens the window. The second finds it already open and only focuses it, so
  // repeated calls do not create duplicates.
  EXPECT_TRUE(f.call("open_transfers_window")->ok);
  EXPECT_TRUE(f.call("open_transfers_window")->ok);
  EXPECT_EQ(f.shell.requests, (std::vector<std::string>{"open transfers index.html#transfers", "focus transfers"}));

  auto dir = f.call("log_dir");
  ASSERT_TRUE(dir && dir->ok);
  EXPECT_TRUE(dir->value.is_null());  // no log path before the setup step

  // quit_app both records the confirmation, which makes hold_quit let the quit through, and asks
  // the shell once to exit with code 0.
  auto q = f.call("quit_app");
  ASSERT_TRUE(q && q->ok);
  EXPECT_TRUE(varnel_app::QUIT_CONFIRMED.load());
  ASSERT_EQ(f.shell.exits.size(), 1u);
  EXPECT_EQ(f.shell.exits[0], 0);
}

// A true result from hold_quit means the quit is held back. The steps change one condition at a
// time: the transfer count, the presence of a main window and the confirmation.
TEST(QuitGuard, HoldsOnlyWhileTransfersRunAndUnconfirmed) {
  varnel_test::RecordingShell shell;
  // The count is global, so it is set here instead of relying on a starting value. With 0
  // unfinished transfers the quit passes and no event is sent.
  varnel_app::UNFINISHED_TRANSFERS = 0;
  shell.windows = {"main", "transfers"};
  EXPECT_FALSE(varnel_app::hold_quit(shell));
  EXPECT_TRUE(shell.events().empty());

  varnel_app::UNFINISHED_TRANSFERS = 3;
  EXPECT_TRUE(varnel_app::hold_quit(shell));
  EXPECT_TRUE(varnel_app::hold_quit(shell));  // held again on the next attempt
  // Two held attempts give two show and focus pairs and two events, so the user is asked again
  // each time.
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"show main", "focus main", "show main", "focus main"}));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "quit-requested");
  EXPECT_TRUE(events[0].label.empty());  // to every window
  EXPECT_TRUE(events[0].payload.is_null());

  // The count is still 3 here, so the missing main window alone lets the quit through.
  shell.windows = {"transfers"};
  EXPECT_FALSE(varnel_app::hold_quit(shell));  // no main window to ask in

  // With main back and 3 transfers unfinished the quit would be held again, so the false result
  // comes from the confirmation.
  shell.windows = {"main"};
  varnel_app::QUIT_CONFIRMED = true;
  EXPECT_FALSE(varnel_app::hold_quit(shell));
}

// Without a main window a second instance makes no shell request. With one, the window is
// unminimized, shown and focused in that order.
TEST(QuitGuard, SecondInstanceBringsMainBack) {
  varnel_test::RecordingShell shell;
  varnel_app::second_instance(shell);
  EXPECT_TRUE(shell.requests.empty());
  shell.windows = {"main"};
  varnel_app::second_instance(shell);
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

}  // namespace
