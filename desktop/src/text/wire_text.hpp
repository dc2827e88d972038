// How byte strings cross the command channel. File names on disks and servers are bytes, not always
// UTF-8, while the channel's JSON carries only Unicode text. Every string the page receives is
// written as its UTF-8 with each byte that belongs to no valid UTF-8 sequence as U+0000 followed by
// two upper-case hex digits, and every string the page sends is read back the same way. A NUL byte
// is written so too ("00"), so every U+0000 on the channel starts an escape: UTF-8 text without NUL
// crosses unchanged and any other string comes back as its bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varnel_app::wire_text {

// Bytes as channel text; valid UTF-8 without NUL is unchanged.
std::string encode(std::string_view bytes);
// Channel text as bytes; a U+0000 not followed by two upper-case hex digits stays as it is.
std::string decode(std::string_view text);

// Every string value inside `value`, at any depth, rewritten in place (object keys stay).
void encode_strings(nlohmann::json& value);
void encode_strings(nlohmann::ordered_json& value);
void decode_strings(nlohmann::json& value);

}  // namespace varnel_app::wire_text
