#include "settings/site_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "settings/extras.hpp"
#include "settings/secret.hpp"
#include "settings/sites.hpp"
#include "settings/sshconfig.hpp"
#include "settings/winscp.hpp"

namespace varnel_app {
namespace {

using json = nlohmann::json;
using dispatch::Context;

std::string text(const json& args, const char* key) { return args.at(key).get<std::string>(); }

}  // namespace

void install_site_commands(dispatch::Dispatcher& d) {
  d.set_record_check("save_site", "site", [](const json& r) -> std::optional<std::string> {
    std::string message;
    if (!sites::decode(r, &message)) return message;
    return std::nullopt;
  });
  d.set_record_check("save_prefs", "prefs", [](const json& r) -> std::optional<std::string> {
    std::string message;
    if (!extras::decode(r, &message)) return message;
    return std::nullopt;
  });

  d.bind("list_sites", [](Context&, const json&) { return sites::list_sites_command(); });
  d.bind("save_site", [](Context&, const json& args) {
    std::string message;
    auto site = sites::decode(args.at("site"), &message);
    if (!site) return Answer::fail(message);
    return sites::save_site_command(std::move(*site));
  });
  d.bind("delete_site", [](Context&, const json& args) { return sites::delete_site_command(text(args, "name")); });
  d.bind("delete_all_sites", [](Context&, const json&) { return sites::delete_all_sites_command(); });
  d.bind("rename_sites", [](Context&, const json& args) {
    std::vector<sites::Rename> renames;
    for (const json& pair : args.at("renames"))
      renames.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return sites::rename_sites_command(renames);
  });
  d.bind("duplicate_site", [](Context&, const json& args) {
    return sites::duplicate_site_command(text(args, "from"), text(args, "to"));
  });
  d.bind("load_prefs", [](Context&, const json&) { return extras::load_prefs_command(); });
  d.bind("save_prefs", [](Context&, const json& args) {
    std::string message;
    auto prefs = extras::decode(args.at("prefs"), &message);
    if (!prefs) return Answer::fail(message);
    return extras::save_prefs_command(*prefs);
  });
  d.bind("secret_get", [](Context&, const json& args) { return secret::secret_get_command(text(args, "account")); });
  d.bind("secret_set", [](Context&, const json& args) {
    return secret::secret_set_command(text(args, "account"), text(args, "password"));
  });
  d.bind("secret_delete",
         [](Context&, const json& args) { return secret::secret_delete_command(text(args, "account")); });
  d.bind("import_ssh_config", [](Context&, const json&) { return sshconfig::import_ssh_config_command(); });
  d.bind("import_winscp", [](Context&, const json& args) { return winscp::import_winscp_command(text(args, "text")); });
}

}  // namespace varnel_app
