#include "sftp/host_keys.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib/private_files.hpp"
#include "ops/filter.hpp"

namespace varnel_core::sftp {
namespace fs = std::filesystem;
namespace {

// Every change of the application's known-hosts file (an appended key, a removal) holds this lock, so
// a removal's read-modify-write never loses a key recorded at the same moment.
std::mutex& known_hosts_lock() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  if (const char* h = std::getenv("USERPROFILE")) return fs::path(h);
  return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// Lines split at line feeds; a carriage return before the feed belongs to the line end.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream ss(line);
  std::string t;
  while (ss >> t) out.push_back(t);
  return out;
}

struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }
};
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

std::string base64(const char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data), static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Two Base64 texts of one key; a line that leaves out the padding still names the key.
bool same_key(std::string_view written, std::string_view key) {
  const auto unpadded = [](std::string_view t) {
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    return t;
  };
  return unpadded(written) == unpadded(key);
}

int key_type_mark(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
  }
}

// The algorithm name of a session's host-key type, as known-hosts files write it.
std::string key_type_name(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
    default: return {};
  }
}

// The name OpenSSH looks a server up by: the host in lower case, bracketed with the port unless it
// is 22.
std::string lookup_name(const std::string& host, std::uint16_t port) {
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (port == 22) return name;
  return "[" + name + "]:" + std::to_string(port);
}

std::optional<std::string> decode_base64(std::string_view b64) {
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes; more than two "=" is no Base64.
  const std::size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
  if (b64.find_last_not_of('=') == std::string_view::npos || pad > 2 ||
      b64.substr(0, b64.size() - pad).find('=') != std::string_view::npos)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A comma-separated pattern list names the host when one pattern matches and no negated one ("!pat")
// does: a negated match takes the whole line away.
bool pattern_list_names(std::string_view list, std::string_view name) {
  bool positive = false;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view pat = list.substr(start, end - start);
    const bool negated = pat.starts_with('!');
    if (negated) pat.remove_prefix(1);
    // The name is in lower case already, so matching without regard to case is OpenSSH's lowering of
    // the pattern.
    if (ops::glob_match(pat, name, true)) {
      if (negated) return false;
      positive = true;
    }
    start = end + 1;
  }
  return positive;
}

// "|1|base64(salt)|base64(HMAC-SHA1(salt, name))" as one field: a 20-byte salt, and the field must be
// exactly what hashing the name with that salt writes (so a comma makes no list of it).
bool hashed_field_names(std::string_view field, std::string_view name) {
  if (!field.starts_with("|1|")) return false;
  const auto bar = field.find('|', 3);
  if (bar == std::string_view::npos) return false;
  const auto salt = decode_base64(field.substr(3, bar - 3));
  if (!salt || salt->size() != SHA_DIGEST_LENGTH) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &mac_len))
    return false;
  const std::string want =
      "|1|" + base64(salt->data(), salt->size()) + "|" + base64(reinterpret_cast<const char*>(mac), mac_len);
  return field == want;
}

// Whether a line's host field names the looked-up name: a hashed field is one name, anything else a
// pattern list.
bool field_names(std::string_view field, std::string_view name) {
  if (field.starts_with('|')) return hashed_field_names(field, name);
  return pattern_list_names(field, name);
}

// The key a line holds, when its Base64 decodes and the type inside the blob is the line's label.
std::optional<std::string> line_key(const std::string& label, const std::string& b64) {
  auto blob = decode_base64(b64);
  if (!blob || blob->size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
  if (len > blob->size() - 4 || std::string_view(*blob).substr(4, len) != label) return std::nullopt;
  return blob;
}

// Names that would read back as a pattern, a list or a marker are never written into the file.
bool recordable_name(const std::string& host) {
  if (host.empty() || host[0] == '|' || host[0] == '@' || host[0] == '#') return false;
  return std::none_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == ',' || c == '*' || c == '?' || c == '!';
  });
}

// Appends one entry to the application's file, keeping every line it already holds.
Status record_key(Session& s, const std::string& host, std::uint16_t port, const char* key, std::size_t key_len,
                  int type) {
  const auto path = app_known_hosts_path();
  if (!path) return Error::connection("cannot locate home directory");
  if (auto made = make_private_dirs(path->parent_path()); !made) return made;
  const int mark = key_type_mark(type);
  if (mark == 0) return Error::connection("unsupported host key type");
  if (!recordable_name(host))
    return Error::connection(
        LibError{false, LIBSSH2_ERROR_INVAL, "the host name cannot be written into a known-hosts file"}.text());
  const std::string field = lookup_name(host, port);

  KnownHostsPtr kh(libssh2_knownhost_init(s.get()));
  if (!kh) return Error::connection(s.last_error().text());
  static const char comment[] = "added by varnel";
  libssh2_knownhost* entry = nullptr;
  if (libssh2_knownhost_addc(kh.get(), field.c_str(), nullptr, key, key_len, comment, sizeof comment - 1,
                             LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | mark, &entry) != 0)
    return Error::connection(s.last_error().text());
  std::string line(8192, '\0');
  std::size_t out_len = 0;
  if (libssh2_knownhost_writeline(kh.get(), entry, line.data(), line.size(), &out_len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return Error::connection(s.last_error().text());
  line.resize(out_len);
  if (line.empty() || line.back() != '\n') line += '\n';

  std::lock_guard<std::mutex> guard(known_hosts_lock());
  UniqueFd file = open_private(*path, O_RDWR | O_APPEND);
  if (!file.valid()) {
    const int err = errno;
    return Error::connection(
        LibError{false, LIBSSH2_ERROR_FILE, "cannot write the known-hosts file: " + std::string(strerror(err))}.text());
  }
  const int fd = file.get();
  // A file whose last line lacks its line feed gets one first, so the new entry stays a line of its own.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  file.reset();
  if (n != static_cast<ssize_t>(line.size()))
    return Error::connection(
        LibError{false, LIBSSH2_ERROR_FILE, "cannot write the known-hosts file: " + std::string(strerror(err))}.text());
  return {};
}

// One line of a known-hosts file as the lookup reads it.
struct HostLine {
  bool revoked = false, other_marker = false;
  std::string hosts, key_text;
  std::optional<std::string> key;  // set when the key is well formed and its type is the label
};

HostLine parse_line(const std::string& line) {
  HostLine e;
  auto t = tokens(line);
  if (t.empty() || t[0][0] == '#') return e;
  if (t[0][0] == '@') {
    (t[0] == "@revoked" ? e.revoked : e.other_marker) = true;
    t.erase(t.begin());
  }
  // host field, key type, key; a comment may follow
  if (t.size() < 3) return HostLine{};
  e.hosts = t[0];
  e.key_text = t[2];
  e.key = line_key(t[1], t[2]);
  return e;
}

// Host-key methods that sign with a key of the given known-hosts type.
std::vector<std::string> methods_for(const std::string& key_type) {
  if (key_type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key_type};
}

}  // namespace

KnownHostsVerdict check_known_hosts(const std::vector<std::string>& files, const std::string& host, std::uint16_t port,
                                    const std::string& key_base64) {
  using Outcome = KnownHostsVerdict::Outcome;
  const std::optional<std::string> key = decode_base64(key_base64);
  std::vector<std::vector<std::string>> lines;
  for (const auto& text : files) lines.push_back(split_lines(text));
  // A revocation anywhere decides first.
  for (std::size_t f = 0; f < lines.size(); ++f)
    for (std::size_t n = 0; n < lines[f].size(); ++n)
      if (const auto e = parse_line(lines[f][n]); e.revoked && same_key(e.key_text, key_base64))
        return {Outcome::Revoked, n + 1, f};
  // The first file holding keys for the looked-up name decides.
  const auto findings = [&](const std::string& name) {
    for (std::size_t f = 0; f < lines.size(); ++f) {
      bool matched = false, other = false;
      for (const std::string& line : lines[f]) {
        const auto e = parse_line(line);
        if (e.revoked || e.other_marker || !e.key || !field_names(e.hosts, name)) continue;
        (key && *e.key == *key ? matched : other) = true;
      }
      if (matched) return KnownHostsVerdict{Outcome::Match, 0, f};
      if (other) return KnownHostsVerdict{Outcome::Mismatch, 0, f};
    }
    return KnownHostsVerdict{};
  };
  const KnownHostsVerdict v = findings(lookup_name(host, port));
  if (v.outcome != Outcome::NotFound || port == 22) return v;
  // A server on another port with nothing recorded under "[host]:port" may show the key recorded under
  // the plain name; another key there is no mismatch.
  const KnownHostsVerdict plain = findings(lookup_name(host, 22));
  return plain.outcome == Outcome::Match ? plain : KnownHostsVerdict{};
}

KnownHostsVerdict check_known_hosts(const std::string& text, const std::string& host, std::uint16_t port,
                                    const std::string& key_base64) {
  return check_known_hosts(std::vector<std::string>{text}, host, port, key_base64);
}

std::string fingerprint_from_sha256(const unsigned char* hash32) {
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, hash32, 32);
  std::string b64(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::optional<fs::path> app_known_hosts_path() {
  auto dir = own_dir();
  if (!dir) return std::nullopt;
  return *dir / "known_hosts";
}

std::optional<fs::path> user_known_hosts_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "known_hosts";
}

std::string host_key_preference(Session& s, const std::string& host, std::uint16_t port) {
  std::vector<std::string> recorded;
  for (const auto& path : {app_known_hosts_path(), user_known_hosts_path()}) {
    if (!path) continue;
    const auto text = read_text(*path);
    if (!text) continue;
    for (const std::string& line : split_lines(*text)) {
      const auto t = tokens(line);
      if (t.size() < 3 || t[0][0] == '#' || t[0][0] == '@') continue;
      if (!field_names(t[0], lookup_name(host, port)) && !field_names(t[0], lookup_name(host, 22))) continue;
      for (const std::string& m : methods_for(t[1]))
        if (std::find(recorded.begin(), recorded.end(), m) == recorded.end()) recorded.push_back(m);
    }
  }
  if (recorded.empty()) return {};
  const char** algs = nullptr;
  const int n = libssh2_session_supported_algs(s.get(), LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0) return {};
  std::vector<std::string> supported(algs, algs + n);
  libssh2_free(s.get(), algs);
  std::vector<std::string> order;
  for (const auto& m : recorded)
    if (std::find(supported.begin(), supported.end(), m) != supported.end()) order.push_back(m);
  if (order.empty()) return {};
  for (const auto& m : supported)
    if (std::find(order.begin(), order.end(), m) == order.end()) order.push_back(m);
  std::string pref;
  for (const auto& m : order) pref += (pref.empty() ? "" : ",") + m;
  return pref;
}

Status verify_host_key(Session& s, const Credentials& creds) {
  std::lock_guard<std::mutex> g(s.lock());
  std::size_t key_len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(s.get(), &key_len, &type);
  if (!key || key_len == 0) return Error::connection("server presented no host key");
  if (type >= 7) type = 0;
  const char* hash = libssh2_hostkey_hash(s.get(), LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash) return Error::connection("could not hash server host key");
  const std::string fp = fingerprint_from_sha256(reinterpret_cast<const unsigned char*>(hash));

  // A revocation in either file refuses the key; otherwise the first file with an entry decides.
  using Outcome = KnownHostsVerdict::Outcome;
  std::vector<fs::path> paths;
  std::vector<std::string> texts;
  for (const auto& path : {app_known_hosts_path(), user_known_hosts_path()}) {
    if (!path) continue;
    auto text = read_text(*path);
    if (!text) continue;
    paths.push_back(*path);
    texts.push_back(std::move(*text));
  }
  const KnownHostsVerdict v = check_known_hosts(texts, creds.host, creds.port, base64(key, key_len));
  if (v.outcome == Outcome::Revoked)
    return Error::connection("the server's host key (" + fp + ") is marked @revoked in " + paths[v.file].string() +
                             " at line " + std::to_string(v.line) + "; refusing it");
  const Outcome outcome = v.outcome;
  if (outcome == Outcome::Match) return {};

  const auto mismatch = [&] { return Error::host_key_mismatch(fp, key_type_name(type), creds.host, creds.port); };
  const auto* trust = std::get_if<host_key::Trust>(&creds.host_key);
  if (trust) {
    if (trust->fingerprint != fp) return mismatch();
    return record_key(s, creds.host, creds.port, key, key_len, type);
  }
  if (outcome == Outcome::Mismatch) return mismatch();
  if (std::holds_alternative<host_key::AcceptNew>(creds.host_key))
    return record_key(s, creds.host, creds.port, key, key_len, type);
  return Error::unknown_host_key(fp, key_type_name(type), creds.host, creds.port);
}

std::vector<KnownHost> list_known_hosts(const std::string& text) {
  std::vector<KnownHost> out;
  for (const std::string& line : split_lines(text)) {
    const auto t = tokens(line);
    if (t.size() < 2 || t[0][0] == '#') continue;
    out.push_back({t[0], t[1]});
  }
  return out;
}

Result<std::size_t> remove_known_host(const std::string& host) {
  const auto path = app_known_hosts_path();
  if (!path) return std::size_t{0};
  std::lock_guard<std::mutex> guard(known_hosts_lock());
  const auto text = read_text(*path);
  if (!text) return std::size_t{0};
  std::vector<std::string> kept;
  std::size_t removed = 0;
  for (std::string& line : split_lines(*text)) {
    const auto t = tokens(line);
    if (!t.empty() && t[0] == host) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(line));
  }
  if (removed == 0) return std::size_t{0};
  std::string out;
  for (const auto& l : kept) out += l + "\n";
  VARNEL_TRY(replace_private(*path, out));
  return removed;
}

}  // namespace varnel_core::sftp
