/*
 * Keeps the saved sites in a JSON file and their passwords in the system keychain. Listing just
 * parses the file; the commands that change sites go through a Change, which locks the store,
 * loads the list, lets the caller edit it and writes it on commit. A site's name is also its
 * keychain account, so renaming or copying concerns both stores. These cannot change in one step,
 * so passwords are written first, then the file, and the old passwords are put back if the file
 * write fails.
 */
#include "settings/sites.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "config/config_file.hpp"
#include "config/strict_json.hpp"
#include "settings/secret.hpp"
#include "settings/stored_fields.hpp"
#include "text/unicode_text.hpp"
#include "types.hpp"

namespace varnel_app::sites {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using dispatch::Presence;
using F = Site;

// The order is part of the format: decode assigns the elements of an array by position. A field
// inserted in the middle would shift the meaning of such arrays, so new ones belong at the end.
const dispatch::Fields<Site>& fields() {
  static const dispatch::Fields<Site> list = {
      {"name", &F::name, Presence::Required},
      {"protocol", &F::protocol, Presence::Required},
      {"host", &F::host, Presence::Required},
      {"port", &F::port, Presence::Required},
      {"username", &F::username, Presence::Required},
      {"auth_mode", &F::auth_mode},
      {"key_path", &F::key_path},
      {"bucket", &F::bucket},
      {"region", &F::region},
      {"path", &F::path},
      {"use_jump", &F::use_jump},
      {"jump_host", &F::jump_host},
      {"jump_port", &F::jump_port},
      {"jump_user", &F::jump_user},
      {"jump_auth_mode", &F::jump_auth_mode},
      {"jump_key_path", &F::jump_key_path},
      {"save_password", &F::save_password},
      {"color", &F::color},
  };
  return list;
}

std::string site_text(const Site& s) { return "  {" + stored::fields_text(s, fields(), "    ") + "\n  }"; }

// The store's one lock: every change is a read, an edit and a write that no other change interleaves.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// The pointer leads into the given vector, so it is good only until that vector grows or is
// sorted.
const Site* find(const std::vector<Site>& sites, const std::string& name) {
  for (const Site& s : sites)
    if (s.name == name) return &s;
  return nullptr;
}

std::string quoted_name(const char* before, const std::string& name, const char* after) {
  return std::string(before) + "\u201C" + name + "\u201D" + after;
}

// Keychain contents of some accounts before a change, so a failed write can put them back.
class KeychainSnapshot {
 public:
  // An account taken twice keeps its first reading, the one from before the change.
  void take(const std::string& account) {
    if (!saved_.count(account)) saved_[account] = secret::secret_get(account);
  }
  // The account must have been taken before. For any other, operator[] would add an empty entry,
  // which restore reads as "had no password" and answers by deleting the item.
  const std::optional<std::string>& at(const std::string& account) { return saved_[account]; }
  void restore(const std::set<std::string>& touched) {
    for (const std::string& a : touched) {
      const auto& old = saved_[a];
      if (old)
        (void)secret::secret_set(a, *old);
      else
        (void)secret::secret_delete(a);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

std::optional<fs::path> sites_path() {
  auto dir = config_file::settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "sites-app.json";
}

// Takes an object by key or an array by position. The five required fields come first, so 5 to 18
// elements are accepted: with 6, auth_mode is set as well and the later fields keep their
// defaults, while 4 or 19 elements are refused.
Outcome<Site> decode(const json& v) {
  const auto& list = fields();
  if (v.is_object()) return stored::read_object(v, list);
  if (v.is_array()) {
    if (v.size() < 5 || v.size() > list.size())
      return Failure{"invalid length " + std::to_string(v.size()) + ", expected struct Site with 18 elements"};
    Site s;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto set = stored::set_field(s, list[i], v[i]); !set.is_ok()) return std::move(set).error();
    return s;
  }
  return Failure{"invalid type: " + strict_json::kind_name(v) + ", expected struct Site"};
}

json to_json(const Site& s) { return stored::to_json(s, fields()); }

std::string file_text(const std::vector<Site>& sites) {
  if (sites.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < sites.size(); ++i) {
    out += "\n";
    out += site_text(sites[i]);
    if (i + 1 < sites.size()) out += ",";
  }
  out += "\n]";
  return out;
}

// One bad entry refuses the whole text. Skipping it would yield a shorter list, and the next
// change would write that back and lose the entry for good.
std::optional<std::vector<Site>> parse_file_text(std::string_view text) {
  auto v = strict_json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Site> out;
  out.reserve(v->size());
  for (const json& e : *v) {
    auto s = decode(e);
    if (!s.is_ok()) return std::nullopt;
    out.push_back(std::move(s).value());
  }
  return out;
}

// Missing, unreadable and malformed files all read as no sites. That suits listing; Change tells
// these cases apart because it writes the list back.
std::vector<Site> read() {
  auto path = sites_path();
  if (!path) return {};
  auto r = config_file::read_whole(*path);
  if (r.state != config_file::ReadState::Ok) return {};
  auto sites = parse_file_text(r.text);
  return sites ? std::move(*sites) : std::vector<Site>{};
}

Status write(const std::vector<Site>& sites) {
  auto path = sites_path();
  if (!path) return Failure{std::string("cannot locate config directory")};
  return config_file::replace(*path, file_text(sites));
}

// Sorts by lowercased name, computed once per site. The sort is stable, so "Alpha" and "alpha"
// keep their relative order.
void sort_sites(std::vector<Site>& sites) {
  std::vector<std::pair<std::string, Site>> keyed;
  keyed.reserve(sites.size());
  // std::move is only a cast here: the name has been read by the time emplace_back moves the site.
  for (Site& s : sites) keyed.emplace_back(unicode_text::lower(s.name), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) sites[i] = std::move(keyed[i].second);
}

bool valid_site_name(std::string_view name) {
  // This test also covers the empty name, for which front() and back() below would be undefined.
  // Of the slash forms, "a/b" passes while "/a", "a/" and "a//b" fail.
  if (unicode_text::trim(name).empty()) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  return name.find("//") == std::string_view::npos;
}

// The lock is taken before the file is read, so the list cannot go stale between reading and
// commit. A missing file is an ordinary empty start; one that exists but cannot be read or parsed
// sets faulty_, since the empty list then does not reflect what is on disk.
Change::Change() : lock_(store_mutex()), path_(sites_path()) {
  if (!path_) return;
  auto r = config_file::read_whole(*path_);
  if (r.state == config_file::ReadState::Missing) return;
  std::optional<std::vector<Site>> parsed;
  if (r.state == config_file::ReadState::Ok) parsed = parse_file_text(r.text);
  if (parsed)
    sites = std::move(*parsed);
  else
    faulty_ = true;
}

Status Change::commit() {
  if (!path_) return Failure{std::string("cannot locate config directory")};
  if (faulty_) {
    // The user's sites may still be in there: keep the file rather than replace it.
    if (auto failure = config_file::keep_aside(*path_, "site file"); !failure.is_ok()) return failure;
    // Cleared so that a repeated commit does not set aside the file written by this one.
    faulty_ = false;
  }
  return config_file::replace(*path_, file_text(sites));
}

// The old item is deleted only after the new one is stored, so a failure in between leaves the
// password under its old name. With keep set, the move is a copy.
bool move_password(const std::string& old_name, const std::string& new_name, bool keep) {
  auto pw = secret::secret_get(old_name);
  if (!pw) return false;
  if (!secret::secret_set(new_name, *pw).is_ok()) return false;
  if (!keep) (void)secret::secret_delete(old_name);
  return true;
}

void upsert_import(std::vector<Site>& sites, Site imported) {
  for (Site& s : sites) {
    if (s.name != imported.name) continue;
    // The colour of the existing site survives the import; everything else comes from the imported
    // one.
    imported.color = std::move(s.color);
    s = std::move(imported);
    return;
  }
  sites.push_back(std::move(imported));
}

Status save_site(Site site) {
  Change c;
  bool replaced = false;
  for (Site& s : c.sites) {
    if (s.name == site.name) {
      s = std::move(site);
      replaced = true;
      // The loop has to end here: site has been moved from, so its name can no longer be compared.
      break;
    }
  }
  if (!replaced) c.sites.push_back(std::move(site));
  sort_sites(c.sites);
  return c.commit();
}

Status delete_site(const std::string& name) {
  Change c;
  // An unknown name is no failure; the list is written back as it was.
  std::erase_if(c.sites, [&](const Site& s) { return s.name == name; });
  return c.commit();
}

Status delete_all_sites() {
  // The list is loaded only to be cleared, but loading is what tells commit whether a faulty file
  // must be kept.
  Change c;
  c.sites.clear();
  return c.commit();
}

Status rename_sites(const std::vector<Rename>& renames) {
  std::vector<Rename> batch;
  for (const Rename& r : renames)
    if (r.first != r.second) batch.push_back(r);

  Change c;
  std::set<std::string> sources;
  for (const Rename& r : batch) sources.insert(r.first);
  std::set<std::string> new_names;
  // The whole batch is checked before the first change, so a refusal leaves the keychain and the
  // file as they were.
  for (const auto& [from, to] : batch) {
    if (!valid_site_name(to)) return Failure{quoted_name("", to, " isn't a valid site name")};
    if (!find(c.sites, from)) return Failure{quoted_name("There is no site ", from, "")};
    // A taken name is allowed as a target only if its present owner is renamed in the same batch.
    // A to B with B to A passes; A to B alone fails while B exists, and so do two pairs with the
    // same target.
    if (new_names.count(to) || (find(c.sites, to) && !sources.count(to)))
      return Failure{quoted_name("A site named ", to, " already exists")};
    new_names.insert(to);
  }

  // The index is a position in c.sites and holds only until the list is sorted, so the password
  // flags are set before that.
  struct Mover {
    std::size_t index;
    std::string from, to;
  };
  std::vector<Mover> movers;
  // Sites form the outer loop so that each is renamed at most once. With A to B and B to C, site A
  // becomes B and the break keeps it from going on to C.
  for (std::size_t i = 0; i < c.sites.size(); ++i) {
    Site& s = c.sites[i];
    for (const auto& [from, to] : batch) {
      if (s.name != from) continue;
      if (s.save_password) movers.push_back({i, from, to});
      s.name = to;
      break;
    }
  }

  // Every password is read before any is written, so swaps and chains lose nothing; the old
  // items go only once the new names are safely on disk.
  KeychainSnapshot snap;
  for (const Mover& m : movers) {
    snap.take(m.from);
    snap.take(m.to);
  }
  std::set<std::string> stored;
  std::vector<const Mover*> moved;
  for (const Mover& m : movers) {
    const auto& pw = snap.at(m.from);
    // A password that is absent or cannot be stored does not stop the rename; the site merely
    // loses its save_password flag.
    const bool ok = pw && secret::secret_set(m.to, *pw).is_ok();
    c.sites[m.index].save_password = ok;
    if (ok) {
      stored.insert(m.to);
      moved.push_back(&m);
    }
  }
  if (c.sites.size() >= 2) sort_sites(c.sites);
  if (auto failure = c.commit(); !failure.is_ok()) {
    // Only the accounts written above need restoring, as no old item has been deleted yet.
    snap.restore(stored);
    return failure;
  }
  // An old name that also received a password must stay. The chain A to B, B to C stores B and C,
  // so only A is deleted; a swap of A and B deletes neither.
  for (const Mover* m : moved)
    if (!stored.count(m->from)) (void)secret::secret_delete(m->from);
  return {};
}

Status duplicate_site(const std::string& from, const std::string& to) {
  Change c;
  const Site* source = find(c.sites, from);
  if (!source) return Failure{quoted_name("There is no site ", from, "")};
  if (find(c.sites, to)) return Failure{quoted_name("A site named ", to, " already exists")};
  // The site is copied out first, because the push_back below may reallocate the list and leave
  // source dangling.
  Site copy = *source;
  copy.name = to;
  KeychainSnapshot snap;
  if (copy.save_password) {
    // An item already stored under the new name is about to be overwritten, so it is read first
    // for a failed commit to put back.
    snap.take(to);
    copy.save_password = move_password(from, to, true);
  }
  const bool copied = copy.save_password;
  c.sites.push_back(std::move(copy));
  sort_sites(c.sites);
  if (auto failure = c.commit(); !failure.is_ok()) {
    if (copied) snap.restore({to});
    return failure;
  }
  return {};
}

Answer list_sites_command() {
  // Starting from an explicit array makes an empty store answer [] instead of null.
  json arr = json::array();
  for (const Site& s : read()) arr.push_back(to_json(s));
  return Answer::ok(std::move(arr));
}

Answer save_site_command(Site site) { return answer_of(save_site(std::move(site))); }
Answer delete_site_command(const std::string& name) { return answer_of(delete_site(name)); }
Answer delete_all_sites_command() { return answer_of(delete_all_sites()); }
Answer rename_sites_command(const std::vector<Rename>& renames) { return answer_of(rename_sites(renames)); }
Answer duplicate_site_command(const std::string& from, const std::string& to) {
  return answer_of(duplicate_site(from, to));
}

}  // namespace varnel_app::sites
