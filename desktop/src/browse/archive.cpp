#include "browse/archive.hpp"

#include <algorithm>
#include <array>

#include "lib/text.hpp"

namespace varnel_app {

namespace core = varnel_core;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

namespace archive {

namespace {

struct Suffix {
  const char* text;
  ArchiveKind kind;
};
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

std::string arg(const std::string& name) { return shell_quote(name.starts_with('-') ? "./" + name : name); }

MaybeFailure plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return "\u201c" + name + "\u201d isn't a valid file name";
  return std::nullopt;
}

std::optional<std::pair<std::string, ArchiveKind>> archive_stem(const std::string& name) {
  const std::string lowered = varnel_core::ascii_lower(name);
  for (const Suffix& s : kSuffixes) {
    const std::string suffix = s.text;
    if (lowered.size() > suffix.size() && lowered.ends_with(suffix))
      return std::make_pair(name.substr(0, name.size() - suffix.size()), s.kind);
  }
  return std::nullopt;
}

std::string compress_line(const std::string& dir, const std::vector<std::string>& names, const std::string& archive,
                          ArchiveKind kind) {
  const std::string a = arg(archive);
  std::string n;
  for (const auto& name : names) {
    if (!n.empty()) n += ' ';
    n += arg(name);
  }
  std::string tool;
  if (kind == ArchiveKind::Zip)
    tool = "zip -r -q " + a + " " + n;
  else if (varnel_core::ascii_lower(archive).ends_with(".tar"))
    tool = "tar -cf " + a + " " + n;
  else
    tool = "tar -caf " + a + " " + n;
  return "cd " + shell_quote(dir) + " || exit 1; if [ -e " + a + " ]; then echo " +
         shell_quote(archive + " already exists") + " >&2; exit 1; fi; " + tool;
}

std::string extract_line(const std::string& dir, const std::string& name, const std::string& target, ArchiveKind kind) {
  const std::string tool = kind == ArchiveKind::Zip ? "unzip -q " + arg(name) + " -d " + arg(target)
                                                    : "tar -xf " + arg(name) + " -C " + arg(target);
  return "cd " + shell_quote(dir) + " && mkdir " + arg(target) + " && " + tool;
}

std::string free_target(const std::string& stem, const std::vector<std::string>& taken) {
  const auto is_taken = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  if (!is_taken(stem)) return stem;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (!is_taken(candidate)) return candidate;
  }
}

std::string failure_text(const std::string& stdout_text, const std::string& stderr_text) {
  std::string message(varnel_core::trim(stderr_text));
  if (message.empty()) message = varnel_core::trim(stdout_text);
  const std::string lowered = varnel_core::ascii_lower(message);
  if (lowered.find("sftp") != std::string::npos && lowered.find("only") != std::string::npos)
    return "This account may only transfer files (SFTP), not run commands, so it can't compress or extract on the "
           "server";
  std::string out = message.empty() ? std::string("the command failed") : message;
  if (message.find("not found") != std::string::npos) out += " \u2014 the tool isn't installed on the server";
  return out;
}

MaybeFailure run(const Sessions& sessions, std::uint32_t id, const std::string& line) {
  Answer a = session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.exec_command(line);
    if (!r)
      return Answer::fail("This server doesn't allow running commands, so it can't compress or extract (" +
                          r.error().display() + ")");
    if (r.value().exit_code == 0) return Answer::ok();
    return Answer::fail(failure_text(r.value().stdout, r.value().stderr));
  });
  return a.failure;
}

MaybeFailure remote_compress(const Sessions& sessions, std::uint32_t id, const std::string& dir,
                             const std::vector<std::string>& names, const std::string& archive) {
  if (auto f = plain_name(archive)) return f;
  if (names.empty()) return std::string("Nothing to compress");
  for (const auto& n : names)
    if (auto f = plain_name(n)) return f;
  auto stem = archive_stem(archive);
  if (!stem) return std::string("Name the archive .tar.gz, .tar.xz, .tar.bz2, .tar or .zip");
  return run(sessions, id, compress_line(dir, names, archive, stem->second));
}

Answer remote_extract(const Sessions& sessions, std::uint32_t id, const std::string& dir, const std::string& name) {
  auto stem = archive_stem(name);
  if (!stem) return Answer::fail("Not an archive this can extract");
  std::vector<std::string> taken;
  Answer listed = session_transport(sessions, id, [&](core::Transport& t) {
    auto r = t.list_dir(dir);
    if (!r) return Answer::fail(r.error());
    for (const auto& e : r.value()) taken.push_back(e.name);
    return Answer::ok();
  });
  if (!listed.is_ok()) return listed;
  const std::string target = free_target(stem->first, taken);
  if (auto f = plain_name(name)) return Answer::fail(*f);
  if (auto f = plain_name(target)) return Answer::fail(*f);
  if (auto f = run(sessions, id, extract_line(dir, name, target, stem->second))) return Answer::fail(*f);
  return Answer::ok(target);
}

}  // namespace archive
}  // namespace varnel_app
