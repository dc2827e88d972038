// The real shell under a private X display: the page is served from memory, commands round-trip,
// events reach both windows, local storage is shared, and the quit guard holds a close of `main`.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "app/desktop_session.hpp"
#include "app/packed_page.hpp"
#include "frontend/asset_table.hpp"
#include "frontend/assets.hpp"
#include "session/links.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnel_app::Answer;
using varnel_app::dispatch::Context;

using varnel_test::PackedPage;

// Holds what tends to break when JSON is placed inside script source: a closing script tag, the
// line separator U+2028, both kinds of quotes and a backslash. Both windows must log it back
// unchanged.
const json PING = {{"text", "</script> \u2028 \"quoted\" 'single' \\ \u23CE"}};

// A notification service on the test's bus, recording what it is asked to show.
std::vector<std::pair<std::string, std::string>> g_notes;
// Atomic, so the count holds whichever thread the handler runs on.
std::atomic<int> g_foreign_calls{0};

void serve_notifications() {
  static const char* xml =
      "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
      "</method></interface></node>";
  // The session bus here is the one of the test's own desktop session, which must be entered
  // before this call.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          GDBusMethodInvocation* call, gpointer) {
        const gchar *app, *icon, *title, *body;
        guint32 id;
        // The & formats borrow the strings from params, so nothing is freed here; g_notes keeps
        // its own copies. The null targets skip the actions, hints and timeout.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &id, &icon, &title, &body, nullptr, nullptr, nullptr);
        g_notes.emplace_back(title, body);
        // Notify must answer a notification id, or the caller would wait for its reply.
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
      },
      nullptr,
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // The name is claimed after the object is registered, so a caller that finds the service also
  // finds its object.
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

// Fills the command table that run uses in this test. Several handlers borrow the name of a real
// command for another job: install_update starts a second instance and check_update closes a
// window.
void bind_test_commands(varnel_app::dispatch::Dispatcher& d) {
  // The page checks the answer of a command without a handler.
  d.bind("list_sites", {});
  // A task that sends an event from its worker thread.
  d.bind("diagnostics", [](Context& ctx) {
    ctx.shell.emit("ping", PING);
    return Answer::ok("diag-ok");
  });
  // Task answers made later on a worker, many at once.
  d.bind("secret_get", [](Context&, const std::string& account) { return Answer::ok(account); });
  d.bind("take_pending_urls", [](Context&) { return Answer::ok(varnel_app::links::take_pending_urls()); });
  // A second launch of the real program, with a link and an option, against this running instance.
  d.bind("install_update", [](Context&) {
    // The log must later show exit code 0 and a pending list with just the link: the option is
    // dropped and %7e stays undecoded. The 20 s wait lies well inside the 60 s limit of the whole
    // test.
    auto second = varnel_test::Process::spawn(
        {(fs::path(VARNEL_BINARY_DIR) / "desktop/varnel_app").string(), "sftp://h/%7e", "--not-a-link"});
    return Answer::ok(second.wait(std::chrono::seconds(20)));
  });
  // Called only by script the page did not pack, which must never run.
  d.bind("foreign_probe", [](Context&) {
    g_foreign_calls++;
    return Answer::ok();
  });
  // Closes `main` as the window manager would.
  d.bind("check_update", [](Context& ctx) {
    // Posted through the shell instead of closing the window inside the handler. The window is
    // found by the title that the page set earlier, so the page must call this after changing the
    // title.
    ctx.shell.post([] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Set by page")
          gtk_window_close(GTK_WINDOW(l->data));
      // Frees the list alone; the windows in it belong to GTK.
      g_list_free(all);
    });
    return Answer::ok();
  });
}

TEST(Window, PageCommandsEventsStorageAndQuitGuard) {
  varnel_test::DesktopSession desktop;
  ASSERT_TRUE(desktop.ready());
  desktop.enter();
  PackedPage page(fs::path(VARNEL_SOURCE_DIR) / "tests/app/page");
  // Fails early when the packed table lacks the page's script, instead of waiting for a page that
  // does nothing.
  ASSERT_TRUE(varnel_app::assets::load(page.table, "/assets/t.js").has_value());

  serve_notifications();
  std::atomic<bool> done{false};
  std::thread([&done] {
    // 600 naps of 100 ms make the 60 s limit. run blocks this thread until the program exits, so a
    // hang can only be ended from another thread, and _exit does so without waiting for the main
    // loop.
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      std::fprintf(stderr, "window test: no exit within 60 s\n");
      ::_exit(3);
    }
  }).detach();

  char arg0[] = "varnel_app";
  char* argv[] = {arg0, nullptr};
  // Returns after the page has gone through its steps and main has closed; the checks below read
  // what the run left behind.
  const int code = varnel_app::run(1, argv, page.table, bind_test_commands);
  done = true;
  EXPECT_EQ(code, 0);

  // Goes with the "refused script-src-elem" line below: the foreign script was blocked, and its
  // command never arrived.
  EXPECT_EQ(g_foreign_calls, 0);
  // Exactly one notification, with U+2028 intact in its body.
  EXPECT_EQ(g_notes, (std::vector<std::pair<std::string, std::string>>{{"Upload finished", "a \u2028 b"}}));
  const fs::path home = varnel_test::test_home();
  const std::string log = varnel_test::read_file(home / ".local/state/org.varnel.desktop.app/varnel.log");
  const std::string ping = PING.dump();
  // Each line is searched for on its own, so their order in the log is not checked. The closing
  // line break pins the end of a line, so a longer answer does not pass.
  for (const std::string& line : {
           std::string("info  started 0.5.1 on linux (x86_64)\n"),
           std::string("test  main log_dir string\n"),
           std::string("test  main refused invalid args `n` for command `set_unfinished_transfers`: invalid value: "
                       "integer out of range, expected u32\n"),
           std::string("test  main unknown command nope_command not found\n"),
           std::string("test  main missing list_sites is not available in this build\n"),
           std::string("test  main shell shell function `window.set_size` is not allowed in window `main`\n"),
           std::string("test  main version 0.5.1\n"),
           std::string("test  main title Set by page\n"),
           std::string("test  main second launch exit 0\n"),
           std::string("test  main open-url null\n"),
           std::string("test  main pending [\"sftp://h/%7e\"]\n"),
           std::string("test  transfers stored from-main\n"),
           std::string("test  main parallel all answered\n"),
           std::string("test  main proxied args \"through-proxy\"\n"),
           std::string("test  main task refusal invalid args `account` for command `secret_get`: command secret_get "
                       "missing required key account\n"),
           std::string("test  main diagnostics diag-ok\n"),
           "test  main got ping " + ping + "\n",
           "test  transfers got ping " + ping + "\n",
           std::string("test  main quit-requested null\n"),
           std::string("test  main refused script-src-elem\n"),
       })
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "in:\n" << log;

  // Parsed without exceptions: a missing or broken file gives a non-object, which the next line
  // reports.
  const auto state =
      json::parse(varnel_test::read_file(home / ".config/org.varnel.desktop.app/.window-state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object()) << state;
  // Both windows must have their sizes saved under their own labels by the time run returns.
  EXPECT_EQ(state["main"]["width"], 1280);
  EXPECT_EQ(state["main"]["height"], 820);
  EXPECT_EQ(state["transfers"]["width"], 580);
  EXPECT_EQ(state["transfers"]["height"], 420);
}

}  // namespace
