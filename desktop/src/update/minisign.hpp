// Minisign signatures of update packages, checked against the configured public key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "text/outcome.hpp"

namespace varnel_app::updates {

// Checks the key id, the file's signature, then the global signature over the trusted comment; with
// `signed_for`, the trusted comment must also name that version. `signature` and `pubkey` are Base64
// of the signature file and of the public-key file.
Status verify(const std::filesystem::path& file, const std::string& signature, const std::string& pubkey,
              const std::optional<std::string>& signed_for);

}  // namespace varnel_app::updates
