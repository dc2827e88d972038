#include "s3/started_uploads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "lib/handles.hpp"
#include "lib/private_files.hpp"
#include "s3/sigv4.hpp"

namespace varnel_core::s3 {
namespace fs = std::filesystem;

namespace {

// One line of the record: the process that started the upload (its id and its start time, so a
// reused process id is not taken for it), the upload id and the key, both in hex.
struct Started {
  long pid = 0;
  std::string since;
  std::string upload_id;
  std::string key;
  bool operator==(const Started&) const = default;
};

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The start time of a process (field 22 of its stat file, in clock ticks since boot); empty when
// there is no such process.
std::string process_start(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream rest(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return field;
  return {};
}

bool still_running(const Started& s) { return process_start(s.pid) == s.since; }

std::vector<Started> read_record(const fs::path& record) {
  std::vector<Started> all;
  std::ifstream f(record);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    Started s;
    std::string id, key;
    if (!(in >> s.pid >> s.since >> id >> key)) continue;  // a line a killed write cut short
    auto upload_id = from_hex(id);
    auto name = from_hex(key);
    if (!upload_id || !name) continue;
    s.upload_id = std::move(*upload_id);
    s.key = std::move(*name);
    all.push_back(std::move(s));
  }
  return all;
}

Status write_record(const fs::path& record, const std::vector<Started>& all) {
  if (all.empty()) {
    std::error_code ec;
    fs::remove(record, ec);
    return {};
  }
  std::string text;
  for (const Started& s : all)
    text +=
        std::to_string(s.pid) + " " + s.since + " " + sigv4::to_hex(s.upload_id) + " " + sigv4::to_hex(s.key) + "\n";
  return replace_private(record, text);
}

// Runs `change` on the record's lines while this and every other process of the program keep
// their hands off it: the lock is on the record's folder, which every bucket's record shares.
Status changing(const fs::path& record, const std::function<bool(std::vector<Started>&)>& change) {
  VARNEL_TRY(make_private_dirs(record.parent_path()));
  UniqueFd dir(::open(record.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::io_os(errno);
  while (::flock(dir.get(), LOCK_EX) != 0)
    if (errno != EINTR) return Error::io_os(errno);
  auto all = read_record(record);
  if (!change(all)) return {};
  return write_record(record, all);
}

Started of_this_process(const std::string& key, const std::string& upload_id) {
  const long pid = ::getpid();
  return Started{pid, process_start(pid), upload_id, key};
}

}  // namespace

fs::path started_uploads_file(const std::string& bucket_url, const std::string& access_key) {
  const auto dir = own_dir();
  if (!dir) return {};
  return *dir / "s3-uploads" / sigv4::sha256_hex(bucket_url + "\n" + access_key);
}

Status note_started(const fs::path& record, const std::string& key, const std::string& upload_id) {
  if (record.empty()) return {};
  return changing(record, [&](std::vector<Started>& all) {
    all.push_back(of_this_process(key, upload_id));
    return true;
  });
}

void forget_started(const fs::path& record, const std::string& key, const std::string& upload_id) {
  if (record.empty()) return;
  (void)changing(record, [&](std::vector<Started>& all) {
    const auto gone = std::remove_if(all.begin(), all.end(),
                                     [&](const Started& s) { return s.key == key && s.upload_id == upload_id; });
    if (gone == all.end()) return false;
    all.erase(gone, all.end());
    return true;
  });
}

std::vector<std::string> abandoned_uploads(const fs::path& record, const std::string& key) {
  std::vector<std::string> ids;
  if (record.empty()) return ids;
  std::error_code ec;
  if (!fs::exists(record, ec)) return ids;  // the common case: nothing recorded, no lock taken
  (void)changing(record, [&](std::vector<Started>& all) {
    for (const Started& s : all)
      if (s.key == key && !still_running(s)) ids.push_back(s.upload_id);
    return false;
  });
  return ids;
}

}  // namespace varnel_core::s3
