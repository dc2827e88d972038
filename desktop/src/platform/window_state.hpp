// The size, position and state of every window, kept between runs in one JSON file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "text/outcome.hpp"

namespace varnel_app::window_state {

// An object keyed by window label; a missing, unreadable, oversized or malformed file reads as an
// empty object, and of each window only the fields of the kinds the shell reads are kept.
nlohmann::json load(const std::filesystem::path& file);

// Replaces the whole file with `state`. A file there that could not be read is kept aside first.
Status save(const std::filesystem::path& file, const nlohmann::json& state);

}  // namespace varnel_app::window_state
