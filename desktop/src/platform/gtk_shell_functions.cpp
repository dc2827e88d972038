/*
 * Answers the calls by which a page queries and controls the application, its windows and the
 * monitors. shell_function picks a target window, reads the values that several branches share,
 * then walks a chain of name comparisons in which the first match returns. Emitting goes back
 * through the shell's emit and emit_to. GTK's logical sizes and positions are multiplied by the
 * scale factor, so pages receive device pixels. It uses GTK and the window map directly and
 * therefore belongs on the main thread.
 */
#include "platform/gtk_shell_impl.hpp"

namespace varnel_app::platform {

// ---- shell functions granted to the pages ----

namespace {

// A missing monitor becomes JSON null. The monitor's own scale is applied: 1920 by 1080 logical at
// scale 2 is reported as 3840 by 2160.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", {{"width", r.width * s}, {"height", r.height * s}}},
              {"position", {{"x", r.x * s}, {"y", r.y * s}}},
              {"scale_factor", s}};
}

}  // namespace

Outcome<json> GtkShell::Impl::shell_function(Window& caller, const std::string& fn, const json& args) {
  Window* w = &caller;
  // Without a text label the caller itself is the target. A label that matches no window is a
  // failure and does not fall back to the caller.
  if (args.contains("label") && args["label"].is_string()) {
    w = find(args["label"].get<std::string>());
    if (!w) return Failure{"window not found"};
  }
  GtkWidget* widget = GTK_WIDGET(w->window);
  // Null until the window is realized. The state is then empty, so the checks on its bits below
  // answer false.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  auto text_arg = [&](const char* key) -> Outcome<std::string> {
    if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return Failure{std::string("missing text argument `") + key + "`"};
  };

  if (fn == "app.name") return json(options.name);
  if (fn == "app.version") return json(options.version);
  if (fn == "app.identifier") return json(options.app_id);
  if (fn == "app.bundle_type") return json(nullptr);
  if (fn == "app.shell_version")
    return json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                std::to_string(webkit_get_micro_version()));
  if (fn == "app.supports_multiple_windows") return json(true);
  // Only a fresh number is handed out, 1 and then 2 and so on across all windows. No listener is
  // recorded, since emit reaches each window anyway, and so unlisten has nothing to undo.
  if (fn == "app.listen" || fn == "event.listen") {
    static std::uint64_t next = 0;
    return json(++next);
  }
  if (fn == "app.unlisten" || fn == "event.unlisten") return json(nullptr);
  if (fn == "event.emit" || fn == "event.emit_to") {
    auto event = text_arg("event");
    if (!event.is_ok()) return std::move(event).error();
    // A missing payload is sent as null.
    const json payload = args.value("payload", json(nullptr));
    if (fn == "event.emit") {
      self->emit(*event, payload);
    } else {
      // The receiver has its own key, because label has already chosen w. An unknown target still
      // answers null, as emit_to drops the event without a failure.
      auto target = text_arg("target");
      if (!target.is_ok()) return std::move(target).error();
      self->emit_to(*target, *event, payload);
    }
    return json(nullptr);
  }
  if (fn == "webview.list" || fn == "window.list") {
    json out = json::array();
    // With one window, window.list gives ["main"] and webview.list gives [{"label":"main"}]. The
    // map keeps the labels sorted.
    for (auto& [label, win] : windows) out.push_back(fn == "window.list" ? json(label) : json{{"label", label}});
    return out;
  }
  if (fn == "webview.position") return json{{"x", 0}, {"y", 0}};
  // Both names measure the view, not the window around it: 800 by 600 at scale 2 answers 1600 by
  // 1200.
  if (fn == "webview.size" || fn == "window.inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    return json{{"width", a.width * scale}, {"height", a.height * scale}};
  }
  if (fn == "webview.toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    // The inspector has a web view of its own only while it is open, which decides the direction
    // of the toggle.
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return json(nullptr);
  }
  if (fn == "window.activity_name" || fn == "window.scene_identifier") return json(nullptr);
  if (fn == "window.available_monitors") {
    json out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return out;
  }
  if (fn == "window.current_monitor")
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json(nullptr);
  if (fn == "window.primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (fn == "window.monitor_from_point") {
    const int x = args.value("x", 0), y = args.value("y", 0);
    // The page sends device pixels and GDK expects logical ones. The division drops the remainder:
    // x 2001 at scale 2 becomes 1000.
    return monitor_json(gdk_display_get_monitor_at_point(display, x / scale, y / scale));
  }
  if (fn == "window.cursor_position") {
    // These stay 0, 0 when the display has no default seat.
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (fn == "window.inner_position") {
    int x = 0, y = 0;
    // An unrealized window has no origin to ask for, so it answers 0, 0.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (fn == "window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (fn == "window.outer_size") {
    // The frame extents include the window manager's decorations, unlike the inner size. Without a
    // GDK window the size is 0 by 0.
    GdkRectangle r{0, 0, 0, 0};
    if (gdk) gdk_window_get_frame_extents(gdk, &r);
    return json{{"width", r.width * scale}, {"height", r.height * scale}};
  }
  if (fn == "window.toggle_maximize") {
    // The change is a request to the window manager, so window.is_maximized may still give the old
    // answer right afterwards.
    if (gtk_window_is_maximized(w->window))
      gtk_window_unmaximize(w->window);
    else
      gtk_window_maximize(w->window);
    return json(nullptr);
  }
  if (fn == "window.is_always_on_top") return json(static_cast<bool>(state & GDK_WINDOW_STATE_ABOVE));
  if (fn == "window.is_closable") return json(static_cast<bool>(gtk_window_get_deletable(w->window)));
  if (fn == "window.is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(w->window)));
  if (fn == "window.is_enabled") return json(static_cast<bool>(gtk_widget_is_sensitive(widget)));
  if (fn == "window.is_focused") return json(static_cast<bool>(gtk_window_is_active(w->window)));
  if (fn == "window.is_fullscreen") return json(static_cast<bool>(state & GDK_WINDOW_STATE_FULLSCREEN));
  // GTK keeps no separate maximizable property, so both answers come from whether the window can
  // be resized.
  if (fn == "window.is_maximizable" || fn == "window.is_resizable")
    return json(static_cast<bool>(gtk_window_get_resizable(w->window)));
  if (fn == "window.is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(w->window)));
  if (fn == "window.is_minimizable") return json(true);
  if (fn == "window.is_minimized") return json(static_cast<bool>(state & GDK_WINDOW_STATE_ICONIFIED));
  if (fn == "window.is_visible") return json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (fn == "window.scale_factor") return json(scale);
  if (fn == "window.set_title") {
    auto title = text_arg("title");
    if (!title.is_ok()) return std::move(title).error();
    gtk_window_set_title(w->window, title->c_str());
    return json(nullptr);
  }
  if (fn == "window.title") {
    const char* t = gtk_window_get_title(w->window);
    // The title may be null, and a JSON string cannot be built from a null pointer.
    return json(t ? t : "");
  }
  if (fn == "window.theme") {
    gboolean dark = FALSE;
    // This reads the dark preference, not the theme's name, so a dark theme chosen by name alone
    // still answers light.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  // Reached by names that no branch above has matched, so a new function needs its branch before
  // this line.
  return Failure{"shell function `" + fn + "` is not supported on this platform"};
}

}  // namespace varnel_app::platform
