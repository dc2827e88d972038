// The parts of the GTK shell that its source files share: the window record, the shell's state, and
// the signal handlers that a new window connects.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>

#include "config/product.hpp"
#include "diag/diag.hpp"
#include "lib/private_files.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/window_state.hpp"

namespace varnel_app::platform {

using nlohmann::json;

std::string dump(const json& v);
std::string valid_utf8(const std::string& s);
extern const char* const BRIDGE_SCRIPT;
extern const char* const DISPATCH_BODY;
extern const char* const DISPATCH_ALL_BODY;
extern const char* const SETTLE_BODY;
extern const char* const PENDING_KEY;
GdkPixbuf* make_icon();

// Page requests and the packed files (gtk_bridge.cpp).
gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
gboolean on_shell_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

// File drops from the desktop and drags out of a window (gtk_drags.cpp).
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer data);
void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data);
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, int, int, guint time, gpointer);
void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, int x, int y, GtkSelectionData* data, guint, guint time,
                  gpointer);
void on_drag_data_get(GtkWidget*, GdkDragContext* ctx, GtkSelectionData* data, guint, guint, gpointer);
gboolean on_drag_failed(GtkWidget*, GdkDragContext* ctx, GtkDragResult, gpointer);
void on_drag_end(GtkWidget*, GdkDragContext* ctx, gpointer);

// What one outgoing drag carries; it lives as long as its drag context.
struct OutgoingDrag {
  std::vector<std::string> uris;
  std::function<void(bool)> ended;
  bool failed = false;
  bool done = false;
};

// The key under which a drag context carries its OutgoingDrag.
extern const char* const OUTGOING_DRAG;
GdkPixbuf* pixbuf_of_png(std::string_view png);

struct Window {
  GtkShell::Impl* impl = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Last known normal geometry and state, for the window-state file.
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false, fullscreen = false, iconified = false;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellOptions options;
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::atomic<bool> running{false};
  std::optional<int> exit_code;
  bool started = false;
  bool automation = false;
  std::vector<std::string> startup_links;
  std::vector<std::function<void(std::vector<std::string>)>> link_sinks;
  json window_state = json::object();
  GdkPixbuf* icon = nullptr;
  // Work sent to the main loop from other threads, run there in its order. Events sent one after
  // another reach each page in one call, gathered for a few milliseconds: a call per event keeps a
  // page busy with calls, and its timers and keys waiting, when thousands of transfers end.
  struct Posted {
    std::string event;  // "[name,payload]"; empty: `fn`
    std::function<void()> fn;
  };
  std::mutex posted_mutex;
  std::vector<Posted> posted;
  bool drain_soon = false;   // an idle source will run drain
  bool drain_later = false;  // a timeout will run drain
  void drain();

  // ---- folders ----
  std::filesystem::path config_folder() const {
    return std::filesystem::path(g_get_user_config_dir()) / options.app_id;
  }
  std::filesystem::path data_folder() const { return std::filesystem::path(g_get_user_data_dir()) / options.app_id; }
  std::filesystem::path cache_folder() const { return std::filesystem::path(g_get_user_cache_dir()) / options.app_id; }
  // The web view's folder inside `folder`, made owner-only before the web view starts, so that
  // whatever it keeps there is private too.
  static std::filesystem::path web_storage(const std::filesystem::path& folder) {
    const auto dir = folder / "webview";
    (void)varnel_core::make_private_dirs(dir);
    return dir;
  }

  // ---- window state ----
  std::filesystem::path state_file() const { return config_folder() / options.window_state_file; }

  void load_window_state() { window_state = varnel_app::window_state::load(state_file()); }

  void remember(Window& w) {
    window_state[w.label] = json{{"width", w.width},
                                 {"height", w.height},
                                 {"x", w.x},
                                 {"y", w.y},
                                 {"maximized", w.maximized},
                                 {"visible", gtk_widget_get_visible(GTK_WIDGET(w.window))},
                                 {"decorated", static_cast<bool>(gtk_window_get_decorated(w.window))},
                                 {"fullscreen", w.fullscreen}};
  }

  void save_window_state() {
    for (auto& [label, w] : windows) remember(*w);
    // Nothing to tell anyone at exit: the next run starts with default sizes.
    (void)varnel_app::window_state::save(state_file(), window_state);
  }

  void restore(Window& w, const WindowSpec& spec) {
    int width = spec.width, height = spec.height;
    auto it = window_state.find(w.label);
    if (it != window_state.end() && it->is_object()) {
      const json& s = *it;
      width = std::max(s.value("width", width), spec.min_width);
      height = std::max(s.value("height", height), spec.min_height);
      if (s.contains("x") && s.contains("y")) gtk_window_move(w.window, s.value("x", 0), s.value("y", 0));
      if (s.value("maximized", false)) gtk_window_maximize(w.window);
      if (s.value("fullscreen", false)) gtk_window_fullscreen(w.window);
      gtk_window_set_decorated(w.window, s.value("decorated", true));
    }
    w.width = width;
    w.height = height;
    gtk_window_set_default_size(w.window, width, height);
  }

  // ---- windows ----
  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  Status create_window(const WindowSpec& spec);

  // Calls a function of the page with its arguments passed as values, never pasted into the script.
  static void call_page(Window& w, const char* body, GVariant* args) {
    webkit_web_view_call_async_javascript_function(
        w.view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (v) g_object_unref(v);
          if (error) g_error_free(error);  // e.g. a page that is still loading: the call is dropped
        },
        nullptr);
  }

  void call_dispatch(Window& w, const std::string& event, const std::string& payload_json) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(valid_utf8(event).c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    call_page(w, DISPATCH_BODY, g_variant_builder_end(&b));
  }

  // A run of events in one call: "[[name, payload], ...]".
  void call_dispatch_all(Window& w, const std::string& events_json) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "events", g_variant_new_string(events_json.c_str()));
    call_page(w, DISPATCH_ALL_BODY, g_variant_builder_end(&b));
  }

  // ---- exit ----
  void exit_now(std::optional<int> code) {
    if (!code && hooks.exit_requested && hooks.exit_requested()) return;
    exit_code = code;
    save_window_state();
    g_application_quit(G_APPLICATION(app));
  }

  // ---- links ----
  static std::vector<std::string> links_of(GApplicationCommandLine* cl) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> links;
    for (int i = 1; i < argc; ++i) links.emplace_back(argv[i]);
    g_strfreev(argv);
    return links;
  }

  void deliver_links(std::vector<std::string> links) {
    if (links.empty()) return;
    for (auto& sink : link_sinks) sink(links);
  }

  void start() {
    if (started) return;
    started = true;
    for (const auto& spec : options.start_windows) create_window(spec);
    if (hooks.setup) diag::guarded(hooks.setup);
  }

  Outcome<json> shell_function(Window& w, const std::string& fn, const json& args);
};

}  // namespace varnel_app::platform
