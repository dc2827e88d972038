/*
 * Binds the command that answers with a report built from the version, the log path and two
 * callables, one for keychain health and one for the number of sites.
 */
#include "session/diagnostics_command.hpp"

#include "config/product.hpp"
#include "diag/diag.hpp"
#include "diag/report.hpp"
#include "settings/secret.hpp"
#include "settings/sites.hpp"

namespace varnel_app::session {

using nlohmann::json;

void bind_diagnostics(dispatch::Dispatcher& d) {
  d.bind("diagnostics", [](dispatch::Context&) {
    report::Inputs in;
    in.version = std::string(config::VERSION);
    in.keyring_probe = [] { return secret::health(); };
    in.site_count = [] { return sites::read().size(); };
    in.log_path = diag::log_path();
    return Answer::ok(report::diagnostics(in));
  });
}

}  // namespace varnel_app::session
