/*
 * Describes the two built-in windows and decides which shell functions their pages may call. The
 * labels tie both halves together: allowed compares against the same strings the window specs
 * carry, so a window with a new label is refused every function until allowed names it too.
 */
#include "app/app_config.hpp"

#include <algorithm>

#include "browse/home.hpp"

namespace varnel_app::config {

platform::WindowSpec main_window() {
  return {.label = "main",
          .page = "index.html",
          .title = std::string(PRODUCT_NAME),
          .home = home_local(),
          .width = 1280,
          .height = 820,
          .min_width = 980,
          .min_height = 600};
}

// Loads the same index.html as main; the "#transfers" fragment is what tells the page apart.
platform::WindowSpec transfers_window() {
  return {.label = "transfers",
          .page = "index.html#transfers",
          .title = "Transfers",
          .home = {},
          .width = 580,
          .height = 420,
          .min_width = 420,
          .min_height = 220};
}

// The size is written here and in the header, so adding a name means raising both.
const std::array<std::string_view, 45> GRANTED_FUNCTIONS = {
    // application
    "app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
    "app.supports_multiple_windows", "app.listen", "app.unlisten",
    // events
    "event.listen", "event.unlisten", "event.emit", "event.emit_to",
    // web views
    "webview.list", "webview.position", "webview.size", "webview.toggle_devtools",
    // windows
    "window.activity_name", "window.available_monitors", "window.current_monitor", "window.cursor_position",
    "window.list", "window.inner_position", "window.inner_size", "window.toggle_maximize", "window.is_always_on_top",
    "window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_focused", "window.is_fullscreen",
    "window.is_maximizable", "window.is_maximized", "window.is_minimizable", "window.is_minimized",
    "window.is_resizable", "window.is_visible", "window.monitor_from_point", "window.outer_position",
    "window.outer_size", "window.primary_monitor", "window.scale_factor", "window.scene_identifier", "window.set_title",
    "window.theme", "window.title"};

bool allowed(std::string_view label, bool own_origin, std::string_view fn) {
  if (!own_origin || (label != "main" && label != "transfers")) return false;
  // Names must match in full and in case; there are no prefixes or wildcards, so a function
  // missing from the list is refused.
  return std::find(GRANTED_FUNCTIONS.begin(), GRANTED_FUNCTIONS.end(), fn) != GRANTED_FUNCTIONS.end();
}

}  // namespace varnel_app::config
