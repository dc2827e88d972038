// Server host keys: the fingerprint form, the two known-hosts files and the trust decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sftp/session.hpp"
#include "types.hpp"

namespace varnel_core::sftp {

// One entry of the application's known-hosts file as the trusted-host-keys list shows it.
struct KnownHost {
  std::string host;
  std::string key_type;
  bool operator==(const KnownHost&) const = default;
};

// "SHA256:" and the unpadded standard Base64 of a 32-byte SHA-256 hash.
std::string fingerprint_from_sha256(const unsigned char* hash32);

// HOME (else USERPROFILE) joined with ".config/varnel/known_hosts"; nothing without either.
std::optional<std::filesystem::path> app_known_hosts_path();
// HOME (else USERPROFILE) joined with ".ssh/known_hosts"; read, never written.
std::optional<std::filesystem::path> user_known_hosts_path();

// What known-hosts files say of a server's key (its Base64 as the files write it), read as OpenSSH
// reads them: the server is looked up by its name in lower case, as "[host]:port" unless the port is 22;
// a host field is a list of "*" and "?" patterns where a matching "!pattern" takes the line away, or
// one hashed name "|1|salt|hash" (a 20-byte salt, HMAC-SHA1); a line counts only when its key decodes
// and the type inside it is the line's label. A match when an entry naming the server holds that key,
// a mismatch when such entries hold only other keys; the first file holding any decides. On another
// port than 22 with nothing under "[host]:port", the key recorded under the plain name matches (its
// other keys do not make a mismatch). A key on an "@revoked" line is revoked whatever host that line
// names and whatever the other lines say; "@cert-authority" lines are passed over.
struct KnownHostsVerdict {
  enum class Outcome { Match, Mismatch, NotFound, Revoked };
  Outcome outcome = Outcome::NotFound;
  std::size_t line = 0;  // the revoking line, counted from 1
  std::size_t file = 0;  // the deciding file's index
  bool operator==(const KnownHostsVerdict&) const = default;
};
KnownHostsVerdict check_known_hosts(const std::vector<std::string>& files, const std::string& host, std::uint16_t port,
                                    const std::string& key_base64);
KnownHostsVerdict check_known_hosts(const std::string& text, const std::string& host, std::uint16_t port,
                                    const std::string& key_base64);

// Checks the session's host key against both files under creds.host_key; records accepted new keys
// in the form the lookup reads back (refused for names that would read as a pattern or a list).
// A revoked key is refused in every case.
Status verify_host_key(Session& s, const Credentials& creds);

// The host-key method preference that puts the types recorded for host:port first, or "" when
// nothing is recorded. Called before the handshake.
std::string host_key_preference(Session& s, const std::string& host, std::uint16_t port);

// The entries of the application's known-hosts file text, in line order.
std::vector<KnownHost> list_known_hosts(const std::string& text);

// Removes the lines of the application's file whose first token is exactly `host`; answers how many.
Result<std::size_t> remove_known_host(const std::string& host);

}  // namespace varnel_core::sftp
