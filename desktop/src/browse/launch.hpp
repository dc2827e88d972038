// Starting other programs: revealing a path, opening a file, the key-file picker and the terminal session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/answer.hpp"
#include "platform/shell.hpp"

namespace varnel_app {

Status reveal_path(const std::string& path);
// Opens the path with its default application; a failure is not reported.
void open_path_in_os(const std::string& path);

// The folder the key-file dialog starts in, from the key path now in the form.
std::string key_dialog_start(const std::string& current);
Answer pick_key_file(platform::Shell& shell, const std::string& current);
// The terminal command line: the program and its arguments, never a shell text.
std::vector<std::string> ssh_operands(const std::string& host, std::uint16_t port, const std::string& user);
Status open_ssh_terminal(const std::string& host, std::uint16_t port, const std::string& user);

// Starts a program with these arguments (no shell) and does not wait for it; answers the start
// failure's text.
Status start_program(const std::vector<std::string>& argv);

}  // namespace varnel_app
