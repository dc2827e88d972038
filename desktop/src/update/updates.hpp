// Self-update: the signed update feed, version comparison, download, minisign check, install and restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "text/outcome.hpp"

namespace varnel_app::updates {

// The feed's key for this build's platform.
inline constexpr const char* PLATFORM = "linux-x86_64";

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};
// {"version": ..., "notes": ... or null}, keys in this order.
nlohmann::ordered_json to_json(const UpdateInfo& info);

struct Settings {
  // The update endpoints, tried in order; each must be an https address.
  std::vector<std::string> endpoints;
  // The minisign public key: Base64 of the two-line public-key file.
  std::string pubkey;
  // The signature's trusted comment must name the version the feed announces.
  bool require_signed_version = true;
  // The running version.
  std::string current_version;
  std::string platform = PLATFORM;
  // The installed program folder that an update replaces, and the program in it to start afterwards.
  std::filesystem::path install_dir;
  std::filesystem::path program;
  // Trust anchors to use instead of the system store; empty means the system store.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{15000};
  // A download that moves no byte for this long is given up.
  std::chrono::seconds stall_limit{30};
  // The feed is read up to this size and refused beyond it.
  std::uint64_t feed_limit = 1024 * 1024;
  // The package is refused beyond the size the feed declares, or beyond this when it declares none.
  std::uint64_t package_ceiling = 256ull * 1024 * 1024;
};

// The installed program folder of the running process and the program's name in it.
struct InstallLocation {
  std::filesystem::path dir;
  std::filesystem::path program;
};
std::optional<InstallLocation> running_install();

// A release that the feed offers.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  // The package's size in bytes, when the feed gives it ("size" beside "url").
  std::optional<std::uint64_t> size;
};

// Reads the feed and answers the release when it is newer than the running version.
Outcome<std::optional<Release>> check(const Settings& settings);

// The check_update command: an offered update, or nothing (every failure included).
// A running version of "0.0.0" answers nothing without any request.
std::optional<UpdateInfo> check_update(const Settings& settings);

// The install part of install_update: checks afresh, downloads into a private temporary folder,
// verifies the signature, swaps the installed program folder for the new one and answers the program
// to start. Installs of one process run one at a time.
Outcome<std::filesystem::path> install_update(const Settings& settings);

// Replaces the process with `program`; answers only when that fails, with the failure text.
std::string restart(const std::filesystem::path& program);

// Version precedence by semantic versioning; nothing when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

}  // namespace varnel_app::updates
