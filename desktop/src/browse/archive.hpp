// Packing and unpacking archives on the server with its own tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browse/remote_script.hpp"
#include "command/answer.hpp"
#include "command/sessions.hpp"

namespace varnel_app {

namespace archive {

enum class ArchiveKind { Zip, Tar };

// Refuses "", ".", "..", and names with "/" or NUL.
Status plain_name(const std::string& name);
// The stem and kind by the archive suffixes, or none.
std::optional<std::pair<std::string, ArchiveKind>> archive_stem(const std::string& name);

// The commands, composed but not run: fixed scripts with the names as operands on standard input.
remote_script::Command compress_line(const std::string& dir, const std::vector<std::string>& names,
                                     const std::string& archive, ArchiveKind kind);
remote_script::Command extract_line(const std::string& dir, const std::string& name, const std::string& target,
                                    ArchiveKind kind);
// The folder name to unpack into, free among the listed names.
std::string free_target(const std::string& stem, const std::vector<std::string>& taken);
// The user's text for a failed tool run.
std::string failure_text(const std::string& stdout_text, const std::string& stderr_text);

Status run(const Sessions& sessions, std::uint32_t id, const std::string& line);
Status remote_compress(const Sessions& sessions, std::uint32_t id, const std::string& dir,
                       const std::vector<std::string>& names, const std::string& archive);
Answer remote_extract(const Sessions& sessions, std::uint32_t id, const std::string& dir, const std::string& name);

}  // namespace archive
}  // namespace varnel_app
