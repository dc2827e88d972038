/*
 * Carries out browsing commands on a session's remote side and shapes the results as JSON for the
 * page. Each command hands a lambda to session_transport, which supplies the transport, and turns
 * the transport's result into an answer or a failure. Listings pass through the name order and the
 * entry builder; console templates are first turned into a script command by template_line, whose
 * result has the form that remote_exec takes.
 */
#include "browse/remote_files.hpp"

#include "browse/name_order.hpp"
#include "browse/remote_script.hpp"
#include "ops/remote_tree.hpp"
#include "ops/walk.hpp"

namespace varnel_app {

namespace core = varnel_core;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// A Status as the answer null, or its display text.
Answer status_answer(const core::Status& s) { return s ? Answer::ok() : Answer::fail(s.error()); }

}  // namespace

// Built in one allocation per entry: a listing may hold 100,000 of them.
ordered_json entry_dto(const core::Entry& e) {
  // An unset value becomes JSON null, so the key is present either way. Only "special" is left out
  // when it has nothing to say.
  const auto optional = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json::object_t j;
  // Room for the eight fixed keys and the optional "special", so the object does not grow while it
  // is filled.
  j.reserve(9);
  j.emplace_back("name", e.name);
  j.emplace_back("is_dir", e.is_dir);
  j.emplace_back("is_symlink", e.is_symlink);
  j.emplace_back("size", e.size);
  j.emplace_back("mtime", optional(e.mtime));
  j.emplace_back("perms", optional(e.perms));
  j.emplace_back("uid", optional(e.uid));
  j.emplace_back("gid", optional(e.gid));
  if (e.special) j.emplace_back("special", std::string(1, e.special));
  return ordered_json(std::move(j));
}

ordered_json entries_dto(const std::vector<core::Entry>& entries) {
  ordered_json::array_t list;
  list.reserve(entries.size());
  for (const auto& e : entries) list.push_back(entry_dto(e));
  return ordered_json(std::move(list));
}

Answer list_remote(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.list_dir(path);
    if (!r) return Answer::fail(r.error());
    ordered_json::array_t list;
    list.reserve(r.value().size());
    // in_order gives pointers into r.value(), not copies, so r must stay alive and unchanged until
    // the loop ends.
    for (const auto* e :
         name_order::in_order(r.value(), [](const core::Entry& e) -> std::string_view { return e.name; }))
      list.push_back(entry_dto(*e));
    return Answer::ok(ordered_json(std::move(list)));
  });
}

Answer remote_mkdir(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) { return status_answer(t.mkdir(path)); });
}

Answer remote_delete(const Sessions& sessions, std::uint32_t id, const std::string& path, bool is_dir) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    // The caller's is_dir alone picks between removing a whole tree and removing one file; the
    // path is not examined here.
    return status_answer(is_dir ? core::ops::remove_dir_all(t, path) : t.remove_file(path));
  });
}

Answer remote_rename(const Sessions& sessions, std::uint32_t id, const std::string& from, const std::string& to) {
  return session_transport(sessions, id, [&](core::Transport& t) { return status_answer(t.rename(from, to)); });
}

Answer remote_chmod(const Sessions& sessions, std::uint32_t id, const std::string& path, std::uint32_t mode) {
  return session_transport(sessions, id,
                           [&](core::Transport& t) { return status_answer(t.set_permissions(path, mode)); });
}

Answer remote_copy(const Sessions& sessions, std::uint32_t id, const std::string& src, const std::string& dst) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.copy_file(src, dst);
    return r ? Answer::ok() : Answer::fail(r.error());
  });
}

Answer remote_exec(const Sessions& sessions, std::uint32_t id, const remote_script::Command& cmd) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.exec_command(cmd.line, cmd.input);
    if (!r) return Answer::fail(r.error());
    ordered_json j;
    // A command that ran and ended with a non-zero exit code is still a successful answer. Only a
    // failed exec_command call is a failure.
    j["exit_code"] = r.value().exit_code;
    j["stdout"] = r.value().stdout;
    j["stderr"] = r.value().stderr;
    return Answer::ok(std::move(j));
  });
}

remote_script::Command template_line(const std::string& templ, const std::vector<std::string>& names,
                                     const std::string& dir) {
  // One pass, so text already put in is never searched again.
  std::string script;
  bool inserts = false;
  for (std::size_t i = 0; i < templ.size();) {
    // Near the end of the text compare looks at the characters that are left, so a lone "{" at the
    // end matches neither marker and is copied.
    if (templ.compare(i, 2, "{}") == 0) {
      script += "\"$@\"";
      i += 2;
      inserts = true;
    } else if (templ.compare(i, 5, "{dir}") == 0) {
      script += "\"$varnel_dir\"";
      i += 5;
      inserts = true;
    } else {
      script += templ[i++];
    }
  }
  // With no marker the typed text is sent unchanged with empty input; names and dir are then
  // ignored.
  if (!inserts) return {templ, {}};
  // The order must match the fixed script below. For "ls {}" with dir "/x" and names a and b, the
  // operands are "/x", then ls "$@", then a and b; after "shift 2" only a and b are left for "$@".
  std::vector<std::string> args = {dir, script};
  args.insert(args.end(), names.begin(), names.end());
  // The template travels as an operand because it may hold quotes, which the script text must not.
  // Through eval it runs in the same shell, where varnel_dir and the names are set.
  return remote_script::command("varnel_dir=$1; varnel_command=$2; shift 2; eval \"$varnel_command\"", args);
}

Answer find_remote(const Sessions& sessions, std::uint32_t id, const std::string& base, const std::string& mask) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = core::ops::find(t, base, mask);
    if (!r) return Answer::fail(r.error());
    // Started as an array, so a search without hits answers [] and not null.
    ordered_json list = ordered_json::array();
    for (const auto& [path, e] : r.value()) {
      ordered_json hit;
      hit["path"] = path;
      hit["name"] = e.name;
      hit["is_dir"] = e.is_dir;
      list.push_back(std::move(hit));
    }
    return Answer::ok(std::move(list));
  });
}

Answer dir_size(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    auto r = core::ops::dir_size(t, path);
    return r ? Answer::ok(r.value()) : Answer::fail(r.error());
  });
}

}  // namespace varnel_app
