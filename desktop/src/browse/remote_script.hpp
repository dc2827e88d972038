// Remote commands that carry file names or other data. The login shell may be sh, bash, zsh, fish
// or tcsh, each quoting differently, so the line sent holds no byte of the data: it runs one fixed
// POSIX sh script, and each operand, quoted for sh, travels as "x" and the octal numbers of its bytes
// joined by ".": a plain word in every shell, which the script turns back into "$1", "$2", ... byte
// for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel_app {

// One POSIX sh word: single quotes around, each ' inside written as '\''.
std::string shell_quote(const std::string& text);

namespace remote_script {

// The line that runs `script` under sh with `args` as its positional parameters. `script` is
// program text: one line without quotes, "!" or backslashes.
std::string line(std::string_view script, const std::vector<std::string>& args);

// A file-name operand: "./" before a leading "-", so a tool never takes it for an option.
std::string operand(const std::string& name);

}  // namespace remote_script
}  // namespace varnel_app
