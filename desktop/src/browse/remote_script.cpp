#include "browse/remote_script.hpp"

#include <cassert>

namespace varnel_app {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

namespace remote_script {

namespace {

// Standard input holds the operands as sh words; sh alone reads them, however many there are.
constexpr std::string_view kOperands = "eval \"set -- $(cat)\"; ";

[[maybe_unused]] bool fixed_text(std::string_view script) {
  return script.find_first_of("'\n!") == std::string_view::npos && script.find('\\') == std::string_view::npos;
}

}  // namespace

Command command(std::string_view script, const std::vector<std::string>& args) {
  assert(fixed_text(script));
  Command c;
  c.line = "sh -c '";
  c.line += kOperands;
  c.line += script;
  c.line += "' sh";
  for (const std::string& arg : args) {
    c.input += shell_quote(arg);
    c.input += ' ';
  }
  return c;
}

std::string operand(const std::string& name) { return name.starts_with('-') ? "./" + name : name; }

}  // namespace remote_script
}  // namespace varnel_app
