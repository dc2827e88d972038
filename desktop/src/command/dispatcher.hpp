// The command dispatcher: the one entry from the command channel into the backend. It knows all 76
// command names, where each runs (at once on the main thread, or as a task on the worker pool) and how
// its arguments decode; a refused request never runs the command's body.
//
// Plugging in a handler: every command starts bound to one failure, "<name> is not available in this
// build". A module that implements commands binds its handlers in handlers.cpp (install_handlers) with
// Dispatcher::bind(name, handler). The handler takes the Context and then one parameter per argument
// of the table, in the table's order, e.g. `[](Context& c, std::uint32_t session, std::string path)`;
// the binding decodes each argument into its parameter type (see Param), so no handler reads the
// arguments object itself. A record type (`ConnectForm`, `Site`, ...) decodes by its own Param.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "command/answer.hpp"
#include "command/fields.hpp"
#include "command/sessions.hpp"
#include "platform/shell.hpp"

namespace varnel_app::dispatch {

enum class Runs { EventLoop, Task };

// A record's own field rules: fails with the decoder's description of the first fault.
using RecordCheck = std::function<Status(const nlohmann::json& record)>;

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

struct Command;
// A bound handler: decodes the checked arguments object into its parameters and runs the body.
using Handler = std::function<Answer(Context& ctx, const Command& command, const nlohmann::json& args)>;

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

  // Binds a handler `Answer(Context&, A...)` whose parameters decode the command's arguments; false
  // when the name is not one of the 76. Parameters that do not match the table's kinds stop the
  // program at start-up: that is a fault of this build, not of a request.
  template <class F>
  bool bind(std::string_view name, F handler);
  // Leaves the command without a handler ("<name> is not available in this build").
  bool bind(std::string_view name, std::nullptr_t);

  // Given a request, answers whether the name was one of the commands. For a known name the request
  // has been answered (event-loop commands) or handed to a task that will answer it; for an unknown
  // name nothing was answered and the request is left to the caller.
  bool dispatch(Context& ctx, platform::Request& request) const;

  const Command* find(std::string_view name) const;
  const std::map<std::string, Command, std::less<>>& commands() const { return table_; }

 private:
  template <class F, class... A>
  bool bind_as(std::string_view name, F handler, std::tuple<A...>*);
  bool install(std::string_view name, const std::vector<Kind>& kinds, std::vector<RecordCheck> checks, Handler handler);

  std::map<std::string, Command, std::less<>> table_;
};

// Fails with the channel's refusal for the first argument that does not decode.
Status decode(const Command& command, const nlohmann::json& args);

// The failure of a command whose handler is not part of this build.
std::string not_available(std::string_view name);

// Checks an object against its fields: "missing field `{}`" or "field `{}`: {kind fault}".
Status check_fields(const nlohmann::json& record, const std::vector<Field>& fields);
RecordCheck record_of(std::vector<Field> fields);

template <class R>
RecordCheck record_of(const Fields<R>& fields) {
  return record_of(rules_of(fields));
}

// How a parameter type decodes from the value under its key: the table kind it stands for and
// `decode`, which answers the value (or an Outcome of it when decoding may still fail). Values reach
// `decode` already checked against the kind; an absent optional argument arrives as null. Record
// types specialise Param beside their own definition and add `check`, their field rules.
template <class T>
struct Param;

template <class T, Kind K>
struct Plain {
  static constexpr Kind kind = K;
  static T decode(const nlohmann::json& v) { return v.get<T>(); }
};
template <>
struct Param<std::string> : Plain<std::string, Kind::Text> {};
template <>
struct Param<bool> : Plain<bool, Kind::Bool> {};
template <>
struct Param<std::uint16_t> : Plain<std::uint16_t, Kind::U16> {};
template <>
struct Param<std::uint32_t> : Plain<std::uint32_t, Kind::U32> {};
template <>
struct Param<std::uint64_t> : Plain<std::uint64_t, Kind::U64> {};
template <>
struct Param<std::vector<std::string>> : Plain<std::vector<std::string>, Kind::TextList> {};
template <>
struct Param<std::vector<std::pair<std::string, std::string>>> {
  static constexpr Kind kind = Kind::PairList;
  static std::vector<std::pair<std::string, std::string>> decode(const nlohmann::json& v);
};

template <class T, Kind K>
struct Optional {
  static constexpr Kind kind = K;
  static std::optional<T> decode(const nlohmann::json& v) {
    return v.is_null() ? std::nullopt : std::optional<T>(v.get<T>());
  }
};
template <>
struct Param<std::optional<std::string>> : Optional<std::string, Kind::OptText> {};
template <>
struct Param<std::optional<bool>> : Optional<bool, Kind::OptBool> {};
template <>
struct Param<std::optional<std::int32_t>> : Optional<std::int32_t, Kind::OptI32> {};
template <>
struct Param<std::optional<std::vector<std::string>>> : Optional<std::vector<std::string>, Kind::OptTextList> {};

namespace binding {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(Context&, A...) const> {
  using Params = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(Context&, A...)> : Signature<R (C::*)(Context&, A...) const> {};

template <class T, class = void>
struct Rules {
  static RecordCheck get() { return {}; }
};
template <class T>
struct Rules<T, std::void_t<decltype(Param<T>::check())>> {
  static RecordCheck get() { return Param<T>::check(); }
};

template <class T>
struct IsOutcome : std::false_type {};
template <class T>
struct IsOutcome<Outcome<T>> : std::true_type {};

// The value under the key; an absent key (only optional arguments may be absent) reads as null.
const nlohmann::json& value_at(const nlohmann::json& args, const std::string& key);

template <class T>
void decode_into(std::optional<T>& out, std::optional<Failure>& failure, const nlohmann::json& v) {
  if (failure) return;
  auto decoded = Param<T>::decode(v);
  if constexpr (IsOutcome<decltype(decoded)>::value) {
    if (!decoded.is_ok()) return void(failure = std::move(decoded).error());
    out.emplace(std::move(decoded).value());
  } else {
    out.emplace(std::move(decoded));
  }
}

template <class... A, class F, std::size_t... I>
Answer call(F& fn, Context& ctx, const Command& c, const nlohmann::json& args, std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> values;
  std::optional<Failure> failure;
  (decode_into(std::get<I>(values), failure, value_at(args, c.args[I].key)), ...);
  if (failure) return std::move(*failure);
  return fn(ctx, std::move(*std::get<I>(values))...);
}

}  // namespace binding

template <class F>
bool Dispatcher::bind(std::string_view name, F handler) {
  return bind_as(name, std::move(handler), static_cast<typename binding::Signature<F>::Params*>(nullptr));
}

template <class F, class... A>
bool Dispatcher::bind_as(std::string_view name, F handler, std::tuple<A...>*) {
  return install(name, {Param<A>::kind...}, {binding::Rules<A>::get()...},
                 [fn = std::move(handler)](Context& ctx, const Command& c, const nlohmann::json& args) mutable {
                   return binding::call<A...>(fn, ctx, c, args, std::index_sequence_for<A...>{});
                 });
}

}  // namespace varnel_app::dispatch
