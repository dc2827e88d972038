// What a command answers: one JSON value (null for commands without a result), or its failure.
#pragma once

#include <nlohmann/json.hpp>
#include <utility>

#include "text/outcome.hpp"

namespace varnel_app {

// Ordered, so an answer built in a fixed key order reaches the page in that order.
using Answer = Outcome<nlohmann::ordered_json>;

// A command without a value of its own answers null on success.
inline Answer answer_of(Status status) {
  if (!status.is_ok()) return std::move(status).error();
  return Answer::ok();
}

}  // namespace varnel_app
