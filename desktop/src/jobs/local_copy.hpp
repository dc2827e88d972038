// Local copies of remote files for drag-out and remote edit: where they live and how they are made.
// Both keep their copies in folders below the private temporary folder (mode 0700), so other local
// users can neither read nor plant them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "text/outcome.hpp"
#include "transport/transport.hpp"

namespace varnel_app::local_copy {

// SipHash-1-3 with both keys zero over the session id (4 bytes little-endian), the path's bytes and
// one byte 0xFF: the same session and remote path give the same value within and across runs.
std::uint64_t hash(std::uint32_t session_id, std::string_view remote_path);
// The value as exactly 16 lower-case hexadecimal digits.
std::string hex(std::uint64_t value);
// The last non-empty piece of the remote path split at "/"; "file" when there is none or when that
// piece is "." or "..", so that a copy never lands outside its own folder.
std::string file_name(std::string_view remote_path);

// Creates `relative` (and its missing parents, mode 0700) inside the private temporary folder;
// answers the folder or the system error.
Outcome<std::filesystem::path> folder(const std::filesystem::path& relative);

// Downloads `remote` to `path` through the part file beside it, so whatever copy is there stays
// whole until the new one is; a link at `path` is replaced, not written through. The copy is
// mode 0600. Answers the download's error text on failure.
Status download(varnel_core::Transport& t, const std::string& remote, const std::filesystem::path& path);

}  // namespace varnel_app::local_copy
