#include "settings/extras.hpp"

#include <array>

#include "config/config_file.hpp"
#include "config/strict_json.hpp"
#include "transport/transport.hpp"

namespace varnel_app::extras {

ExcludeMasks EXCLUDE_MASKS;

namespace {

using json = nlohmann::json;

enum class Kind { Flag, Count, Text };

struct Field {
  const char* key;
  Kind kind;
  bool Prefs::*flag = nullptr;
  std::uint32_t Prefs::*count = nullptr;
  std::string Prefs::*text = nullptr;
};

const std::array<Field, 8> kFields = {{
    {"show_hidden", Kind::Flag, &Prefs::show_hidden},
    {"confirm_delete", Kind::Flag, &Prefs::confirm_delete},
    {"confirm_overwrite", Kind::Flag, &Prefs::confirm_overwrite},
    {"atomic_uploads", Kind::Flag, &Prefs::atomic_uploads},
    {"max_parallel", Kind::Count, nullptr, &Prefs::max_parallel},
    {"show_owner_group", Kind::Flag, &Prefs::show_owner_group},
    {"exclude_masks", Kind::Text, nullptr, nullptr, &Prefs::exclude_masks},
    {"notify_done", Kind::Flag, &Prefs::notify_done},
}};

Status set_field(Prefs& p, const Field& f, const json& v) {
  const char* expected = "";
  switch (f.kind) {
    case Kind::Flag:
      if (v.is_boolean()) {
        p.*f.flag = v.get<bool>();
        return {};
      }
      expected = "a boolean";
      break;
    case Kind::Text:
      if (v.is_string()) {
        p.*f.text = v.get<std::string>();
        return {};
      }
      expected = "a string";
      break;
    case Kind::Count:
      if (v.is_number_integer()) {
        if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)
          return Failure{"invalid value: integer, expected u32"};
        const auto n = v.get<std::uint64_t>();
        if (n > 4294967295ULL) return Failure{"invalid value: integer, expected u32"};
        p.*f.count = static_cast<std::uint32_t>(n);
        return {};
      }
      expected = "u32";
      break;
  }
  return Failure{"invalid type: " + strict_json::kind_name(v) + ", expected " + expected};
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  auto home = config_file::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config/varnel/prefs-app.json";
}

void apply_prefs(const Prefs& prefs) {
  varnel_core::ATOMIC_UPLOADS.store(prefs.atomic_uploads, std::memory_order_relaxed);
  std::string copy = prefs.exclude_masks;
  std::lock_guard lock(EXCLUDE_MASKS.mutex);
  EXCLUDE_MASKS.text.swap(copy);
}

Outcome<Prefs> decode(const json& v) {
  if (!v.is_object()) return Failure{"invalid type: " + strict_json::kind_name(v) + ", expected struct Prefs"};
  Prefs p;
  for (auto it = v.begin(); it != v.end(); ++it)
    for (const Field& f : kFields)
      if (it.key() == f.key)
        if (auto set = set_field(p, f, it.value()); !set.is_ok()) return std::move(set).error();
  return p;
}

std::optional<Prefs> parse_file_text(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v) return std::nullopt;
  auto prefs = decode(*v);
  if (!prefs.is_ok()) return std::nullopt;
  return std::move(prefs).value();
}

std::string file_text(const Prefs& p) {
  std::string out = "{";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Field& f = kFields[i];
    out += "\n  ";
    out += strict_json::quote(f.key);
    out += ": ";
    switch (f.kind) {
      case Kind::Flag: out += (p.*f.flag) ? "true" : "false"; break;
      case Kind::Count: out += std::to_string(p.*f.count); break;
      case Kind::Text: out += strict_json::quote(p.*f.text); break;
    }
    if (i + 1 < kFields.size()) out += ",";
  }
  out += "\n}";
  return out;
}

json to_json(const Prefs& p) {
  json o = json::object();
  for (const Field& f : kFields) {
    switch (f.kind) {
      case Kind::Flag: o[f.key] = p.*f.flag; break;
      case Kind::Count: o[f.key] = p.*f.count; break;
      case Kind::Text: o[f.key] = p.*f.text; break;
    }
  }
  return o;
}

namespace {
std::mutex& prefs_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

Prefs load_prefs() {
  Prefs prefs;
  {
    std::lock_guard lock(prefs_mutex());
    if (auto path = prefs_path()) {
      auto r = config_file::read_whole(*path);
      if (r.state == config_file::ReadState::Ok)
        if (auto parsed = parse_file_text(r.text)) prefs = std::move(*parsed);
    }
  }
  apply_prefs(prefs);
  return prefs;
}

Status save_prefs(const Prefs& prefs) {
  {
    std::lock_guard lock(prefs_mutex());
    auto path = prefs_path();
    if (!path) return Failure{std::string("cannot locate config directory")};
    // Preferences that could not be read may still be the user's: they are kept, not replaced.
    const auto understood = [](std::string_view text) { return parse_file_text(text).has_value(); };
    if (auto failure = config_file::keep_aside_unless(*path, "preferences file", understood); !failure.is_ok())
      return failure;
    if (auto failure = config_file::replace(*path, file_text(prefs)); !failure.is_ok()) return failure;
  }
  apply_prefs(prefs);
  return {};
}

Answer load_prefs_command() { return Answer::ok(to_json(load_prefs())); }
Answer save_prefs_command(const Prefs& prefs) { return answer_of(save_prefs(prefs)); }

}  // namespace varnel_app::extras
