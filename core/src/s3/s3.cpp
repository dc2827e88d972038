#include "s3/s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/handles.hpp"
#include "transport/connect.hpp"

namespace varnel_core::s3 {
namespace imp {

std::string to_key(const std::string& path) {
  const auto start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

std::string to_prefix(const std::string& path) {
  std::string key = to_key(path);
  if (key.empty() || key.back() == '/') return key;
  return key + "/";
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(const std::string& text) {
  const std::string_view s = text;
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

Endpoint endpoint_for(const Credentials& creds) {
  const std::string& host = creds.host;
  if (host.empty()) return {"", false};
  const auto sep = host.find("://");
  if (sep != std::string::npos) {
    const std::string rest = host.substr(sep + 3);
    return {host.substr(0, sep) + "://" + rest.substr(0, rest.find('/')), true};
  }
  // Port 443 is TLS by convention; a plain-HTTP request there would only fail.
  const char* scheme = creds.port == 443 ? "https" : "http";
  return {std::string(scheme) + "://" + host + ":" + std::to_string(creds.port), true};
}

namespace {

// Names that could leave the folder, or address it, when a listing is copied to disk.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string strip_prefix(const std::string& s, const std::string& prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

std::vector<Entry> entries_from_pages(const std::string& prefix, const std::vector<client::Page>& pages) {
  std::vector<Entry> entries;
  for (const client::Page& page : pages) {
    for (const std::string& p : page.prefixes) {
      std::string name = strip_prefix(p, prefix);
      while (!name.empty() && name.back() == '/') name.pop_back();
      if (!usable_name(name)) continue;
      Entry e;
      e.name = std::move(name);
      e.is_dir = true;
      entries.push_back(std::move(e));
    }
    for (const client::Object& o : page.objects) {
      if (o.key == prefix) continue;
      std::string name = strip_prefix(o.key, prefix);
      if (!usable_name(name)) continue;
      Entry e;
      e.name = std::move(name);
      e.size = o.size;
      e.mtime = parse_rfc3339(o.last_modified);
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

}  // namespace imp

namespace {

using imp::to_key;
using imp::to_prefix;

// An empty key addresses the bucket itself (a PUT would create it, a DELETE remove it).
Error empty_key() { return Error::protocol("the bucket's top level is not an object"); }

// Local write failures and cut-off answers stay input/output errors; every other client failure
// is the request's.
Error as_transfer_error(Error e) {
  if (e.kind != ErrorKind::Io) e = Error::protocol(std::move(e.text));
  return e;
}

// Closes a local file now, so that a late write failure is still seen.
Status close_file(UniqueFd& file) {
  if (const int err = file.close()) return Error::io_os(err);
  return {};
}

Result<int> create_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::io_os(errno);
  return fd;
}

Status write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_os(errno);
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads until `buf` is full or the file ends; answers the bytes read.
Result<std::size_t> read_full(int fd, char* buf, std::size_t cap) {
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_os(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::vector<Entry>> S3Transport::list_dir(const std::string& path) {
  const std::string prefix = to_prefix(path);
  auto pages = bucket_->list_all(prefix, "/");
  if (!pages) return Error::protocol(std::move(pages).error().text);
  return imp::entries_from_pages(prefix, *pages);
}

Result<std::uint64_t> S3Transport::download_progress(const std::string& remote, const std::filesystem::path& local,
                                                     const Progress& progress) {
  const std::string key = to_key(remote);
  if (key.empty()) return empty_key();
  // A failed head is not reported: the whole-object download follows.
  auto head = bucket_->head(key);
  if (head && head->status == 200 && head->length) return download_ranged(key, local, *head->length, progress);
  return download_whole(key, local, progress);
}

Result<std::uint64_t> S3Transport::download_ranged(const std::string& key, const std::filesystem::path& local,
                                                   std::uint64_t total, const Progress& progress) {
  auto fd = create_file(local);
  if (!fd) return std::move(fd).error();
  UniqueFd file(*fd);
  std::uint64_t offset = 0;
  while (offset < total) {
    const std::uint64_t last = std::min(offset + S3_PART_SIZE - 1, total - 1);
    auto body = bucket_->get_range(key, offset, last);
    if (!body) return as_transfer_error(std::move(body).error());
    if (body->empty()) return Error::protocol("S3 returned an empty range");
    VARNEL_TRY(write_all(file.get(), body->data(), body->size()));
    offset += body->size();
    if (!progress(offset, total)) return Error::cancelled();
  }
  VARNEL_TRY(close_file(file));
  return offset;
}

Result<std::uint64_t> S3Transport::download_whole(const std::string& key, const std::filesystem::path& local,
                                                  const Progress& progress) {
  // The file is created with the first byte of a successful answer, so a refused request leaves it alone.
  UniqueFd file;
  const client::Sink sink = [&](const char* data, std::size_t len) -> Status {
    if (!file.valid()) {
      auto fd = create_file(local);
      if (!fd) return std::move(fd).error();
      file.reset(*fd);
    }
    return write_all(file.get(), data, len);
  };
  auto length = bucket_->get(key, sink);
  if (!length) return as_transfer_error(std::move(length).error());
  if (!file.valid()) {
    auto fd = create_file(local);
    if (!fd) return std::move(fd).error();
    file.reset(*fd);
  }
  VARNEL_TRY(close_file(file));
  if (!progress(*length, *length)) return Error::cancelled();
  return *length;
}

Result<std::uint64_t> S3Transport::upload_progress(const std::filesystem::path& local, const std::string& remote,
                                                   const Progress& progress) {
  const std::string key = to_key(remote);
  if (key.empty()) return empty_key();
  UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Error::io_os(errno);
  struct stat st {};
  const std::uint64_t size = ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > S3_PART_SIZE) return upload_multipart(file.get(), size, key, progress);

  // One byte more than measured shows whether the file grew since.
  std::string body(size + 1, '\0');
  auto got = read_full(file.get(), body.data(), body.size());
  if (!got) return std::move(got).error();
  std::size_t n = *got;
  if (n == body.size()) {
    body.resize(S3_PART_SIZE + 1);
    auto more = read_full(file.get(), body.data() + n, body.size() - n);
    if (!more) return std::move(more).error();
    n += *more;
  }
  body.resize(n);
  if (body.size() > S3_PART_SIZE) return Error::io("the file changed while it was being read");
  auto put = bucket_->put(key, body, CONTENT_TYPE);
  if (!put) return Error::protocol(std::move(put).error().text);
  const std::uint64_t sent = body.size();
  if (!progress(sent, sent)) return Error::cancelled();
  return sent;
}

Result<std::uint64_t> S3Transport::upload_multipart(int fd, std::uint64_t size, const std::string& key,
                                                    const Progress& progress) {
  auto id = bucket_->initiate_multipart(key, CONTENT_TYPE);
  if (!id) return Error::protocol(std::move(id).error().text);
  const std::string upload_id = *id;

  // Runs the parts and completion; any error is returned after the upload is aborted.
  const auto run = [&]() -> Result<std::uint64_t> {
    std::vector<client::Part> parts;
    std::string buffer(S3_PART_SIZE, '\0');
    std::uint64_t done = 0;
    for (int number = 1;; ++number) {
      buffer.resize(S3_PART_SIZE);
      auto got = read_full(fd, buffer.data(), buffer.size());
      if (!got) return std::move(got).error();
      if (*got == 0) break;
      buffer.resize(*got);
      auto etag = bucket_->upload_part(key, number, upload_id, buffer, CONTENT_TYPE);
      if (!etag) return Error::protocol(std::move(etag).error().text);
      parts.push_back({number, *etag});
      done += *got;
      if (!progress(done, size)) return Error::cancelled();
      if (*got < S3_PART_SIZE) break;
    }
    auto completed = bucket_->complete_multipart(key, upload_id, parts);
    if (!completed) return Error::protocol(std::move(completed).error().text);
    return done;
  };
  auto result = run();
  if (!result) (void)bucket_->abort_multipart(key, upload_id);
  return result;
}

Status S3Transport::mkdir(const std::string& path) {
  const std::string prefix = to_prefix(path);
  if (prefix.empty()) return empty_key();
  auto r = bucket_->put(prefix, std::string(), CONTENT_TYPE);
  if (!r) return Error::protocol(std::move(r).error().text);
  return {};
}

Status S3Transport::remove_file(const std::string& path) {
  const std::string key = to_key(path);
  if (key.empty()) return empty_key();
  auto r = bucket_->remove(key);
  if (!r) return Error::protocol(std::move(r).error().text);
  return {};
}

Status S3Transport::remove_dir(const std::string& path) {
  const std::string prefix = to_prefix(path);
  if (prefix.empty()) return empty_key();
  // Objects under the prefix stay; only the marker goes, and its absence is no failure.
  (void)bucket_->remove(prefix);
  return {};
}

Status S3Transport::rename(const std::string& from, const std::string& to) {
  const std::string src = to_key(from);
  const std::string dst = to_key(to);
  if (src.empty() || dst.empty()) return empty_key();
  // Copy-then-delete onto the same key would delete the only copy.
  if (src == dst) return {};
  auto copied = bucket_->copy(src, dst);
  if (!copied) return Error::protocol(std::move(copied).error().text);
  auto removed = bucket_->remove(src);
  if (!removed) return Error::protocol(std::move(removed).error().text);
  return {};
}

Result<TransportPtr> connect(const Credentials& creds) { return imp::connect(creds, 60); }

Result<TransportPtr> imp::connect(const Credentials& creds, long stall_seconds) {
  if (!creds.bucket || creds.bucket->empty()) return Error::connection("S3 requires a bucket name");
  client::Config config;
  config.bucket = *creds.bucket;
  config.region = creds.region && !creds.region->empty() ? *creds.region : "us-east-1";
  const imp::Endpoint ep = imp::endpoint_for(creds);
  config.endpoint = ep.url;
  config.path_style = ep.path_style;
  config.stall_seconds = stall_seconds;

  if (const auto* pw = std::get_if<auth::Password>(&creds.auth)) {
    sigv4::Keys keys{creds.username, pw->password};
    if (auto ok = client::check_keys(keys); !ok) return Error::auth(std::move(ok).error().text);
    config.keys = std::move(keys);
  } else if (!std::holds_alternative<auth::Anonymous>(creds.auth)) {
    return Error::auth("S3 uses access/secret keys, not SSH credentials");
  }

  auto bucket = client::Bucket::create(std::move(config));
  if (!bucket) return Error::connection(std::move(bucket).error().text);
  return TransportPtr(std::make_unique<S3Transport>(std::move(*bucket)));
}

}  // namespace varnel_core::s3
