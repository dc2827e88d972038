// The file-browsing commands of both panes: remote folders through the session's connection, local
// folders of the user who runs the program, previews, trusted host keys, the key-file picker and the
// terminal session.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command/answer.hpp"
#include "command/dispatcher.hpp"
#include "command/maybe_failure.hpp"
#include "session/sessions.hpp"
#include "transport/transport.hpp"

namespace varnel_app {

// Remote folders.
Answer list_remote(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer remote_mkdir(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer remote_delete(const Sessions& sessions, std::uint32_t id, const std::string& path, bool is_dir);
Answer remote_rename(const Sessions& sessions, std::uint32_t id, const std::string& from, const std::string& to);
Answer remote_chmod(const Sessions& sessions, std::uint32_t id, const std::string& path, std::uint32_t mode);
Answer remote_copy(const Sessions& sessions, std::uint32_t id, const std::string& src, const std::string& dst);
Answer remote_exec(const Sessions& sessions, std::uint32_t id, const std::string& cmd);
Answer find_remote(const Sessions& sessions, std::uint32_t id, const std::string& base, const std::string& mask);
Answer dir_size(const Sessions& sessions, std::uint32_t id, const std::string& path);
// The total size of the files below a remote folder; links to folders are not entered.
varnel_core::Result<std::uint64_t> dir_size_walk(varnel_core::Transport& t, const std::string& path);

// Local folders.
Answer list_local(const std::string& path);
std::string parent_local(const std::string& path);
MaybeFailure local_mkdir(const std::string& path);
MaybeFailure local_delete(const std::string& path, bool is_dir);
MaybeFailure local_rename(const std::string& from, const std::string& to);
bool local_is_dir(const std::string& path);
MaybeFailure reveal_path(const std::string& path);
// Opens the path with its default application; a failure is not reported.
void open_path_in_os(const std::string& path);

namespace local_dir_size {
// The apparent size of everything below a local folder; links are never followed. Never fails.
std::uint64_t walk(const std::string& path);
// The command: "{} is not a directory" unless the path (links followed) is a folder.
Answer command(const std::string& path);
}  // namespace local_dir_size

// Previews.
Answer remote_read_text(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer remote_read_image(const Sessions& sessions, std::uint32_t id, const std::string& path);
Answer local_read_text(const std::string& path);
Answer local_read_image(const std::string& path);

// Trusted host keys of the application's own known-hosts file.
nlohmann::ordered_json known_hosts_list();
Answer known_hosts_remove(const std::string& host);

// The folder the key-file dialog starts in, from the key path now in the form.
std::string key_dialog_start(const std::string& current);
Answer pick_key_file(platform::Shell& shell, const std::string& current);
// The terminal command line: the program and its arguments, never a shell text.
std::vector<std::string> ssh_operands(const std::string& host, std::uint16_t port, const std::string& user);
MaybeFailure open_ssh_terminal(const std::string& host, std::uint16_t port, const std::string& user);

// Starts a program with these arguments (no shell) and does not wait for it; answers the start
// failure's text.
MaybeFailure start_program(const std::vector<std::string>& argv);

void bind_file_commands(dispatch::Dispatcher& dispatcher);

}  // namespace varnel_app
