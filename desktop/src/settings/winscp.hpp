// The WinSCP.ini importer, and the report that both importers answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/answer.hpp"

namespace varnel_app::winscp {

struct ImportReport {
  std::size_t imported = 0;
  std::size_t passwords = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> warnings;

  nlohmann::json to_json() const;
};

// Undoes WinSCP's %-escaping; invalid UTF-8 in the result becomes U+FFFD.
std::string unescape(std::string_view bytes);

// The password that a session's `Password` value stores, keyed by its user and host names.
std::optional<std::string> recover_password(std::string_view stored, std::string_view user, std::string_view host);

struct Options {
  // Where PuTTYgen is looked for, in order; only absolute paths are ever run.
  std::vector<std::filesystem::path> puttygen = {"/usr/bin/puttygen", "/usr/local/bin/puttygen",
                                                 "/opt/homebrew/bin/puttygen"};
  int puttygen_timeout_seconds = 60;
};

// A report, or the failure of the whole import.
Outcome<ImportReport> import_winscp(std::string_view text, const Options& options = {});

Answer import_winscp_command(const std::string& text);

}  // namespace varnel_app::winscp
