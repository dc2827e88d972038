// Temporary files of previews and checksums, in a folder private to this user.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command/answer.hpp"
#include "command/sessions.hpp"

// Previews and checksums download into a folder private to this user.
namespace varnel_app::extras {

// The private temporary folder (mode 0700), made once per process inside the system temporary
// folder; none when it cannot be made.
std::optional<std::filesystem::path> private_temp_dir();
// Creates an empty file of that name in the private folder, exclusively, without following links,
// mode 0600; answers its path or the failure.
Outcome<std::filesystem::path> create_private_file(const std::string& name);

// The preview counter; each preview download takes one value.
namespace download_temp_counter {
extern std::atomic<std::uint64_t> N;
}

// Downloads one remote file over the session's connection into a fresh preview file; answers its
// path or the failure. The file is the caller's to delete.
Outcome<std::filesystem::path> download_temp(const Sessions& sessions, std::uint32_t id, const std::string& remote);

inline constexpr std::uint64_t IMAGE_LIMIT = 26214400;
// Standard padded Base64 without line breaks; refuses more than 25 MiB.
Answer image_base64(std::string_view bytes);
std::string base64(std::string_view bytes);

}  // namespace varnel_app::extras
