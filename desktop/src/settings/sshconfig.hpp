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

// A block applies to an alias when its own patterns match it and so does every guard: the patterns
// of the Host blocks that held the Include lines through which its file was read.
struct Block {
  std::vector<std::pair<std::string, std::string>> options;  // keyword lower-cased, in file order
  std::optional<std::vector<std::string>> patterns;          // absent: the lines before a file's first Host
  std::vector<std::vector<std::string>> guards;
};

struct Parser {
  std::vector<Block> blocks = {Block{}};
  std::vector<std::string> warnings;
  std::filesystem::path ssh_dir;
  std::string home;
  bool in_match = false;
  // The guards of the file being read: what its blocks inherit from the Include that read it.
  std::vector<std::vector<std::string>> context;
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
  std::string identity;                 // the first of `identities` that exists, else the first
  std::vector<std::string> identities;  // every IdentityFile that applies, expanded, in order
  std::uint16_t port = 22;
  std::map<std::string, std::string> options;
};

std::vector<std::filesystem::path> include_targets(const Parser& parser, std::string_view value);
ResolvedHost target(const std::vector<Block>& blocks, std::string_view alias, std::string_view local_user,
                    std::string_view home);
std::string tokens(std::string_view value, std::string_view alias, std::string_view host, std::string_view user,
                   std::string_view local_user, std::string_view home, std::uint16_t port = 22);
std::string expand_tilde(std::string_view path, std::string_view home);
bool glob(std::string_view pattern, std::string_view text);
// An unsigned 16-bit decimal (an optional "+", then ASCII digits only), else a TCP service name.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The arguments of a setting as OpenSSH splits them: blanks separate, double or single quotes group,
// a backslash escapes a quote, a backslash or (outside quotes) a blank, and an argument that starts
// with "#" ends the line. An argument whose quote is never closed stays as written.
std::vector<std::string> arguments(std::string_view text);

// A ProxyJump value: "[user@]host[:port]", "[user@][v6 address]:port" or "ssh://" before either.
struct JumpSpec {
  std::optional<std::string> user;
  std::string host;
  std::optional<std::uint16_t> port;
};
JumpSpec jump_spec(std::string_view value);

Outcome<winscp::ImportReport> import_ssh_config();

Answer import_ssh_config_command();

}  // namespace varnel_app::sshconfig
