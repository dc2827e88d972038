#include "platform/gtk_shell.hpp"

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
#include "platform/glib_ptr.hpp"
#include "platform/window_state.hpp"

namespace varnel_app::platform {

namespace {

using nlohmann::json;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The page-side half of the bridge, injected into every window before any page script.
const char* BRIDGE_SCRIPT = R"JS((() => {
  // postMessage never settles for a value it cannot clone (a Proxy, as reactive state is), so
  // every message crosses as a plain copy of its JSON data.
  const post = (handler, message) => {
    let plain;
    try {
      plain = JSON.parse(JSON.stringify(message));
    } catch (e) {
      return Promise.reject(e);
    }
    return window.webkit.messageHandlers[handler].postMessage(plain);
  };
  const listeners = new Map();
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const call = (fn, args) => post("shell", { fn, args: args ?? {} });
  // Answers that arrive after the request was told to wait.
  const waiting = new Map();
  const early = new Map();
  const settle = (id, ok, text) => {
    const w = waiting.get(id);
    if (!w) {
      early.set(id, [ok, text]);
      return;
    }
    waiting.delete(id);
    if (ok) w.resolve(JSON.parse(text));
    else w.reject(new Error(text));
  };
  const invoke = async (cmd, args) => {
    const r = await post("invoke", { cmd, args: args ?? {} });
    if (r === null || typeof r !== "object" || !Object.hasOwn(r, "__PENDING__")) return r;
    const id = r["__PENDING__"];
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      if (early.has(id)) {
        const [ok, text] = early.get(id);
        early.delete(id);
        settle(id, ok, text);
      }
    });
  };
  const api = {
    label: __LABEL__,
    invoke,
    call,
    listen: async (name, handler) => {
      await call("event.listen", { event: name });
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
        call("event.unlisten", { event: name }).catch(() => {});
      };
    },
    emit: (name, payload) => call("event.emit", { event: name, payload: payload ?? null }),
    emitTo: (label, name, payload) =>
      call("event.emit_to", { target: label, event: name, payload: payload ?? null }),
    appVersion: () => call("app.version"),
    setTitle: (title) => call("window.set_title", { title }),
  };
  Object.defineProperty(window, "varnel", { value: Object.freeze(api) });
  Object.defineProperty(window, "__varnelDispatch", { value: deliver });
  Object.defineProperty(window, "__varnelSettle", { value: settle });
  window.dispatch = deliver;
})();)JS";

// Events reach the page as arguments, never pasted into script text.
const char* DISPATCH_BODY =
    "const p = JSON.parse(payload); __varnelDispatch(name, p);"
    "if (typeof dispatch === 'function' && dispatch !== __varnelDispatch) dispatch(name, p);";

const char* SETTLE_BODY = "__varnelSettle(id, ok, text);";

// The key of the answer that tells the page to wait for a settle call.
const char* PENDING_KEY = "__varnelPending";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string valid_utf8(const std::string& s) {
  GChars fixed(g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size())));
  return fixed.get();
}

// The window icon: an amber square and a blue square joined by a green band, on a dark ground.
GdkPixbuf* make_icon() {
  const int n = 512;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  auto put = [&](int x, int y, guint32 rgb) {
    guchar* p = px + y * stride + x * 4;
    p[0] = rgb >> 16 & 0xff;
    p[1] = rgb >> 8 & 0xff;
    p[2] = rgb & 0xff;
    p[3] = 0xff;
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      guint32 c = 0x181c24;
      if (x >= 72 && x < 296 && y >= 72 && y < 296) c = 0xd69e2e;
      if (std::abs(x - y) < 30 && x >= 184 && x < 328) c = 0x38b26e;
      if (x >= 216 && x < 440 && y >= 216 && y < 440) c = 0x3182ce;
      put(x, y, c);
    }
  return pb;
}

}  // namespace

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

  // ---- folders ----
  std::filesystem::path config_folder() const {
    return std::filesystem::path(g_get_user_config_dir()) / options.app_id;
  }
  std::filesystem::path data_folder() const { return std::filesystem::path(g_get_user_data_dir()) / options.app_id; }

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

  std::optional<std::string> create_window(const WindowSpec& spec);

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

  json shell_function(Window& w, const std::string& fn, const json& args, std::optional<std::string>& failure);
};

// ---- the answer handle of one page request ----

namespace {

// One request's answer. WebKit takes a reply value only while the message handler runs: an answer
// made later is sent to the page as a settle call instead (the page was told to wait for it).
struct ReplyState {
  std::mutex mutex;
  bool answered = false;
  bool deferred = false;
  std::optional<std::pair<bool, std::string>> early;  // (ok, JSON value or failure text)
  std::uint64_t id = 0;
  std::string window;
};

class GtkReply final : public Reply {
 public:
  GtkReply(GtkShell* shell, std::shared_ptr<ReplyState> state) : shell_(shell), state_(std::move(state)) {}
  ~GtkReply() override { answer(false, "the request ended without an answer"); }

  void ok(nlohmann::ordered_json value) override {
    answer(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  void fail(std::string text) override { answer(false, std::move(text)); }

 private:
  void answer(bool ok, std::string text) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->answered) return;
      state_->answered = true;
      if (!state_->deferred) {
        state_->early.emplace(ok, std::move(text));
        return;
      }
    }
    shell_->settle(state_->window, state_->id, ok, text);
  }

  GtkShell* shell_;
  std::shared_ptr<ReplyState> state_;
};

// Answers a request inside its message handler.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* request, bool ok, const std::string& text) {
  if (!ok) {
    webkit_script_message_reply_return_error_message(reply, valid_utf8(text).c_str());
    return;
  }
  GObj<JSCValue> v(jsc_value_new_from_json(jsc_value_get_context(request), text.c_str()));
  webkit_script_message_reply_return_value(reply, v.get());
}

json parse_message(JSCValue* value) {
  GChars text(jsc_value_to_json(value, 0));
  if (!text) return nullptr;
  return json::parse(text.get(), nullptr, false);
}

bool own_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && starts_with(uri, std::string(config::ASSET_ORIGIN) + "/");
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  static std::uint64_t next_id = 0;
  auto state = std::make_shared<ReplyState>();
  state->id = ++next_id;
  state->window = w->label;
  diag::guarded([&] {
    json msg = parse_message(value);
    Request req;
    req.window = w->label;
    req.reply = std::make_unique<GtkReply>(w->impl->self, state);
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      req.reply->fail("malformed command request");
      return;
    }
    req.command = msg["cmd"].get<std::string>();
    if (msg.contains("args")) req.args = std::move(msg["args"]);
    const std::string name = req.command;
    if (!w->impl->hooks.command || !w->impl->hooks.command(req)) {
      if (req.reply) req.reply->fail("command " + name + " not found");
    }
  });
  std::optional<std::pair<bool, std::string>> early;
  {
    std::lock_guard lock(state->mutex);
    if (state->early)
      early = std::move(state->early);
    else
      state->deferred = true;
  }
  if (early)
    reply_now(reply, value, early->first, early->second);
  else
    reply_now(reply, value, true, dump(json{{PENDING_KEY, state->id}}));
  return TRUE;
}

gboolean on_shell_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  bool ok = false;
  std::string text = "the request ended without an answer";
  diag::guarded([&] {
    json msg = parse_message(value);
    if (!msg.is_object() || !msg.contains("fn") || !msg["fn"].is_string()) {
      text = "malformed shell request";
      return;
    }
    const std::string fn = msg["fn"].get<std::string>();
    const auto& allowed = w->impl->options.allowed;
    if (!allowed || !allowed(w->label, own_origin(w->view), fn)) {
      text = "shell function `" + fn + "` is not allowed in window `" + w->label + "`";
      return;
    }
    std::optional<std::string> failure;
    json result = w->impl->shell_function(*w, fn, msg.value("args", json::object()), failure);
    ok = !failure;
    text = failure ? *failure : dump(result);
  });
  reply_now(reply, value, ok, text);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !starts_with(uri, std::string(config::ASSET_ORIGIN) + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (starts_with(uri, std::string(config::ASSET_ORIGIN) + "/") && impl->options.asset) {
    if (path.empty() || path == "/") path = "/index.html";
    asset = impl->options.asset(path);
  }
  if (!asset) {
    GErr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  auto* heap = new std::string(std::move(asset->bytes));
  GBytes* b = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GObj<GInputStream> stream(g_memory_input_stream_new_from_bytes(b));
  g_bytes_unref(b);
  webkit_uri_scheme_request_finish(request, stream.get(), size, asset->mime.c_str());
}

// ---- file drops from the desktop ----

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

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, int x, int y, guint time, gpointer data) {
  if (!external_file_drag(ctx)) return FALSE;
  auto* w = static_cast<Window*>(data);
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  w->impl->self->emit_to(w->label, "drag-over", json{{"position", drop_position(widget, x, y)}});
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
  if (!external_file_drag(ctx)) return;
  auto* w = static_cast<Window*>(data);
  w->impl->self->emit_to(w->label, "drag-leave", nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, int, int, guint time, gpointer) {
  if (!external_file_drag(ctx)) return FALSE;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, int x, int y, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
  if (!external_file_drag(ctx)) return;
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
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  w->impl->self->emit_to(w->label, "drag-drop", json{{"paths", paths}, {"position", drop_position(widget, x, y)}});
}

// ---- drags of files out of a window ----

// What one outgoing drag carries; it lives as long as its drag context.
struct OutgoingDrag {
  std::vector<std::string> uris;
  std::function<void(bool)> ended;
  bool failed = false;
  bool done = false;
};

const char* OUTGOING_DRAG = "varnel-outgoing-drag";

OutgoingDrag* outgoing(GdkDragContext* ctx) {
  return static_cast<OutgoingDrag*>(g_object_get_data(G_OBJECT(ctx), OUTGOING_DRAG));
}

void on_drag_data_get(GtkWidget*, GdkDragContext* ctx, GtkSelectionData* data, guint, guint, gpointer) {
  OutgoingDrag* drag = outgoing(ctx);
  if (!drag) return;
  std::vector<gchar*> uris;
  for (auto& u : drag->uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext* ctx, GtkDragResult, gpointer) {
  if (OutgoingDrag* drag = outgoing(ctx)) drag->failed = true;
  return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext* ctx, gpointer) {
  OutgoingDrag* drag = outgoing(ctx);
  if (!drag || drag->done) return;
  drag->done = true;
  if (drag->ended) diag::guarded([&] { drag->ended(!drag->failed); });
}

GdkPixbuf* pixbuf_of_png(std::string_view png) {
  if (png.empty()) return nullptr;
  GObj<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) != FALSE;
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pb ? GDK_PIXBUF(g_object_ref(pb)) : nullptr;
}

// ---- window events ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  bool hold = false;
  diag::guarded([&] {
    if (w->impl->hooks.close_requested) hold = w->impl->hooks.close_requested(w->label);
    if (!hold) w->impl->save_window_state();
  });
  return hold ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const std::string label = w->label;
  w->impl->windows.erase(label);  // deletes w
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->maximized && !w->fullscreen && !w->iconified) {
    gtk_window_get_size(GTK_WINDOW(widget), &w->width, &w->height);
    gtk_window_get_position(GTK_WINDOW(widget), &w->x, &w->y);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w->iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

}  // namespace

std::optional<std::string> GtkShell::Impl::create_window(const WindowSpec& spec) {
  if (find(spec.label)) return "a window with the label `" + spec.label + "` already exists";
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
  for (std::size_t at; (at = script.find("__PENDING__")) != std::string::npos;) script.replace(at, 11, PENDING_KEY);
  script.replace(script.find("__LABEL__"), 9, dump(json(spec.label)));
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // Under the driver every window is reachable, the transfers window as well as the main one.
  const gboolean controlled = automation;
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
  windows.emplace(spec.label, std::move(owned));

  const std::string uri = std::string(config::ASSET_ORIGIN) + "/" + spec.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
  return std::nullopt;
}

// ---- shell functions granted to the pages ----

namespace {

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

json GtkShell::Impl::shell_function(Window& caller, const std::string& fn, const json& args,
                                    std::optional<std::string>& failure) {
  Window* w = &caller;
  if (args.contains("label") && args["label"].is_string()) {
    w = find(args["label"].get<std::string>());
    if (!w) {
      failure = "window not found";
      return nullptr;
    }
  }
  GtkWidget* widget = GTK_WIDGET(w->window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    failure = std::string("missing text argument `") + key + "`";
    return std::nullopt;
  };

  if (fn == "app.name") return options.name;
  if (fn == "app.version") return options.version;
  if (fn == "app.identifier") return options.app_id;
  if (fn == "app.bundle_type") return nullptr;
  if (fn == "app.shell_version")
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  if (fn == "app.supports_multiple_windows") return true;
  if (fn == "app.listen" || fn == "event.listen") {
    static std::uint64_t next = 0;
    return ++next;
  }
  if (fn == "app.unlisten" || fn == "event.unlisten") return nullptr;
  if (fn == "event.emit" || fn == "event.emit_to") {
    auto event = text_arg("event");
    if (!event) return nullptr;
    const json payload = args.value("payload", json(nullptr));
    if (fn == "event.emit") {
      self->emit(*event, payload);
    } else {
      auto target = text_arg("target");
      if (!target) return nullptr;
      self->emit_to(*target, *event, payload);
    }
    return nullptr;
  }
  if (fn == "webview.list" || fn == "window.list") {
    json out = json::array();
    for (auto& [label, win] : windows) out.push_back(fn == "window.list" ? json(label) : json{{"label", label}});
    return out;
  }
  if (fn == "webview.position") return json{{"x", 0}, {"y", 0}};
  if (fn == "webview.size" || fn == "window.inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    return json{{"width", a.width * scale}, {"height", a.height * scale}};
  }
  if (fn == "webview.toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return nullptr;
  }
  if (fn == "window.activity_name" || fn == "window.scene_identifier") return nullptr;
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
    return monitor_json(gdk_display_get_monitor_at_point(display, x / scale, y / scale));
  }
  if (fn == "window.cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (fn == "window.inner_position") {
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (fn == "window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (fn == "window.outer_size") {
    GdkRectangle r{0, 0, 0, 0};
    if (gdk) gdk_window_get_frame_extents(gdk, &r);
    return json{{"width", r.width * scale}, {"height", r.height * scale}};
  }
  if (fn == "window.toggle_maximize") {
    if (gtk_window_is_maximized(w->window))
      gtk_window_unmaximize(w->window);
    else
      gtk_window_maximize(w->window);
    return nullptr;
  }
  if (fn == "window.is_always_on_top") return static_cast<bool>(state & GDK_WINDOW_STATE_ABOVE);
  if (fn == "window.is_closable") return static_cast<bool>(gtk_window_get_deletable(w->window));
  if (fn == "window.is_decorated") return static_cast<bool>(gtk_window_get_decorated(w->window));
  if (fn == "window.is_enabled") return static_cast<bool>(gtk_widget_is_sensitive(widget));
  if (fn == "window.is_focused") return static_cast<bool>(gtk_window_is_active(w->window));
  if (fn == "window.is_fullscreen") return static_cast<bool>(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (fn == "window.is_maximizable" || fn == "window.is_resizable")
    return static_cast<bool>(gtk_window_get_resizable(w->window));
  if (fn == "window.is_maximized") return static_cast<bool>(gtk_window_is_maximized(w->window));
  if (fn == "window.is_minimizable") return true;
  if (fn == "window.is_minimized") return static_cast<bool>(state & GDK_WINDOW_STATE_ICONIFIED);
  if (fn == "window.is_visible") return static_cast<bool>(gtk_widget_get_visible(widget));
  if (fn == "window.scale_factor") return scale;
  if (fn == "window.set_title") {
    auto title = text_arg("title");
    if (title) gtk_window_set_title(w->window, title->c_str());
    return nullptr;
  }
  if (fn == "window.title") {
    const char* t = gtk_window_get_title(w->window);
    return t ? t : "";
  }
  if (fn == "window.theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  failure = "shell function `" + fn + "` is not supported on this platform";
  return nullptr;
}

// ---- GtkShell ----

GtkShell::GtkShell(ShellOptions options, ShellHooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->hooks = std::move(hooks);
}

GtkShell::~GtkShell() {
  if (impl_->app) g_object_unref(impl_->app);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->icon) g_object_unref(impl_->icon);
}

int GtkShell::run(int argc, char** argv) {
  Impl* impl = impl_.get();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") impl->automation = true;

  impl->app = gtk_application_new(impl->options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);

  g_signal_connect(
      impl->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        diag::guarded([&] {
          impl->load_window_state();
          impl->icon = make_icon();
          const auto data_dir = impl->data_folder();
          WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
              "base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory",
              (std::filesystem::path(g_get_user_cache_dir()) / impl->options.app_id / "webview").c_str(), nullptr);
          impl->context = webkit_web_context_new_with_website_data_manager(manager);
          g_object_unref(manager);
          webkit_web_context_register_uri_scheme(impl->context, config::ASSET_SCHEME.data(), on_asset_request, impl,
                                                 nullptr);
          WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl->context);
          webkit_security_manager_register_uri_scheme_as_secure(sm, config::ASSET_SCHEME.data());
          webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, config::ASSET_SCHEME.data());
          if (impl->automation) {
            webkit_web_context_set_automation_allowed(impl->context, TRUE);
            g_signal_connect(impl->context, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                               auto* impl = static_cast<Impl*>(data);
                               WebKitApplicationInfo* info = webkit_application_info_new();
                               webkit_application_info_set_name(info, impl->options.name.c_str());
                               webkit_application_info_set_version(info, 0, 5, 1);
                               webkit_automation_session_set_application_info(session, info);
                               webkit_application_info_unref(info);
                               g_signal_connect(
                                   session, "create-web-view",
                                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                     auto* impl = static_cast<Impl*>(data);
                                     impl->start();
                                     Window* m = impl->find("main");
                                     return m ? m->view : nullptr;
                                   }),
                                   impl);
                             }),
                             impl);
          }
          GSimpleAction* quit = g_simple_action_new("quit", nullptr);
          g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             static_cast<Impl*>(data)->exit_now(std::nullopt);
                           }),
                           impl);
          g_action_map_add_action(G_ACTION_MAP(impl->app), G_ACTION(quit));
          g_object_unref(quit);
          const char* accels[] = {"<Control>q", nullptr};
          gtk_application_set_accels_for_action(impl->app, "app.quit", accels);
          g_unix_signal_add(
              SIGINT,
              +[](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->exit_now(std::nullopt);
                return G_SOURCE_CONTINUE;
              },
              impl);
        });
      }),
      impl);

  g_signal_connect(impl->app, "command-line",
                   G_CALLBACK(+[](GApplication* app, GApplicationCommandLine* cl, gpointer data) -> int {
                     auto* impl = static_cast<Impl*>(data);
                     diag::guarded([&] {
                       auto links = Impl::links_of(cl);
                       if (g_application_command_line_get_is_remote(cl)) {
                         if (impl->hooks.second_instance) impl->hooks.second_instance();
                         impl->deliver_links(std::move(links));
                       } else {
                         impl->startup_links = std::move(links);
                         g_application_activate(app);
                       }
                     });
                     return 0;
                   }),
                   impl);

  g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     diag::guarded([&] { impl->start(); });
                   }),
                   impl);

  impl->running = true;
  const int status = g_application_run(G_APPLICATION(impl->app), argc, argv);
  impl->running = false;
  return impl->exit_code.value_or(status);
}

void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
  post([impl = impl_.get(), event, text = dump(payload)] {
    for (auto& [label, w] : impl->windows) impl->call_dispatch(*w, event, text);
  });
}

void GtkShell::emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
  post([impl = impl_.get(), event,
        text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)] {
    for (auto& [label, w] : impl->windows) impl->call_dispatch(*w, event, text);
  });
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  post([impl = impl_.get(), label, event, text = dump(payload)] {
    if (Window* w = impl->find(label)) impl->call_dispatch(*w, event, text);
  });
}

void GtkShell::settle(const std::string& label, std::uint64_t id, bool ok, const std::string& text) {
  post([impl = impl_.get(), label, id, ok, text = valid_utf8(text)] {
    Window* w = impl->find(label);
    if (!w) return;  // the window closed before the answer
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
    g_variant_builder_add(&b, "{sv}", "ok", g_variant_new_double(ok ? 1 : 0));  // booleans are not accepted
    g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(text.c_str()));
    Impl::call_page(*w, SETTLE_BODY, g_variant_builder_end(&b));
  });
}

bool GtkShell::has_window(const std::string& label) { return impl_->find(label) != nullptr; }

void GtkShell::show_window(const std::string& label) {
  if (Window* w = impl_->find(label)) gtk_widget_show(GTK_WIDGET(w->window));
}

void GtkShell::focus_window(const std::string& label) {
  if (Window* w = impl_->find(label)) gtk_window_present(w->window);
}

void GtkShell::unminimize_window(const std::string& label) {
  if (Window* w = impl_->find(label)) gtk_window_deiconify(w->window);
}

std::optional<std::string> GtkShell::open_window(const WindowSpec& spec) {
  if (!impl_->app || !impl_->context) return std::string("the window system is not running");
  return impl_->create_window(spec);
}

bool GtkShell::request_exit(std::optional<int> code) {
  if (!impl_->running) return false;
  // Deferred, so that the current request's answer leaves first.
  auto* data = new std::pair<Impl*, std::optional<int>>(impl_.get(), code);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer p) -> gboolean {
        auto* d = static_cast<std::pair<Impl*, std::optional<int>>*>(p);
        diag::guarded([&] { d->first->exit_now(d->second); });
        return G_SOURCE_REMOVE;
      },
      data, +[](gpointer p) { delete static_cast<std::pair<Impl*, std::optional<int>>*>(p); });
  return true;
}

void GtkShell::notify(const std::string& title, const std::string& body) {
  struct Note {
    std::string app, title, body;
  };
  auto* note = new Note{impl_->options.name, valid_utf8(title), valid_utf8(body)};
  // The bus call completes on the main loop, whichever thread asked.
  post([note] {
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Note> note(static_cast<Note*>(data));
          GDBusConnection* bus = g_bus_get_finish(result, nullptr);
          if (!bus) return;
          g_dbus_connection_call(
              bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
              "Notify",
              g_variant_new("(susssasa{sv}i)", note->app.c_str(), 0u, "", note->title.c_str(), note->body.c_str(),
                            nullptr, nullptr, -1),
              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
              +[](GObject* source, GAsyncResult* r, gpointer) {
                GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, nullptr);
                if (v) g_variant_unref(v);
              },
              nullptr);
          g_object_unref(bus);
        },
        note);
  });
}

std::optional<std::filesystem::path> GtkShell::log_dir() {
  const char* state = g_get_user_state_dir();
  if (!state || !*state) return std::nullopt;
  return std::filesystem::path(state) / impl_->options.app_id;
}

std::optional<std::filesystem::path> GtkShell::config_dir() { return impl_->config_folder(); }

void GtkShell::post(std::function<void()> fn) {
  // On the main thread the work runs at once. From any other thread it is queued as an idle source:
  // g_main_context_invoke would run it on the calling thread whenever the loop is between iterations.
  if (g_main_context_is_owner(g_main_context_default())) {
    diag::guarded(fn);
    return;
  }
  auto* f = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer d) -> gboolean {
        diag::guarded(*static_cast<std::function<void()>*>(d));
        return G_SOURCE_REMOVE;
      },
      f, +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

std::optional<std::filesystem::path> GtkShell::pick_file(const FileDialog& dialog) {
  auto done = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = done->get_future();
  post([impl = impl_.get(), dialog, done] {
    Window* parent = impl->find("main");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(dialog.title.c_str(), parent ? parent->window : nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    if (dialog.start) {
      std::error_code ec;
      if (std::filesystem::is_directory(*dialog.start, ec))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
      else
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
    }
    auto* keep = new std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>(done);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>> p(
                           static_cast<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>*>(data));
                       std::optional<std::filesystem::path> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GChars name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                         if (name) picked = std::filesystem::path(name.get());
                       }
                       (*p)->set_value(std::move(picked));
                       g_object_unref(d);
                     }),
                     keep);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return answer.get();
}

std::optional<std::string> GtkShell::begin_file_drag(FileDrag drag) {
  Window* w = impl_->find(drag.window);
  if (!w || !gtk_widget_get_realized(GTK_WIDGET(w->window))) return std::string("unsupported window handle");
  auto owned = std::make_unique<OutgoingDrag>();
  for (const auto& p : drag.paths) {
    GObj<GFile> file(g_file_new_for_path(p.c_str()));
    GChars uri(g_file_get_uri(file.get()));
    owned->uris.emplace_back(uri.get());
  }
  owned->ended = std::move(drag.ended);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Bound to the left button at the pointer; the pressed button of the current event, when there is one.
  GdkEvent* event = gtk_get_current_event();
  GdkDragContext* ctx =
      gtk_drag_begin_with_coordinates(GTK_WIDGET(w->window), targets, GDK_ACTION_COPY, 1, event, -1, -1);
  gtk_target_list_unref(targets);
  if (event) gdk_event_free(event);
  if (!ctx) return std::string("the drag could not begin: no pointer");
  g_object_set_data_full(G_OBJECT(ctx), OUTGOING_DRAG, owned.release(),
                         [](gpointer p) { delete static_cast<OutgoingDrag*>(p); });
  if (GObj<GdkPixbuf> image{pixbuf_of_png(drag.image_png)})
    gtk_drag_set_icon_pixbuf(ctx, image.get(), gdk_pixbuf_get_width(image.get()) / 2,
                             gdk_pixbuf_get_height(image.get()) / 2);
  return std::nullopt;
}

std::vector<std::string> GtkShell::startup_links() { return impl_->startup_links; }

void GtkShell::on_links(std::function<void(std::vector<std::string>)> sink) {
  impl_->link_sinks.push_back(std::move(sink));
}

}  // namespace varnel_app::platform
