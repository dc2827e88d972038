/*
 * Loads and saves the preferences as a JSON file and passes some of them on to process-wide
 * variables. One field table drives the decoding, the file's text and the JSON for the front end.
 * Loading and saving do their file work under the same mutex and apply the values after releasing
 * it. A load that fails falls back to the defaults, while a save that fails returns before the
 * running values change.
 */
#include "settings/extras.hpp"

#include "config/config_file.hpp"
#include "config/strict_json.hpp"
#include "settings/stored_fields.hpp"
#include "transport/transport.hpp"

namespace varnel_app::extras {

ExcludeMasks EXCLUDE_MASKS;

namespace {

using json = nlohmann::json;

using F = Prefs;

// A member of Prefs without an entry here would be neither read from the file nor written to it.
const dispatch::Fields<Prefs>& fields() {
  static const dispatch::Fields<Prefs> list = {
      {"show_hidden", &F::show_hidden},
      {"confirm_delete", &F::confirm_delete},
      {"confirm_overwrite", &F::confirm_overwrite},
      {"atomic_uploads", &F::atomic_uploads},
      {"max_parallel", &F::max_parallel},
      {"show_owner_group", &F::show_owner_group},
      {"exclude_masks", &F::exclude_masks},
      {"notify_done", &F::notify_done},
  };
  return list;
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  auto dir = config_file::settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "prefs-app.json";
}

void apply_prefs(const Prefs& prefs) {
  // Relaxed order is enough for the flag itself, as no other data is published through it.
  varnel_core::ATOMIC_UPLOADS.store(prefs.atomic_uploads, std::memory_order_relaxed);
  // The copy is made before the lock is taken and, after the swap, frees the old text once the
  // lock is gone. The mutex is thus held only for the swap, not for an allocation.
  std::string copy = prefs.exclude_masks;
  std::lock_guard lock(EXCLUDE_MASKS.mutex);
  EXCLUDE_MASKS.text.swap(copy);
}

Outcome<Prefs> decode(const json& v) {
  if (!v.is_object()) return Failure{"invalid type: " + strict_json::kind_name(v) + ", expected struct Prefs"};
  return stored::read_object(v, fields());
}

std::optional<Prefs> parse_file_text(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v) return std::nullopt;
  auto prefs = decode(*v);
  if (!prefs.is_ok()) return std::nullopt;
  return std::move(prefs).value();
}

std::string file_text(const Prefs& p) { return "{" + stored::fields_text(p, fields(), "  ") + "\n}"; }

json to_json(const Prefs& p) { return stored::to_json(p, fields()); }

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
    // This has to come before the replace: if the unreadable file cannot be kept, the save ends
    // here without overwriting it.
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
