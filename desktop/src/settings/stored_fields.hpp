// Records kept in the settings' JSON files, read and written by their field lists: a stored value
// is checked with the store's own messages ("invalid type: string, expected u16"), and the file
// holds one field a line in the list's order.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command/fields.hpp"
#include "config/strict_json.hpp"
#include "text/outcome.hpp"

namespace varnel_app::stored {

template <class M>
constexpr const char* expected_name() {
  if constexpr (std::is_same_v<M, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<M, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<M, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<M, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<M, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<M, std::int32_t>)
    return "i32";
  else
    return "a sequence of strings";
}

// The value as a member of type M, or the store's message for a value that does not fit.
template <class M>
Outcome<M> value_as(const nlohmann::json& v) {
  const auto wrong_type = [&] {
    return Failure{"invalid type: " + strict_json::kind_name(v) + ", expected " + expected_name<M>()};
  };
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return wrong_type();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return wrong_type();
  } else if constexpr (std::is_integral_v<M>) {
    if (!v.is_number_integer()) return wrong_type();
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<M>::max())
                          : v.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<M>::min()) &&
                                v.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<M>::max());
    if (!fits) return Failure{std::string("invalid value: integer, expected ") + expected_name<M>()};
  } else {
    if (!v.is_array()) return wrong_type();
    for (const auto& item : v)
      if (!item.is_string()) return wrong_type();
  }
  return v.get<M>();
}

// Sets the field's member from a stored value. Written-only fields take nothing.
template <class R>
Status set_field(R& record, const dispatch::FieldOf<R>& field, const nlohmann::json& v) {
  const auto* member = std::get_if<typename dispatch::FieldOf<R>::Member>(&field.source);
  if (!member) return {};
  return std::visit(
      [&](auto m) -> Status {
        auto value = value_as<std::decay_t<decltype(record.*m)>>(v);
        if (!value.is_ok()) return std::move(value).error();
        record.*m = std::move(value).value();
        return {};
      },
      *member);
}

// Reads an object: each known key by its field, in the value's key order, then the first required
// field that is missing ("missing field `{}`"); other fields keep the record's defaults.
template <class R>
Outcome<R> read_object(const nlohmann::json& v, const dispatch::Fields<R>& fields) {
  R record;
  std::vector<bool> seen(fields.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (it.key() != fields[i].rule.name) continue;
      if (auto set = set_field(record, fields[i], it.value()); !set.is_ok()) return std::move(set).error();
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].rule.required && !seen[i]) return Failure{"missing field `" + fields[i].rule.name + "`"};
  return record;
}

template <class R>
nlohmann::json to_json(const R& record, const dispatch::Fields<R>& fields) {
  return nlohmann::json(dispatch::write_record(record, fields));
}

// The fields of the file's text, each on a line of its own after `indent`: `"key": value`, with
// commas between them. The braces are the caller's.
template <class R>
std::string fields_text(const R& record, const dispatch::Fields<R>& fields, std::string_view indent) {
  std::string out;
  const auto value_text = [](const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
      return strict_json::quote(value);
    else
      return nlohmann::json(value).dump();
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto* member = std::get_if<typename dispatch::FieldOf<R>::Member>(&fields[i].source);
    if (!member) continue;
    out += "\n";
    out += indent;
    out += strict_json::quote(fields[i].rule.name) + ": ";
    out += std::visit([&](auto m) { return value_text(record.*m); }, *member);
    if (i + 1 < fields.size()) out += ",";
  }
  return out;
}

}  // namespace varnel_app::stored
