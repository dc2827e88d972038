// UTF-8 helpers shared by the stores and the importers: validation, lossy decoding,
// Unicode white space and full lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel_app::unicode_text {

bool valid_utf8(std::string_view bytes);
// The length of the valid UTF-8 sequence that starts at `pos`, or 0 when the bytes there are not one.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos);
// Every ill-formed sequence (each maximal invalid subpart) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Full Unicode lower-casing, independent of the locale.
std::string lower(std::string_view text);
// ASCII letters only; everything else unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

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
