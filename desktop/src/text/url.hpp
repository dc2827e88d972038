// URL parsing as browsers do it (the WHATWG URL Standard), for absolute URLs without a base.
// GLib's GUri normalises percent-escapes ("sftp://h/%7e" becomes "sftp://h/~"), which changes the
// text of a link; this parser keeps what the standard keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel_app::url {

// The standard's serialisation of `input`, or nothing when `input` is not a valid URL.
// Non-special schemes ("sftp") are parsed exactly; special schemes (http, https, ws, wss, ftp, file)
// are checked for validity with the same rules, host included.
std::optional<std::string> parse(std::string_view input);

}  // namespace varnel_app::url
