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

// Each parameter is "x" and the octal numbers, joined by ".", of the bytes of one operand quoted for
// sh. One printf turns them all into escapes and a second into the quoted words, which set the
// operands: two processes, however many operands. The backslash comes from printf as well, since
// fish reads backslashes inside single quotes.
constexpr std::string_view kDecode =
    "b=$(printf \"\\134\"); eval \"set -- $(IFS=.; for a in \"$@\"; do f=; for o in ${a#x}; do f=$f$b$o; done; "
    "printf \"$f \"; done)\"; unset b; ";

[[maybe_unused]] bool fixed_text(std::string_view script) {
  return script.find_first_of("'\n!") == std::string_view::npos && script.find('\\') == std::string_view::npos;
}

}  // namespace

std::string line(std::string_view script, const std::vector<std::string>& args) {
  assert(fixed_text(script));
  std::string out = "sh -c '";
  out += kDecode;
  out += script;
  out += "' sh";
  for (const std::string& arg : args) {
    const std::string a = shell_quote(arg);
    out += " x";
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto c = static_cast<unsigned char>(a[i]);
      if (i > 0) out += '.';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out;
}

std::string operand(const std::string& name) { return name.starts_with('-') ? "./" + name : name; }

}  // namespace remote_script
}  // namespace varnel_app
