/*
 * Turns text into a JSON tree under stricter rules than the library's defaults, and turns strings
 * and kinds back into text. parse screens the raw bytes, then lets the SAX parser send events to
 * Builder, which assembles the tree in root. A false from any event stops the parse and the text
 * is refused whole, so no half-built tree gets out.
 */
#include "config/strict_json.hpp"

#include <set>
#include <vector>

#include "lib/text.hpp"

namespace varnel_app::strict_json {
namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but refuses an object key given twice
// (nlohmann would keep the last one silently).
class Builder : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!put(json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) return false;
    key_ = k;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return put(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The open containers, outermost first, as pointers into root. They stay valid because only the
  // innermost container grows; an outer array can't reallocate until the inner one has been
  // popped.
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;

  // Attaches a value to the innermost open container. For {"a":[1]} the object becomes root, the
  // array lands in its slot "a" and is pushed, and 1 is appended to that array.
  bool put(json v) {
    const bool container = v.is_object() || v.is_array();
    json* slot;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      slot = &(*stack_.back())[key_];
      *slot = std::move(v);
    }
    if (!container) return true;
    // Deeper nesting than any file of ours holds is refused: writing or copying such a value recurses.
    if (stack_.size() >= MAX_DEPTH) return false;
    // With 64 containers open the size is 64, so the 65th was refused above.
    stack_.push_back(slot);
    return true;
  }
};

}  // namespace

std::optional<json> parse(std::string_view text) {
  // The parser would skip a leading byte-order mark silently, so it is caught here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!varnel_core::valid_utf8(text)) return std::nullopt;
  // The parser takes a NUL byte for the end of the input and would accept what stands before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Builder b;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return std::move(b.root);
}

std::string quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the control
    // character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The parser stores 5 as unsigned and -5 as signed; both answer "integer".
std::string kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace varnel_app::strict_json
