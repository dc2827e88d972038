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

template <class Json, class Fn>
void rewrite(Json& v, const Fn& fn) {
  if (v.is_string()) {
    auto& s = v.template get_ref<std::string&>();
    s = fn(s);
  } else if (v.is_structured()) {
    for (auto& child : v) rewrite(child, fn);
  }
}

}  // namespace

std::string encode(std::string_view bytes) {
  if (bytes.find('\0') == std::string_view::npos && varnel_core::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = bytes[i] == '\0' ? 0 : varnel_core::utf8_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i++]);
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
    if (text[i] == '\0' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void encode_strings(nlohmann::json& value) {
  rewrite(value, [](const std::string& s) { return encode(s); });
}
void encode_strings(nlohmann::ordered_json& value) {
  rewrite(value, [](const std::string& s) { return encode(s); });
}
void decode_strings(nlohmann::json& value) {
  rewrite(value, [](const std::string& s) { return decode(s); });
}

}  // namespace varnel_app::wire_text
