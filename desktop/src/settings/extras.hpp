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

#include "command/maybe_failure.hpp"
#include "session/sessions.hpp"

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

// Reading: missing keys take their defaults, unknown keys are ignored; on failure nothing is
// answered and `message` gets the decoder's text ("... expected struct Prefs").
std::optional<Prefs> decode(const nlohmann::json& v, std::string* message = nullptr);
// The file: strict JSON text, nothing when malformed.
std::optional<Prefs> parse_file_text(std::string_view text);
std::string file_text(const Prefs& prefs);
nlohmann::json to_json(const Prefs& prefs);

// The file's preferences (the defaults when it is missing or malformed), applied and answered.
Prefs load_prefs();
// Writes the file and, only then, applies the preferences.
MaybeFailure save_prefs(const Prefs& prefs);

Answer load_prefs_command();
Answer save_prefs_command(const Prefs& prefs);

}  // namespace varnel_app::extras

// Previews and checksums download into a folder private to this user.
namespace varnel_app::extras {

// The private temporary folder (mode 0700), made once per process inside the system temporary
// folder; none when it cannot be made.
std::optional<std::filesystem::path> private_temp_dir();
// Creates an empty file of that name in the private folder, exclusively, without following links,
// mode 0600; answers its path or the failure text.
std::variant<std::filesystem::path, std::string> create_private_file(const std::string& name);

// The preview counter; each preview download takes one value.
namespace download_temp_counter {
extern std::atomic<std::uint64_t> N;
}

// Downloads one remote file over the session's connection into a fresh preview file; answers its
// path or the failure text. The file is the caller's to delete.
std::variant<std::filesystem::path, std::string> download_temp(const Sessions& sessions, std::uint32_t id,
                                                               const std::string& remote);

inline constexpr std::uint64_t IMAGE_LIMIT = 26214400;
// Standard padded Base64 without line breaks; refuses more than 25 MiB.
Answer image_base64(std::string_view bytes);
std::string base64(std::string_view bytes);

}  // namespace varnel_app::extras
