// A record's fields declared once: each field's key, the member it reads from and writes to, and
// whether its key is always there. The same list checks and decodes a record that arrives (see
// check_fields and read_record in the dispatcher) and writes one that goes out, keys in its order.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varnel_app::dispatch {

// The kinds of value that arguments and fields take.
enum class Kind {
  Text,
  Bool,
  U16,
  U32,
  U64,
  I32,
  OptText,
  OptBool,
  OptI32,
  TextList,
  OptTextList,
  Record,      // an object checked by the record's own rules
  RecordList,  // an array of such objects
  PairList,    // an array of two-text arrays
};

// A field's rule for a value that arrives: its kind, and whether it must be present.
struct Field {
  std::string name;
  Kind kind;  // Text, Bool, U16, U32, U64, I32, OptText, OptBool, OptI32, TextList
  bool required;
};

// Whether a field's key is there.
enum class Presence {
  Optional,  // may be left out of a record that arrives; always written
  Required,  // must be in a record that arrives; always written
  WhenSet,   // written only when it holds something: true, not zero, a text or list that is not empty
};

// The same value in every record of its type, written only: an event's tag, say.
struct Fixed {
  nlohmann::ordered_json value;
};

// The kind of a member's type.
template <class M>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<M, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<M, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<M, std::uint16_t>)
    return Kind::U16;
  else if constexpr (std::is_same_v<M, std::uint32_t>)
    return Kind::U32;
  else if constexpr (std::is_same_v<M, std::uint64_t>)
    return Kind::U64;
  else if constexpr (std::is_same_v<M, std::int32_t>)
    return Kind::I32;
  else
    return Kind::TextList;  // the member variant admits no other type
}

template <class R>
struct FieldOf;
template <class R>
using Fields = std::vector<FieldOf<R>>;
template <class R>
void write_fields(nlohmann::ordered_json& out, const R& record, const Fields<R>& fields);

template <class R>
struct FieldOf {
  using Member = std::variant<std::string R::*, bool R::*, std::uint16_t R::*, std::uint32_t R::*, std::uint64_t R::*,
                              std::int32_t R::*, std::vector<std::string> R::*>;
  // How a field that is not one member is written.
  using Writer = std::function<void(nlohmann::ordered_json& out, const R& record)>;

  // A member, read and written under its key.
  template <class M>
  FieldOf(std::string name, M R::*member, Presence presence = Presence::Optional)
      : rule{std::move(name), kind_of<M>(), presence == Presence::Required},
        source(Member(member)),
        presence(presence) {}
  // A fixed value under its key.
  FieldOf(std::string name, Fixed fixed)
      : rule{name, Kind::Text, false},
        source(Writer([name, v = std::move(fixed.value)](auto& out, const R&) { out[name] = v; })) {}
  // A part with fields of its own, written in place of this field when the record holds one.
  template <class P>
  FieldOf(std::optional<P> R::*part)
      : rule{{}, Kind::Record, false}, source(Writer([part](nlohmann::ordered_json& out, const R& record) {
          if (record.*part) write_fields(out, *(record.*part), P::fields());
        })) {}

  Field rule;
  std::variant<Member, Writer> source;
  Presence presence = Presence::Optional;
};

// The rules of the fields that a record that arrives may hold (written-only fields have none).
template <class R>
std::vector<Field> rules_of(const Fields<R>& fields) {
  std::vector<Field> rules;
  for (const auto& f : fields)
    if (std::holds_alternative<typename FieldOf<R>::Member>(f.source)) rules.push_back(f.rule);
  return rules;
}

// Fills a record from a value checked by its rules; absent fields keep the record's defaults.
template <class R>
R read_record(const nlohmann::json& value, const Fields<R>& fields) {
  R record;
  for (const auto& f : fields) {
    const auto* member = std::get_if<typename FieldOf<R>::Member>(&f.source);
    auto it = value.find(f.rule.name);
    if (!member || it == value.end() || it->is_null()) continue;
    std::visit([&](auto m) { record.*m = it->template get<std::decay_t<decltype(record.*m)>>(); }, *member);
  }
  return record;
}

template <class V>
bool holds_something(const V& v) {
  if constexpr (std::is_same_v<V, bool>)
    return v;
  else if constexpr (std::is_arithmetic_v<V>)
    return v != 0;
  else
    return !v.empty();
}

// Writes the record's fields into `out`, in the list's order.
template <class R>
void write_fields(nlohmann::ordered_json& out, const R& record, const Fields<R>& fields) {
  for (const auto& f : fields) {
    if (const auto* write = std::get_if<typename FieldOf<R>::Writer>(&f.source)) {
      (*write)(out, record);
      continue;
    }
    std::visit(
        [&](auto m) {
          if (f.presence != Presence::WhenSet || holds_something(record.*m)) out[f.rule.name] = record.*m;
        },
        std::get<typename FieldOf<R>::Member>(f.source));
  }
}

// The record as an object, keys in the order of its fields.
template <class R>
nlohmann::ordered_json write_record(const R& record, const Fields<R>& fields = R::fields()) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  write_fields(out, record, fields);
  return out;
}

// One of several records, each written by its own fields.
template <class... R>
nlohmann::ordered_json write_record(const std::variant<R...>& one) {
  return std::visit([](const auto& record) { return write_record(record); }, one);
}

}  // namespace varnel_app::dispatch
