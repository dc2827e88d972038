/*
 * Binds command names to the functions that carry out file browsing, previews, checksums,
 * archives, known hosts and program launches. Each lambda adapts one call: remote commands add the
 * session table from the context and a session id, while local ones mostly ignore the context.
 * Results are brought to one answer form on the way out, so the functions behind need no knowledge
 * of the dispatcher.
 */
#include "browse/file_commands.hpp"

#include <optional>

#include "browse/archive.hpp"
#include "browse/checksum.hpp"
#include "browse/home.hpp"

namespace varnel_app {

// The lambdas capture nothing and take what they need from the context at call time, so none
// depends on a local of this function after it returns. The name strings are the contract with the
// callers; a changed name breaks them without a compile error here.
void bind_file_commands(dispatch::Dispatcher& d) {
  using dispatch::Context;
  using Id = std::uint32_t;
  using Text = const std::string&;

  d.bind("list_remote", [](Context& c, Id id, Text path) { return list_remote(c.sessions, id, path); });
  d.bind("remote_mkdir", [](Context& c, Id id, Text path) { return remote_mkdir(c.sessions, id, path); });
  d.bind("remote_delete",
         [](Context& c, Id id, Text path, bool is_dir) { return remote_delete(c.sessions, id, path, is_dir); });
  d.bind("remote_rename",
         [](Context& c, Id id, Text from, Text to) { return remote_rename(c.sessions, id, from, to); });
  d.bind("remote_chmod",
         [](Context& c, Id id, Text path, std::uint32_t mode) { return remote_chmod(c.sessions, id, path, mode); });
  d.bind("remote_copy", [](Context& c, Id id, Text src, Text dst) { return remote_copy(c.sessions, id, src, dst); });
  d.bind("remote_exec", [](Context& c, Id id, Text cmd, const std::optional<std::vector<std::string>>& names,
                           const std::optional<std::string>& dir) {
    // With neither names nor a folder, the command goes out as typed with empty input. If either
    // is given, the template route is taken and the absent one becomes an empty list or empty
    // text, so a folder alone still passes through template_line.
    if (!names && !dir) return remote_exec(c.sessions, id, {cmd, {}});
    return remote_exec(c.sessions, id,
                       template_line(cmd, names.value_or(std::vector<std::string>{}), dir.value_or("")));
  });
  d.bind("find_remote",
         [](Context& c, Id id, Text base, Text mask) { return find_remote(c.sessions, id, base, mask); });
  d.bind("dir_size", [](Context& c, Id id, Text path) { return dir_size(c.sessions, id, path); });

  d.bind("list_local", [](Context&, Text path) { return list_local(path); });
  // home_local returns a plain string and has no failure to report, so its value is wrapped
  // directly as a success.
  d.bind("home_local", [](Context&) { return Answer::ok(home_local()); });
  d.bind("parent_local", [](Context&, Text path) { return Answer::ok(parent_local(path)); });
  // local_mkdir reports only success or a failure text; answer_of turns that into an answer.
  // Functions that already return an Answer are passed through unwrapped.
  d.bind("local_mkdir", [](Context&, Text path) { return answer_of(local_mkdir(path)); });
  d.bind("local_delete", [](Context&, Text path, bool is_dir) { return answer_of(local_delete(path, is_dir)); });
  d.bind("local_rename", [](Context&, Text from, Text to) { return answer_of(local_rename(from, to)); });
  d.bind("local_is_dir", [](Context&, Text path) { return Answer::ok(local_is_dir(path)); });
  d.bind("local_dir_size", [](Context&, Text path) { return local_dir_size::command(path); });
  d.bind("reveal_path", [](Context&, Text path) { return answer_of(reveal_path(path)); });

  d.bind("remote_read_text", [](Context& c, Id id, Text path) { return remote_read_text(c.sessions, id, path); });
  d.bind("remote_read_image", [](Context& c, Id id, Text path) { return remote_read_image(c.sessions, id, path); });
  d.bind("local_read_text", [](Context&, Text path) { return local_read_text(path); });
  d.bind("local_read_image", [](Context&, Text path) { return local_read_image(path); });

  d.bind("known_hosts_list", [](Context&) { return Answer::ok(known_hosts_list()); });
  d.bind("known_hosts_remove", [](Context&, Text host) { return known_hosts_remove(host); });
  d.bind("local_checksum", [](Context&, Text path) { return checksum::local_checksum(path); });
  d.bind("remote_checksum",
         [](Context& c, Id id, Text path) { return checksum::remote_checksum(c.sessions, id, path); });
  d.bind("remote_compress", [](Context& c, Id id, Text dir, const std::vector<std::string>& names, Text archive) {
    return answer_of(archive::remote_compress(c.sessions, id, dir, names, archive));
  });
  d.bind("remote_extract",
         [](Context& c, Id id, Text dir, Text name) { return archive::remote_extract(c.sessions, id, dir, name); });

  // The dialog needs the shell from the context, unlike the other commands here that work without
  // a session.
  d.bind("pick_key_file", [](Context& c, Text current) { return pick_key_file(c.shell, current); });
  d.bind("open_ssh_terminal", [](Context&, Text host, std::uint16_t port, Text user) {
    return answer_of(open_ssh_terminal(host, port, user));
  });
}

}  // namespace varnel_app
