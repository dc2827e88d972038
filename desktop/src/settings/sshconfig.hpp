// The OpenSSH client configuration importer: ".ssh/config" and the files it includes become sites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/answer.hpp"
#include "settings/winscp.hpp"

namespace varnel_app::sshconfig {

struct Block {
  std::vector<std::pair<std::string, std::string>> options;  // keyword lower-cased, in file order
  std::optional<std::vector<std::string>> patterns;          // absent only for the global block
};

struct Parser {
  std::vector<Block> blocks = {Block{}};
  std::vector<std::string> warnings;
  std::filesystem::path ssh_dir;
  std::string home;
  bool in_match = false;
  // Files read through Include in this parse; capped so files that include each other stay cheap.
  std::size_t included = 0;
  bool cap_warned = false;

  void feed(std::string_view text, unsigned depth);
};

inline constexpr unsigned MAX_INCLUDE_DEPTH = 8;
inline constexpr std::size_t MAX_INCLUDED_FILES = 512;

struct ResolvedHost {
  std::string host;
  std::string user;
  std::string identity;
  std::uint16_t port = 22;
  std::map<std::string, std::string> options;
};

std::vector<std::filesystem::path> include_targets(const Parser& parser, std::string_view value);
ResolvedHost target(const std::vector<Block>& blocks, std::string_view alias, std::string_view local_user,
                    std::string_view home);
std::string tokens(std::string_view value, std::string_view alias, std::string_view host, std::string_view user,
                   std::string_view local_user, std::string_view home);
std::string expand_tilde(std::string_view path, std::string_view home);
bool glob(std::string_view pattern, std::string_view text);
// An unsigned 16-bit decimal: an optional "+", then ASCII digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

winscp::ImportOutcome import_ssh_config();

Answer import_ssh_config_command();

}  // namespace varnel_app::sshconfig
