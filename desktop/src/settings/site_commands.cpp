/*
 * Connects the front end's settings commands to the functions that carry them out. Each name is
 * bound to a thin lambda that ignores the context and forwards its decoded arguments. Site and
 * preference records go through the same decoders as the stored files, so both sources obey one
 * set of rules.
 */
#include "settings/site_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "settings/extras.hpp"
#include "settings/secret.hpp"
#include "settings/sites.hpp"
#include "settings/sshconfig.hpp"
#include "settings/winscp.hpp"

namespace varnel_app::dispatch {

// A record that its own decoder checks: the decoder's message is the channel's refusal.
template <class T, Outcome<T> (*Decode)(const nlohmann::json&)>
struct Decoded {
  static constexpr Kind kind = Kind::Record;
  // The record is decoded here only to test it, and the value is thrown away; decode below runs
  // the decoder again for the real one. Decode must therefore have no side effects and give the
  // same result both times.
  static RecordCheck check() {
    return [](const nlohmann::json& r) -> Status {
      auto decoded = Decode(r);
      if (!decoded.is_ok()) return std::move(decoded).error();
      return {};
    };
  }
  static Outcome<T> decode(const nlohmann::json& v) { return Decode(v); }
};
template <>
struct Param<sites::Site> : Decoded<sites::Site, &sites::decode> {};
template <>
struct Param<extras::Prefs> : Decoded<extras::Prefs, &extras::decode> {};

}  // namespace varnel_app::dispatch

namespace varnel_app {

// The lambdas capture nothing, so the bindings stay usable after this function returns.
void install_site_commands(dispatch::Dispatcher& d) {
  using dispatch::Context;
  using Text = const std::string&;
  d.bind("list_sites", [](Context&) { return sites::list_sites_command(); });
  // The site is taken by value and moved along, because saving puts it into the stored list.
  d.bind("save_site", [](Context&, sites::Site site) { return sites::save_site_command(std::move(site)); });
  d.bind("delete_site", [](Context&, Text name) { return sites::delete_site_command(name); });
  d.bind("delete_all_sites", [](Context&) { return sites::delete_all_sites_command(); });
  d.bind("rename_sites",
         [](Context&, const std::vector<sites::Rename>& renames) { return sites::rename_sites_command(renames); });
  d.bind("duplicate_site", [](Context&, Text from, Text to) { return sites::duplicate_site_command(from, to); });
  d.bind("load_prefs", [](Context&) { return extras::load_prefs_command(); });
  d.bind("save_prefs", [](Context&, const extras::Prefs& prefs) { return extras::save_prefs_command(prefs); });
  d.bind("secret_get", [](Context&, Text account) { return secret::secret_get_command(account); });
  d.bind("secret_set",
         [](Context&, Text account, Text password) { return secret::secret_set_command(account, password); });
  d.bind("secret_delete", [](Context&, Text account) { return secret::secret_delete_command(account); });
  d.bind("import_ssh_config", [](Context&) { return sshconfig::import_ssh_config_command(); });
  d.bind("import_winscp", [](Context&, Text text) { return winscp::import_winscp_command(text); });
}

}  // namespace varnel_app
