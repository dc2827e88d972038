/*
 * Creates GTK windows, each holding one WebKit view, and keeps a record of each in step with the
 * user. create_window builds a Window, gives its raw pointer to the signal handlers, moves
 * ownership into the windows map and then loads the page. A close request first reaches on_delete,
 * which may refuse it or save the state; destruction then reaches on_destroy, which erases the map
 * entry. In between, on_window_state and on_configure update flags and geometry in the same
 * Window.
 */
#include <algorithm>

#include "platform/gtk_shell_impl.hpp"

namespace varnel_app::platform {

namespace {

// ---- window events ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  bool hold = false;
  diag::guarded([&] {
    if (w->impl->hooks.close_requested) hold = w->impl->hooks.close_requested(w->label);
    // Saved here because the window is still in the map; on_destroy erases it later. A refused
    // close saves nothing.
    if (!hold) w->impl->save_window_state();
  });
  return hold ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A copy, so that the key passed to erase does not live inside the object being deleted.
  const std::string label = w->label;
  w->impl->windows.erase(label);  // deletes w
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only normal geometry is recorded: an 800x600 window that reports 1920x1080 while flagged
  // maximized keeps 800x600 here.
  if (!w->maximized && !w->fullscreen && !w->iconified) {
    gtk_window_get_size(GTK_WINDOW(widget), &w->width, &w->height);
    gtk_window_get_position(GTK_WINDOW(widget), &w->x, &w->y);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Each flag is read from the full new state, not from the changed bits, so an event about one
  // leaves the others right.
  w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w->iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

}  // namespace

Status GtkShell::Impl::create_window(const WindowSpec& spec) {
  if (find(spec.label)) return Failure{"a window with the label `" + spec.label + "` already exists"};
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->impl = this;
  w->label = spec.label;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shell", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), w);
  g_signal_connect(ucm, "script-message-with-reply-received::shell", G_CALLBACK(on_shell_call), w);
  std::string script = BRIDGE_SCRIPT;
  // Replaces every marker, 11 characters long, searching from the start each time; PENDING_KEY
  // must not contain the marker, or the loop would not end.
  for (std::size_t at; (at = script.find("__PENDING__")) != std::string::npos;) script.replace(at, 11, PENDING_KEY);
  // The script must contain both markers below: replace throws std::out_of_range when find gives
  // npos. The values go in as JSON, so quotes and backslashes arrive escaped.
  script.replace(script.find("__LABEL__"), 9, dump(json(spec.label)));
  script.replace(script.find("__HOME__"), 8, dump(json(spec.home)));
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // Under the driver every window is reachable, the transfers window as well as the main one.
  const gboolean controlled = automation;
  // These properties can be set only at construction, hence g_object_new. The view takes its own
  // reference to ucm, so the local one is dropped next.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                         "is-controlled-by-automation", controlled, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);

  w->window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(w->window, spec.title.c_str());
  if (icon) gtk_window_set_icon(w->window, icon);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  restore(*w, spec);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // The window itself is the source of outgoing file drags; the view keeps its own drags.
  g_signal_connect(w->window, "drag-data-get", G_CALLBACK(on_drag_data_get), w);
  g_signal_connect(w->window, "drag-failed", G_CALLBACK(on_drag_failed), w);
  g_signal_connect(w->window, "drag-end", G_CALLBACK(on_drag_end), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  // Moving the unique_ptr leaves the Window where it is, so the w held by the handlers stays valid
  // until on_destroy erases this entry.
  windows.emplace(spec.label, std::move(owned));

  const std::string uri = std::string(config::ASSET_ORIGIN) + "/" + spec.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
  return {};
}
}  // namespace varnel_app::platform
