#include "browse/file_commands.hpp"

#include "browse/archive.hpp"
#include "browse/checksum.hpp"
#include "browse/home.hpp"

namespace varnel_app {

using json = nlohmann::json;

void bind_file_commands(dispatch::Dispatcher& d) {
  using dispatch::Context;
  auto id = [](const json& a) { return a["sessionId"].get<std::uint32_t>(); };
  auto text = [](const json& a, const char* k) { return a[k].get<std::string>(); };

  d.bind("list_remote", [=](Context& c, const json& a) { return list_remote(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_mkdir", [=](Context& c, const json& a) { return remote_mkdir(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_delete", [=](Context& c, const json& a) {
    return remote_delete(c.sessions, id(a), text(a, "path"), a["isDir"].get<bool>());
  });
  d.bind("remote_rename",
         [=](Context& c, const json& a) { return remote_rename(c.sessions, id(a), text(a, "from"), text(a, "to")); });
  d.bind("remote_chmod", [=](Context& c, const json& a) {
    return remote_chmod(c.sessions, id(a), text(a, "path"), a["mode"].get<std::uint32_t>());
  });
  d.bind("remote_copy",
         [=](Context& c, const json& a) { return remote_copy(c.sessions, id(a), text(a, "src"), text(a, "dst")); });
  d.bind("remote_exec", [=](Context& c, const json& a) { return remote_exec(c.sessions, id(a), text(a, "cmd")); });
  d.bind("find_remote",
         [=](Context& c, const json& a) { return find_remote(c.sessions, id(a), text(a, "base"), text(a, "mask")); });
  d.bind("dir_size", [=](Context& c, const json& a) { return dir_size(c.sessions, id(a), text(a, "path")); });

  d.bind("list_local", [=](Context&, const json& a) { return list_local(text(a, "path")); });
  d.bind("home_local", [](Context&, const json&) { return Answer::ok(home_local()); });
  d.bind("parent_local", [=](Context&, const json& a) { return Answer::ok(parent_local(text(a, "path"))); });
  d.bind("local_mkdir", [=](Context&, const json& a) { return answer_of(local_mkdir(text(a, "path"))); });
  d.bind("local_delete",
         [=](Context&, const json& a) { return answer_of(local_delete(text(a, "path"), a["isDir"].get<bool>())); });
  d.bind("local_rename",
         [=](Context&, const json& a) { return answer_of(local_rename(text(a, "from"), text(a, "to"))); });
  d.bind("local_is_dir", [=](Context&, const json& a) { return Answer::ok(local_is_dir(text(a, "path"))); });
  d.bind("local_dir_size", [=](Context&, const json& a) { return local_dir_size::command(text(a, "path")); });
  d.bind("reveal_path", [=](Context&, const json& a) { return answer_of(reveal_path(text(a, "path"))); });

  d.bind("remote_read_text",
         [=](Context& c, const json& a) { return remote_read_text(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_read_image",
         [=](Context& c, const json& a) { return remote_read_image(c.sessions, id(a), text(a, "path")); });
  d.bind("local_read_text", [=](Context&, const json& a) { return local_read_text(text(a, "path")); });
  d.bind("local_read_image", [=](Context&, const json& a) { return local_read_image(text(a, "path")); });

  d.bind("known_hosts_list", [](Context&, const json&) { return Answer::ok(known_hosts_list()); });
  d.bind("known_hosts_remove", [=](Context&, const json& a) { return known_hosts_remove(text(a, "host")); });
  d.bind("local_checksum", [=](Context&, const json& a) { return checksum::local_checksum(text(a, "path")); });
  d.bind("remote_checksum",
         [=](Context& c, const json& a) { return checksum::remote_checksum(c.sessions, id(a), text(a, "path")); });
  d.bind("remote_compress", [=](Context& c, const json& a) {
    return answer_of(archive::remote_compress(c.sessions, id(a), text(a, "dir"),
                                              a["names"].get<std::vector<std::string>>(), text(a, "archive")));
  });
  d.bind("remote_extract", [=](Context& c, const json& a) {
    return archive::remote_extract(c.sessions, id(a), text(a, "dir"), text(a, "name"));
  });

  d.bind("pick_key_file", [=](Context& c, const json& a) { return pick_key_file(c.shell, text(a, "current")); });
  d.bind("open_ssh_terminal", [=](Context&, const json& a) {
    return answer_of(open_ssh_terminal(text(a, "host"), a["port"].get<std::uint16_t>(), text(a, "user")));
  });
}

}  // namespace varnel_app
