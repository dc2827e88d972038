/*
 * Lists and removes entries of the application's known-hosts file, leaving parsing and rewriting
 * to the sftp layer and shaping the results as JSON or an answer.
 */
#include "browse/host_keys.hpp"

#include "browse/local_files.hpp"
#include "lib/text.hpp"
#include "sftp/host_keys.hpp"

namespace varnel_app {

namespace core = varnel_core;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

ordered_json known_hosts_list() {
  ordered_json list = ordered_json::array();
  const auto path = core::sftp::app_known_hosts_path();
  if (!path) return list;
  std::string failure;
  auto text = read_all(*path, failure);
  // A file that can't be read or isn't valid UTF-8 gives an empty list, just as having no path
  // does; the caller sees no error.
  if (!text || !varnel_core::valid_utf8(*text)) return list;
  for (const auto& h : core::sftp::list_known_hosts(*text)) {
    ordered_json j;
    j["host"] = h.host;
    j["key_type"] = h.key_type;
    list.push_back(std::move(j));
  }
  return list;
}

Answer known_hosts_remove(const std::string& host) {
  auto r = core::sftp::remove_known_host(host);
  if (!r) return Answer::fail(r.error());
  return Answer::ok(r.value());
}

}  // namespace varnel_app
