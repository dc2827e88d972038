/*
 * Holds the table of commands the page may call, checks the arguments of each request against it
 * and runs the bound handler. The constructor fills the table without handlers; install and bind
 * then attach or remove them. A request goes from dispatch to run, either at once on the event
 * loop or in a spawned task, and there its strings are decoded, its arguments checked, the handler
 * called and the reply sent. Handlers can therefore rely on the kinds their table entry declares.
 */
#include "command/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "command/runtime.hpp"
#include "config/strict_json.hpp"
#include "diag/diag.hpp"
#include "text/wire_text.hpp"

namespace varnel_app::dispatch {

namespace {

using nlohmann::json;

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + strict_json::kind_name(v) + ", expected " + std::string(expected);
}

// Accepts integers from 0 to max. A float such as 1.0 is refused as a wrong type, while 70000 for
// a u16 is the right type but out of range.
Status check_unsigned(const json& v, std::uint64_t max, std::string_view width) {
  if (!v.is_number_integer()) return Failure{invalid_type(v, width)};
  // The library keeps signed and unsigned integers apart. A signed value is tested for its sign
  // before the cast, since -1 cast to 64 unsigned bits would be the largest u64 and pass.
  const bool fits = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= max
                        : v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max;
  if (!fits) return Failure{"invalid value: integer out of range, expected " + std::string(width)};
  return {};
}

Status check_i32(const json& v) {
  // Unsigned values are compared as unsigned first: read as int64, 18446744073709551615 would turn
  // into -1 and seem to fit.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return Failure{"invalid value: integer out of range, expected i32"};
    return {};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return Failure{"invalid value: integer out of range, expected i32"};
    return {};
  }
  return Failure{invalid_type(v, "i32")};
}

// These kinds may be missing from the arguments altogether. When the key is there, null is
// accepted too.
bool is_optional(Kind k) {
  return k == Kind::OptText || k == Kind::OptBool || k == Kind::OptI32 || k == Kind::OptTextList;
}

// The failure with " at index {}" added, for an element of an array.
Status at_index(Status element, std::size_t i) {
  if (element.is_ok()) return element;
  return Failure{std::move(element).error().text + " at index " + std::to_string(i)};
}

// Exactly two strings in an array. The length is tested before the elements, so ["a"] is refused
// for its length.
Status check_pair(const json& p) {
  if (!p.is_array()) return Failure{invalid_type(p, "a pair of strings")};
  if (p.size() != 2) return Failure{"invalid length " + std::to_string(p.size()) + ", expected a pair of strings"};
  for (const json& s : p)
    if (!s.is_string()) return Failure{invalid_type(s, "a string")};
  return {};
}

// The value under a present key; absent optional keys never reach here.
Status check_value(const json& v, Kind kind, const RecordCheck& check) {
  // An optional kind lets null through and otherwise follows the rule of its plain kind. Lists
  // stop at their first bad element and name its position: ["a", 1] as a text list fails at index
  // 1.
  switch (kind) {
    case Kind::Text: return v.is_string() ? Status{} : Failure{invalid_type(v, "a string")};
    case Kind::Bool: return v.is_boolean() ? Status{} : Failure{invalid_type(v, "a boolean")};
    case Kind::U16: return check_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    case Kind::U32: return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case Kind::U64: return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case Kind::I32: return check_i32(v);
    case Kind::OptText: return v.is_null() ? Status{} : check_value(v, Kind::Text, check);
    case Kind::OptBool: return v.is_null() ? Status{} : check_value(v, Kind::Bool, check);
    case Kind::OptI32: return v.is_null() ? Status{} : check_i32(v);
    case Kind::OptTextList: return v.is_null() ? Status{} : check_value(v, Kind::TextList, check);
    case Kind::TextList: {
      if (!v.is_array()) return Failure{invalid_type(v, "a sequence of strings")};
      for (std::size_t i = 0; i < v.size(); ++i)
        if (!v[i].is_string()) return at_index(Failure{invalid_type(v[i], "a string")}, i);
      return {};
    }
    case Kind::Record: {
      if (!v.is_object()) return Failure{invalid_type(v, "a map")};
      // Without a check, any object will do; its fields are then not looked at.
      return check ? check(v) : Status{};
    }
    case Kind::RecordList: {
      if (!v.is_array()) return Failure{invalid_type(v, "a sequence")};
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_object()) return at_index(Failure{invalid_type(v[i], "a map")}, i);
        // The element is known to be an object by now, so a record check never has to deal with
        // other types.
        if (check)
          if (auto e = check(v[i]); !e.is_ok()) return at_index(std::move(e), i);
      }
      return {};
    }
    case Kind::PairList: {
      if (!v.is_array()) return Failure{invalid_type(v, "a sequence")};
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto e = check_pair(v[i]); !e.is_ok()) return at_index(std::move(e), i);
      return {};
    }
  }
  return {};
}

// The handler starts empty; until one is installed, the command answers that it is not available.
Command cmd(std::string name, Runs runs, std::vector<Arg> args = {}) {
  return Command{std::move(name), runs, std::move(args), {}};
}

constexpr Runs Loop = Runs::EventLoop;
constexpr Runs Task = Runs::Task;

// The order of the arguments in an entry matters, because install compares a handler's kinds with
// them by position. Requests are matched by key, so the page may send them in any order. Changing
// an entry's kinds or their order means changing its handler as well, or install ends the process.
std::vector<Command> all_commands() {
  const Arg sid{"sessionId", Kind::U32, {}};
  const Arg path{"path", Kind::Text, {}};
  auto text = [](std::string k) { return Arg{std::move(k), Kind::Text, {}}; };
  auto flag = [](std::string k) { return Arg{std::move(k), Kind::Bool, {}}; };
  const Arg exclude{"exclude", Kind::OptText, {}};
  return {
      // Application shell, sessions and command channel
      cmd("connect_session", Task, {{"form", Kind::Record, {}}, {"trustFingerprint", Kind::OptText, {}}}),
      cmd("disconnect", Task, {sid}),
      cmd("log_dir", Loop),
      cmd("log_event", Loop, {text("level"), text("message")}),
      cmd("take_pending_urls", Loop),
      cmd("ssh_agent_running", Loop),
      cmd("quit_app", Loop),
      cmd("diagnostics", Task),
      cmd("check_update", Task),
      cmd("install_update", Task),
      cmd("notify", Loop, {text("title"), text("body")}),
      cmd("open_transfers_window", Loop),
      cmd("set_unfinished_transfers", Loop, {{"n", Kind::U32, {}}}),
      // File browsing commands
      cmd("list_remote", Task, {sid, path}),
      cmd("remote_mkdir", Task, {sid, path}),
      cmd("remote_delete", Task, {sid, path, flag("isDir")}),
      cmd("remote_rename", Task, {sid, text("from"), text("to")}),
      cmd("remote_chmod", Task, {sid, path, {"mode", Kind::U32, {}}}),
      cmd("remote_copy", Task, {sid, text("src"), text("dst")}),
      // With "names" or "dir", "cmd" is a console template whose "{}" and "{dir}" take them.
      cmd("remote_exec", Task, {sid, text("cmd"), {"names", Kind::OptTextList, {}}, {"dir", Kind::OptText, {}}}),
      cmd("find_remote", Task, {sid, text("base"), text("mask")}),
      cmd("dir_size", Task, {sid, path}),
      cmd("list_local", Task, {path}),
      cmd("home_local", Loop),
      cmd("parent_local", Loop, {path}),
      cmd("local_mkdir", Loop, {path}),
      cmd("local_delete", Loop, {path, flag("isDir")}),
      cmd("local_trash", Task, {path}),
      cmd("local_rename", Loop, {text("from"), text("to")}),
      cmd("local_is_dir", Loop, {path}),
      cmd("local_dir_size", Task, {path}),
      cmd("reveal_path", Loop, {path}),
      cmd("remote_read_text", Task, {sid, path}),
      cmd("remote_read_image", Task, {sid, path}),
      cmd("local_read_text", Loop, {path}),
      cmd("local_read_image", Task, {path}),
      cmd("known_hosts_list", Loop),
      cmd("known_hosts_remove", Loop, {text("host")}),
      cmd("local_checksum", Task, {path}),
      cmd("remote_checksum", Task, {sid, path}),
      cmd("remote_compress", Task, {sid, text("dir"), {"names", Kind::TextList, {}}, text("archive")}),
      cmd("remote_extract", Task, {sid, text("dir"), text("name")}),
      cmd("pick_key_file", Task, {text("current")}),
      cmd("open_ssh_terminal", Loop, {text("host"), {"port", Kind::U16, {}}, text("user")}),
      // Transfer queue and background jobs
      cmd("enqueue", Loop,
          {sid,
           flag("upload"),
           flag("isDir"),
           text("name"),
           text("local"),
           text("remote"),
           {"overwrite", Kind::OptI32, {}},
           {"resume", Kind::OptBool, {}},
           {"move", Kind::OptBool, {}}}),
      // A selection's jobs, each under the keys of enqueue's arguments.
      cmd("enqueue_many", Loop, {sid, {"jobs", Kind::RecordList, {}}}),
      cmd("cancel_transfer", Loop, {sid, {"id", Kind::U64, {}}}),
      cmd("discard_part", Loop, {text("local")}),
      cmd("transfer_run", Loop),
      cmd("ended_transfers", Task, {text("run")}),
      cmd("set_max_parallel", Loop, {{"n", Kind::U32, {}}}),
      cmd("set_speed_limit", Loop, {{"kbs", Kind::U64, {}}}),
      cmd("set_paused", Loop, {flag("paused")}),
      cmd("sync_plan", Task, {sid, text("local"), text("remote"), text("direction"), flag("mirror"), exclude}),
      cmd("sync_run", Task,
          {sid,
           text("local"),
           text("remote"),
           text("direction"),
           flag("mirror"),
           exclude,
           {"planId", Kind::OptI32, {}},
           {"sourceWins", Kind::OptBool, {}}}),
      cmd("start_keep_up", Task, {sid, text("local"), text("remote"), flag("mirror"), flag("syncFirst"), exclude}),
      cmd("stop_keep_up", Loop),
      cmd("keep_up_status", Loop),
      cmd("prepare_drag_out", Task, {sid, {"files", Kind::RecordList, {}}}),
      cmd("drag_out", Task, {{"paths", Kind::TextList, {}}}),
      cmd("watch_local", Loop, {path}),
      cmd("edit_remote", Task, {sid, path}),
      cmd("edit_resolve", Task, {sid, path, text("choice")}),
      // Sites, preferences, secrets and importers
      cmd("list_sites", Loop),
      cmd("save_site", Loop, {{"site", Kind::Record, {}}}),
      cmd("delete_site", Loop, {text("name")}),
      cmd("delete_all_sites", Loop),
      cmd("rename_sites", Task, {{"renames", Kind::PairList, {}}}),
      cmd("duplicate_site", Task, {text("from"), text("to")}),
      cmd("load_prefs", Loop),
      cmd("save_prefs", Loop, {{"prefs", Kind::Record, {}}}),
      cmd("secret_get", Task, {text("account")}),
      cmd("secret_set", Task, {text("account"), text("password")}),
      cmd("secret_delete", Task, {text("account")}),
      cmd("import_ssh_config", Loop),
      cmd("import_winscp", Loop, {text("text")}),
  };
}

void run(Context& ctx, const Command& command, platform::Request& request) {
  // Handlers see the bytes that names really have; the page sees them as channel text.
  wire_text::decode_strings(request.args);
  // Checked after the strings are decoded, so the record checks see the same bytes as the handler,
  // which is not called after a refusal.
  if (auto refusal = decode(command, request.args); !refusal.is_ok()) {
    request.reply->fail(std::move(refusal).error().text);
    return;
  }
  Answer answer = Answer::ok();
  // The handler gets a context of its own with the window this request came from, and shares
  // sessions and shell with the others.
  Context call{ctx.sessions, ctx.shell, request.window};
  const auto failure = diag::guarded([&] {
    answer = command.handler ? command.handler(call, command, request.args) : Answer::fail(not_available(command.name));
  });
  // A command whose body failed internally still answers, with the failure's text.
  if (failure) answer = Answer::fail(diag::failure_text(*failure));
  // Each path through here replies once. Only a successful value is encoded back to channel text,
  // the reverse of the decoding above.
  if (!answer.is_ok())
    request.reply->fail(std::move(answer).error().text);
  else {
    wire_text::encode_strings(*answer);
    request.reply->ok(std::move(answer).value());
  }
}

}  // namespace

Dispatcher::Dispatcher() {
  for (auto& c : all_commands()) {
    // The name is copied for the key, because the entry, with its own name, is moved into the
    // table.
    std::string name = c.name;
    table_.emplace(std::move(name), std::move(c));
  }
}

// Answers false for a name that is not in the table. The checks line up with the arguments by
// position, so there must not be more of them than arguments; an empty one leaves the entry's
// check as it is.
bool Dispatcher::install(std::string_view name, const std::vector<Kind>& kinds, std::vector<RecordCheck> checks,
                         Handler handler) {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  Command& c = it->second;
  // Number and order of kinds must both agree. Once they differ the loop stops, so it never reads
  // past the entry's arguments.
  bool same = kinds.size() == c.args.size();
  for (std::size_t i = 0; same && i < kinds.size(); ++i) same = kinds[i] == c.args[i].kind;
  if (!same) {
    // A mismatch is an error in the program and not in a request, so it ends the process when the
    // handler is installed instead of surfacing at a later call.
    std::fprintf(stderr, "the handler of %s does not take the arguments of its table entry\n", c.name.c_str());
    std::abort();
  }
  for (std::size_t i = 0; i < checks.size(); ++i)
    if (checks[i]) c.args[i].check = std::move(checks[i]);
  c.handler = std::move(handler);
  return true;
}

// Takes the handler away but keeps the entry. The command stays known, so dispatch still accepts
// it and run answers that it is not available.
bool Dispatcher::bind(std::string_view name, std::nullptr_t) {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  it->second.handler = {};
  return true;
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

// False means the name is unknown: nothing was replied and the request is untouched, so the caller
// still has to answer it. After true the reply is run's business, and for a task the request has
// been moved away and must not be used again.
bool Dispatcher::dispatch(Context& ctx, platform::Request& request) const {
  const Command* command = find(request.command);
  if (!command) return false;
  if (command->runs == Runs::EventLoop) {
    run(ctx, *command, request);
    return true;
  }
  // Arguments of a task are decoded inside the task, so its refusal comes from the worker.
  auto moved = std::make_shared<platform::Request>(std::move(request));
  // The task holds plain pointers to the context and to the table entry, so the context and this
  // dispatcher must outlive it. Only the request is kept alive by the task itself.
  Context* c = &ctx;
  runtime::spawn([c, command, moved] { run(*c, *command, *moved); });
  return true;
}

// Checks the arguments without converting them. They are taken in table order and the first fault
// is reported; keys the entry does not name are ignored.
Status decode(const Command& command, const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  // Anything but an object counts as having no keys, so null is enough for a command without
  // required arguments.
  const nlohmann::json& obj = args.is_object() ? args : empty;
  for (const Arg& a : command.args) {
    const std::string refused = "invalid args `" + a.key + "` for command `" + command.name + "`: ";
    auto it = obj.find(a.key);
    if (it == obj.end()) {
      if (is_optional(a.kind)) continue;
      // For list_local without a path, the text after the prefix reads "command list_local missing
      // required key path".
      return Failure{refused + "command " + command.name + " missing required key " + a.key};
    }
    if (auto fault = check_value(*it, a.kind, a.check); !fault.is_ok())
      return Failure{refused + std::move(fault).error().text};
  }
  return {};
}

std::string not_available(std::string_view name) { return std::string(name) + " is not available in this build"; }

// Applies the argument rules to the fields of one record. A missing field is a fault only if it is
// required, and unknown fields pass. Nested records are checked only for being objects, since no
// further check is handed down.
Status check_fields(const nlohmann::json& record, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    auto it = record.find(f.name);
    if (it == record.end()) {
      if (f.required) return Failure{"missing field `" + f.name + "`"};
      continue;
    }
    if (auto fault = check_value(*it, f.kind, {}); !fault.is_ok())
      return Failure{"field `" + f.name + "`: " + std::move(fault).error().text};
  }
  return {};
}

RecordCheck record_of(std::vector<Field> fields) {
  // The list is moved into the closure, so the check stays usable after the caller's vector is
  // gone.
  return [fields = std::move(fields)](const nlohmann::json& r) { return check_fields(r, fields); };
}

std::vector<std::pair<std::string, std::string>> Param<std::vector<std::pair<std::string, std::string>>>::decode(
    const nlohmann::json& v) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Relies on check_pair having passed: at and get throw on a shorter array or on an element that
  // is not a string. Order and duplicates are kept.
  for (const nlohmann::json& p : v) pairs.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return pairs;
}

namespace binding {

// A missing key and an explicit null look the same to the caller. The result refers either to the
// shared null or into args, so args must outlive its use.
const nlohmann::json& value_at(const nlohmann::json& args, const std::string& key) {
  static const nlohmann::json null;
  if (!args.is_object()) return null;
  auto it = args.find(key);
  return it == args.end() ? null : *it;
}

}  // namespace binding

}  // namespace varnel_app::dispatch
