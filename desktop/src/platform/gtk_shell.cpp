/*
 * Runs a GTK application with web-view windows and carries events, answers and desktop requests
 * from the program to them. run connects the application's signals, whose handlers build the web
 * context at startup and open the start windows on activation, then blocks until the loop ends.
 * Most work for the pages goes through post, which runs it at once on the thread that owns the
 * main context and queues it from others. emit_ordered shares that queue, and drain empties it on
 * the main loop in order of arrival. posted_mutex guards the queue and its two scheduling flags;
 * the window map has no lock of its own.
 */
#include "platform/gtk_shell_impl.hpp"
#include "text/wire_text.hpp"

namespace varnel_app::platform {

// ---- GtkShell ----

GtkShell::GtkShell(ShellOptions options, ShellHooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->hooks = std::move(hooks);
}

GtkShell::~GtkShell() {
  // These pointers stay null until run and its startup handler fill them, so a shell that never
  // ran has nothing to release.
  if (impl_->app) g_object_unref(impl_->app);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->icon) g_object_unref(impl_->icon);
}

int GtkShell::run(int argc, char** argv) {
  Impl* impl = impl_.get();
  // This has to be known before the loop starts, because the startup handler decides by it whether
  // the web context allows automation.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") impl->automation = true;

  // With this flag the arguments of each launch arrive through "command-line" in the primary
  // instance, and "activate" fires only when that handler asks for it.
  impl->app = gtk_application_new(impl->options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);

  g_signal_connect(
      impl->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
        // Startup comes before the first command line is handled, so the saved window state, icon
        // and web context are ready when start opens windows.
        auto* impl = static_cast<Impl*>(data);
        diag::guarded([&] {
          impl->load_window_state();
          impl->icon = make_icon();
          const auto data_dir = impl->web_storage(impl->data_folder());
          WebKitWebsiteDataManager* manager =
              webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                              impl->web_storage(impl->cache_folder()).c_str(), nullptr);
          impl->context = webkit_web_context_new_with_website_data_manager(manager);
          // The context holds its own reference to the manager.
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
                                     // start does nothing on a second call, so the windows are
                                     // created once whether automation or activation comes first.
                                     // The session then drives the existing "main" view instead of
                                     // a new one.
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
          // The "app." prefix refers to the application's own action map, so this names the "quit"
          // action added above.
          gtk_application_set_accels_for_action(impl->app, "app.quit", accels);
          g_unix_signal_add(
              SIGINT,
              +[](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->exit_now(std::nullopt);
                // The source stays installed, so that a second SIGINT still arrives after the exit
                // hook has held the first one back.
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
                       // A remote command line was forwarded by a later launch, so its links go
                       // straight to the sinks. The first launch's links are stored before
                       // activation, because start runs the setup hook, which may already ask for
                       // startup_links.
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

  // request_exit refuses unless this is set, so it spans exactly the time in which the loop can
  // take an exit.
  impl->running = true;
  const int status = g_application_run(G_APPLICATION(impl->app), argc, argv);
  impl->running = false;
  // A code given to exit_now wins: after request_exit(3) this returns 3. An exit without a code
  // leaves exit_code empty and the loop's own status is returned.
  return impl->exit_code.value_or(status);
}

// The payload becomes text before post, so queued work holds copies and the caller's arguments may
// go away. From another thread this is queued as a function, before which drain sends the events
// gathered so far.
void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
  post([impl = impl_.get(), event, text = dump(payload)] {
    for (auto& [label, w] : impl->windows) impl->call_dispatch(*w, event, text);
  });
}

namespace {

// The most events one page call carries.
constexpr std::size_t RUN_MAX = 1000;
// How long events gather before they go to the pages.
constexpr guint GATHER_MS = 20;

// Runs the shell's drain on the main loop: after `delay_ms`, or as soon as it is idle.
void schedule_drain(GtkShell::Impl* impl, guint delay_ms) {
  // Idle sources have a lower priority by default and could starve in a busy loop, so both kinds
  // get the default priority below.
  GSource* source = delay_ms ? g_timeout_source_new(delay_ms) : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer d) -> gboolean {
        static_cast<GtkShell::Impl*>(d)->drain();
        // Each source runs once; drain has cleared the flags by then, so the next queued item
        // schedules a new one.
        return G_SOURCE_REMOVE;
      },
      impl, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

void GtkShell::Impl::drain() {
  std::vector<Posted> work;
  {
    std::lock_guard lock(posted_mutex);
    // The whole queue is taken in one step, so other threads can go on queueing while pages are
    // called. The flags are cleared under the same lock: an item added later sees them false and
    // schedules its own drain. If an idle source and a timeout were both pending, the second finds
    // only what came since, perhaps nothing.
    work.swap(posted);
    drain_soon = drain_later = false;
  }
  std::string events;
  std::size_t n = 0;
  // Joins the gathered items into one array for each window: ["a",1] and ["b",2] leave as
  // [["a",1],["b",2]]. With nothing gathered it makes no call.
  auto send = [&] {
    if (n == 0) return;
    const std::string all = "[" + events + "]";
    for (auto& [label, w] : windows) call_dispatch_all(*w, all);
    events.clear();
    n = 0;
  };
  for (Posted& p : work) {
    // An empty event marks a function. The events queued before it are sent first, or it would
    // overtake them.
    if (p.event.empty()) {
      send();
      diag::guarded(p.fn);
      continue;
    }
    if (n) events += ",";
    events += p.event;
    // A run of 2500 events leaves as calls of 1000, 1000 and 500, the last one from the send after
    // the loop.
    if (++n == RUN_MAX) send();
  }
  send();
}

void GtkShell::emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
  // encode_strings changes its argument in place, so it gets a copy of the caller's payload.
  nlohmann::ordered_json sent = payload;
  wire_text::encode_strings(sent);
  // Invalid UTF-8 is replaced here; the default handler would throw.
  std::string text = sent.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  Impl* impl = impl_.get();
  // On the main thread the event leaves at once, without gathering and without waiting for what
  // other threads have queued.
  if (g_main_context_is_owner(g_main_context_default())) {
    for (auto& [label, w] : impl->windows) impl->call_dispatch(*w, event, text);
    return;
  }
  // The item is complete JSON, so it is never empty and drain cannot take it for a function. The
  // name done with payload 7 gives ["done",7].
  std::string item = "[" + json(valid_utf8(event)).dump() + "," + text + "]";
  std::lock_guard lock(impl->posted_mutex);
  impl->posted.push_back({std::move(item), {}});
  // A pending drain of either kind will take this item too. Only the first item starts the timer
  // and later ones do not extend it, so a steady stream cannot put off delivery.
  if (impl->drain_soon || impl->drain_later) return;
  impl->drain_later = true;
  schedule_drain(impl, GATHER_MS);
}

// The label is looked up when the work runs, so an event for a window that has closed by then is
// dropped.
void GtkShell::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  post([impl = impl_.get(), label, event, text = dump(payload)] {
    if (Window* w = impl->find(label)) impl->call_dispatch(*w, event, text);
  });
}

void GtkShell::settle(const std::string& label, std::uint64_t id, const Outcome<std::string>& answer) {
  const bool ok = answer.is_ok();
  // The text is the value's JSON on success and the error message on failure; ok tells the page
  // which. It is copied now because answer is only a reference.
  post([impl = impl_.get(), label, id, ok, text = valid_utf8(ok ? *answer : answer.error().text)] {
    Window* w = impl->find(label);
    if (!w) return;  // the window closed before the answer
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // A double holds whole numbers exactly up to 2^53, which bounds the ids that survive this
    // step.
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

Status GtkShell::open_window(const WindowSpec& spec) {
  // Both exist only after run has reached its startup handler. The window is created directly, not
  // through post, so this call belongs on the main thread.
  if (!impl_->app || !impl_->context) return Failure{"the window system is not running"};
  return impl_->create_window(spec);
}

bool GtkShell::request_exit(std::optional<int> code) {
  if (!impl_->running) return false;
  // Deferred, so that the current request's answer leaves first.
  auto* data = new std::pair<Impl*, std::optional<int>>(impl_.get(), code);
  // True means only that the exit was queued: without a code, the hook in exit_now can still hold
  // it back. The destroy callback frees the pair when the source goes.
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
  // The note owns its strings because the bus connection arrives after notify has returned.
  auto* note = new Note{impl_->options.name, valid_utf8(title), valid_utf8(body)};
  // The bus call completes on the main loop, whichever thread asked.
  post([note] {
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          // Ownership is taken first, so the note is freed even when there is no session bus and
          // the notification is dropped.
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
  // An empty folder would turn the result into a relative path, so the answer is none instead.
  if (!state || !*state) return std::nullopt;
  return std::filesystem::path(state) / impl_->options.app_id;
}

std::optional<std::filesystem::path> GtkShell::config_dir() { return impl_->config_folder(); }

std::vector<std::filesystem::path> GtkShell::data_dirs() { return {impl_->data_folder(), impl_->cache_folder()}; }

void GtkShell::post(std::function<void()> fn) {
  // On the main thread the work runs at once. From any other thread it is queued, after the events
  // sent before it, for an idle source: g_main_context_invoke would run it on the calling thread
  // whenever the loop is between iterations.
  if (g_main_context_is_owner(g_main_context_default())) {
    diag::guarded(fn);
    return;
  }
  std::lock_guard lock(impl_->posted_mutex);
  impl_->posted.push_back({{}, std::move(fn)});
  // Only a pending idle drain is enough here. If just the gather timer is pending, an immediate
  // source is added, so that the function need not wait up to 20 ms; the gathered events leave
  // with it, in order.
  if (impl_->drain_soon) return;
  impl_->drain_soon = true;
  schedule_drain(impl_.get(), 0);
}

// Blocks the caller until the user answers, so it must run off the main thread: there, the wait
// would stop the loop that delivers the response.
std::optional<std::filesystem::path> GtkShell::pick_file(const FileDialog& dialog) {
  // Shared because std::function needs a copyable capture and a promise cannot be copied.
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
    // The signal carries a plain pointer, so the promise travels in a heap-held shared_ptr that
    // the response handler takes over and frees.
    auto* keep = new std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>(done);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>> p(
                           static_cast<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>*>(data));
                       // Stays empty on cancel or close; the value is set in each case, since the
                       // caller is waiting for it.
                       std::optional<std::filesystem::path> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GChars name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                         if (name) picked = std::filesystem::path(name.get());
                       }
                       (*p)->set_value(std::move(picked));
                       // Drops the reference from gtk_file_chooser_native_new, which kept the
                       // dialog alive until the answer.
                       g_object_unref(d);
                     }),
                     keep);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return answer.get();
}

Status GtkShell::begin_file_drag(FileDrag drag) {
  Window* w = impl_->find(drag.window);
  if (!w || !gtk_widget_get_realized(GTK_WIDGET(w->window))) return Failure{"unsupported window handle"};
  // Held here until the drag exists, so the failure return below frees the record, and ended is
  // not called.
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
  if (!ctx) return Failure{"the drag could not begin: no pointer"};
  // From here the drag context owns the record and deletes it at its own end.
  g_object_set_data_full(G_OBJECT(ctx), OUTGOING_DRAG, owned.release(),
                         [](gpointer p) { delete static_cast<OutgoingDrag*>(p); });
  // Half the size puts the pointer at the image's centre: 32, 24 for a 64 by 48 image.
  if (GObj<GdkPixbuf> image{pixbuf_of_png(drag.image_png)})
    gtk_drag_set_icon_pixbuf(ctx, image.get(), gdk_pixbuf_get_width(image.get()) / 2,
                             gdk_pixbuf_get_height(image.get()) / 2);
  return {};
}

std::vector<std::string> GtkShell::startup_links() { return impl_->startup_links; }

// Sinks add up and get the links of later launches only; those of the first launch come from
// startup_links.
void GtkShell::on_links(std::function<void(std::vector<std::string>)> sink) {
  impl_->link_sinks.push_back(std::move(sink));
}

}  // namespace varnel_app::platform
