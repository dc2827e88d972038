// Operations without a value of their own answer nothing on success or their one failure text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "command/answer.hpp"

namespace varnel_app {

using MaybeFailure = std::optional<std::string>;

inline Answer answer_of(MaybeFailure f) { return f ? Answer::fail(std::move(*f)) : Answer::ok(); }

}  // namespace varnel_app
