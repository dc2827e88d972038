// Real drags out of the shell's window under a private X display: the pointer is driven through the
// X server's test extension, the drop lands in a window that accepts files, and the ends are logged.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/desktop_session.hpp"
#include "app/packed_page.hpp"
#include "app/x_pointer.hpp"
#include "diag/diag.hpp"
#include "jobs/dragout.hpp"
#include "support/harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnel_app::Answer;
using varnel_app::dispatch::Context;

// Guards g_received, which is filled from a GTK callback while the app runs. The other two lists
// do without it: g_paths is complete before the app starts, and g_answers is read after it has
// returned.
std::mutex g_mutex;
std::vector<std::string> g_received;  // the URIs the drop target got
std::vector<std::string> g_answers;   // drag_out's answers, "null" or the failure text
std::vector<std::string> g_paths;     // the files dragged

void on_received(GtkWidget*, GdkDragContext*, int, int, GtkSelectionData* data, guint, guint, gpointer) {
  std::lock_guard lock(g_mutex);
  // Null when the drop brought no URIs. The array belongs to the caller, and g_strfreev frees it
  // with its strings.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) g_received.emplace_back(*u);
    g_strfreev(uris);
  }
}

// Runs fn on the main thread and waits for it.
template <class F>
auto on_main(varnel_app::platform::Shell& shell, F fn) {
  // The posted function uses this frame by reference, which holds because get waits for it. Called
  // on the main thread it would wait for itself. fn must return a value, so callers with nothing
  // to say return true.
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  shell.post([&] { done.set_value(fn()); });
  return result.get();
}

std::string log_text() {
  auto path = varnel_app::diag::log_path();
  return path && fs::exists(*path) ? varnel_test::read_file(*path) : std::string();
}

bool wait_for_log(const std::string& text) {
  // Gives up after 400 rounds of 25 ms, 10 s. The scenario goes on either way, and the checks of
  // the log at the end show what was missing.
  for (int i = 0; i < 400; ++i) {
    if (log_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Presses the left button over `main`, begins the drag, moves to (x, y) and lets go there.
std::string drag_to(varnel_test::XPointer& x, Context& ctx, const std::string& window, int to_x, int to_y) {
  const int from_x = 300, from_y = 300;
  x.move(from_x, from_y);
  pause(50);
  x.button(1, true);
  pause(100);
  // Called with the button down, as a drag needs. It answers once the drag has begun, not when it
  // ends: the button is let go further down.
  Answer began = varnel_app::dragout::drag_out(ctx.shell, window, g_paths);
  for (int i = 1; i <= 25; ++i) {
    // Small steps, so that the windows on the way see the pointer pass. From 300 to 1440 the first
    // step gives 300 + 1140 / 25 = 345 in whole numbers, and the 25th lands exactly on the goal.
    x.move(from_x + (to_x - from_x) * i / 25, from_y + (to_y - from_y) * i / 25);
    pause(20);
  }
  pause(150);
  x.button(1, false);
  return began.failure() ? *began.failure() : std::string("null");
}

void scenario(Context& ctx) {
  varnel_test::XPointer x;
  // Without the test extension no answers are stored, and the comparison of g_answers fails the
  // test.
  if (!x.ok()) return;
  // A window that accepts dropped files, beside `main`.
  on_main(ctx.shell, [] {
    GtkWidget* target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(target), "drop target");
    gtk_window_set_default_size(GTK_WINDOW(target), 250, 250);
    // Covers about x 1320 to 1570 and y 40 to 290 at this size: (1440, 160) is inside, and (1550,
    // 950) is well below it.
    gtk_window_move(GTK_WINDOW(target), 1320, 40);
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(target);
    g_signal_connect(target, "drag-data-received", G_CALLBACK(on_received), nullptr);
    gtk_widget_show_all(target);
    return true;
  });
  for (int i = 0; i < 100; ++i) {
    // The pointer would miss a window not yet on screen, so this waits up to 2 s until all the
    // app's top-level windows are mapped. Freeing the list leaves the windows alone.
    const bool mapped = on_main(ctx.shell, [] {
      bool all = true;
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l; l = l->next) all = all && gtk_widget_get_mapped(GTK_WIDGET(l->data));
      g_list_free(list);
      return all;
    });
    if (mapped) break;
    pause(20);
  }
  pause(300);

  g_answers.push_back(drag_to(x, ctx, ctx.window, 1440, 160));
  // The first drag has to be over before the second begins; this also fixes the order of the log
  // lines.
  wait_for_log("drag out ended: Dropped");
  g_answers.push_back(drag_to(x, ctx, ctx.window, 1550, 950));  // over the bare screen
  wait_for_log("drag out ended: Cancel");
  // Refused before any drag begins, so it adds an answer but no line to the log.
  g_answers.push_back(drag_to(x, ctx, "no-such-window", 1440, 160));
}

TEST(DragOutWindow, DropsAndCancelsAreLogged) {
  varnel_test::DesktopSession desktop;
  ASSERT_TRUE(desktop.ready());
  desktop.enter();
  varnel_test::TempDir files;
  for (const char* name : {"first file.txt", "second"}) {
    // The space in the first name shows that the URIs are escaped.
    varnel_test::write_file(files / name, name);
    g_paths.push_back((files / name).string());
  }
  varnel_test::TempDir page_dir;
  varnel_test::write_file(page_dir / "index.html",
                          "<!doctype html><html><head><meta charset=\"UTF-8\"><script type=\"module\" "
                          "src=\"/assets/p.js\"></script></head><body style=\"width:100%;height:100%\"></body></html>");
  fs::create_directories(page_dir / "assets");
  // The page starts the scenario: its script calls check_update, which is bound to it below.
  varnel_test::write_file(page_dir / "assets/p.js", "await varnel.invoke(\"check_update\");\n");
  varnel_test::PackedPage page(page_dir.path());

  std::atomic<bool> done{false};
  // run keeps the test's thread until the app exits, so another one watches the time and ends the
  // whole process after 600 waits of 100 ms.
  std::thread([&done] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      std::fprintf(stderr, "drag test: no exit within 60 s\n");
      ::_exit(3);
    }
  }).detach();

  char arg0[] = "varnel_app";
  char* argv[] = {arg0, nullptr};
  const int code = varnel_app::run(1, argv, page.table, [](varnel_app::dispatch::Dispatcher& d) {
    d.bind("check_update", [](Context& ctx) {
      // Must run off the main thread, which has to stay free for the functions the scenario posts
      // and for the drag itself. The exit request then lets run return 0.
      scenario(ctx);
      ctx.shell.request_exit(0);
      return Answer::ok();
    });
  });
  done = true;
  EXPECT_EQ(code, 0);

  EXPECT_EQ(g_answers, (std::vector<std::string>{"null", "null", "unsupported window handle"}));
  std::vector<std::string> uris;
  for (const auto& p : g_paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris.emplace_back(uri);
    g_free(uri);
  }
  // Exactly the two files, once and in order: the cancelled and the refused drag delivered
  // nothing.
  EXPECT_EQ(g_received, uris);
  EXPECT_NE(uris[0].find("first%20file.txt"), std::string::npos);
  const std::string log =
      varnel_test::read_file(varnel_test::test_home() / ".local/state/org.varnel.desktop.app/varnel.log");
  const auto dropped = log.find("info  drag out ended: Dropped\n");
  const auto cancelled = log.find("info  drag out ended: Cancel\n");
  EXPECT_NE(dropped, std::string::npos) << log;
  EXPECT_NE(cancelled, std::string::npos) << log;
  EXPECT_LT(dropped, cancelled);
  std::size_t lines = 0;
  for (auto at = log.find("drag out ended"); at != std::string::npos; at = log.find("drag out ended", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << "one line per drag:\n" << log;
}

}  // namespace
