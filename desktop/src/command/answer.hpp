// What a command answers: one JSON value, or one plain failure text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "types.hpp"

namespace varnel_app {

struct Answer {
  // Ordered, so an answer built in a fixed key order reaches the page in that order.
  nlohmann::ordered_json value;        // the success value (null for commands without a result)
  std::optional<std::string> failure;  // set when the command failed

  static Answer ok(nlohmann::ordered_json v = nullptr) { return {std::move(v), std::nullopt}; }
  static Answer fail(std::string text) { return {nullptr, std::move(text)}; }
  // A transfer-core failure answers its display text unchanged.
  static Answer fail(const varnel_core::Error& e) { return fail(e.display()); }

  bool is_ok() const { return !failure.has_value(); }
};

}  // namespace varnel_app
