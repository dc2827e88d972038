// The site store: saved connections in "sites-app.json", their order, and the site commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/answer.hpp"

namespace varnel_app::sites {

struct Site {
  std::string name;
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_mode;
  std::string key_path;
  std::string bucket;
  std::string region;
  std::string path;
  bool use_jump = false;
  std::string jump_host;
  std::uint16_t jump_port = 0;
  std::string jump_user;
  std::string jump_auth_mode;
  std::string jump_key_path;
  bool save_password = false;
  std::string color;

  bool operator==(const Site&) const = default;
};

using Rename = std::pair<std::string, std::string>;

std::optional<std::filesystem::path> sites_path();

// The whole list in file order; every fault gives the empty list.
std::vector<Site> read();
// Replaces the whole file with `sites` in the given order.
Status write(const std::vector<Site>& sites);

// The file's exact text for a list, and the strict reading of such a text (nothing when faulty).
std::string file_text(const std::vector<Site>& sites);
std::optional<std::vector<Site>> parse_file_text(std::string_view text);

// Decodes one site from a JSON object (or a positional array); a failure is the decoder's message
// ("missing field `name`", "... expected struct Site").
Outcome<Site> decode(const nlohmann::json& v);
nlohmann::json to_json(const Site& site);

// Stable sort by the full Unicode lower-case form of the name, compared bytewise.
void sort_sites(std::vector<Site>& sites);
// The rule for names that rename_sites gives.
bool valid_site_name(std::string_view name);

// One read-modify-write of the site file under the store's lock. A file that exists but cannot
// be read or parsed is kept aside under a new name before `commit` replaces it.
class Change {
 public:
  Change();
  std::vector<Site> sites;
  Status commit();

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<std::filesystem::path> path_;
  bool faulty_ = false;
};

bool move_password(const std::string& old_name, const std::string& new_name, bool keep);
void upsert_import(std::vector<Site>& sites, Site imported);

Status save_site(Site site);
Status delete_site(const std::string& name);
Status delete_all_sites();
Status rename_sites(const std::vector<Rename>& renames);
Status duplicate_site(const std::string& from, const std::string& to);

// The command handlers, with their arguments decoded.
Answer list_sites_command();
Answer save_site_command(Site site);
Answer delete_site_command(const std::string& name);
Answer delete_all_sites_command();
Answer rename_sites_command(const std::vector<Rename>& renames);
Answer duplicate_site_command(const std::string& from, const std::string& to);

}  // namespace varnel_app::sites
