/*
 * Gives previews and checksums a private place to download to and turns image bytes into Base64
 * text. A download runs from session lookup through a freshly created file to the transport's copy
 * into it, and the path goes back to the caller, who then owns the file. The folder and the name
 * counter are shared by the whole process.
 */
#include "browse/preview_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/private_files.hpp"

namespace varnel_app::extras {

namespace fs = std::filesystem;

namespace download_temp_counter {
std::atomic<std::uint64_t> N{0};
}

std::optional<fs::path> private_temp_dir() {
  // Made once; a failure is tried again on the next call.
  static std::mutex m;
  static std::optional<fs::path> dir;
  std::lock_guard lock(m);
  if (dir) return dir;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "varnel-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;  // mkdtemp makes it 0700
  dir = fs::path(tmpl);
  return dir;
}

Outcome<fs::path> create_private_file(const std::string& name) {
  auto dir = private_temp_dir();
  if (!dir) return Failure{varnel_core::os_error_text(errno ? errno : EACCES)};
  fs::path p = *dir / name;
  if (!varnel_core::open_private(p, O_WRONLY | O_EXCL | O_NOFOLLOW).valid())
    return Failure{varnel_core::os_error_text(errno)};
  return p;
}

Outcome<fs::path> download_temp(const Sessions& sessions, std::uint32_t id, const std::string& remote) {
  SessionRef session = sessions.get(id);
  if (!session) return Failure{std::string(NOT_CONNECTED)};
  const std::string name =
      "varnelview-" + std::to_string(::getpid()) + "-" + std::to_string(download_temp_counter::N.fetch_add(1)) + ".tmp";
  // The transport is tested only once its mutex is held, and the lock lasts until return, so
  // downloads over one session run one after another.
  std::unique_lock lock(session->transport_mutex);
  if (!session->transport) return Failure{std::string(NOT_CONNECTED)};
  auto made = create_private_file(name);
  if (!made.is_ok()) return made;
  const fs::path path = *made;
  auto r = session->transport->download(remote, path);
  if (!r) {
    // A failed download leaves no partial file, so the caller has something to delete only on
    // success.
    std::error_code ec;
    fs::remove(path, ec);
    return Failure{r.error().display()};
  }
  return path;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Answer image_base64(std::string_view bytes) {
  if (bytes.size() > IMAGE_LIMIT) return Answer::fail("image too large to view (>25 MiB)");
  return Answer::ok(base64(bytes));
}

}  // namespace varnel_app::extras
