// The command dispatcher: the one entry from the command channel into the backend. It knows all 69
// command names, where each runs (at once on the main thread, or as a task on the worker pool) and how
// its arguments decode; a refused request never runs the command's body.
//
// Plugging in a handler: every command starts bound to one failure, "<name> is not available in this
// build". A module that implements commands binds its handlers in handlers.cpp (install_handlers),
// with Dispatcher::bind(name, handler) and, for record arguments, Dispatcher::set_record_check. The
// handler receives the arguments object after it has been decoded and checked against the table, so
// it may read its keys without further type checks.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/answer.hpp"
#include "command/sessions.hpp"
#include "platform/shell.hpp"

namespace varnel_app::dispatch {

enum class Runs { EventLoop, Task };

enum class Kind {
  Text,
  Bool,
  U16,
  U32,
  U64,
  OptText,
  OptBool,
  OptI32,
  TextList,
  Record,      // an object checked by the record's own rules
  RecordList,  // an array of such objects
  PairList,    // an array of two-text arrays
};

// A record's own field rules: answers the decoder's description of the first fault, or none.
using RecordCheck = std::function<std::optional<std::string>(const nlohmann::json& record)>;

struct Arg {
  std::string key;
  Kind kind;
  RecordCheck check;  // Record and RecordList only; empty means "any object"
};

// What a handler is given besides its arguments.
struct Context {
  Sessions& sessions;
  platform::Shell& shell;
  std::string window = {};  // the label of the window whose page sent the request (set per request)
};

using Handler = std::function<Answer(Context& ctx, const nlohmann::json& args)>;

struct Command {
  std::string name;
  Runs runs;
  std::vector<Arg> args;
  Handler handler;  // empty: not built into this program yet
};

class Dispatcher {
 public:
  // The full table, every command unbound.
  Dispatcher();

  // Binds a handler; false when the name is not one of the 69.
  bool bind(std::string_view name, Handler handler);
  // Sets the field rules of a record argument; false when there is no such command or record argument.
  bool set_record_check(std::string_view name, std::string_view key, RecordCheck check);

  // Given a request, answers whether the name was one of the commands. For a known name the request
  // has been answered (event-loop commands) or handed to a task that will answer it; for an unknown
  // name nothing was answered and the request is left to the caller.
  bool dispatch(Context& ctx, platform::Request& request) const;

  const Command* find(std::string_view name) const;
  const std::map<std::string, Command, std::less<>>& commands() const { return table_; }

 private:
  std::map<std::string, Command, std::less<>> table_;
};

// The channel's refusal for the first argument that does not decode, or none.
std::optional<std::string> decode(const Command& command, const nlohmann::json& args);

// The failure of a command whose handler is not part of this build.
std::string not_available(std::string_view name);

// Field rules for records: each field's kind, and whether it must be present.
struct Field {
  std::string name;
  Kind kind;  // Text, Bool, U16, U32, U64, OptText, OptBool, OptI32, TextList
  bool required;
};
// Checks an object against its fields: "missing field `{}`" or "field `{}`: {kind fault}".
std::optional<std::string> check_fields(const nlohmann::json& record, const std::vector<Field>& fields);
RecordCheck record_of(std::vector<Field> fields);

// The field rules of the connection form (`ConnectForm`).
RecordCheck connect_form_check();

}  // namespace varnel_app::dispatch
