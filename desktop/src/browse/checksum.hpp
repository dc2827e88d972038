// SHA-256 checksums of local files and of remote files (by the server's own tool, else downloaded).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "command/answer.hpp"
#include "command/sessions.hpp"

namespace varnel_app::checksum {

namespace rand_suffix {
// The checksum download counter; separate from the preview counter.
extern std::atomic<std::uint64_t> N;
}  // namespace rand_suffix

// The digest as 64 lower-case hexadecimal digits, or the read failure.
Outcome<std::string> sha256_file(const std::filesystem::path& path);

// The hash the server printed, when its output is one: first token, leading backslashes dropped,
// lower-cased, exactly 64 hexadecimal digits.
std::optional<std::string> server_hash(const std::string& stdout_text);

Answer local_checksum(const std::string& path);
Answer remote_checksum(const Sessions& sessions, std::uint32_t id, const std::string& path);

}  // namespace varnel_app::checksum
