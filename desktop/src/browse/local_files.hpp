// The commands on local folders of the user who runs the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "command/answer.hpp"

namespace varnel_app {

Answer list_local(const std::string& path);
std::string parent_local(const std::string& path);
Status local_mkdir(const std::string& path);
Status local_delete(const std::string& path, bool is_dir);
Status local_rename(const std::string& from, const std::string& to);
bool local_is_dir(const std::string& path);

namespace local_dir_size {
// The apparent size of everything below a local folder; links are never followed. Never fails.
std::uint64_t walk(const std::string& path);
// The command: "{} is not a directory" unless the path (links followed) is a folder.
Answer command(const std::string& path);
}  // namespace local_dir_size

// A name inside a local folder.
std::string join(const std::string& dir, const std::string& name);
// Reads a whole file; a failure carries the system's text.
Outcome<std::string> read_all(const std::filesystem::path& path);

}  // namespace varnel_app
