#include "platform/window_state.hpp"

#include "config/config_file.hpp"
#include "config/strict_json.hpp"

namespace varnel_app::window_state {

using nlohmann::json;

namespace {

std::optional<json> parse(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

}  // namespace

json load(const std::filesystem::path& file) {
  const auto r = config_file::read_whole(file);
  if (r.state != config_file::ReadState::Ok) return json::object();
  auto v = parse(r.text);
  return v ? std::move(*v) : json::object();
}

Status save(const std::filesystem::path& file, const json& state) {
  const auto understood = [](std::string_view text) { return parse(text).has_value(); };
  if (auto failure = config_file::keep_aside_unless(file, "window-state file", understood); !failure.is_ok())
    return failure;
  return config_file::replace(file, state.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace varnel_app::window_state
