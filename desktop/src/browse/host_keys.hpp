// The trusted host keys of the application's own known-hosts file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "command/answer.hpp"

namespace varnel_app {

nlohmann::ordered_json known_hosts_list();
Answer known_hosts_remove(const std::string& host);

}  // namespace varnel_app
