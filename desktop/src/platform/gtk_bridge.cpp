/*
 * Joins a window's page to the native shell. Messages arrive as JSON text and take one of two
 * paths: commands go to the `command` hook and may be answered later, while shell calls are run
 * and answered before their handler returns. Both handlers end in `reply_now`; a command still
 * open at that point gets an id instead, and its `GtkReply` later sends the result through
 * `settle` under that id. The same asset origin decides which pages may send commands, where a
 * view may navigate and which requests are served.
 */
#include "platform/gtk_shell_impl.hpp"
#include "text/wire_text.hpp"

namespace varnel_app::platform {

// Names inside payloads travel as channel text, so the page can send them back byte for byte.
std::string dump(const json& v) {
  // Encoding works in place, so it runs on a copy and the caller's value keeps its raw strings.
  json sent = v;
  wire_text::encode_strings(sent);
  // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw instead.
  return sent.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The page-side half of the bridge, injected into every window before any page script.
const char* const BRIDGE_SCRIPT = R"JS((() => {
  // postMessage never settles for a value it cannot clone (a Proxy, as reactive state is), so
  // every message crosses as its JSON text: one copy, however many items a command carries.
  const post = (handler, message) => {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(e);
    }
    return window.webkit.messageHandlers[handler].postMessage(text);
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
    home: __HOME__,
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
const char* const DISPATCH_BODY =
    "const p = JSON.parse(payload); __varnelDispatch(name, p);"
    "if (typeof dispatch === 'function' && dispatch !== __varnelDispatch) dispatch(name, p);";

// Delivers several events in one script call, in array order: `events` is the JSON text of an
// array of [name, payload] pairs. The bridge sets `window.dispatch` to its own deliver function,
// so the comparison keeps an event from being delivered twice unless the page has put its own
// function there.
const char* const DISPATCH_ALL_BODY =
    "for (const [name, p] of JSON.parse(events)) { __varnelDispatch(name, p);"
    "if (typeof dispatch === 'function' && dispatch !== __varnelDispatch) dispatch(name, p); }";

// `text` is the value's JSON text when `ok` is true and the plain failure message otherwise; the
// page parses it only in the first case.
const char* const SETTLE_BODY = "__varnelSettle(id, ok, text);";

// The key of the answer that tells the page to wait for a settle call.
const char* const PENDING_KEY = "__varnelPending";

// Needed wherever text of unknown encoding goes to an API that expects UTF-8, such as a failure
// message holding a raw file name. The returned string is a copy, made before `fixed` frees GLib's
// buffer.
std::string valid_utf8(const std::string& s) {
  GChars fixed(g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size())));
  return fixed.get();
}

// The window icon: an amber square and a blue square joined by a green band, on a dark ground.
GdkPixbuf* make_icon() {
  // The caller owns the returned pixbuf and must unref it.
  const int n = 512;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, n, n);
  // Rows may be padded, so a row's start is found by the stride and not by `n * 4`.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // Writes one opaque pixel of four bytes, as the pixbuf has an alpha channel: 0xd69e2e becomes
  // d6, 9e, 2e, ff.
  auto put = [&](int x, int y, guint32 rgb) {
    guchar* p = px + y * stride + x * 4;
    p[0] = rgb >> 16 & 0xff;
    p[1] = rgb >> 8 & 0xff;
    p[2] = rgb & 0xff;
    p[3] = 0xff;
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Later tests overwrite earlier ones, so their order is the stacking order. Pixel (200, 200)
      // lies in the amber square and the band and ends green; (250, 250) lies in all three shapes
      // and ends blue.
      guint32 c = 0x181c24;
      if (x >= 72 && x < 296 && y >= 72 && y < 296) c = 0xd69e2e;
      if (std::abs(x - y) < 30 && x >= 184 && x < 328) c = 0x38b26e;
      if (x >= 216 && x < 440 && y >= 216 && y < 440) c = 0x3182ce;
      put(x, y, c);
    }
  return pb;
}

namespace {

// One request's answer. WebKit takes a reply value only while the message handler runs: an answer
// made later is sent to the page as a settle call instead (the page was told to wait for it).
struct ReplyState {
  // Guards `answered`, `deferred` and `early`, since an answer may be made while the handler is
  // deciding whether to defer.
  std::mutex mutex;
  // Set by the first answer; later ones are dropped.
  bool answered = false;
  // Set once the handler has found no early answer; from then on an answer goes out through
  // `settle`.
  bool deferred = false;
  std::optional<Outcome<std::string>> early;  // the value's JSON text, or the failure
  // Pairs a late answer with the promise waiting in the page.
  std::uint64_t id = 0;
  // The label is kept, not the window, so a late answer holds no pointer to it.
  std::string window;
};

// The answering end handed to a command. It shares its state with the handler, so it can outlive
// the handler's run, and destroying it unanswered fails the request, so the page's promise does
// not wait forever.
class GtkReply final : public Reply {
 public:
  GtkReply(GtkShell* shell, std::shared_ptr<ReplyState> state) : shell_(shell), state_(std::move(state)) {}
  // Does nothing when an answer was already given, because `answer` keeps only the first.
  ~GtkReply() override { answer(Failure{"the request ended without an answer"}); }

  void ok(nlohmann::ordered_json value) override {
    answer(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  void fail(std::string text) override { answer(Failure{std::move(text)}); }

 private:
  // Either stores the result for the handler that is still running or sends it to the page. The
  // choice is made under the lock that the handler takes to set `deferred`, so an answer cannot
  // fall between the two.
  void answer(Outcome<std::string> result) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->answered) return;
      state_->answered = true;
      if (!state_->deferred) {
        state_->early.emplace(std::move(result));
        return;
      }
    }
    // Runs after the lock is released, so `settle` is never entered with the mutex held.
    shell_->settle(state_->window, state_->id, result);
  }

  GtkShell* shell_;
  std::shared_ptr<ReplyState> state_;
};

// Answers a request inside its message handler: the value's JSON text, or the failure.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* request, const Outcome<std::string>& answer) {
  // A failure rejects the page's promise with this message.
  if (!answer.is_ok()) {
    webkit_script_message_reply_return_error_message(reply, valid_utf8(answer.error().text).c_str());
    return;
  }
  // The value has to be built in the request's own script context; `v` drops our reference when
  // the function returns.
  GObj<JSCValue> v(jsc_value_new_from_json(jsc_value_get_context(request), answer->c_str()));
  webkit_script_message_reply_return_value(reply, v.get());
}

// A message is its JSON text (as the bridge sends it) or a value.
json parse_message(JSCValue* value) {
  // An `undefined` value has no JSON form and gives null here, which the callers then refuse as
  // malformed.
  GChars text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  if (!text) return nullptr;
  // Exceptions are off: bad text yields a discarded value, which fails the callers' `is_object`
  // test.
  return json::parse(text.get(), nullptr, false);
}

// The added slash ends the host part, so a longer host name that merely begins with the origin
// does not match. A view without an address is refused too.
bool own_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(config::ASSET_ORIGIN) + "/");
}
}  // namespace

// Runs one command and answers it now or later. If the hook answers before it returns, that result
// is the reply. If it keeps `req.reply` for later, the page gets the request's id, say 7, and the
// eventual answer travels as a settle call for 7.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Shared by every window, so an id is not reused between them; the first one is 1.
  static std::uint64_t next_id = 0;
  auto state = std::make_shared<ReplyState>();
  state->id = ++next_id;
  state->window = w->label;
  // Commands answer only the application's own page in the view's main frame.
  if (!own_origin(w->view)) {
    webkit_script_message_reply_return_error_message(reply, "commands answer only the application's own pages");
    return TRUE;
  }
  diag::guarded([&] {
    json msg = parse_message(value);
    Request req;
    req.window = w->label;
    // Created before the message is checked, so that each way out of this block, an exception
    // included, leaves an answer: a dropped `req` destroys the reply, which then fails the
    // request.
    req.reply = std::make_unique<GtkReply>(w->impl->self, state);
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      req.reply->fail("malformed command request");
      return;
    }
    req.command = msg["cmd"].get<std::string>();
    if (msg.contains("args")) req.args = std::move(msg["args"]);
    // Copied because the hook receives `req` by reference and may move the command out of it.
    const std::string name = req.command;
    if (!w->impl->hooks.command || !w->impl->hooks.command(req)) {
      // Reached when no hook is set or the hook declines; the reply is null if the hook took it
      // anyway.
      if (req.reply) req.reply->fail("command " + name + " not found");
    }
  });
  std::optional<Outcome<std::string>> early;
  {
    // Taking the early answer and setting `deferred` form one step under the lock; split, an
    // answer made in between would be stored and never sent.
    std::lock_guard lock(state->mutex);
    if (state->early)
      early = std::move(state->early);
    else
      state->deferred = true;
  }
  // The settle call may overtake this reply; the page's script then keeps it until the id arrives.
  reply_now(reply, value, early ? std::move(*early) : Outcome<std::string>(dump(json{{PENDING_KEY, state->id}})));
  return TRUE;
}

// Runs a shell function and always replies before returning, so no id or settle call is involved.
gboolean on_shell_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Stands if the guarded block stops before it sets another answer.
  Outcome<std::string> answer = Failure{"the request ended without an answer"};
  diag::guarded([&] {
    json msg = parse_message(value);
    if (!msg.is_object() || !msg.contains("fn") || !msg["fn"].is_string()) {
      answer = Failure{"malformed shell request"};
      return;
    }
    const std::string fn = msg["fn"].get<std::string>();
    const auto& allowed = w->impl->options.allowed;
    // Without an `allowed` hook every call is refused. Pages of another origin are not turned away
    // beforehand; the hook is told the origin and decides by function name.
    if (!allowed || !allowed(w->label, own_origin(w->view), fn)) {
      answer = Failure{"shell function `" + fn + "` is not allowed in window `" + w->label + "`"};
      return;
    }
    auto result = w->impl->shell_function(*w, fn, msg.value("args", json::object()));
    answer = result.is_ok() ? Outcome<std::string>(dump(*result)) : std::move(result).error();
  });
  reply_now(reply, value, answer);
  return TRUE;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default, as for navigation
// within the asset origin and for response decisions.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string_view(uri).starts_with(std::string(config::ASSET_ORIGIN) + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning null refuses the new view a script asks for, for instance with `window.open`.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Serves one page resource from the `asset` hook. A request outside the asset origin, a missing
// hook and an unknown path all end in the same not-found error.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (std::string_view(uri).starts_with(std::string(config::ASSET_ORIGIN) + "/") && impl->options.asset) {
    if (path.empty() || path == "/") path = "/index.html";
    asset = impl->options.asset(path);
  }
  if (!asset) {
    GErr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // Read before the move on the next line empties `bytes`.
  const auto size = static_cast<gint64>(asset->bytes.size());
  // The bytes are read after this function returns, so they move to a heap string that the
  // `GBytes` owns and deletes with its last reference.
  auto* heap = new std::string(std::move(asset->bytes));
  GBytes* b = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GObj<GInputStream> stream(g_memory_input_stream_new_from_bytes(b));
  // The stream holds its own reference, so ours can go at once.
  g_bytes_unref(b);
  GObj<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", config::CONTENT_SECURITY_POLICY.data());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace varnel_app::platform
