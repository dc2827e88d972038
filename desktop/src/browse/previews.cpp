/*
 * Reads a whole file and answers it as UTF-8 text or as Base64 image data. Remote files are first
 * downloaded to a temporary file, which is read and deleted before the content is judged. Local
 * files are read in place, after a size check. Both routes end in the same helpers, so the answers
 * have one form.
 */
#include "browse/previews.hpp"

#include <sys/stat.h>

#include "browse/local_files.hpp"
#include "browse/preview_files.hpp"
#include "lib/text.hpp"

namespace varnel_app {

namespace core = varnel_core;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::uint64_t kTextLimit = 1048576;

// A missing value means that the read failed, and the failure text is then the answer. Bytes that
// are not UTF-8 are refused whole, not repaired.
Answer text_answer(std::optional<std::string> bytes, const std::string& failure) {
  if (!bytes) return Answer::fail(failure);
  if (!varnel_core::valid_utf8(*bytes)) return Answer::fail(kNotUtf8);
  return Answer::ok(std::move(*bytes));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

Answer remote_read_text(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  auto got = extras::download_temp(sessions, id, path);
  if (auto* f = std::get_if<std::string>(&got)) return Answer::fail(*f);
  const fs::path tmp = std::get<fs::path>(got);
  std::string failure;
  auto bytes = read_all(tmp, failure);
  // Deleted before the result is looked at, so the file goes whether or not the read succeeded.
  remove_quietly(tmp);
  return text_answer(std::move(bytes), failure);
}

Answer remote_read_image(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  auto got = extras::download_temp(sessions, id, path);
  if (auto* f = std::get_if<std::string>(&got)) return Answer::fail(*f);
  const fs::path tmp = std::get<fs::path>(got);
  std::string failure;
  auto bytes = read_all(tmp, failure);
  remove_quietly(tmp);
  if (!bytes) return Answer::fail(failure);
  return extras::image_base64(*bytes);
}

Answer local_read_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::fail(core::os_error_text(errno));
  // Tested before reading, so a large file is never loaded. Exactly 1048576 bytes still pass.
  if (static_cast<std::uint64_t>(st.st_size) > kTextLimit) return Answer::fail("file too large to view (>1 MiB)");
  std::string failure;
  return text_answer(read_all(path, failure), failure);
}

Answer local_read_image(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::fail(core::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > extras::IMAGE_LIMIT)
    return Answer::fail("image too large to view (>25 MiB)");
  std::string failure;
  auto bytes = read_all(path, failure);
  if (!bytes) return Answer::fail(failure);
  // The limit is applied again to the bytes really read, which covers a file that grew after stat.
  return extras::image_base64(*bytes);
}

}  // namespace varnel_app
