/*
 * Turns byte strings into escaped channel text and back, and applies either direction to the
 * string values of a JSON tree. Strings that need no escape leave early unchanged; the others are
 * rebuilt piece by piece, and decode restores what encode was given.
 */
#include "text/wire_text.hpp"

#include "lib/text.hpp"

namespace varnel_app::wire_text {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes every string in place; most are left as they are, so a listing's names are not copied.
template <class Json, class Fn>
void rewrite(Json& v, const Fn& fn) {
  if (v.is_string()) {
    fn(v.template get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) rewrite(child, fn);
  }
}

// Valid UTF-8 without NUL: the channel's text is the bytes themselves.
bool crosses_as_is(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && varnel_core::valid_utf8(bytes);
}

void encode_one(std::string& s) {
  if (!crosses_as_is(s)) s = encode(s);
}

}  // namespace

std::string encode(std::string_view bytes) {
  if (crosses_as_is(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    // NUL is itself valid UTF-8, so it is forced to length 0 here and escaped; copied raw, it
    // would read as the start of an escape.
    const std::size_t n = bytes[i] == '\0' ? 0 : varnel_core::utf8_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i++]);
    // A stray byte 0xE9 becomes U+0000, 'E' (14) and '9'.
    out += '\0';
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

std::string decode(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the NUL; an escape cut short at the end is copied as it stands.
    if (text[i] == '\0' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // 'E' and '9' give 14 * 16 + 9 = 233, the byte 0xE9 again.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void encode_strings(nlohmann::json& value) { rewrite(value, encode_one); }
void encode_strings(nlohmann::ordered_json& value) { rewrite(value, encode_one); }
void decode_strings(nlohmann::json& value) {
  rewrite(value, [](std::string& s) {
    if (s.find('\0') != std::string::npos) s = decode(s);
  });
}

}  // namespace varnel_app::wire_text
