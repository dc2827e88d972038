// Remote commands that carry file names or other data. The login shell may be sh, bash, zsh, fish
// or tcsh, each quoting differently, so the line sent holds no byte of the data: it runs one fixed
// POSIX sh script, and the operands, each quoted for sh, travel on the command's standard input,
// which only sh reads and turns back into "$1", "$2", ... byte for byte. The line stays the same
// size however many operands there are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel_app {

// One POSIX sh word: single quotes around, each ' inside written as '\''.
std::string shell_quote(const std::string& text);

namespace remote_script {

// A line for the login shell and the bytes sent to its standard input.
struct Command {
  std::string line;
  std::string input;
  bool operator==(const Command&) const = default;
};

// The command that runs `script` under sh with `args` as its positional parameters. `script` is
// program text: one line without quotes, "!" or backslashes.
Command command(std::string_view script, const std::vector<std::string>& args);

// A file-name operand: "./" before a leading "-", so a tool never takes it for an option.
std::string operand(const std::string& name);

}  // namespace remote_script
}  // namespace varnel_app
