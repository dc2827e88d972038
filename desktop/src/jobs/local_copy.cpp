/*
 * Makes the local names and folders for copies of remote files and downloads the files into them.
 * A session id and remote path become a stable number and then fixed-width text, the remote path
 * also yields a leaf name, and the target folder is created piece by piece before a download fills
 * it. The functions share no state except the fetched SipHash algorithm. File and transfer errors
 * come back as values, while the hash throws.
 */
#include "jobs/local_copy.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "browse/preview_files.hpp"
#include "lib/private_files.hpp"
#include "ops/part_file.hpp"
#include "types.hpp"

namespace varnel_app::local_copy {

namespace fs = std::filesystem;

namespace {

// One deleter serves both OpenSSL handle types, so they are freed on the throwing paths too.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

std::uint64_t hash(std::uint32_t session_id, std::string_view remote_path) {
  // Fetched once: OpenSSL's SipHash with one compression and three finalisation rounds.
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) throw std::runtime_error("SipHash is not available");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  unsigned int c_rounds = 1, d_rounds = 3;
  // OpenSSL's SipHash writes 16 bytes unless told otherwise; 8 fill the 64-bit result and satisfy
  // the check on n.
  std::size_t size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_END};
  const std::array<unsigned char, 16> key{};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
    throw std::runtime_error("SipHash could not be set up");
  // Shifting fixes the byte order on every host: session 258 is fed as 02 01 00 00.
  const unsigned char id[4] = {static_cast<unsigned char>(session_id), static_cast<unsigned char>(session_id >> 8),
                               static_cast<unsigned char>(session_id >> 16),
                               static_cast<unsigned char>(session_id >> 24)};
  const unsigned char end = 0xff;
  EVP_MAC_update(ctx.get(), id, sizeof id);
  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(remote_path.data()), remote_path.size());
  EVP_MAC_update(ctx.get(), &end, 1);
  unsigned char out[8] = {};
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1 || n != 8) throw std::runtime_error("SipHash failed");
  std::uint64_t v = 0;
  // Starting at the last byte leaves out[0] lowest: 02 01 followed by six zero bytes gives 258.
  for (int i = 7; i >= 0; --i) v = v << 8 | out[i];  // the result is written little-endian
  return v;
}

std::string hex(std::uint64_t value) {
  // Sixteen digits plus the terminating null; 255 becomes 00000000000000ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string file_name(std::string_view remote_path) {
  std::size_t end = remote_path.size();
  while (end > 0 && remote_path[end - 1] == '/') --end;
  // Searching back from end - 1 passes over trailing slashes: for "a/b//" end is 3, the slash is
  // found at 1 and the piece is "b". For "//" end is 0, so the piece is empty and "file" is
  // answered.
  const std::size_t slash = remote_path.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
  const std::string_view piece = remote_path.substr(start, end - start);
  if (piece.empty() || piece == "." || piece == "..") return "file";
  return std::string(piece);
}

Outcome<fs::path> folder(const fs::path& relative) {
  auto base = extras::private_temp_dir();
  // errno may be 0 here, which would describe no error, so EACCES takes its place.
  if (!base) return Failure{varnel_core::os_error_text(errno ? errno : EACCES)};
  fs::path dir = *base;
  for (const auto& piece : relative) {
    dir /= piece;
    // EEXIST lets later calls reuse the folder, but it also comes for a file or link of that name;
    // lstat after the loop refuses those for the last piece.
    if (::mkdir(dir.c_str(), varnel_core::PRIVATE_DIR_MODE) != 0 && errno != EEXIST)
      return Failure{varnel_core::os_error_text(errno)};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{varnel_core::os_error_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Failure{varnel_core::os_error_text(ENOTDIR)};
  return dir;
}

Status download(varnel_core::Transport& t, const std::string& remote, const fs::path& path) {
  struct stat st {};
  // A missing path goes straight to the download and a regular file stays in place. Anything else
  // is unlinked first; a directory makes unlink fail, which ends the call.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0)
    return Failure{varnel_core::os_error_text(errno)};
  const varnel_core::Progress always = [](std::uint64_t, std::uint64_t) { return true; };
  auto r = varnel_core::ops::download_file(t, remote, path, always, std::nullopt, false);
  if (!r) return Failure{r.error().display()};
  if (::chmod(path.c_str(), 0600) != 0) return Failure{varnel_core::os_error_text(errno)};
  return {};
}

}  // namespace varnel_app::local_copy
