/*
 * Packs and unpacks archives on the server by composing shell scripts and running them over the
 * session's transport. remote_compress checks the names, takes the kind from the archive's suffix
 * and runs the script from compress_line. remote_extract lists the folder, picks a free name for a
 * new subfolder and unpacks into it. Both go through run, which turns a refused command or a
 * failed tool into the user's text.
 */
#include "browse/archive.hpp"

#include <algorithm>
#include <array>

#include "browse/remote_script.hpp"
#include "lib/text.hpp"

namespace varnel_app {

namespace core = varnel_core;

namespace archive {

namespace {

struct Suffix {
  const char* text;
  ArchiveKind kind;
};
// No suffix here is the ending of another, so the order of the entries does not affect the match.
constexpr std::array<Suffix, 9> kSuffixes = {{
    {".zip", ArchiveKind::Zip},
    {".tar.gz", ArchiveKind::Tar},
    {".tgz", ArchiveKind::Tar},
    {".tar.bz2", ArchiveKind::Tar},
    {".tbz2", ArchiveKind::Tar},
    {".tar.xz", ArchiveKind::Tar},
    {".txz", ArchiveKind::Tar},
    {".tar.zst", ArchiveKind::Tar},
    {".tar", ArchiveKind::Tar},
}};

}  // namespace

Status plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Failure{"\u201c" + name + "\u201d isn't a valid file name"};
  return {};
}

std::optional<std::pair<std::string, ArchiveKind>> archive_stem(const std::string& name) {
  const std::string lowered = varnel_core::ascii_lower(name);
  for (const Suffix& s : kSuffixes) {
    const std::string suffix = s.text;
    // The match uses the lowered copy but the stem is cut from the original: "Photos.TAR.GZ" gives
    // "Photos" and Tar. The strict > refuses a bare ".zip", whose stem would be empty.
    if (lowered.size() > suffix.size() && lowered.ends_with(suffix))
      return std::make_pair(name.substr(0, name.size() - suffix.size()), s.kind);
  }
  return std::nullopt;
}

remote_script::Command compress_line(const std::string& dir, const std::vector<std::string>& names,
                                     const std::string& archive, ArchiveKind kind) {
  // "$1" the folder, "$2" the archive operand, "$3" its plain name, then the entries. zip would
  // expand wildcards in names itself and GNU tar would read backslash escapes in them: both are
  // told to take the names as they are (other tars take them so anyway).
  std::string tool;
  // With -a, tar picks the compression from the archive's suffix; a plain .tar needs none and gets
  // -cf. $u stays unquoted so that it vanishes when empty, instead of reaching tar as an empty
  // argument.
  if (kind == ArchiveKind::Zip)
    tool = "zip -nw -r -q \"$a\" \"$@\"";
  else
    tool = std::string("u=; if tar --no-unquote --version >/dev/null 2>&1; then u=--no-unquote; fi; tar $u ") +
           (varnel_core::ascii_lower(archive).ends_with(".tar") ? "-cf" : "-caf") + " \"$a\" \"$@\"";
  // The archive is passed twice: as an operand for the tools, and as typed for the "already
  // exists" message. After "shift 3" only the entries are left in "$@".
  std::vector<std::string> args = {dir, remote_script::operand(archive), archive};
  for (const auto& name : names) args.push_back(remote_script::operand(name));
  // An existing file is refused before the tool starts, because zip would add to it and tar would
  // overwrite it.
  return remote_script::command(
      "cd \"$1\" || exit 1; a=$2; m=$3; shift 3; if [ -e \"$a\" ]; then printf \"%s already exists\" "
      "\"$m\" >&2; exit 1; fi; " +
          tool,
      args);
}

remote_script::Command extract_line(const std::string& dir, const std::string& name, const std::string& target,
                                    ArchiveKind kind) {
  // "$1" the folder, "$2" the new folder, "$3" the archive. unzip otherwise drops control characters
  // from names, and in a UTF-8 locale rewrites some bytes of names made on Unix.
  const char* tool = kind == ArchiveKind::Zip ? "LC_ALL=C unzip -^ -q \"$3\" -d \"$2\"" : "tar -xf \"$3\" -C \"$2\"";
  // mkdir without -p fails if the folder exists, and && then stops the unpacking, so a folder
  // created since the listing is not written into.
  return remote_script::command(std::string("cd \"$1\" && mkdir \"$2\" && ") + tool,
                                {dir, remote_script::operand(target), remote_script::operand(name)});
}

std::string free_target(const std::string& stem, const std::vector<std::string>& taken) {
  const auto is_taken = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  if (!is_taken(stem)) return stem;
  // Numbering starts at 2: with "site" and "site (2)" taken, the result is "site (3)". The loop
  // ends because taken is finite.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (!is_taken(candidate)) return candidate;
  }
}

std::string failure_text(const std::string& stdout_text, const std::string& stderr_text) {
  std::string message(varnel_core::trim(stderr_text));
  // stdout is used only when stderr is blank.
  if (message.empty()) message = varnel_core::trim(stdout_text);
  const std::string lowered = varnel_core::ascii_lower(message);
  // Both words must occur, as in "This service allows sftp connections only."; the server's
  // message is then replaced as a whole.
  if (lowered.find("sftp") != std::string::npos && lowered.find("only") != std::string::npos)
    return "This account may only transfer files (SFTP), not run commands, so it can't compress or extract on the "
           "server";
  std::string out = message.empty() ? std::string("the command failed") : message;
  if (message.find("not found") != std::string::npos) out += " \u2014 the tool isn't installed on the server";
  return out;
}

Status run(const Sessions& sessions, std::uint32_t id, const remote_script::Command& command) {
  Answer a = session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.exec_command(command.line, command.input);
    if (!r)
      return Answer::fail("This server doesn't allow running commands, so it can't compress or extract (" +
                          r.error().display() + ")");
    // An exit code of -1, meaning no status was reported, counts as a failure too.
    if (r.value().exit_code == 0) return Answer::ok();
    return Answer::fail(failure_text(r.value().stdout, r.value().stderr));
  });
  if (!a.is_ok()) return std::move(a).error();
  return {};
}

Status remote_compress(const Sessions& sessions, std::uint32_t id, const std::string& dir,
                       const std::vector<std::string>& names, const std::string& archive) {
  // All names are checked before anything is sent, so one bad entry stops the whole request.
  if (auto f = plain_name(archive); !f.is_ok()) return f;
  if (names.empty()) return Failure{std::string("Nothing to compress")};
  for (const auto& n : names)
    if (auto f = plain_name(n); !f.is_ok()) return f;
  auto stem = archive_stem(archive);
  if (!stem) return Failure{std::string("Name the archive .tar.gz, .tar.xz, .tar.bz2, .tar or .zip")};
  return run(sessions, id, compress_line(dir, names, archive, stem->second));
}

Answer remote_extract(const Sessions& sessions, std::uint32_t id, const std::string& dir, const std::string& name) {
  auto stem = archive_stem(name);
  if (!stem) return Answer::fail("Not an archive this can extract");
  std::vector<std::string> taken;
  Answer listed = session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.list_dir(dir);
    if (!r) return Answer::fail(r.error());
    // Files are collected as well as folders, since either would make mkdir fail on that name.
    for (const auto& e : r.value()) taken.push_back(e.name);
    return Answer::ok();
  });
  if (!listed.is_ok()) return listed;
  const std::string target = free_target(stem->first, taken);
  if (auto f = plain_name(name); !f.is_ok()) return std::move(f).error();
  // The target needs its own check, since cutting the suffix can leave a forbidden name: "...zip"
  // passes, but its stem ".." does not.
  if (auto f = plain_name(target); !f.is_ok()) return std::move(f).error();
  if (auto f = run(sessions, id, extract_line(dir, name, target, stem->second)); !f.is_ok())
    return std::move(f).error();
  // The caller gets the name of the folder actually used, which may carry a number.
  return Answer::ok(target);
}

}  // namespace archive
}  // namespace varnel_app
