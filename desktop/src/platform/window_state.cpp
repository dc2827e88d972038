#include "platform/window_state.hpp"

#include "config/config_file.hpp"
#include "config/strict_json.hpp"

namespace varnel_app::window_state {

using nlohmann::json;

namespace {

// A few windows' sizes take a few hundred bytes; anything near this is not ours.
constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;
// Sizes and positions beyond this are no screen's.
constexpr std::int64_t MAX_COORDINATE = 1'000'000;

std::optional<json> parse(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Of each window's record, only the fields of the kinds the shell reads: a field of another kind,
// or a number no screen has, is left out as if never saved.
json known_fields(const json& record) {
  json out = json::object();
  if (!record.is_object()) return out;
  for (const char* name : {"width", "height", "x", "y"}) {
    const auto it = record.find(name);
    if (it == record.end() || !it->is_number_integer()) continue;
    const auto n = it->get<std::int64_t>();
    if (n >= -MAX_COORDINATE && n <= MAX_COORDINATE) out[name] = n;
  }
  for (const char* name : {"maximized", "visible", "decorated", "fullscreen"}) {
    const auto it = record.find(name);
    if (it != record.end() && it->is_boolean()) out[name] = it->get<bool>();
  }
  return out;
}

}  // namespace

json load(const std::filesystem::path& file) {
  const auto r = config_file::read_whole(file, MAX_FILE_BYTES);
  if (r.state != config_file::ReadState::Ok) return json::object();
  const auto v = parse(r.text);
  if (!v) return json::object();
  json out = json::object();
  for (const auto& [label, record] : v->items()) out[label] = known_fields(record);
  return out;
}

Status save(const std::filesystem::path& file, const json& state) {
  const auto understood = [](std::string_view text) { return parse(text).has_value(); };
  if (auto failure = config_file::keep_aside_unless(file, "window-state file", understood, MAX_FILE_BYTES);
      !failure.is_ok())
    return failure;
  return config_file::replace(file, state.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace varnel_app::window_state
