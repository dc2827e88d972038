// The preferences ("prefs-app.json") and the process-wide values that follow them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command/answer.hpp"

namespace varnel_app::extras {

struct Prefs {
  bool show_hidden = false;
  bool confirm_delete = true;
  bool confirm_overwrite = true;
  bool atomic_uploads = true;
  std::uint32_t max_parallel = 2;
  bool show_owner_group = false;
  std::string exclude_masks;
  bool notify_done = true;

  bool operator==(const Prefs&) const = default;
};

// The exclusion masks of the preferences. The transfer worker holds `mutex` while it parses
// `text` into a filter at the start of every folder job.
struct ExcludeMasks {
  std::mutex mutex;
  std::string text;
};
extern ExcludeMasks EXCLUDE_MASKS;

std::optional<std::filesystem::path> prefs_path();

// Sets ATOMIC_UPLOADS and replaces the text of EXCLUDE_MASKS.
void apply_prefs(const Prefs& prefs);

// Reading: missing keys take their defaults, unknown keys are ignored; a failure is the decoder's
// text ("... expected struct Prefs").
Outcome<Prefs> decode(const nlohmann::json& v);
// The file: strict JSON text, nothing when malformed.
std::optional<Prefs> parse_file_text(std::string_view text);
std::string file_text(const Prefs& prefs);
nlohmann::json to_json(const Prefs& prefs);

// The file's preferences (the defaults when it is missing or malformed), applied and answered.
Prefs load_prefs();
// Writes the file and, only then, applies the preferences.
Status save_prefs(const Prefs& prefs);

Answer load_prefs_command();
Answer save_prefs_command(const Prefs& prefs);

}  // namespace varnel_app::extras
