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

Answer text_answer(Outcome<std::string> bytes) {
  if (!bytes.is_ok()) return std::move(bytes).error();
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
  if (!got.is_ok()) return std::move(got).error();
  const fs::path tmp = *got;
  auto bytes = read_all(tmp);
  remove_quietly(tmp);
  return text_answer(std::move(bytes));
}

Answer remote_read_image(const Sessions& sessions, std::uint32_t id, const std::string& path) {
  auto got = extras::download_temp(sessions, id, path);
  if (!got.is_ok()) return std::move(got).error();
  const fs::path tmp = *got;
  auto bytes = read_all(tmp);
  remove_quietly(tmp);
  if (!bytes.is_ok()) return std::move(bytes).error();
  return extras::image_base64(*bytes);
}

Answer local_read_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::fail(core::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kTextLimit) return Answer::fail("file too large to view (>1 MiB)");
  return text_answer(read_all(path));
}

Answer local_read_image(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::fail(core::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > extras::IMAGE_LIMIT)
    return Answer::fail("image too large to view (>25 MiB)");
  auto bytes = read_all(path);
  if (!bytes.is_ok()) return std::move(bytes).error();
  return extras::image_base64(*bytes);
}

}  // namespace varnel_app
