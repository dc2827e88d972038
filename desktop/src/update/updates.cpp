/*
 * Finds a newer release in the update feed and puts it in place of the installed program folder.
 * check validates the settings and asks the endpoints in turn until one gives a readable feed;
 * check_update and install_update both build on it. An install then runs in a fixed order:
 * download to a temporary folder, signature check, unpack beside the installed folder, swap.
 * Nothing is unpacked before verify has passed, and the installed folder stays untouched until the
 * swap. The temporary folders remove themselves on return, so a failed step needs no cleanup of
 * its own.
 */
#include "update/updates.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "lib/handles.hpp"
#include "lib/private_files.hpp"
#include "text/url.hpp"
#include "types.hpp"
#include "update/http_get.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

extern char** environ;

namespace varnel_app::updates {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
constexpr const char* kInsecureEndpoint = "The configured updater endpoint must use a secure protocol like `https`.";
constexpr const char* kBadFeed = "Could not fetch a valid release JSON from the remote";

// Installs of one process run one at a time.
std::mutex INSTALLING;

// --- the feed -------------------------------------------------------------------------------------------

std::optional<std::string> text_field(const nlohmann::json& obj, const char* key) {
  // A value of the wrong type counts as a missing key, so callers have one case to test.
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One feed document; nothing when it is not a feed.
Outcome<std::optional<Release>> read_feed(const std::string& body, const Settings& settings) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // fails the next test as well.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return Failure{kBadFeed};
  Release r;
  const auto version = text_field(json, "version");
  // Parsed here so that check can dereference parse_version on a release's version without testing
  // it again.
  if (!version || !parse_version(*version)) return Failure{kBadFeed};
  r.version = *version;
  if (json.contains("notes") && !json["notes"].is_null()) {
    if (!json["notes"].is_string()) return Failure{kBadFeed};
    r.notes = json["notes"].get<std::string>();
  }
  // Checked for its type but not kept in the release.
  if (json.contains("pub_date") && !json["pub_date"].is_null() && !json["pub_date"].is_string())
    return Failure{kBadFeed};
  // Url, signature and size come from the top level, or from the entry for settings.platform once
  // "platforms" is present. There is no way back: a feed whose "platforms" lacks this platform is
  // refused even if it has a top-level url.
  const nlohmann::json* source = &json;
  if (json.contains("platforms")) {
    const auto& platforms = json["platforms"];
    if (!platforms.is_object()) return Failure{kBadFeed};
    const auto it = platforms.find(settings.platform);
    if (it == platforms.end())
      return Failure{"the platform `" + settings.platform + "` was not found in the response `platforms` object"};
    source = &*it;
  }
  if (!source->is_object()) return Failure{kBadFeed};
  const auto url = text_field(*source, "url");
  const auto signature = text_field(*source, "signature");
  if (!url || !signature) return Failure{kBadFeed};
  r.url = *url;
  r.signature = *signature;
  // Negative and fractional sizes are refused: -5 parses as a signed integer and 1.5 as a float.
  if (const auto size = source->find("size"); size != source->end() && !size->is_null()) {
    if (!size->is_number_unsigned()) return Failure{kBadFeed};
    r.size = size->get<std::uint64_t>();
  }
  return std::optional<Release>(std::move(r));
}

// One endpoint that is not https refuses the whole list, before any request goes out. The scheme
// is tested on the result of url::parse, not on the configured text.
Status validate(const Settings& settings) {
  if (settings.endpoints.empty()) return Failure{kNoEndpoints};
  for (const auto& endpoint : settings.endpoints) {
    const auto parsed = url::parse(endpoint);
    if (!parsed || !parsed->starts_with("https://")) return Failure{kInsecureEndpoint};
  }
  return {};
}

// Keeps the figure exact: 1048576 gives "1 MiB", 1048577 gives "1048577 bytes".
std::string mib(std::uint64_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

// --- files ----------------------------------------------------------------------------------------------

// A folder made with mkdtemp (owner-only), removed with its content when dropped.
class TempFolder {
 public:
  static Outcome<std::unique_ptr<TempFolder>> make(const fs::path& pattern) {
    // mkdtemp writes the chosen name over the trailing XXXXXX, so it needs a writable copy of the
    // pattern.
    std::string tmpl = pattern.string();
    if (!::mkdtemp(tmpl.data())) return Failure{varnel_core::os_error_text(errno)};
    return std::unique_ptr<TempFolder>(new TempFolder(tmpl));
  }
  ~TempFolder() {
    // The error code keeps remove_all from throwing out of a destructor; a folder that cannot be
    // removed stays behind.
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

Status download(const Release& release, const Settings& settings, const fs::path& target) {
  const varnel_core::UniqueFd out = varnel_core::open_private(target, O_WRONLY | O_EXCL);
  if (out.get() < 0) return Failure{varnel_core::os_error_text(errno)};
  Sink sink;
  sink.fd = out.get();
  // The feed may only lower the ceiling, never lift it.
  const bool declared = release.size && *release.size < settings.package_ceiling;
  // With the default ceiling of 268435456 bytes, a declared 1000 makes the limit 1000, while a
  // declared 300000000 leaves it at the ceiling.
  sink.limit = declared ? *release.size : settings.package_ceiling;
  const std::string too_big =
      declared
          ? "The update package is larger than the " + std::to_string(*release.size) + " bytes the update feed declares"
          : "The update package is larger than " + mib(settings.package_ceiling) + ", the most an update may be";
  auto response = get(release.url, settings, false, sink, too_big);
  if (!response.is_ok()) {
    // A size refusal is passed on as it is; other failures get the "Download failed" prefix.
    if (sink.too_big) return std::move(response).error();
    return Failure{"Download failed: " + response.error().text};
  }
  const auto& r = *response;
  if (!success(r.status)) return Failure{"Download request failed with status: " + status_text(r)};
  // Late write errors surface here, before the package is verified.
  if (::fsync(out.get()) != 0) return Failure{varnel_core::os_error_text(errno)};
  return {};
}

Status unpack(const fs::path& package, const fs::path& into) {
  const std::string pkg = package.string(), dir = into.string();
  // tar is looked up on PATH and gets its arguments as a vector, with no shell between, so spaces
  // in the paths need no quoting. With --no-same-owner the files belong to the running user even
  // when that is root.
  std::vector<std::string> args = {"tar", "-x", "-z", "--no-same-owner", "-f", pkg, "-C", dir};
  std::vector<char*> argv;
  // These pointers lead into args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp gives its error as the result, not in errno.
  if (const int rc = ::posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ); rc != 0)
    return Failure{"The update package could not be unpacked: " + varnel_core::os_error_text(rc)};
  int status = 0;
  // A signal can interrupt the wait; without the loop the status would be read before tar has
  // ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failure{"The update package could not be unpacked"};
  return {};
}

// Puts `staged` where `installed` is, in one step where the file system can exchange two names.
Status swap_in(const fs::path& staged, const fs::path& installed) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL and ENOSYS mean that the file system or the kernel lacks the exchange. Any other error
  // ends the swap with nothing moved.
  if (errno != EINVAL && errno != ENOSYS) return Failure{varnel_core::os_error_text(errno)};
  // No exchange here: move the old folder aside, then the new one in, and back on failure.
  fs::path aside = staged;
  // For example ".app.new-Ab12Cd.old" beside ".app.new-Ab12Cd", so these renames too stay within
  // one folder.
  aside += ".old";
  if (::rename(installed.c_str(), aside.c_str()) != 0) return Failure{varnel_core::os_error_text(errno)};
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    // Saved first, since the rename back may overwrite errno.
    const int e = errno;
    ::rename(aside.c_str(), installed.c_str());
    return Failure{varnel_core::os_error_text(e)};
  }
  // The old program now lies under the staging name, where the caller removes it.
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    // The new program is in place by now, so trouble with the old one does not fail the install.
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<InstallLocation> running_install() {
  std::error_code ec;
  // This link leads to the running binary, whatever argv[0] or the working directory say. Once
  // that file has been removed, canonical fails and there is no location.
  const auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return InstallLocation{exe.parent_path(), exe.filename()};
}

Outcome<std::optional<Release>> check(const Settings& settings) {
  if (auto f = validate(settings); !f.is_ok()) return std::move(f).error();
  const auto current = parse_version(settings.current_version);
  if (!current) return Failure{"the running version " + settings.current_version + " is not a semantic version"};
  // Stands as the answer when no endpoint improves on it. An oversized or unreadable feed replaces
  // it; a connection error or a bad status leaves it as it was.
  Outcome<std::optional<Release>> last = Failure{kBadFeed};
  const std::string too_big = "The update feed is larger than " + mib(settings.feed_limit) + " and was refused";
  for (const auto& endpoint : settings.endpoints) {
    std::string body;
    Sink sink;
    sink.body = &body;
    sink.limit = settings.feed_limit;
    const auto response = get(endpoint, settings, true, sink, too_big);
    if (!response.is_ok() && sink.too_big) last = Failure{too_big};
    if (!response.is_ok() || !success(response->status)) continue;
    last = read_feed(body, settings);
    if (!last.is_ok()) continue;
    // The first readable feed settles the matter, even when it offers nothing newer; later
    // endpoints are not asked.
    break;
  }
  if (!last.is_ok()) return last;
  // Running 1.2.0, a feed at 1.2.0 or 1.1.9 offers nothing, so an update never goes back to an
  // older version.
  if (compare(*parse_version((*last)->version), *current) <= 0) return std::optional<Release>();
  return last;
}

std::optional<UpdateInfo> check_update(const Settings& settings) {
  if (settings.current_version == "0.0.0") return std::nullopt;
  const auto found = check(settings);
  if (!found.is_ok() || !*found) return std::nullopt;
  return UpdateInfo{(*found)->version, (*found)->notes};
}

Outcome<fs::path> install_update(const Settings& settings) {
  std::lock_guard lock(INSTALLING);
  // sodium_init answers 1 when the library is already set up, so a second install in one process
  // passes too.
  if (sodium_init() < 0) return Failure{"the signature library could not start"};
  auto found = check(settings);
  if (!found.is_ok()) return std::move(found).error();
  const auto& release = *found;
  if (!release) return Failure{"already up to date"};

  const char* tmp = g_get_tmp_dir();
  auto work = TempFolder::make(fs::path(tmp) / "varnel-update-XXXXXX");
  if (!work.is_ok()) return std::move(work).error();
  const auto& folder = **work;
  const fs::path package = folder.path() / "package.tar.gz";
  if (auto r = download(*release, settings, package); !r.is_ok()) return std::move(r).error();
  // Ties the signature to the announced version, so that an older signed package does not pass
  // under a newer number.
  const auto signed_for = settings.require_signed_version ? std::optional(release->version) : std::nullopt;
  if (auto f = verify(package, release->signature, settings.pubkey, signed_for); !f.is_ok())
    return std::move(f).error();

  // Unpacked beside the installed folder, so that the swap is a rename on one file system.
  const fs::path installed = settings.install_dir;
  // /opt/app gets /opt/.app.new-XXXXXX, so the user needs write access to the parent folder.
  auto staging = TempFolder::make(installed.parent_path() / ("." + installed.filename().string() + ".new-XXXXXX"));
  if (!staging.is_ok()) return std::move(staging).error();
  auto& staged = **staging;
  if (auto r = unpack(package, staged.path()); !r.is_ok()) return std::move(r).error();
  // The archive must hold the program at this path from its top level. Tested before the swap, so
  // that a package without it changes nothing.
  const fs::path program = staged.path() / settings.program;
  if (::access(program.c_str(), X_OK) != 0)
    return Failure{"The update package does not hold the program " + settings.program.string()};
  struct stat st {};
  // mkdtemp made the folder owner-only, which would lock other users out once it is in place, so
  // it takes the old folder's mode. The mask drops the file-type bits.
  if (::stat(installed.c_str(), &st) == 0) ::chmod(staged.path().c_str(), st.st_mode & 07777);
  if (auto r = swap_in(staged.path(), installed); !r.is_ok()) return std::move(r).error();
  // The staging folder now holds the old program and goes with `staged`.
  return installed / settings.program;
}

std::string restart(const fs::path& program) {
  const std::string path = program.string();
  // The new program gets its path as the sole argument; those of this run are not handed on.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  return "could not start " + path + ": " + varnel_core::os_error_text(errno);
}

}  // namespace varnel_app::updates
