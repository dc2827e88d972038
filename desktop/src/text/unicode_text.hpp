// Unicode helpers shared by the stores and the importers: white space, full lower-casing and
// code points. Validation, repair and ASCII case are in core's lib/text.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel_app::unicode_text {

// Full Unicode lower-casing, independent of the locale.
std::string lower(std::string_view text);

bool is_white_space(char32_t c);
// Trims Unicode white space at both ends. The text must be valid UTF-8.
std::string_view trim(std::string_view text);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_white(std::string_view text);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// The code points of valid UTF-8 text.
std::u32string code_points(std::string_view text);

}  // namespace varnel_app::unicode_text
