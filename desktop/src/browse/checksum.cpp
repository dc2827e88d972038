/*
 * Computes SHA-256 digests of local and remote files and pairs each with the method that produced
 * it. The remote route first runs a hashing command over the session and accepts its output only
 * if it parses as a digest. Failing that, it downloads into a private temporary file, hashes that
 * with the routine the local route uses, and removes it. An atomic counter keeps the temporary
 * names of one process apart.
 */
#include "browse/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "browse/preview_files.hpp"
#include "browse/remote_script.hpp"
#include "lib/handles.hpp"

namespace varnel_app::checksum {

namespace fs = std::filesystem;
namespace core = varnel_core;

namespace rand_suffix {
std::atomic<std::uint64_t> N{0};
}

namespace {

// Bytes per read, so memory use stays the same whatever the size of the file.
constexpr std::size_t kPiece = 262144;

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The method is "local", "server" or "download" and tells the receiver where the hash was
// computed.
Answer checksum_answer(const std::string& hash, const char* method) {
  nlohmann::json j = nlohmann::json::object();
  j["hash"] = hash;
  j["method"] = method;
  return Answer::ok(std::move(j));
}

}  // namespace

Outcome<std::string> sha256_file(const fs::path& path) {
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return Failure{core::os_error_text(errno)};
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Failure{core::os_error_text(ENOMEM)};
  std::vector<unsigned char> buf(kPiece);
  while (true) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return Failure{core::os_error_text(errno)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> server_hash(const std::string& text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t b = 0;
  while (b < text.size() && is_space(text[b])) ++b;
  std::size_t e = b;
  while (e < text.size() && !is_space(text[e])) ++e;
  std::string token = text.substr(b, e - b);
  // GNU sha256sum puts a backslash before the digest when it escapes a file name.
  std::size_t skip = 0;
  while (skip < token.size() && token[skip] == '\\') ++skip;
  token.erase(0, skip);
  // Empty output ends here too, as its token has length 0.
  if (token.size() != 64) return std::nullopt;
  for (char& c : token) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return token;
}

Answer local_checksum(const std::string& path) {
  auto r = sha256_file(path);
  if (!r.is_ok()) return std::move(r).error();
  return checksum_answer(*r, "local");
}

Answer remote_checksum(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  return session_transport(sessions, id, [&](core::Transport& t) {
    // The path travels as an argument and is opened by redirection, so neither quotes nor a
    // leading dash in it can change the command. shasum runs when sha256sum is absent or fails.
    const auto sum = remote_script::command("sha256sum < \"$1\" 2>/dev/null || shasum -a 256 < \"$1\"", {path});
    auto ran = t.exec_command(sum.line, sum.input);
    // A failed run or output that is no digest is not an error; control falls through to the
    // download.
    if (ran && ran.value().exit_code == 0)
      if (auto hash = server_hash(ran.value().stdout)) return checksum_answer(*hash, "server");

    // The process id separates running instances, the counter the calls within one:
    // "varnel-sum-4242-0", then "varnel-sum-4242-1".
    const std::string name =
        "varnel-sum-" + std::to_string(::getpid()) + "-" + std::to_string(rand_suffix::N.fetch_add(1));
    auto made = extras::create_private_file(name);
    if (!made.is_ok()) return Answer(std::move(made).error());
    const fs::path tmp = *made;
    Answer answer = Answer::ok();
    if (auto got = t.download(path, tmp); !got) {
      answer = Answer::fail(got.error());
    } else {
      auto hashed = sha256_file(tmp);
      answer = hashed.is_ok() ? checksum_answer(*hashed, "download") : Answer(std::move(hashed).error());
    }
    // Both outcomes above set the answer instead of returning, so this removal is reached either
    // way, and its own failure doesn't replace the answer.
    std::error_code ec;
    fs::remove(tmp, ec);
    return answer;
  });
}

}  // namespace varnel_app::checksum
