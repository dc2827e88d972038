#include "update/updates.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib/handles.hpp"
#include "text/url.hpp"
#include "types.hpp"

extern char** environ;

namespace varnel_app::updates {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
constexpr const char* kInsecureEndpoint = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr const char* kBadFeed = "Could not fetch a valid release JSON from the remote";
constexpr const char* kBadSignature = "The signature verification failed";
constexpr const char* kOtherKey = "The signature was created with a different key than the one provided";
constexpr const char* kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Installs of one process run one at a time.
std::mutex INSTALLING;

Failure fail(std::string text) { return Failure{std::move(text)}; }

// --- versions -------------------------------------------------------------------------------------------

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

std::optional<std::uint64_t> number(const std::string& s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(s);
}

std::optional<Version> parse_version(const std::string& text) {
  std::string core = text, build;
  if (auto plus = core.find('+'); plus != std::string::npos) {
    build = core.substr(plus + 1);
    core.resize(plus);
    for (const auto& id : split(build, '.'))
      if (!identifier_chars(id)) return std::nullopt;
  }
  Version v;
  if (auto dash = core.find('-'); dash != std::string::npos) {
    v.pre = split(core.substr(dash + 1), '.');
    core.resize(dash);
    for (const auto& id : v.pre)
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& x, const Version& y) {
  for (auto [a, b] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
    if (a != b) return a < b ? -1 : 1;
  // A pre-release comes before its release.
  if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
    const auto &a = x.pre[i], &b = y.pre[i];
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (a != b) return a < b ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

// --- minisign -------------------------------------------------------------------------------------------

std::optional<std::string> base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_sig{};
};

// The setting wraps the two-line public-key file in Base64.
std::optional<PublicKey> decode_public_key(const std::string& setting) {
  const auto file = base64(setting);
  if (!file) return std::nullopt;
  const auto ls = lines(*file);
  if (ls.size() < 2) return std::nullopt;
  const auto raw = base64(ls[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed")) return std::nullopt;
  PublicKey pk;
  std::memcpy(pk.id.data(), raw->data() + 2, 8);
  std::memcpy(pk.key.data(), raw->data() + 10, pk.key.size());
  return pk;
}

// The feed's signature wraps the four-line signature file in Base64.
std::optional<Signature> decode_signature(const std::string& field) {
  const auto file = base64(field);
  if (!file) return std::nullopt;
  const auto ls = lines(*file);
  static constexpr std::string_view kTrusted = "trusted comment: ";
  if (ls.size() < 4 || !ls[2].starts_with(kTrusted)) return std::nullopt;
  const auto raw = base64(ls[1]);
  const auto global = base64(ls[3]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  Signature s;
  if (raw->starts_with("ED"))
    s.prehashed = true;
  else if (raw->starts_with("Ed"))
    s.prehashed = false;
  else
    return std::nullopt;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.sig.data(), raw->data() + 10, s.sig.size());
  s.trusted_comment = ls[2].substr(kTrusted.size());
  std::memcpy(s.global_sig.data(), global->data(), s.global_sig.size());
  return s;
}

// What the file signature covers: BLAKE2b-512 of the file for prehashed signatures, else the file.
std::optional<std::string> signed_message(const fs::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  if (!prehashed) return std::string(std::istreambuf_iterator<char>(in), {});
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

// The version that the trusted comment names: its tab-separated field "version:...".
std::optional<std::string> signed_version(const std::string& trusted_comment) {
  for (const auto& field : split(trusted_comment, '\t'))
    if (field.starts_with("version:")) return field.substr(8);
  return std::nullopt;
}

// Key id, then the file signature, then the global signature over the trusted comment; the version
// in the trusted comment is read only once all three passed.
std::optional<Failure> verify(const fs::path& file, const std::string& signature, const Settings& settings,
                              const std::string& feed_version) {
  const auto pk = decode_public_key(settings.pubkey);
  if (!pk) return fail("The configured updater public key is not a valid minisign public key");
  const auto sig = decode_signature(signature);
  if (!sig) return fail(kBadSignature);
  if (sig->key_id != pk->id) return fail(kOtherKey);
  const auto message = signed_message(file, sig->prehashed);
  if (!message || crypto_sign_verify_detached(sig->sig.data(), reinterpret_cast<const unsigned char*>(message->data()),
                                              message->size(), pk->key.data()) != 0)
    return fail(kBadSignature);
  std::string global(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), pk->key.data()) != 0)
    return fail(kBadSignature);
  if (settings.require_signed_version) {
    const auto version = signed_version(sig->trusted_comment);
    if (!version) return fail(kUnsignedVersion);
    if (*version != feed_version)
      return fail("The update was signed for version " + *version + " but the update endpoint announced version " +
                  feed_version +
                  ". The endpoint response may have been tampered with to force installing a different release.");
  }
  return std::nullopt;
}

// --- HTTP -----------------------------------------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// The proxy that the desktop's settings give for `url`: "" for a direct connection.
std::string proxy_for(const std::string& url) {
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  std::string chosen;
  if (proxies && proxies[0]) {
    std::string first = proxies[0];
    for (const char* scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
      if (first.starts_with(scheme)) chosen = first;
    if (first.starts_with("socks://")) chosen = "socks5://" + first.substr(8);
  }
  g_strfreev(proxies);
  if (error) g_error_free(error);
  return chosen;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

struct Response {
  long status = 0;
  // The reason phrase of the final status line, when the server sent one.
  std::string reason;
};

struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  bool failed = false;
  // Stall detection: when the byte count last moved.
  std::chrono::seconds stall_limit{30};
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_move;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != sink->last_bytes) {
    sink->last_bytes = dlnow;
    sink->last_move = now;
    return 0;
  }
  if (now - sink->last_move < sink->stall_limit) return 0;
  sink->stalled = true;
  return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  if (sink->body) {
    sink->body->append(data, len);
    return len;
  }
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = ::write(sink->fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    r->reason = s2 == std::string::npos ? "" : line.substr(s2 + 1);
  }
  return size * count;
}

// One GET. Network failures answer curl's description of them.
Outcome<Response> get(const std::string& url, const Settings& settings, bool https_only, Sink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("could not start an HTTP request");
  Response response;
  char error[CURL_ERROR_SIZE] = "";
  const char* protocols = https_only ? "https" : "http,https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // Checked once the connection stands (the connect time-out covers the time before).
  sink.stall_limit = settings.stall_limit;
  sink.last_move = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Varnel/" + settings.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const std::string proxy = proxy_for(url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  const CURLcode rc = curl_easy_perform(c);
  if (sink.failed) return fail("could not write the download: " + varnel_core::os_error_text(errno));
  if (sink.stalled) return fail("no data arrived for " + std::to_string(settings.stall_limit.count()) + " seconds");
  if (rc != CURLE_OK) return fail(error[0] ? error : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

bool success(long status) { return status >= 200 && status < 300; }

// --- the feed -------------------------------------------------------------------------------------------

std::optional<std::string> text_field(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One feed document; nothing when it is not a feed.
Outcome<std::optional<Release>> read_feed(const std::string& body, const Settings& settings) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return fail(kBadFeed);
  Release r;
  const auto version = text_field(json, "version");
  if (!version || !parse_version(*version)) return fail(kBadFeed);
  r.version = *version;
  if (json.contains("notes") && !json["notes"].is_null()) {
    if (!json["notes"].is_string()) return fail(kBadFeed);
    r.notes = json["notes"].get<std::string>();
  }
  if (json.contains("pub_date") && !json["pub_date"].is_null() && !json["pub_date"].is_string()) return fail(kBadFeed);
  const nlohmann::json* source = &json;
  if (json.contains("platforms")) {
    const auto& platforms = json["platforms"];
    if (!platforms.is_object()) return fail(kBadFeed);
    const auto it = platforms.find(settings.platform);
    if (it == platforms.end())
      return fail("the platform `" + settings.platform + "` was not found in the response `platforms` object");
    source = &*it;
  }
  if (!source->is_object()) return fail(kBadFeed);
  const auto url = text_field(*source, "url");
  const auto signature = text_field(*source, "signature");
  if (!url || !signature) return fail(kBadFeed);
  r.url = *url;
  r.signature = *signature;
  return std::optional<Release>(std::move(r));
}

std::optional<Failure> validate(const Settings& settings) {
  if (settings.endpoints.empty()) return fail(kNoEndpoints);
  for (const auto& endpoint : settings.endpoints) {
    const auto parsed = url::parse(endpoint);
    if (!parsed || !parsed->starts_with("https://")) return fail(kInsecureEndpoint);
  }
  return std::nullopt;
}

// --- files ----------------------------------------------------------------------------------------------

// A folder made with mkdtemp (owner-only), removed with its content when dropped.
class TempFolder {
 public:
  static Outcome<std::unique_ptr<TempFolder>> make(const fs::path& pattern) {
    std::string tmpl = pattern.string();
    if (!::mkdtemp(tmpl.data())) return fail(varnel_core::os_error_text(errno));
    return std::unique_ptr<TempFolder>(new TempFolder(tmpl));
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Stops owning the folder (it was moved into place).
  void release() { path_.clear(); }

 private:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

Outcome<std::monostate> download(const Release& release, const Settings& settings, const fs::path& target) {
  varnel_core::UniqueFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.get() < 0) return fail(varnel_core::os_error_text(errno));
  Sink sink;
  sink.fd = out.get();
  auto response = get(release.url, settings, false, sink);
  if (auto* f = std::get_if<Failure>(&response)) return fail("Download failed: " + f->text);
  const auto& r = std::get<Response>(response);
  if (!success(r.status)) {
    const char* reason = reason_phrase(r.status);
    std::string text = std::to_string(r.status);
    if (reason)
      text += std::string(" ") + reason;
    else if (!r.reason.empty())
      text += " " + r.reason;
    return fail("Download request failed with status: " + text);
  }
  if (::fsync(out.get()) != 0) return fail(varnel_core::os_error_text(errno));
  return std::monostate{};
}

Outcome<std::monostate> unpack(const fs::path& package, const fs::path& into) {
  const std::string pkg = package.string(), dir = into.string();
  std::vector<std::string> args = {"tar", "-x", "-z", "--no-same-owner", "-f", pkg, "-C", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ); rc != 0)
    return fail("The update package could not be unpacked: " + varnel_core::os_error_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("The update package could not be unpacked");
  return std::monostate{};
}

// Puts `staged` where `installed` is, in one step where the file system can exchange two names.
Outcome<std::monostate> swap_in(const fs::path& staged, const fs::path& installed) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return std::monostate{};
  if (errno != EINVAL && errno != ENOSYS) return fail(varnel_core::os_error_text(errno));
  // No exchange here: move the old folder aside, then the new one in, and back on failure.
  fs::path aside = staged;
  aside += ".old";
  if (::rename(installed.c_str(), aside.c_str()) != 0) return fail(varnel_core::os_error_text(errno));
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    const int e = errno;
    ::rename(aside.c_str(), installed.c_str());
    return fail(varnel_core::os_error_text(e));
  }
  // The old program now lies under the staging name, where the caller removes it.
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return std::monostate{};
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y);
}

std::optional<InstallLocation> running_install() {
  std::error_code ec;
  const auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return InstallLocation{exe.parent_path(), exe.filename()};
}

Outcome<std::optional<Release>> check(const Settings& settings) {
  if (auto f = validate(settings)) return *f;
  const auto current = parse_version(settings.current_version);
  if (!current) return fail("the running version " + settings.current_version + " is not a semantic version");
  Outcome<std::optional<Release>> last = fail(kBadFeed);
  for (const auto& endpoint : settings.endpoints) {
    std::string body;
    Sink sink;
    sink.body = &body;
    const auto response = get(endpoint, settings, true, sink);
    if (std::holds_alternative<Failure>(response) || !success(std::get<Response>(response).status)) continue;
    last = read_feed(body, settings);
    if (std::holds_alternative<Failure>(last)) continue;
    break;
  }
  auto* release = std::get_if<std::optional<Release>>(&last);
  if (!release) return last;
  if (compare(*parse_version((*release)->version), *current) <= 0) return std::optional<Release>();
  return last;
}

std::optional<UpdateInfo> check_update(const Settings& settings) {
  if (settings.current_version == "0.0.0") return std::nullopt;
  const auto found = check(settings);
  const auto* release = std::get_if<std::optional<Release>>(&found);
  if (!release || !*release) return std::nullopt;
  return UpdateInfo{(*release)->version, (*release)->notes};
}

Outcome<fs::path> install_update(const Settings& settings) {
  std::lock_guard lock(INSTALLING);
  if (sodium_init() < 0) return fail("the signature library could not start");
  auto found = check(settings);
  if (auto* f = std::get_if<Failure>(&found)) return *f;
  const auto& release = std::get<std::optional<Release>>(found);
  if (!release) return fail("already up to date");

  const char* tmp = g_get_tmp_dir();
  auto work = TempFolder::make(fs::path(tmp) / "varnel-update-XXXXXX");
  if (auto* f = std::get_if<Failure>(&work)) return *f;
  const auto& folder = *std::get<std::unique_ptr<TempFolder>>(work);
  const fs::path package = folder.path() / "package.tar.gz";
  if (auto r = download(*release, settings, package); auto* f = std::get_if<Failure>(&r)) return *f;
  if (auto f = verify(package, release->signature, settings, release->version)) return *f;

  // Unpacked beside the installed folder, so that the swap is a rename on one file system.
  const fs::path installed = settings.install_dir;
  auto staging = TempFolder::make(installed.parent_path() / ("." + installed.filename().string() + ".new-XXXXXX"));
  if (auto* f = std::get_if<Failure>(&staging)) return *f;
  auto& staged = *std::get<std::unique_ptr<TempFolder>>(staging);
  if (auto r = unpack(package, staged.path()); auto* f = std::get_if<Failure>(&r)) return *f;
  const fs::path program = staged.path() / settings.program;
  if (::access(program.c_str(), X_OK) != 0)
    return fail("The update package does not hold the program " + settings.program.string());
  struct stat st {};
  if (::stat(installed.c_str(), &st) == 0) ::chmod(staged.path().c_str(), st.st_mode & 07777);
  if (auto r = swap_in(staged.path(), installed); auto* f = std::get_if<Failure>(&r)) return *f;
  // The staging folder now holds the old program and goes with `staged`.
  return installed / settings.program;
}

std::string restart(const fs::path& program) {
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  return "could not start " + path + ": " + varnel_core::os_error_text(errno);
}

}  // namespace varnel_app::updates
