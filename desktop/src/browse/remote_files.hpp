// The commands on remote folders, through the session's connection.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browse/remote_script.hpp"
#include "command/answer.hpp"
#include "command/sessions.hpp"
#include "transport/transport.hpp"

namespace varnel_app {

// One remote entry as the front end receives it.
nlohmann::ordered_json entry_dto(const varnel_core::Entry& e);
nlohmann::ordered_json entries_dto(const std::vector<varnel_core::Entry>& entries);

Answer list_remote(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer remote_mkdir(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer remote_delete(const Sessions& sessions, std::uint32_t id, const std::string& path, bool is_dir);
Answer remote_rename(const Sessions& sessions, std::uint32_t id, const std::string& from, const std::string& to);
Answer remote_chmod(const Sessions& sessions, std::uint32_t id, const std::string& path, std::uint32_t mode);
Answer remote_copy(const Sessions& sessions, std::uint32_t id, const std::string& src, const std::string& dst);
Answer remote_exec(const Sessions& sessions, std::uint32_t id, const remote_script::Command& cmd);
// The command of a console template: with "{}" (the names) or "{dir}" (the folder) in it, the template
// runs under sh with both as operands on its standard input, never pasted into the line; without them
// it is the command as typed.
remote_script::Command template_line(const std::string& templ, const std::vector<std::string>& names,
                                     const std::string& dir);
Answer find_remote(const Sessions& sessions, std::uint32_t id, const std::string& base, const std::string& mask);
Answer dir_size(const Sessions& sessions, std::uint32_t id, const std::string& path);

}  // namespace varnel_app
