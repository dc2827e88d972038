/*
 * Handles file drags in both directions. For a drop from the desktop, motion accepts the drag, the
 * drop requests the URI list, and the data handler turns it into paths and tells the page. For a
 * drag out of a window, the handlers find their state attached to the drag context, supply its
 * URIs, note a failure and report the outcome once at the end.
 */
#include "platform/gtk_shell_impl.hpp"

namespace varnel_app::platform {

// ---- file drops from the desktop ----

namespace {

// GTK gives logical pixels and the page is sent device pixels: at scale 2, (100, 40) becomes (200,
// 80).
json drop_position(GtkWidget* widget, int x, int y) {
  const int scale = gtk_widget_get_scale_factor(widget);
  return json{{"x", x * scale}, {"y", y * scale}};
}

bool external_file_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page is the page's own
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    GChars name(gdk_atom_name(GDK_POINTER_TO_ATOM(l->data)));
    if (name && std::string_view(name.get()) == "text/uri-list") return true;
  }
  return false;
}

}  // namespace

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer data) {
  if (!external_file_drag(ctx)) return FALSE;
  auto* w = static_cast<Window*>(data);
  // Tells the source a copy would be accepted, which returning TRUE from this signal requires.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  w->impl->self->emit_to(w->label, "drag-over", json{{"position", drop_position(widget, x, y)}});
  return TRUE;
}

// GTK also emits this just before a drop, so the page sees `drag-leave` ahead of `drag-drop`.
void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
  if (!external_file_drag(ctx)) return;
  auto* w = static_cast<Window*>(data);
  w->impl->self->emit_to(w->label, "drag-leave", nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, int, int, guint time, gpointer) {
  if (!external_file_drag(ctx)) return FALSE;
  // The list arrives later, in `on_drag_data`, which must finish the drag because TRUE is returned
  // here.
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, int x, int y, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
  if (!external_file_drag(ctx)) return;
  // Keeps the handlers that would run after this one, WebKit's included, from processing the same
  // drop.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* w = static_cast<Window*>(user);
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      GChars file(g_filename_from_uri(*u, nullptr, nullptr));
      if (file) paths.push_back(file.get());
    }
    g_strfreev(uris);
  }
  // The FALSE says the source must not delete its data: this is a copy, not a move.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  w->impl->self->emit_to(w->label, "drag-drop", json{{"paths", paths}, {"position", drop_position(widget, x, y)}});
}

// ---- drags of files out of a window ----

const char* const OUTGOING_DRAG = "varnel-outgoing-drag";

namespace {
// Null for a drag that carries no such state; callers must check.
OutgoingDrag* outgoing(GdkDragContext* ctx) {
  return static_cast<OutgoingDrag*>(g_object_get_data(G_OBJECT(ctx), OUTGOING_DRAG));
}
}  // namespace

void on_drag_data_get(GtkWidget*, GdkDragContext* ctx, GtkSelectionData* data, guint, guint, gpointer) {
  OutgoingDrag* drag = outgoing(ctx);
  if (!drag) return;
  std::vector<gchar*> uris;
  for (auto& u : drag->uris) uris.push_back(u.data());
  // GTK expects a null-terminated array and copies the strings, so borrowed pointers suffice.
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext* ctx, GtkDragResult, gpointer) {
  // GTK emits this before `drag-end`, which reads the flag.
  if (OutgoingDrag* drag = outgoing(ctx)) drag->failed = true;
  return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext* ctx, gpointer) {
  OutgoingDrag* drag = outgoing(ctx);
  if (!drag || drag->done) return;
  // Set before the callback, so a repeated `drag-end` cannot report twice.
  drag->done = true;
  if (drag->ended) diag::guarded([&] { drag->ended(!drag->failed); });
}

// Null for empty or undecodable data; otherwise the caller owns a reference.
GdkPixbuf* pixbuf_of_png(std::string_view png) {
  if (png.empty()) return nullptr;
  GObj<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) != FALSE;
  // Close comes first in the test because a loader must be closed before its release, even after a
  // failed write.
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns its pixbuf and is released on return, hence the extra reference.
  return pb ? GDK_PIXBUF(g_object_ref(pb)) : nullptr;
}
}  // namespace varnel_app::platform
